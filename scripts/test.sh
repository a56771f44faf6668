#!/usr/bin/env bash
# Builds the project with every warning as an error and runs the whole test
# suite through CTest (the fuzz corpus replays included). With CI=true it
# then also runs the suite built with AddressSanitizer and
# UndefinedBehaviorSanitizer (scripts/sanitize.sh), the tests that run
# streams in threads with ThreadSanitizer (scripts/tsan.sh) and every fuzz
# target for 60 seconds (scripts/fuzz.sh).
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install_deps.sh cmake g++ make libgtest-dev
# The manual page, install and comparison tests run groff, man and sox; the
# install test builds the library's examples with pkg-config; the WAVE
# library's tests read what sox and ffmpeg write, through pipes too; the
# quality script test runs python3, with numpy for the error map; the long
# test reads a WAVE file past 4 GiB with soundfile too; the Python package
# is built with pybind11 and setuptools in a virtual environment and tested
# with pytest.
bash scripts/install_deps.sh groff-base man-db sox pkg-config ffmpeg python3 python3-numpy python3-soundfile \
  python3-dev python3-pybind11 python3-setuptools python3-venv python3-pytest
# The GStreamer plugin is built against GStreamer's development files; its
# test runs gst-launch, gst-inspect, gst-discoverer and gst-play with the
# base and good plugins (wavparse, wavenc); the install test runs file(1)
# with the installed magic file.
bash scripts/install_deps.sh libgstreamer1.0-dev libgstreamer-plugins-base1.0-dev gstreamer1.0-tools \
  gstreamer1.0-plugins-base gstreamer1.0-plugins-base-apps gstreamer1.0-plugins-good file
cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo -DZOLVAN_WERROR=ON
cmake --build build -j "$(nproc)"
ctest --test-dir build --output-on-failure -j "$(nproc)"
if [ "${CI:-}" = "true" ]; then
  bash scripts/sanitize.sh
  bash scripts/tsan.sh
  bash scripts/fuzz.sh 60
fi
