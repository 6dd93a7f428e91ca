#!/usr/bin/env bash
# Builds tarvek with warnings as errors and runs every test, the Windows
# build's under wine included. SANITIZE=1 runs the POSIX suite under
# AddressSanitizer and UndefinedBehaviorSanitizer in build-sanitize/.
# Installs what the tests need first (scripts/ensure-deps.sh): no test is left
# out for want of a tool.
set -euo pipefail
top=$(cd "$(dirname "$0")" && pwd)
"$top/scripts/ensure-deps.sh" cmake gcc g++ cc clang gtest lld mold gold xfs ninja make pkg-config terminfo
if [ "${SANITIZE:-0}" = 1 ]; then
  build=$top/build-sanitize
  config=(-DCMAKE_BUILD_TYPE=Debug -DTARVEK_SANITIZE=ON)
else
  build=${BUILD_DIR:-$top/build}
  config=(-DCMAKE_BUILD_TYPE=Release) # as users build it: optimiser warnings show here
fi
echo "== Building tarvek and its tests in $build"
cmake -S "$top" -B "$build" -DTARVEK_WERROR=ON -DBUILD_TESTING=ON "${config[@]}" ${CMAKE_ARGS:-} >/dev/null
cmake --build "$build" -j "$(nproc)"
# The Windows cross build and its tests under wine are the CTest test
# windows_suite (not in the sanitized build: the sanitizers are POSIX only);
# here a missing mingw-w64 or wine is a failure, not a skip.
echo "== Running the tests"
TARVEK_REQUIRE_WINDOWS_TESTS=1 ctest --test-dir "$build" --output-on-failure -j "$(nproc)"
