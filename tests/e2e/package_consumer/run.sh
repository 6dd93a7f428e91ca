#!/usr/bin/env bash
# Builds the consumer project against the staged install with one CMake
# generator and checks that every change to the packed data reaches the
# library: bytes edited, a file grown, shrunk, added or removed, a directory
# added or removed, a new dir list, a store that fails. After each build
# every packed file is read back and the next build does nothing; an edit
# that keeps the number of files runs the store alone, no compiler and no
# linker. The project builds with -Wall -Wextra -Werror.
#   run.sh STAGE SAMPLE_HOME WORK GENERATOR
set -euo pipefail
stage=$1 sample=$2 work=$3 generator=$4
src=$(cd "$(dirname "$0")" && pwd)
rm -rf "$work"
mkdir -p "$work"
# The project reads its home relative to its source directory, so the source
# is copied next to a copy of the sample home that this test may change.
cp -R "$src/." "$work/project"
cp -R "$sample" "$work/project/home"
home=$work/project/home
build=$work/build
lib=$build/libzepei.so
zepcat=$stage/bin/zepcat

fail() { echo "FAILED: $*" >&2; exit 1; }

# zepcat -l must name exactly the expected files, each with its bytes.
check() {
  local expected=("$@") listed
  listed=$("$zepcat" -L "$lib" -l | cut -f2 | sort)
  [ "$listed" = "$(printf '%s\n' "${expected[@]}" | sort)" ] ||
    fail "packed: $(echo $listed); expected: ${expected[*]}"
  for f in "${expected[@]}"; do
    "$zepcat" -L "$lib" "$f" | cmp -s - "$home/$f" || fail "$f differs from the home's copy"
  done
}
# The steps of tarvek_pack_data_library() start no shell of their own: an
# `sh` first in PATH notes every start and fails. (Ninja and make run each
# command line through /bin/sh themselves; only a step's own `sh` is caught.)
mkdir -p "$work/no-sh"
printf '#!/bin/bash\necho "$@" >>"%s"\nexit 1\n' "$work/sh-started" >"$work/no-sh/sh"
chmod +x "$work/no-sh/sh"
build() {
  PATH="$work/no-sh:$PATH" cmake --build "$build" >"$work/build.out" 2>&1 || { cat "$work/build.out"; fail "build: $1"; }
  [ ! -e "$work/sh-started" ] || fail "$1: a build step started sh: $(cat "$work/sh-started")"
}
mtime() { stat -c %y "$lib" 2>/dev/null || echo none; }
unfilled=$build/zepei.tarvek/libzepei.so
# A build after a change: what it runs ("store" or "full"), then the next
# build must run nothing at all.
rebuild() {
  local what=$1 expect=$2 linked
  linked=$(stat -c %y "$unfilled" 2>/dev/null || echo none)
  build "$what"
  grep -q "tarvek -s" "$work/build.out" || { cat "$work/build.out"; fail "$what: no store"; }
  if [ "$expect" = store ]; then
    if grep -Eq "Building C|Linking C" "$work/build.out" ||
      [ "$(stat -c %y "$unfilled")" != "$linked" ]; then
      cat "$work/build.out"
      fail "$what: compiled or linked where the store alone was enough"
    fi
  fi
  build "$what, then nothing changed"
  if grep -Eq "tarvek|Building|Linking" "$work/build.out"; then
    cat "$work/build.out"
    fail "$what: the next build did not settle"
  fi
}

cmake -S "$work/project" -B "$build" -G "$generator" -DCMAKE_PREFIX_PATH="$stage" >/dev/null
build "first"
base=(rdbms/mesg/velfr.msb rdbms/mesg/velus.msb velcore/zoneinfo/tzlarge.dat velcore/zoneinfo/tzsmall.dat)
check "${base[@]}"

# The store fills a new file: the unfilled library it started from (a hard
# link, not a copy) must still be the unfilled one.
[ -f "$unfilled" ] || fail "no unfilled library at $unfilled"
[ "$(stat -c %i "$unfilled")" != "$(stat -c %i "$lib")" ] || fail "the store filled the unfilled library itself"
if "$zepcat" -L "$unfilled" -l >"$work/unfilled.out" 2>&1; then
  fail "the unfilled library $unfilled reads as filled after the store"
fi

# The data library is linked with the fastest linker the toolchain has.
if command -v mold >/dev/null; then
  readelf -p .comment "$lib" | grep "mold" >/dev/null || fail "the data library was not linked with mold"
elif command -v ld.lld >/dev/null; then
  readelf -p .comment "$lib" | grep "Linker:.*LLD" >/dev/null || fail "the data library was not linked with lld"
fi

before=$(mtime)
sleep 1
build "nothing changed"
[ "$(mtime)" = "$before" ] || fail "a build with nothing changed rebuilt the library"

sleep 1 # coarse time stamps: every edit below must look newer
printf 'edited bytes, same length' | dd of="$home/rdbms/mesg/velus.msb" conv=notrunc status=none
rebuild "bytes edited" store
check "${base[@]}"

head -c 1024 /dev/urandom >>"$home/rdbms/mesg/velus.msb"
rebuild "a file grown by 1 KiB" store
check "${base[@]}"

truncate -s 100 "$home/rdbms/mesg/velfr.msb"
rebuild "a file shrunk" store
check "${base[@]}"

printf 'a message file added later\n' >"$home/rdbms/mesg/added.msb"
rebuild "file added" full
check "${base[@]}" rdbms/mesg/added.msb

mkdir "$home/rdbms/mesg/sub"
printf 'in a new directory\n' >"$home/rdbms/mesg/sub/deep.msb"
rebuild "directory added" full
check "${base[@]}" rdbms/mesg/added.msb rdbms/mesg/sub/deep.msb

printf 'edited in the new directory\n' >"$home/rdbms/mesg/sub/deep.msb"
rebuild "a file in the new directory edited" store
check "${base[@]}" rdbms/mesg/added.msb rdbms/mesg/sub/deep.msb

rm -r "$home/rdbms/mesg/sub"
rebuild "directory removed" full
check "${base[@]}" rdbms/mesg/added.msb

rm "$home/rdbms/mesg/velfr.msb"
rebuild "file removed" full
check rdbms/mesg/added.msb rdbms/mesg/velus.msb velcore/zoneinfo/tzlarge.dat velcore/zoneinfo/tzsmall.dat

mkdir -p "$home/extra" && printf 'extra\n' >"$home/extra/lx1.nlb"
cmake -S "$work/project" -B "$build" -DSAMPLE_PATHS="rdbms/mesg extra/*.nlb" >/dev/null
rebuild "dir list changed" full
check rdbms/mesg/added.msb rdbms/mesg/velus.msb extra/lx1.nlb

# A store that fails: the file grows past the room the create phase
# reserved while its time stamp stays old, so only the store phase can
# notice. The library must then be the one of the last good build, and the
# next build must pack again from the create step.
sleep 1
printf 'one more line\n' >>"$home/rdbms/mesg/added.msb"
cmake --build "$build" --target zepei_unfilled >/dev/null # create and link only
old=$(stat -c %y "$home/rdbms/mesg/velus.msb")
head -c 100000 /dev/zero | tr '\0' 'g' >>"$home/rdbms/mesg/velus.msb"
touch -d "$old" "$home/rdbms/mesg/velus.msb"
cp "$lib" "$work/last-good.so"
if cmake --build "$build" >"$work/failed.out" 2>&1; then
  fail "the build succeeded although the store phase could not fit the grown file"
fi
grep -q "Insufficient space" "$work/failed.out" || { cat "$work/failed.out"; fail "no capacity message"; }
cmp -s "$lib" "$work/last-good.so" || fail "a failed store changed $lib"
[ ! -e "$build/zepei.tarvek/zepei.c.stamp" ] || fail "a failed store left the create step's stamp"
rebuild "after the failed store" full
check rdbms/mesg/added.msb rdbms/mesg/velus.msb extra/lx1.nlb
# Wrong arguments stop the configure step with a message naming the fault.
mkdir -p "$work/wrong"
printf '%s\n' 'cmake_minimum_required(VERSION 3.20)' 'project(wrong C)' \
  'find_package(tarvek REQUIRED)' 'tarvek_pack_data_library(zepei)' >"$work/wrong/CMakeLists.txt"
if cmake -S "$work/wrong" -B "$work/wrong/build" -G "$generator" -DCMAKE_PREFIX_PATH="$stage" \
  >"$work/wrong.out" 2>&1; then
  fail "tarvek_pack_data_library(zepei) was accepted"
fi
for text in "unexpected arguments: zepei" "NAME is missing" "HOME is missing" "PATHS is missing" \
  "usage: tarvek_pack_data_library(NAME <name>"; do
  grep -qF "$text" "$work/wrong.out" || { cat "$work/wrong.out"; fail "no \"$text\""; }
done

echo "package consumer ($generator): all rebuilds packed the current data"
