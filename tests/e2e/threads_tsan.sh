#!/usr/bin/env bash
# Builds the ThreadSanitizer runtime and threads_reader (left out of the
# ordinary build), packs two small libraries with the staged tool, and runs
# the eight threads; any report of ThreadSanitizer fails the test.
#   threads_tsan.sh CMAKE BUILD_DIR STAGE WORK
set -euo pipefail
cmake=$1 build=$2 stage=$3 work=$4
fail() { echo "FAILED: $*" >&2; exit 1; }
"$cmake" --build "$build" --target threads_reader >"$work.build.log" 2>&1 ||
  { cat "$work.build.log"; fail "building the ThreadSanitizer reader"; }
rm -rf "$work"
mkdir -p "$work"
for which in alpha beta; do
  home=$work/$which
  mkdir -p "$home/m" "$home/velcore/zoneinfo"
  printf %s "$which" >"$home/m/a.msb"
  echo small >"$home/velcore/zoneinfo/tzsmall.dat"
  echo large >"$home/velcore/zoneinfo/tzlarge.dat"
  (cd "$home" && VELMAR_HOME=$home VEL_TZFILE= "$stage/bin/tarvek" -c m >"$work/$which.c") ||
    fail "create $which"
  cc -O2 -shared -fPIC -I "$stage/include" "$work/$which.c" -L "$stage/lib" -lzep \
    -o "$work/$which/libzepei.so" || fail "compile $which"
  (cd "$home" && VELMAR_HOME=$home VEL_TZFILE= "$stage/bin/tarvek" -s "$work/$which/libzepei.so" m \
    >/dev/null) || fail "store $which"
done
TSAN_OPTIONS="halt_on_error=1 exitcode=66" \
  "$build/tsan/bin/threads_reader" "$work/alpha/libzepei.so" "$work/beta/libzepei.so" ||
  fail "threads_reader: status $? (66: ThreadSanitizer reported a race)"
echo "ok: eight threads, no race reported"
