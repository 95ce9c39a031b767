#!/usr/bin/env bash
# Configures and builds the trees and installs the two dist trees:
#   build-win    32-bit Windows (i686 MinGW, Release): the product and its
#                tests (run under wine); installed into dist/win32
#   build-rel    native Release without sanitizers, library, plug-ins and
#                tools only (no tests, no benchmarks): what a Linux host
#                would ship; installed into dist/linux
#   build-linux  native with ASan and UBSan: the native test tree
# The codec libraries come from scripts/build-codecs.sh (built once for each
# target, then taken from its cache): static i686 ones for the 32-bit build,
# static position-independent x86-64 ones for both native trees, so that
# what the sanitizers test is what dist/linux ships.
set -euo pipefail
VEXA_ROOT="$(cd "$(dirname "$0")/.." && pwd)"
cd "$VEXA_ROOT"
JOBS="${VEXA_JOBS:-$(nproc)}"
# The two targets side by side (each builds its libraries side by side too).
native_out="$(mktemp)"
trap 'rm -f "$native_out"' EXIT
scripts/build-codecs.sh -t linux -j"$JOBS" >"$native_out" &
native_pid=$!
CODECS_PREFIX="$(scripts/build-codecs.sh -t win32 -j"$JOBS")" || { wait "$native_pid" || true; exit 1; }
wait "$native_pid"
NATIVE_CODECS_PREFIX="$(cat "$native_out")"
cmake -S . -B build-win -DCMAKE_TOOLCHAIN_FILE="$VEXA_ROOT/cmake/mingw-i686-posix.cmake" \
      -DCMAKE_BUILD_TYPE=Release -DVEXA_CODECS_PREFIX="$CODECS_PREFIX" -DVEXA_REQUIRE_CODECS=ON >/dev/null
cmake --build build-win -j"$JOBS"
cmake --install build-win --prefix dist/win32 >/dev/null
cmake -S . -B build-rel -DCMAKE_BUILD_TYPE=Release -DVEXA_BUILD_TESTS=OFF -DVEXA_BUILD_BENCH=OFF \
      -DVEXA_CODECS_PREFIX="$NATIVE_CODECS_PREFIX" -DVEXA_REQUIRE_CODECS=ON >/dev/null
cmake --build build-rel -j"$JOBS"
cmake --install build-rel --prefix dist/linux >/dev/null
cmake -S . -B build-linux -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVEXA_SANITIZE=ON \
      -DVEXA_CODECS_PREFIX="$NATIVE_CODECS_PREFIX" -DVEXA_REQUIRE_CODECS=ON >/dev/null
cmake --build build-linux -j"$JOBS"
