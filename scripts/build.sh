#!/usr/bin/env bash
# Configures and builds both trees: build-win (32-bit Windows, the product)
# and build-linux (native, with ASan and UBSan), then installs each into
# dist/win32 and dist/linux. The 32-bit build's codec libraries come from
# scripts/build-codecs.sh (built once, then taken from its cache); the native
# build uses the system's.
set -euo pipefail
VEXA_ROOT="$(cd "$(dirname "$0")/.." && pwd)"
cd "$VEXA_ROOT"
JOBS="${VEXA_JOBS:-$(nproc)}"
CODECS_PREFIX="$(scripts/build-codecs.sh -j"$JOBS")"
cmake -S . -B build-win -DCMAKE_TOOLCHAIN_FILE="$VEXA_ROOT/cmake/mingw-i686-posix.cmake" \
      -DCMAKE_BUILD_TYPE=Release -DVEXA_CODECS_PREFIX="$CODECS_PREFIX" -DVEXA_REQUIRE_CODECS=ON >/dev/null
cmake --build build-win -j"$JOBS"
cmake --install build-win --prefix dist/win32 >/dev/null
cmake -S . -B build-linux -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVEXA_SANITIZE=ON \
      -DVEXA_REQUIRE_CODECS=ON >/dev/null
cmake --build build-linux -j"$JOBS"
cmake --install build-linux --prefix dist/linux >/dev/null
