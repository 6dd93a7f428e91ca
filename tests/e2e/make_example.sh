#!/usr/bin/env bash
# Runs examples/make against the staged install: packs with the installed
# make fragment, repacks after every change to the data (an edit that keeps
# the number of files by the store alone, and after each change the next
# make does nothing), recovers from a failed store, cleans up; reads the
# library back through zepcat and through the example's C reader, which it
# builds with pkg-config.
#   make_example.sh STAGE SAMPLE_HOME WORK
set -euo pipefail
stage=$1 sample=$2 work=$3
top=$(cd "$(dirname "$0")/../.." && pwd)
make=$(command -v gmake || command -v make) || { echo "FAILED: no make" >&2; exit 1; }
"$make" --version | grep "GNU Make" >/dev/null || { echo "FAILED: $make is not GNU make" >&2; exit 1; }
rm -rf "$work"
mkdir -p "$work"
cp -R "$top/examples/make" "$work/make"
cp -R "$sample" "$work/home"
home=$work/home
ex=$work/make
lib=$ex/tarvek-out/libzepei.so
zepcat=$stage/bin/zepcat

fail() { echo "FAILED: $*" >&2; exit 1; }
mk() { "$make" -r -C "$ex" TARVEK_ROOT="$stage" "$@"; }
pack() { mk libzepei >"$work/make.out" 2>&1 || { cat "$work/make.out"; fail "make libzepei: $1"; }; }
unfilled=$ex/tarvek-out/unfilled/libzepei.so
# A make after a change: what it runs ("store" or "full"), then the next
# make must run nothing at all.
repack() {
  local what=$1 expect=$2 linked
  linked=$(stat -c %y "$unfilled" 2>/dev/null || echo none)
  pack "$what"
  grep -q "^tarvek -s" "$work/make.out" || { cat "$work/make.out"; fail "$what: no store"; }
  if [ "$expect" = store ]; then
    if grep -q -- "-shared" "$work/make.out" || [ "$(stat -c %y "$unfilled")" != "$linked" ]; then
      cat "$work/make.out"
      fail "$what: compiled or linked where the store alone was enough"
    fi
  fi
  pack "$what, then nothing changed"
  if grep -Eq -- "^tarvek -[cs]|-shared" "$work/make.out"; then
    cat "$work/make.out"
    fail "$what: the next make did not settle"
  fi
}
# Every file the dir list names must be packed, byte for byte, and no other.
check() {
  local expected
  expected=$(cd "$home" && { find rdbms/mesg nls/data -type f; ls precomp/mesg/sql*.msb; echo velcore/zoneinfo/tzsmall.dat; echo velcore/zoneinfo/tzlarge.dat; } | sort)
  [ "$("$zepcat" -L "$lib" -l | cut -f2 | sort)" = "$expected" ] ||
    fail "packed files differ from the home after: $1"
  while read -r f; do
    "$zepcat" -L "$lib" "$f" | cmp -s - "$home/$f" || fail "$f differs after: $1"
  done <<<"$expected"
}

pack "first run"
check "first run"
if command -v mold >/dev/null; then
  readelf -p .comment "$lib" | grep "mold" >/dev/null || fail "the data library was not linked with mold"
elif command -v ld.lld >/dev/null; then
  readelf -p .comment "$lib" | grep "Linker:.*LLD" >/dev/null || fail "the data library was not linked with lld"
fi

# The C read-back example, built with pkg-config against the install.
# A sanitizer build's libzep needs the sanitizer runtime loaded first.
cc=cc
if ldd "$stage/lib/libzep.so" | grep libasan >/dev/null; then cc="cc -fsanitize=address,undefined"; fi
mk readback CC="$cc" >/dev/null
"$ex/readback.bin" "$lib" rdbms/mesg/velus.msb | cmp -s - "$home/rdbms/mesg/velus.msb" ||
  fail "readback.bin does not print velus.msb"
PKG_CONFIG_PATH=$stage/lib/pkgconfig pkg-config --cflags --libs zep | grep -- "-lzep" >/dev/null ||
  fail "pkg-config --libs zep"

before=$(stat -c %y "$lib")
sleep 1
pack "nothing changed"
[ "$(stat -c %y "$lib")" = "$before" ] || fail "a second make with nothing changed repacked"

sleep 1 # coarse time stamps: every edit below must look newer
printf 'edited' | dd of="$home/rdbms/mesg/velus.msb" conv=notrunc status=none
repack "bytes edited" store
check "bytes edited"
"$ex/readback.bin" "$lib" rdbms/mesg/velus.msb | cmp -s - "$home/rdbms/mesg/velus.msb" ||
  fail "readback.bin prints old bytes"

head -c 1024 /dev/urandom >>"$home/rdbms/mesg/velus.msb"
repack "a file grown by 1 KiB" store
check "a file grown by 1 KiB"

truncate -s 10 "$home/rdbms/mesg/velus.msb"
repack "a file shrunk" store
check "a file shrunk"

printf 'new language data\n' >"$home/nls/data/lx30004.nlb"
repack "file added" full
check "file added"

mkdir "$home/nls/data/more"
printf 'deeper\n' >"$home/nls/data/more/lx40001.nlb"
repack "directory added" full
check "directory added"

rm -r "$home/nls/data/more"
repack "directory removed" full
check "directory removed"

rm "$home/nls/data/lx00001.nlb"
repack "file removed" full
check "file removed"

# A store that fails: a file grows past what the create phase reserved while
# its time stamp stays old. The library must be gone, the next make repacks.
sleep 1
printf 'more\n' >>"$home/rdbms/mesg/velfr.msb"
mk "$ex/tarvek-out/unfilled/libzepei.so" >/dev/null
old=$(stat -c %y "$home/rdbms/mesg/velus.msb")
head -c 100000 /dev/zero | tr '\0' 'g' >>"$home/rdbms/mesg/velus.msb"
touch -d "$old" "$home/rdbms/mesg/velus.msb"
if mk libzepei >"$work/failed.out" 2>&1; then fail "make succeeded although the store failed"; fi
grep -q "Insufficient space" "$work/failed.out" || { cat "$work/failed.out"; fail "no capacity message"; }
[ ! -e "$lib" ] || fail "a failed store left $lib behind"
repack "after the failed store" full
check "after the failed store"

# A directory of the dir list that does not exist fails the create step,
# with tarvek's error block.
if mk libzepei TARVEK_PATHS="rdbms/mesg no/such/dir" >"$work/missing.out" 2>&1; then
  fail "make succeeded with a missing directory"
fi
grep -q "VEL-27300" "$work/missing.out" || { cat "$work/missing.out"; fail "no error block"; }
pack "dir list restored"
check "dir list restored"

# A copy that a killed store left beside the library goes with the rest.
cp "$lib" "$ex/tarvek-out/.libzepei.so.tarvek-Ab12Cd"
mk clean_zepei >/dev/null
[ ! -e "$ex/tarvek-out" ] || fail "clean_zepei left $(ls -A "$ex/tarvek-out")"
echo "make example: packed, repacked after each change, recovered from a failed store, cleaned"
