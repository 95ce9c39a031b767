#!/usr/bin/env bash
# Configures and builds the trees and installs the two dist trees:
#   build-win    32-bit Windows (i686 MinGW, Release): the product and its
#                tests (run under wine); installed into dist/win32
#   build-rel    native Release without sanitizers, library, plug-ins and
#                tools only (no tests, no benchmarks): what a Linux host
#                would ship; installed into dist/linux
#   build-linux  native with ASan and UBSan: the native test tree
# The 32-bit build's codec libraries come from scripts/build-codecs.sh (built
# once, then taken from its cache); the native trees use the system's.
set -euo pipefail
VEXA_ROOT="$(cd "$(dirname "$0")/.." && pwd)"
cd "$VEXA_ROOT"
JOBS="${VEXA_JOBS:-$(nproc)}"
CODECS_PREFIX="$(scripts/build-codecs.sh -j"$JOBS")"
cmake -S . -B build-win -DCMAKE_TOOLCHAIN_FILE="$VEXA_ROOT/cmake/mingw-i686-posix.cmake" \
      -DCMAKE_BUILD_TYPE=Release -DVEXA_CODECS_PREFIX="$CODECS_PREFIX" -DVEXA_REQUIRE_CODECS=ON >/dev/null
cmake --build build-win -j"$JOBS"
cmake --install build-win --prefix dist/win32 >/dev/null
cmake -S . -B build-rel -DCMAKE_BUILD_TYPE=Release -DVEXA_BUILD_TESTS=OFF -DVEXA_BUILD_BENCH=OFF \
      -DVEXA_REQUIRE_CODECS=ON >/dev/null
cmake --build build-rel -j"$JOBS"
cmake --install build-rel --prefix dist/linux >/dev/null
cmake -S . -B build-linux -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVEXA_SANITIZE=ON \
      -DVEXA_REQUIRE_CODECS=ON >/dev/null
cmake --build build-linux -j"$JOBS"
