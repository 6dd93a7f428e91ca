#!/usr/bin/env bash
# Builds the FetchContent consumer from a tarvek source tree and reads a
# packed file back. tarvek's own tests must not be part of that build: it
# is configured with GoogleTest hidden.
#   run.sh TARVEK_SOURCE SAMPLE_HOME WORK
set -euo pipefail
source=$1 sample=$2 work=$3
here=$(cd "$(dirname "$0")" && pwd)
fail() { echo "FAILED: $*" >&2; exit 1; }
rm -rf "$work"
mkdir -p "$work"
cp -R "$here/." "$work/project"
cp "$source/examples/make/readback.c" "$work/project/"
cp -R "$sample" "$work/project/home"
build=$work/build
cmake -S "$work/project" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release \
  -DTARVEK_SOURCE="$source" \
  -DCMAKE_DISABLE_FIND_PACKAGE_GTest=ON >"$work/configure.out" 2>&1 ||
  { cat "$work/configure.out"; fail "configure"; }
cmake --build "$build" -j "$(nproc)" >"$work/build.out" 2>&1 ||
  { cat "$work/build.out"; fail "build"; }
if cmake --build "$build" --target help | grep -q tarvek_unit; then
  fail "tarvek's tests are part of the consumer's build"
fi
for f in rdbms/mesg/velus.msb velcore/zoneinfo/tzsmall.dat; do
  "$build/readback" "$build/libzepei.so" "$f" | cmp -s - "$work/project/home/$f" ||
    fail "readback does not print $f"
done
grep -q "rdbms/mesg/velus.msb" "$build/listing.txt" || fail "tarvek::tarvek did not run"
# Nothing changed: a second build packs nothing again.
before=$(stat -c %y "$build/libzepei.so")
cmake --build "$build" >"$work/rebuild.out" 2>&1 || { cat "$work/rebuild.out"; fail "second build"; }
! grep -q "Packing" "$work/rebuild.out" || fail "a second build with nothing changed packed again"
# ... and does nothing at all: no step, and no re-check of globbed directories.
grep -q "no work to do" "$work/rebuild.out" || { cat "$work/rebuild.out"; fail "a second build ran steps"; }
! grep -q "Re-checking globbed directories" "$work/rebuild.out" || fail "the no-op build re-checks globs"
[ "$(stat -c %y "$build/libzepei.so")" = "$before" ] || fail "a second build replaced the library"
echo "fetch consumer: packed and read back from $build/libzepei.so"
