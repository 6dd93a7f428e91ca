#!/usr/bin/env bash
# Builds tarvek, packs the sample home into libzepei.so and reads every file
# back by name through zepcat. Installs what the build needs first
# (scripts/ensure-deps.sh).
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
build=${BUILD_DIR:-$top/build}
stage=$build/stage
work=$build/demo
home=$top/examples/home
paths="rdbms/mesg nls/data precomp/mesg/sql*.msb velcore/zoneinfo"
extensions=".msb .nlb .dat"
phase() { printf '\n== %s\n' "$*"; }

"$top/scripts/ensure-deps.sh" cmake g++ cc
phase "Building tarvek in $build (a minute or two the first time; log in $build/demo-build.log)"
if [ ! -e "$build/CMakeCache.txt" ]; then
  # The demo needs no tests, so no GoogleTest; run_tests.sh turns them on.
  cmake -S "$top" -B "$build" -DBUILD_TESTING=OFF >/dev/null
else
  cmake -S "$top" -B "$build" >/dev/null
fi
# The build's progress lines go to the terminal as they come, its whole
# output to the log.
if ! cmake --build "$build" -j "$(nproc)" --target tarvek zepcat zep tarvek_install_extras 2>&1 |
    tee "$build/demo-build.log" | { grep --line-buffered -E '^\[ *[0-9]+(/[0-9]+|%)\]' || true; }; then
  echo "The build failed:"; cat "$build/demo-build.log"; exit 1
fi
cmake --install "$build" --prefix "$stage" >/dev/null
echo "installed into $stage"
rm -rf "$work" && mkdir -p "$work"

export VELMAR_HOME=$home
cd "$home"
phase "tarvek -d: what the two phases will pack from $home"
"$stage/bin/tarvek" -d "$paths" "$extensions"

phase "tarvek -c: generating $work/zepei.c; the buffer it reserves:"
"$stage/bin/tarvek" -c "$paths" "$extensions" > "$work/zepei.c"
grep -E '^#define [A-Za-z0-9_]*_(VSNNUM|NUMFILES|ARRSIZE) ' "$work/zepei.c"

# lld links the large reserved array much faster than the default linker.
linker=$(printf 'int x;\n' | cc -x c -shared -fPIC -fuse-ld=lld -o /dev/null - >/dev/null 2>&1 &&
  echo -fuse-ld=lld || true)
phase "cc: compiling zepei.c into $work/libzepei.so ${linker:+(linked with lld)}"
cc -O2 -shared -fPIC -I "$stage/include" "$work/zepei.c" -L "$stage/lib" -lzep \
   -Wl,-rpath,"$stage/lib" $linker -o "$work/libzepei.so"
echo "done"

phase "tarvek -s: filling the library's reserved buffer"
"$stage/bin/tarvek" -s "$work/libzepei.so" "$paths" "$extensions" | tee "$work/store.out"

phase "zepcat -l: the packed files (size, name)"
"$stage/bin/zepcat" -L "$work/libzepei.so" -l | tee "$work/list.out"

phase "zepcat: reading every file back by name"
count=0
while IFS=$'\t' read -r size name; do
  "$stage/bin/zepcat" -L "$work/libzepei.so" "$name" | cmp -s - "$home/$name" \
    || { echo "MISMATCH: $name"; exit 1; }
  count=$((count + 1))
done < "$work/list.out"
echo "All $count packed files read back byte for byte from $work/libzepei.so."
