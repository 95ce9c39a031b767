#!/usr/bin/env bash
# Runs the whole test suite: installs what is missing, builds the trees and
# runs ctest natively (sanitizers on; with gcc, and with clang, which adds the
# fuzz targets' smoke runs) and on the 32-bit build under wine.
set -euo pipefail
VEXA_ROOT="$(cd "$(dirname "$0")" && pwd)"
cd "$VEXA_ROOT"
scripts/install-deps.sh
scripts/build.sh
# A third tree, native with clang: the GoogleTest suites under clang's
# sanitizers, plus the libFuzzer targets' smoke runs (clang only). The
# end-to-end drivers (files read back with ffprobe/ffmpeg, the SDK, the
# validator) run on the gcc tree and under wine; a third run of them on the
# same sources would only cost time.
# It links the same static codec libraries as the gcc trees (cached by now).
cmake -S . -B build-clang -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ \
      -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVEXA_SANITIZE=ON -DVEXA_BUILD_BENCH=OFF \
      -DVEXA_CODECS_PREFIX="$(scripts/build-codecs.sh -t linux -q)" -DVEXA_REQUIRE_CODECS=ON >/dev/null
cmake --build build-clang -j"${VEXA_JOBS:-$(nproc)}"
status=0
echo "=== native tests (x86-64, ASan+UBSan) ==="
# Two at a time natively (the cases use folders of their own); under wine one
# at a time, as wine starts processes slowly under load.
(cd build-linux && ctest -j2 --output-on-failure --timeout 600 </dev/null) || status=1
echo "=== native unit tests and fuzz smoke runs (x86-64, clang, ASan+UBSan) ==="
(cd build-clang && ctest -j2 -E '^(samples|reader|codecs|sdk|qzcheck)_' --output-on-failure --timeout 600 \
   </dev/null) || status=1
echo "=== 32-bit Windows tests (wine) ==="
. scripts/wine-env.sh
vexa_wine_start
(cd build-win && ctest --output-on-failure --timeout 600 </dev/null) || status=1
vexa_wine_stop
exit $status
