#!/usr/bin/env bash
# Builds examples/meson against the staged install with Meson and Ninja:
# the first build packs the home, a build with nothing changed runs nothing,
# a one-byte edit runs the two tarvek steps only (no compiler, no linker), a
# file added compiles and links again, and after each the library reads back
# the tree (zepcat --compare). No step may start a shell of its own.
#   meson_example.sh STAGE SAMPLE_HOME WORK
set -euo pipefail
stage=$1 sample=$2 work=$3
top=$(cd "$(dirname "$0")/../.." && pwd)
fail() { echo "FAILED: $*" >&2; exit 1; }
command -v meson >/dev/null || fail "no meson (Debian: apt-get install meson)"
rm -rf "$work"
mkdir -p "$work/no-sh"
cp -R "$top/examples/meson" "$work/meson"
cp -R "$sample" "$work/home"
home=$work/home
build=$work/build
lib=$build/libzepei.so
paths="rdbms/mesg nls/data precomp/mesg/sql*.msb velcore/zoneinfo"
# The tool is found through zep.pc, not PATH.
export PKG_CONFIG_PATH="$stage/lib/pkgconfig"
# A sanitizer build's libzep needs the sanitizer runtime in every program
# that loads it: Meson's compiler checks too.
if ldd "$stage/lib/libzep.so" | grep libasan >/dev/null; then
  export LDFLAGS="-fsanitize=address,undefined" ASAN_OPTIONS=detect_leaks=0
fi
printf '#!/bin/bash\necho "$@" >>"%s"\nexit 1\n' "$work/sh-started" >"$work/no-sh/sh"
chmod +x "$work/no-sh/sh"

meson setup "$build" "$work/meson" >"$work/setup.out" 2>&1 || { cat "$work/setup.out"; fail "meson setup"; }
build() {
  PATH="$work/no-sh:$PATH" ninja -C "$build" >"$work/build.out" 2>&1 || { cat "$work/build.out"; fail "build: $1"; }
  [ ! -e "$work/sh-started" ] || fail "$1: a step started sh: $(cat "$work/sh-started")"
}
compare() {
  VELMAR_HOME=$home "$stage/bin/zepcat" -L "$lib" --compare "$home" "$paths" ".msb .nlb .dat" >"$work/compare.out" 2>&1 ||
    { cat "$work/compare.out"; fail "the library does not read back the tree after: $1"; }
}
# What a build after a change ran: "store" (the two tarvek steps) or "full";
# the next build must run nothing.
rebuild() {
  local what=$1 expect=$2
  build "$what"
  grep -q "Generating zepei with" "$work/build.out" || { cat "$work/build.out"; fail "$what: no store"; }
  if [ "$expect" = store ] && grep -Eq "Compiling|Linking" "$work/build.out"; then
    cat "$work/build.out"; fail "$what: compiled or linked where the store alone was enough"
  fi
  if [ "$expect" = full ] && ! grep -q "Linking" "$work/build.out"; then
    cat "$work/build.out"; fail "$what: the library was not linked again"
  fi
  compare "$what"
  build "$what, then nothing changed"
  grep -q "no work to do" "$work/build.out" || { cat "$work/build.out"; fail "$what: the next build did not settle"; }
}

rebuild "first build" full
sleep 1 # coarse time stamps: every edit below must look newer
printf 'X' | dd of="$home/rdbms/mesg/velus.msb" conv=notrunc status=none
rebuild "one byte edited" store
printf 'language data added later\n' >"$home/nls/data/lx30004.nlb"
rebuild "file added" full
rm "$home/nls/data/lx30004.nlb"
rebuild "file removed" full
mkdir -p "$home/nls/data/more"
printf 'in a new directory\n' >"$home/nls/data/more/lx40005.nlb"
rebuild "directory added" full
rm -r "$home/nls/data/more"
rebuild "directory removed" full
# A name with a blank, '=', ':' and '$', all of which Ninja's depfiles carry.
odd='rdbms/mesg/a b=c:d$e.msb'
printf 'odd name\n' >"$home/$odd"
rebuild "a file with blank, =, : and \$ in its name added" full
sleep 1
printf 'Y' | dd of="$home/$odd" conv=notrunc status=none
rebuild "that file edited" store
echo "meson example: first build, no-op, one-byte edit by the store alone, files and directories added and removed, an odd name, read back"
