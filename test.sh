#!/usr/bin/env bash
# Runs the whole test suite: installs what is missing, builds both trees and
# runs ctest natively (sanitizers on) and on the 32-bit build under wine.
set -euo pipefail
VEXA_ROOT="$(cd "$(dirname "$0")" && pwd)"
cd "$VEXA_ROOT"
scripts/install-deps.sh
scripts/build.sh
status=0
echo "=== native tests (x86-64, ASan+UBSan) ==="
(cd build-linux && ctest --output-on-failure --timeout 600 </dev/null) || status=1
echo "=== 32-bit Windows tests (wine) ==="
. scripts/wine-env.sh
vexa_wine_start
(cd build-win && ctest --output-on-failure --timeout 600 </dev/null) || status=1
vexa_wine_stop
exit $status
