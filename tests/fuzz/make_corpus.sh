#!/usr/bin/env bash
# Builds the fuzz target's seed corpus: small filled data libraries, ELF
# (-O0 and -O2, stripped and not) and PE (stripped and not), from a two-file
# data set. Usage: make_corpus.sh BUILD_DIR OUT_DIR
# BUILD_DIR is a POSIX build of tarvek (bin/tarvek, lib/libzep.so). The PE
# libraries link against an import library of the runtime's one entry point
# that they call, made here, so no Windows build is needed.
set -euo pipefail
top=$(cd "$(dirname "$0")/../.." && pwd)
build=$(cd "$1" && pwd)
mkdir -p "$2"
out=$(cd "$2" && pwd)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
mkdir -p "$work/home/rdbms/mesg"
cp -r "$top/examples/home/velcore" "$work/home/"
printf 'first file\n' >"$work/home/rdbms/mesg/a.msb"
printf 'the second file, a little longer\n' >"$work/home/rdbms/mesg/b.msb"
export VELMAR_HOME=$work/home
unset VEL_TZFILE
cd "$work/home"
paths="rdbms/mesg/a.msb rdbms/mesg/b.msb"
"$build/bin/tarvek" -c "$paths" >"$work/zepei.c"

fill() { "$build/bin/tarvek" -s "$1" "$paths" >/dev/null; }

for opt in -O0 -O2; do
  lib=$work/libzepei$opt.so
  cc $opt -shared -fPIC -I "$top/include" "$work/zepei.c" -L "$build/lib" -lzep -o "$lib"
  fill "$lib"
  cp "$lib" "$out/elf$opt.so"
  strip -o "$out/elf$opt-stripped.so" "$lib"
done

mingw=x86_64-w64-mingw32
printf 'LIBRARY ZEP.dll\nEXPORTS\nZEPSharedLibInit\n' >"$work/zep.def"
$mingw-dlltool -d "$work/zep.def" -l "$work/libZEP.dll.a"
$mingw-gcc -O2 -shared -I "$top/include" "$work/zepei.c" -L "$work" -lZEP -o "$work/zepei.dll"
fill "$work/zepei.dll"
cp "$work/zepei.dll" "$out/pe-O2.dll"
$mingw-strip -o "$out/pe-O2-stripped.dll" "$work/zepei.dll"
