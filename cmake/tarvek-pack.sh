#!/bin/sh
# tarvek-pack.sh - kept for build scripts written against its two steps;
# nothing of tarvek's own calls it. Each step is one tarvek command now, which
# a build can run directly (see the tarvek(1) options --home, --output, --log
# and --stamp):
#
#   tarvek-pack.sh create TARVEK HOME PATHS EXTENSIONS PREFIX SOURCE DEPFILE
#                         STAMP UNFILLED RESERVE [STYLE [CACHE [TARGET]]]
#   tarvek-pack.sh store TARVEK HOME PATHS EXTENSIONS UNFILLED LIBRARY LOG
#                        STAMP [FLUSH [SEPARATOR]]
set -u
set -f # path-list tokens hold wildcards for tarvek, not for this shell
fail() {
  printf 'tarvek-pack: %s\n' "$*" >&2
  exit 1
}
[ $# -ge 1 ] || fail "usage: tarvek-pack.sh create|store ..."
step=$1
shift
case $step in
create)
  [ $# -ge 10 ] || fail "create: TARVEK HOME PATHS EXTENSIONS PREFIX SOURCE DEPFILE STAMP UNFILLED RESERVE [STYLE [CACHE [TARGET]]]"
  rules= syntax=--depfile-syntax=make
  [ "${11:-}" = make ] && rules=--make-rules
  [ "${11:-}" = ninja ] && syntax=--depfile-syntax=ninja
  [ -z "${12:-}" ] || rm -f -- "${12}"
  exec "$1" -c "$3" "$4" "$5" "--home=$2" "--reserve=${10}" "--source=$6" \
    "--unfilled=$9" "--depfile=$7" "--stamp=$8" "--depfile-target=${13:-$8}" $syntax $rules
  ;;
store)
  [ $# -ge 8 ] || fail "store: TARVEK HOME PATHS EXTENSIONS UNFILLED LIBRARY LOG STAMP [FLUSH [SEPARATOR]]"
  mode=--build
  [ "${9:-}" = flush ] && mode=
  mkdir -p -- "$(dirname -- "$6")" || fail "cannot make the directory of $6"
  exec "$1" -s "$5" "$3" "$4" "--home=$2" "--output=$6" "--log=$7" "--stamp=$8" \
    "--separator=${10:-/}" $mode
  ;;
*) fail "unknown step $step" ;;
esac
