#!/usr/bin/env bash
# Installs the build tree into a fresh temporary prefix and uses what was
# installed: exactly the two programs in bin/ and their manual pages in
# share/man/man1/, the GStreamer plugin in <libdir>/gstreamer-1.0/ (when
# built), the file type's shared-mime-info and file(1) magic files, the
# library (libzolvan.so.<major> with its links and SONAME, exporting only
# the C interface, and libzolvan.a), zolvan.h, zolvan.pc, the CMake
# package, and the licence and README in share/doc/zolvan/. The programs run from there (banner and
# usage text, an encode and a decode of a small generated file) and man
# finds the pages through the prefix. The examples, built with pkg-config
# against the installed shared library (one also against the static one),
# write the same stream as zolvan and the same WAVE file as zolvandec (the
# play example: zolvandec --gapless's samples after a seek, as floats); a
# C-only CMake project finds the library with find_package(Zolvan) and
# does the same, with the shared and with the static library.
# Usage: install_test.sh <build-dir> <source-dir> <zolvan_demo> [the build's compiler flags]
set -euo pipefail
build="$1"
src="$2"
demo="$3"
read -ra build_flags <<<"${4:-}"
tmp="$(mktemp -d)"
trap 'rm -rf "$tmp"' EXIT
prefix="$tmp/prefix with space"
failures=0
fail() {
  echo "FAIL: $*"
  failures=$((failures + 1))
}
cache() {  # the value of an entry of the build's CMake cache
  sed -n "s/^$1:[A-Z]*=//p" "$build/CMakeCache.txt"
}
libdir="$(cache CMAKE_INSTALL_LIBDIR)"
version="$(cache CMAKE_PROJECT_VERSION)"
major="${version%%.*}"
build_type="$(cache CMAKE_BUILD_TYPE | tr '[:upper:]' '[:lower:]')"
docdir="$(cache CMAKE_INSTALL_DOCDIR)"
docdir="${docdir:-share/doc/zolvan}"

cmake --install "$build" --prefix "$prefix" >"$tmp/install.log" 2>&1 || {
  cat "$tmp/install.log"
  echo "FAIL: cmake --install failed"
  exit 1
}

# What was installed, and nothing else.
(cd "$prefix" && find . -type f -o -type l | sed 's|^\./||' | sort) >"$tmp/installed"
printf '%s\n' bin/zolvan bin/zolvandec share/man/man1/zolvan.1 share/man/man1/zolvandec.1 include/zolvan.h \
  "$libdir/libzolvan.a" "$libdir/libzolvan.so" "$libdir/libzolvan.so.$major" "$libdir/libzolvan.so.$version" \
  "$libdir/pkgconfig/zolvan.pc" "$libdir/cmake/Zolvan/ZolvanConfig.cmake" \
  "$libdir/cmake/Zolvan/ZolvanConfigVersion.cmake" "$libdir/cmake/Zolvan/ZolvanTargets.cmake" \
  "$libdir/cmake/Zolvan/ZolvanTargets-${build_type:-noconfig}.cmake" "$docdir/LICENSE" "$docdir/README.md" \
  share/mime/packages/zolvan.xml share/zolvan/zolvan.magic >"$tmp/expected"
gstreamer="$(cache ZOLVAN_GSTREAMER)"
[ "$gstreamer" = ON ] && echo "$libdir/gstreamer-1.0/libgstzolvan.so" >>"$tmp/expected"
sort -o "$tmp/expected" "$tmp/expected"
if ! diff -u "$tmp/expected" "$tmp/installed"; then
  fail "the installed files differ from the programs, their pages, the library's files and the documents"
fi
for doc in LICENSE README.md; do
  cmp -s "$src/$doc" "$prefix/$docdir/$doc" || fail "$docdir/$doc is not the $doc of the sources"
done
grep -q "BSD-2-Clause" "$prefix/include/zolvan.h" || fail "zolvan.h carries no licence notice"
for program in zolvan zolvandec; do
  [ -x "$prefix/bin/$program" ] || fail "bin/$program is not executable"
  cmp -s "$src/man/$program.1" "$prefix/share/man/man1/$program.1" ||
    fail "share/man/man1/$program.1 is not the page from man/"
done

# Banner and usage text of the installed programs, run through PATH as a
# user would; exit status 1 without an input, and the reason on standard
# error.
for pair in "zolvan:encoder" "zolvandec:decoder"; do
  program="${pair%%:*}"
  role="${pair##*:}"
  set +e
  PATH="$prefix/bin:$PATH" "$program" >"$tmp/$program.usage" 2>"$tmp/$program.reason"
  status=$?
  set -e
  [ "$status" -eq 1 ] || fail "$program without arguments: exit status $status, expected 1"
  printf 'Zolvan (SV1) %s by Merrow\n\nUsage : %s <file> [outfile]\n        Processes file.\n' \
    "$role" "$program" >"$tmp/$program.expected"
  diff -u "$tmp/$program.expected" "$tmp/$program.usage" || fail "$program: wrong banner or usage text"
  printf "%s: no input file named; see '%s --help'\n" "$program" "$program" >"$tmp/$program.expected"
  diff -u "$tmp/$program.expected" "$tmp/$program.reason" || fail "$program: wrong reason on standard error"
done

# Encode and decode a short stereo file (3 blocks and a bit: 4 blocks) with the
# installed programs, using their default output names.
"$demo" "$tmp/short.wav" 0.08 2 44100
frames=$((($(stat -c %s "$tmp/short.wav") - 44) / 4))  # 16-bit stereo after a 44-byte header
[ "$frames" -eq 3528 ] || fail "the demo signal has $frames frames, expected 3528"
"$prefix/bin/zolvan" "$tmp/short.wav" >"$tmp/encode.log" || fail "installed zolvan failed: $(cat "$tmp/encode.log")"
[ -f "$tmp/short.wav.zlv" ] || fail "installed zolvan wrote no short.wav.zlv"
"$prefix/bin/zolvandec" "$tmp/short.wav.zlv" >"$tmp/decode.log" || fail "installed zolvandec failed: $(cat "$tmp/decode.log")"
decoded="$tmp/short.wav.zlv.wav"
if [ -f "$decoded" ]; then
  blocks=$(((frames + 1023) / 1024))
  expected_bytes=$((44 + blocks * 1024 * 2 * 2))
  actual_bytes=$(stat -c %s "$decoded")
  [ "$actual_bytes" -eq "$expected_bytes" ] ||
    fail "decoded file holds $actual_bytes bytes, expected $expected_bytes ($blocks blocks of 16-bit stereo)"
  [ "$(head -c 4 "$decoded")" = "RIFF" ] || fail "decoded file does not start with RIFF"
  [ "$(dd if="$decoded" bs=1 skip=8 count=4 2>/dev/null)" = "WAVE" ] || fail "decoded file is not a WAVE file"
else
  fail "installed zolvandec wrote no short.wav.zlv.wav"
fi
# The stream header records the input: magic, version 0, 2 channels,
# 44100 Hz, 2 * 3528 samples.
header="$(od -An -tx1 -N13 "$tmp/short.wav.zlv" | tr -s ' \n' ' ' | sed 's/^ //; s/ $//')"
[ "$header" = "5a 56 31 00 02 44 ac 00 00 90 1b 00 00" ] || fail "stream header is '$header'"

# The library: the header from include/, the shared library's links and
# SONAME, nothing exported but the functions of zolvan.h, which the static
# library defines too.
lib="$prefix/$libdir"
cmp -s "$src/include/zolvan.h" "$prefix/include/zolvan.h" || fail "include/zolvan.h is not the header from include/"
[ "$(readlink "$lib/libzolvan.so")" = "libzolvan.so.$major" ] || fail "libzolvan.so does not link to libzolvan.so.$major"
[ "$(readlink "$lib/libzolvan.so.$major")" = "libzolvan.so.$version" ] ||
  fail "libzolvan.so.$major does not link to libzolvan.so.$version"
soname="$(objdump -p "$lib/libzolvan.so.$version" | awk '$1 == "SONAME" { print $2 }')"
[ "$soname" = "libzolvan.so.$major" ] || fail "the SONAME is '$soname', expected libzolvan.so.$major"
sed -n 's/^ZOLVAN_EXPORT [^(]*[ *]\(zolvan_[a-z_]*\)(.*/\1/p' "$src/include/zolvan.h" | sort >"$tmp/api"
[ -s "$tmp/api" ] || fail "no ZOLVAN_EXPORT function found in zolvan.h"
nm -D --defined-only "$lib/libzolvan.so.$version" | awk '{ print $NF }' | sort >"$tmp/exported"
diff -u "$tmp/api" "$tmp/exported" || fail "libzolvan.so exports other symbols than the functions of zolvan.h"
nm --defined-only "$lib/libzolvan.a" 2>/dev/null | awk '$2 == "T" && $3 ~ /^zolvan_/ { print $3 }' | sort -u >"$tmp/static"
diff -u "$tmp/api" "$tmp/static" || fail "libzolvan.a does not define the functions of zolvan.h"

# The examples, built as a user builds them against the installed library:
# plain C99 with the flags of pkg-config, which escapes the blank of the
# prefix with a backslash (read keeps such a word whole). One is also
# linked with libzolvan.a and the libraries zolvan.pc names for a static
# link. They run on the short stereo file and on a cut stream whose last
# block is dropped.
if command -v pkg-config >/dev/null 2>&1; then
  export PKG_CONFIG_PATH="$lib/pkgconfig"
  pc_version="$(pkg-config --modversion zolvan)"
  [ "$pc_version" = "$version" ] || fail "zolvan.pc gives version '$pc_version', expected $version"
  read -a pc_flags <<<"$(pkg-config --cflags --libs zolvan)"
  read -a pc_static <<<"$(pkg-config --static --libs-only-l zolvan | sed 's/-lzolvan\b//')"
  c_flags=(-std=c99 -pedantic -Wall -Wextra -Werror "${build_flags[@]}")
  for example in encode decode; do
    cc "${c_flags[@]}" "$src/examples/zolvan_${example}_example.c" "${pc_flags[@]}" -o "$tmp/$example" ||
      fail "the $example example does not build with pkg-config"
  done
  cc "${c_flags[@]}" "$src/examples/zolvan_encode_example.c" -I"$prefix/include" "$lib/libzolvan.a" \
    "${pc_static[@]}" -o "$tmp/encode_static" || fail "the encode example does not link with libzolvan.a"
  readelf -d "$tmp/encode" | grep -q "NEEDED.*\[libzolvan\.so\.$major\]" ||
    fail "the encode example does not load libzolvan.so.$major"
  if readelf -d "$tmp/encode_static" | grep -q "NEEDED.*libzolvan"; then
    fail "the encode example linked with libzolvan.a loads libzolvan.so"
  fi

  LD_LIBRARY_PATH="$lib" "$tmp/encode" "$tmp/short.wav" "$tmp/example.zlv" || fail "the encode example failed"
  cmp -s "$tmp/short.wav.zlv" "$tmp/example.zlv" || fail "the encode example's stream differs from zolvan's"
  "$tmp/encode_static" "$tmp/short.wav" "$tmp/static.zlv" || fail "the static encode example failed"
  cmp -s "$tmp/short.wav.zlv" "$tmp/static.zlv" || fail "the static encode example's stream differs from zolvan's"
  head -c 3000 "$tmp/short.wav.zlv" >"$tmp/cut.zlv"
  "$prefix/bin/zolvandec" "$tmp/cut.zlv" >/dev/null || fail "installed zolvandec failed on cut.zlv"
  for stream in short.wav cut; do
    LD_LIBRARY_PATH="$lib" "$tmp/decode" "$tmp/$stream.zlv" "$tmp/example.wav" 2>/dev/null ||
      fail "the decode example failed on $stream.zlv"
    cmp -s "$tmp/$stream.zlv.wav" "$tmp/example.wav" ||
      fail "the decode example's file for $stream.zlv differs from zolvandec's"
  done
  # The play example seeks 0.03 s (1323 frames) into the stream and writes
  # the rest as floats: zolvandec --gapless's samples from there, / 32768.
  cc "${c_flags[@]}" "$src/examples/zolvan_play_example.c" "${pc_flags[@]}" -o "$tmp/play" ||
    fail "the play example does not build with pkg-config"
  "$prefix/bin/zolvandec" -q --gapless "$tmp/short.wav.zlv" "$tmp/gapless.wav" || fail "zolvandec --gapless failed"
  LD_LIBRARY_PATH="$lib" "$tmp/play" "$tmp/short.wav.zlv" 0.03 "$tmp/play.wav" >"$tmp/play.log" ||
    fail "the play example failed"
  grep -q ": 2 channels, 44100 Hz, 0.080 s (3528 frames)$" "$tmp/play.log" ||
    fail "the play example printed '$(cat "$tmp/play.log")'"
  python3 - "$tmp/gapless.wav" "$tmp/play.wav" 1323 <<'END' || fail "the play example's samples differ from zolvandec --gapless's"
import struct, sys
ints = open(sys.argv[1], "rb").read()[44:]
floats = open(sys.argv[2], "rb").read()[44:]
a = struct.unpack("<%dh" % (len(ints) // 2), ints)[2 * int(sys.argv[3]):]
b = struct.unpack("<%df" % (len(floats) // 4), floats)
sys.exit(0 if len(a) == len(b) > 0 and all(x / 32768.0 == y for x, y in zip(a, b)) else 1)
END
else
  fail "pkg-config is missing (bash scripts/install_deps.sh pkg-config)"
fi

# A C-only CMake project that asks for the package at this version builds
# the decode example with Zolvan::zolvan and the encode example with
# Zolvan::zolvan_static, and runs them as they are: the imported targets
# carry the include directory, the library's place and, for the static
# library, the C++ runtime that a C link lacks.
mkdir "$tmp/project"
cat >"$tmp/project/CMakeLists.txt" <<END
cmake_minimum_required(VERSION 3.16)
project(uses_zolvan C)
find_package(Zolvan $version REQUIRED)
add_executable(decode "\${EXAMPLES}/zolvan_decode_example.c")
target_link_libraries(decode PRIVATE Zolvan::zolvan)
add_executable(encode_static "\${EXAMPLES}/zolvan_encode_example.c")
target_link_libraries(encode_static PRIVATE Zolvan::zolvan_static)
END
if cmake -S "$tmp/project" -B "$tmp/project/build" -DCMAKE_PREFIX_PATH="$prefix" \
  -DEXAMPLES="$src/examples" -DCMAKE_C_FLAGS="${build_flags[*]}" \
  -DCMAKE_EXE_LINKER_FLAGS="${build_flags[*]}" >"$tmp/project.log" 2>&1 &&
  cmake --build "$tmp/project/build" >>"$tmp/project.log" 2>&1; then
  "$tmp/project/build/decode" "$tmp/short.wav.zlv" "$tmp/project.wav" || fail "the CMake project's program failed"
  cmp -s "$tmp/short.wav.zlv.wav" "$tmp/project.wav" || fail "the CMake project's file differs from zolvandec's"
  "$tmp/project/build/encode_static" "$tmp/short.wav" "$tmp/project.zlv" ||
    fail "the CMake project's static encode example failed"
  cmp -s "$tmp/short.wav.zlv" "$tmp/project.zlv" || fail "the CMake project's static stream differs from zolvan's"
  if readelf -d "$tmp/project/build/encode_static" | grep -q "NEEDED.*libzolvan"; then
    fail "the CMake project's program linked with Zolvan::zolvan_static loads libzolvan.so"
  fi
else
  cat "$tmp/project.log"
  fail "a C-only CMake project cannot build with find_package(Zolvan), Zolvan::zolvan and Zolvan::zolvan_static"
fi

# man finds the installed pages through the prefix.
if command -v man >/dev/null 2>&1; then
  for program in zolvan zolvandec; do
    page="$(MANWIDTH=80 man -M "$prefix/share/man" 1 "$program" 2>&1)" || fail "man -M cannot show $program(1): $page"
    # A here-string, not a pipe: grep -q stops at its match, and under
    # pipefail the writer's broken pipe on a long page would count as a miss.
    grep -q "^ *$program - " <<<"$page" || fail "man -M shows no NAME line for $program"
  done
else
  fail "man is missing (bash scripts/install_deps.sh man-db)"
fi

# The file type: file(1) names the stream with the installed magic file;
# the shared-mime-info file gives audio/x-zolvan its glob and magic.
if command -v file >/dev/null; then
  described="$(file -b -m "$prefix/share/zolvan/zolvan.magic" "$tmp/short.wav.zlv")"
  [ "$described" = "Zolvan audio stream, version 0, stereo, 44100 Hz, 7056 samples" ] ||
    fail "file -m with the installed magic file says '$described'"
  [ "$(file -b --mime-type -m "$prefix/share/zolvan/zolvan.magic" "$tmp/short.wav.zlv")" = audio/x-zolvan ] ||
    fail "file --mime-type does not give audio/x-zolvan"
else
  fail "file is missing (bash scripts/install_deps.sh file)"
fi
python3 - "$prefix/share/mime/packages/zolvan.xml" <<'PY' || fail "share/mime/packages/zolvan.xml is not the type's definition"
import sys, xml.etree.ElementTree as ET
ns = {"m": "http://www.freedesktop.org/standards/shared-mime-info"}
kind = ET.parse(sys.argv[1]).getroot().find("m:mime-type", ns)
assert kind.get("type") == "audio/x-zolvan"
assert kind.find("m:glob", ns).get("pattern") == "*.zlv"
assert kind.find("m:magic/m:match", ns).get("value").startswith("ZV1")
PY

# The GStreamer plugin, from the prefix as the README says: it loads with
# its four features, and needs no libzolvan.so (it holds the static one).
if [ "$gstreamer" = ON ]; then
  plugin="$lib/gstreamer-1.0/libgstzolvan.so"
  if command -v gst-inspect-1.0 >/dev/null; then
    features="$(GST_PLUGIN_PATH="$lib/gstreamer-1.0" GST_REGISTRY="$tmp/registry.bin" gst-inspect-1.0 zolvan 2>&1)"
    grep -q "4 features" <<<"$features" || fail "the installed plugin does not load: $features"
  else
    fail "gst-inspect-1.0 is missing (bash scripts/install_deps.sh gstreamer1.0-tools)"
  fi
  ! objdump -p "$plugin" | grep -q "NEEDED.*libzolvan" || fail "the installed plugin needs libzolvan.so"
fi

if [ "$failures" -ne 0 ]; then
  echo "$failures failure(s)"
  exit 1
fi
echo "install into a temporary prefix: all checks passed"
