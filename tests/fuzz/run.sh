#!/usr/bin/env bash
# Builds the fuzz target with clang and runs it over the committed corpus
# for a bounded time. New inputs it finds go to a scratch corpus in the build
# directory, never into the repository; a crash leaves its input there too
# and fails the run. Usage: run.sh [SECONDS] [BUILD_DIR]   (default 60)
set -euo pipefail
top=$(cd "$(dirname "$0")/../.." && pwd)
seconds=${1:-60}
build=${2:-$top/build-fuzz}
CC=clang CXX=clang++ cmake -S "$top" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DTARVEK_WERROR=ON -DBUILD_TESTING=OFF -DTARVEK_FUZZ=ON >/dev/null
cmake --build "$build" --target object_file_fuzz >/dev/null
scratch=$build/fuzz-corpus
mkdir -p "$scratch" "$build/fuzz-crashes"
"$build/bin/object_file_fuzz" -max_total_time="$seconds" -max_len=131072 -timeout=10 \
  -rss_limit_mb=1024 -print_final_stats=1 -artifact_prefix="$build/fuzz-crashes/" \
  "$scratch" "$top/tests/fuzz/corpus"
