#!/usr/bin/env bash
# Cross-builds tarvek for Windows (x86-64) with mingw-w64 into build-win/ and
# runs the Windows end-to-end tests under wine. What is missing of mingw-w64,
# wine and python3 is installed first (tools/ensure-deps.sh).
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
"$top/tools/ensure-deps.sh" cmake mingw wine python3
build=$top/build-win
cmake -S "$top" -B "$build" --toolchain "$top/cmake/mingw-w64-x86_64.cmake" -DTARVEK_WERROR=ON >/dev/null
cmake --build "$build" -j "$(nproc)"
for f in "$build"/bin/*.exe "$build"/bin/ZEP.dll; do
  if x86_64-w64-mingw32-objdump -p "$f" | grep -qiE 'DLL Name: (libgcc|libstdc|libwinpthread)'; then
    echo "FAIL $(basename "$f") needs a mingw runtime DLL" >&2
    exit 1
  fi
done
exec python3 "$top/tests/win/run_win_tests.py" "$build"
