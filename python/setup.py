"""Builds the zolvan package: libzolvan, compiled here from the project's
sources one folder up into a static library, and the extension over it.

    /usr/bin/python3 -m venv --system-site-packages venv
    venv/bin/pip install --no-build-isolation ./python

Needs g++ (C++20), python3-dev, python3-numpy, python3-pybind11 and
python3-setuptools (Debian packages); nothing is downloaded. The library is compiled with the
flags of the programs' build (-O2, no fused multiply-add, no fast math), so
the package's streams and samples are those of zolvan and zolvandec.
ZOLVAN_BUILD_JOBS sets the number of compilers run at once (default: one
per core); ZOLVAN_PYTHON_BUILD_DIR the folder of the objects (default
python/build).
"""

import os
import re

from pybind11.setup_helpers import ParallelCompile, Pybind11Extension, build_ext
from setuptools import setup

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(HERE)

# The library's flags: the same arithmetic as the programs.
LIBRARY_FLAGS = ["-std=c++20", "-O2", "-ffp-contract=off", "-fno-fast-math", "-fvisibility=hidden"]


def project_cmake():
    path = os.path.join(ROOT, "CMakeLists.txt")
    if not os.path.exists(path):
        raise SystemExit(f"{path} not found: build the package from the project's folder python/")
    with open(path, encoding="utf-8") as file:
        return file.read()


def library_sources(cmake):
    """The library's sources, as the project's CMakeLists.txt lists them."""
    sources = []
    for name in ("ZOLVAN_CODEC_SOURCES", "ZOLVAN_API_SOURCES"):
        match = re.search(r"set\(" + name + r"\s+([^)]*)\)", cmake)
        if not match:
            raise SystemExit(f"the list {name} was not found in CMakeLists.txt")
        sources += match.group(1).split()
    return [os.path.join(ROOT, source) for source in sources]


def project_version(cmake):
    return re.search(r"project\(zolvan VERSION ([0-9.]+)", cmake).group(1)


CMAKE = project_cmake()
VERSION = project_version(CMAKE)

ParallelCompile("ZOLVAN_BUILD_JOBS").install()

libzolvan = (
    "zolvan",
    {
        "sources": library_sources(CMAKE),
        "include_dirs": [ROOT, os.path.join(ROOT, "include")],
        "macros": [("ZOLVAN_VERSION_STRING", f'"{VERSION}"')],
        "cflags": LIBRARY_FLAGS,
    },
)

extension = Pybind11Extension(
    "zolvan._zolvan",
    [os.path.join("src", "zolvan_module.cpp")],
    include_dirs=[os.path.join(ROOT, "include")],
    cxx_std=20,
    extra_compile_args=["-Wall", "-Wextra", "-ffp-contract=off", "-fno-fast-math"],
)

setup(
    name="zolvan",
    version=VERSION,
    description="Zolvan audio streams as NumPy arrays",
    license="BSD-2-Clause",
    packages=["zolvan"],
    package_data={"zolvan": ["py.typed", "*.pyi"]},
    libraries=[libzolvan],
    ext_modules=[extension],
    cmdclass={"build_ext": build_ext},
    install_requires=["numpy"],
    python_requires=">=3.9",
    options={"build": {"build_base": os.environ.get("ZOLVAN_PYTHON_BUILD_DIR", os.path.join(HERE, "build"))}},
    zip_safe=False,
)
