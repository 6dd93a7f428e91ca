#!/usr/bin/env bash
# Cross-builds tarvek for Windows (x86-64) with mingw-w64 into build-win/,
# makes the zip a Windows user gets (build-win/tarvek-<version>-win64.zip),
# unpacks it and runs the Windows end-to-end tests under wine on what it
# holds. What is missing of mingw-w64, wine, groff and python3 is installed
# first (scripts/ensure-deps.sh). wine's prefix is build-win/wineprefix
# (TARVEK_WINEPREFIX chooses another); removing build-win/ removes it.
# A consumer project cross-built against the zip's CMake package is filled
# by a tarvek built for this host: TARVEK_HOST_TOOL, else one built here in
# build-win/host/.
#
# CTest runs it as the test windows_suite with --from-ctest: there a machine
# without mingw-w64 or wine skips the suite (status 77) and says why, unless
# TARVEK_REQUIRE_WINDOWS_TESTS=1 (run_tests.sh, CI), which takes the usual
# way of installing them or failing.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
if [ "${1:-}" = --from-ctest ] && [ "${TARVEK_REQUIRE_WINDOWS_TESTS:-0}" != 1 ]; then
  missing=
  command -v x86_64-w64-mingw32-g++ >/dev/null || missing="mingw-w64 (x86_64-w64-mingw32-g++)"
  command -v wine >/dev/null || missing="${missing:+$missing and }wine"
  if [ -n "$missing" ]; then
    echo "SKIPPED: the Windows tests need $missing, not found on this machine" \
         "(TARVEK_REQUIRE_WINDOWS_TESTS=1 makes this a failure)"
    exit 77
  fi
fi
"$top/scripts/ensure-deps.sh" cmake mingw wine python3 groff llvm-dlltool clang-cl lld-link
build=$top/build-win
export TARVEK_WINEPREFIX=${TARVEK_WINEPREFIX:-$build/wineprefix}
cmake -S "$top" -B "$build" --toolchain "$top/cmake/mingw-w64-x86_64.cmake" -DTARVEK_WERROR=ON >/dev/null
cmake --build "$build" -j "$(nproc)"
for f in "$build"/bin/*.exe "$build"/bin/ZEP.dll; do
  if x86_64-w64-mingw32-objdump -p "$f" | grep -qiE 'DLL Name: (libgcc|libstdc|libwinpthread)'; then
    echo "FAIL $(basename "$f") needs a mingw runtime DLL" >&2
    exit 1
  fi
done

# The zip, and the tests run from what it unpacks to.
(cd "$build" && cpack -G ZIP >/dev/null)
version=$(sed -n 's/^CMAKE_PROJECT_VERSION:STATIC=//p' "$build/CMakeCache.txt")
name=tarvek-$version-win64
unpacked=$build/unpacked
rm -rf "$unpacked"
mkdir -p "$unpacked"
python3 -m zipfile -e "$build/$name.zip" "$unpacked"
root=$unpacked/$name
for f in bin/tarvek.exe bin/zepcat.exe bin/ZEP.dll lib/libZEP.dll.a lib/ZEP.lib lib/ZEP.def include/zep.h \
         lib/cmake/tarvek/tarvekConfig.cmake share/tarvek/tarvek-pack.sh \
         doc/tarvek.txt doc/zepcat.txt README.txt; do
  [ -s "$root/$f" ] || { echo "FAIL $name.zip holds no $f" >&2; exit 1; }
done
for header in "$top"/include/*; do
  [ -e "$root/include/$(basename "$header")" ] ||
    { echo "FAIL $name.zip lacks the header $(basename "$header")" >&2; exit 1; }
done
for f in README.txt doc/tarvek.txt doc/zepcat.txt; do
  grep -q "tarvek $version" "$root/$f" || { echo "FAIL $f does not show version $version" >&2; exit 1; }
done
echo "$name.zip: unpacked into $root"

if [ -z "${TARVEK_HOST_TOOL:-}" ]; then
  cmake -S "$top" -B "$build/host" -DCMAKE_BUILD_TYPE=Release >/dev/null
  cmake --build "$build/host" -j "$(nproc)" --target tarvek >/dev/null
  TARVEK_HOST_TOOL=$build/host/bin/tarvek
fi
export TARVEK_HOST_TOOL
# The test build of ZEP.dll, which runs a command at a named point of a store.
export TARVEK_FAULT_DLL=$build/fault/ZEP.dll
# The test modules tests/win/test_*.py, found by their names (a new module
# needs nothing more; see tests/win/wine_harness.py), run by unittest.
export TARVEK_WIN_DIR=$root PYTHONDONTWRITEBYTECODE=1
exec python3 -m unittest discover -s "$top/tests/win" -p 'test_*.py' -v
