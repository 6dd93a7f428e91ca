#!/usr/bin/env bash
# The CMake function and the make fragment against the staged install:
# EXCLUDE leaves files out of the library (and a case pair packs with it),
# and a dir list that gives no data file fails the build, naming the cause,
# unless ALLOW_EMPTY says so.
#   build_exclude_empty.sh STAGE SAMPLE_HOME WORK
set -euo pipefail
stage=$(realpath "$1") sample=$(realpath "$2") work=$(realpath -m "$3")
make=$(command -v gmake || command -v make)
zepcat=$stage/bin/zepcat
fail() { echo "FAILED: $*" >&2; exit 1; }
rm -rf "$work"
mkdir -p "$work"
cp -R "$sample" "$work/home"
printf 'one' >"$work/home/rdbms/mesg/VELUS.msb" # a case pair with velus.msb

# cmake_project DIR PATHS EXTRA...: a project that packs PATHS with EXTRA.
cmake_project() {
  local dir=$1 paths=$2
  shift 2
  mkdir -p "$dir"
  cat >"$dir/CMakeLists.txt" <<CMAKE
cmake_minimum_required(VERSION 3.25)
project(p C)
find_package(tarvek REQUIRED)
tarvek_pack_data_library(NAME zepei HOME "$work/home" PATHS $paths EXTENSIONS .msb .dat $*)
CMAKE
  cmake -S "$dir" -B "$dir/build" -G Ninja -DCMAKE_PREFIX_PATH="$stage" >/dev/null
}
mk() { "$make" -r -f "$stage/share/tarvek/tarvek.mk" -C "$work" TARVEK_HOME=home \
  TARVEK_EXTENSIONS=".msb .dat" "$@"; }
listed() { "$zepcat" -L "$1" -l | cut -f2 | sort | tr '\n' ' '; }

# Without EXCLUDE the pair stops the build and both names are shown.
cmake_project "$work/pair" "rdbms/mesg"
if cmake --build "$work/pair/build" >"$work/pair.out" 2>&1; then fail "a case pair was packed"; fi
grep -q "rdbms/mesg/VELUS.msb and rdbms/mesg/velus.msb differ only in letter case" "$work/pair.out" ||
  { cat "$work/pair.out"; fail "the pair is not named"; }

want="rdbms/mesg/velfr.msb rdbms/mesg/velus.msb velcore/zoneinfo/tzlarge.dat velcore/zoneinfo/tzsmall.dat "
cmake_project "$work/cm" "rdbms/mesg velcore/zoneinfo" EXCLUDE "*/VEL??.msb"
cmake --build "$work/cm/build" >"$work/cm.out" 2>&1 || { cat "$work/cm.out"; fail "EXCLUDE (CMake)"; }
[ "$(listed "$work/cm/build/libzepei.so")" = "$want" ] || fail "CMake packed: $(listed "$work/cm/build/libzepei.so")"
mk libzepei TARVEK_PATHS="rdbms/mesg velcore/zoneinfo" TARVEK_EXCLUDE="*/VEL??.msb" \
  TARVEK_OUT="$work/mk" >"$work/mk.out" 2>&1 || { cat "$work/mk.out"; fail "TARVEK_EXCLUDE (make)"; }
[ "$(listed "$work/mk/libzepei.so")" = "$want" ] || fail "make packed: $(listed "$work/mk/libzepei.so")"

# No data file: the build fails and says what allows it; ALLOW_EMPTY packs
# the time-zone files alone.
cmake_project "$work/empty" "nls/data velcore/zoneinfo"
if cmake --build "$work/empty/build" >"$work/empty.out" 2>&1; then fail "an empty pack built (CMake)"; fi
grep -q "ALLOW_EMPTY" "$work/empty.out" || { cat "$work/empty.out"; fail "no cause (CMake)"; }
cmake_project "$work/allowed" "nls/data velcore/zoneinfo" ALLOW_EMPTY
cmake --build "$work/allowed/build" >"$work/allowed.out" 2>&1 || { cat "$work/allowed.out"; fail "ALLOW_EMPTY"; }
if mk libzepei TARVEK_PATHS="nls/data velcore/zoneinfo" TARVEK_OUT="$work/mk-empty" \
  >"$work/mk-empty.out" 2>&1; then fail "an empty pack built (make)"; fi
grep -q "TARVEK_ALLOW_EMPTY" "$work/mk-empty.out" || { cat "$work/mk-empty.out"; fail "no cause (make)"; }
mk libzepei TARVEK_PATHS="nls/data velcore/zoneinfo" TARVEK_OUT="$work/mk-allowed" TARVEK_ALLOW_EMPTY=1 \
  >"$work/mk-allowed.out" 2>&1 || { cat "$work/mk-allowed.out"; fail "TARVEK_ALLOW_EMPTY"; }
echo "EXCLUDE and ALLOW_EMPTY passed"
