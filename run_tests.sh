#!/usr/bin/env bash
# Builds tarvek and runs every test. SANITIZE=1 builds everything with
# AddressSanitizer and UndefinedBehaviorSanitizer in build-sanitize/.
set -euo pipefail
top=$(cd "$(dirname "$0")" && pwd)
if [ "${SANITIZE:-0}" = 1 ]; then
  build=$top/build-sanitize
  cmake -S "$top" -B "$build" -DCMAKE_BUILD_TYPE=Debug -DTARVEK_SANITIZE=ON >/dev/null
else
  build=$top/build
  cmake -S "$top" -B "$build" >/dev/null
fi
cmake --build "$build" -j "$(nproc)"
ctest --test-dir "$build" --output-on-failure -j "$(nproc)"
