#!/usr/bin/env bash
# Two build trees of the consumer project, under names of different
# lengths, give byte-identical filled libraries, in Debug and without a build
# type; with ccache as the compiler launcher the second tree's compile of the
# generated source is a cache hit, with no ccache setting of the user's.
#   reproducible.sh STAGE SAMPLE_HOME WORK
set -euo pipefail
stage=$1 sample=$2 work=$3
src=$(cd "$(dirname "$0")" && pwd)
fail() { echo "FAILED: $*" >&2; exit 1; }
command -v ccache >/dev/null || fail "no ccache (Debian: apt-get install ccache)"
rm -rf "$work"
mkdir -p "$work"
cp -R "$src/package_consumer" "$work/project"
cp -R "$sample" "$work/project/home"
export CCACHE_DIR=$work/ccache
unset CCACHE_BASEDIR
for type in Debug ""; do
  for tree in a a-longer-name; do
    build=$work/${type:-none}-$tree
    cmake -S "$work/project" -B "$build" -G Ninja -DCMAKE_PREFIX_PATH="$stage" \
      -DCMAKE_BUILD_TYPE="$type" -DCMAKE_C_COMPILER_LAUNCHER=ccache >/dev/null
    ccache -z >/dev/null
    cmake --build "$build" >"$work/build.out" 2>&1 || { cat "$work/build.out"; fail "build $build"; }
    hits=$(ccache --print-stats | sed -n 's/^direct_cache_hit\t//p;s/^preprocessed_cache_hit\t//p' |
      awk '{s += $1} END {print s + 0}')
    if [ "$tree" = a-longer-name ] && [ "$hits" -lt 1 ]; then
      ccache -s
      fail "${type:-no build type}: the second build tree's compile missed the cache"
    fi
  done
  cmp "$work/${type:-none}-a/libzepei.so" "$work/${type:-none}-a-longer-name/libzepei.so" ||
    fail "${type:-no build type}: the two build trees give different libraries"
done
echo "reproducible: identical libraries from two build trees, and ccache hits in the second"
