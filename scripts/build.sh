#!/usr/bin/env bash
# Configures and builds both trees: build-win (32-bit Windows, the product)
# and build-linux (native, with ASan and UBSan), then installs each into
# dist/win32 and dist/linux.
set -euo pipefail
VEXA_ROOT="$(cd "$(dirname "$0")/.." && pwd)"
cd "$VEXA_ROOT"
JOBS="$(nproc)"
cmake -S . -B build-win -DCMAKE_TOOLCHAIN_FILE="$VEXA_ROOT/cmake/mingw-i686-posix.cmake" \
      -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build build-win -j"$JOBS"
cmake --install build-win --prefix dist/win32 >/dev/null
cmake -S . -B build-linux -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVEXA_SANITIZE=ON >/dev/null
cmake --build build-linux -j"$JOBS"
cmake --install build-linux --prefix dist/linux >/dev/null
