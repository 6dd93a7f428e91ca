#!/usr/bin/env bash
# Builds tarvek, packs the sample home into libzepei.so and reads every file
# back by name through zepcat.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
build=${BUILD_DIR:-$top/build}
stage=$build/stage
work=$build/demo
home=$top/examples/home
paths="rdbms/mesg nls/data precomp/mesg/sql*.msb velcore/zoneinfo"
extensions=".msb .nlb .dat"

cmake -S "$top" -B "$build" >/dev/null
cmake --build "$build" -j "$(nproc)" >/dev/null
cmake --install "$build" --prefix "$stage" >/dev/null
rm -rf "$work" && mkdir -p "$work"

export VELMAR_HOME=$home
cd "$home"
"$stage/bin/tarvek" -d "$paths" "$extensions"
"$stage/bin/tarvek" -c "$paths" "$extensions" > "$work/zepei.c"
cc -O2 -shared -fPIC -I "$stage/include" "$work/zepei.c" -L "$stage/lib" -lzep \
   -Wl,-rpath,"$stage/lib" -o "$work/libzepei.so"
"$stage/bin/tarvek" -s "$work/libzepei.so" "$paths" "$extensions" | tee "$work/store.out"

echo
echo "Packed files (zepcat -l):"
"$stage/bin/zepcat" -L "$work/libzepei.so" -l | tee "$work/list.out"
count=0
while IFS=$'\t' read -r size name; do
  "$stage/bin/zepcat" -L "$work/libzepei.so" "$name" | cmp -s - "$home/$name" \
    || { echo "MISMATCH: $name"; exit 1; }
  count=$((count + 1))
done < "$work/list.out"
echo "All $count packed files read back byte for byte from $work/libzepei.so."
