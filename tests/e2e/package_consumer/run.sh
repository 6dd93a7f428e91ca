#!/usr/bin/env bash
# Configures and builds the consumer project against the staged install and
# reads one packed file back.
set -euo pipefail
stage=$1 home=$2 work=$3
rm -rf "$work"
cmake -S "$(dirname "$0")" -B "$work" -DCMAKE_PREFIX_PATH="$stage" -DSAMPLE_HOME="$home" >/dev/null
cmake --build "$work" >/dev/null
"$stage/bin/zepcat" -L "$work/libzepei.so" rdbms/mesg/velus.msb | cmp - "$home/rdbms/mesg/velus.msb"
"$stage/bin/zepcat" -L "$work/libzepei.so" -l
