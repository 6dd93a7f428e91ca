#!/bin/sh
# tarvek-pack.sh - the two build steps behind tarvek_pack_data_library()
# (CMake) and tarvek.mk (GNU make). Both build systems call this one script,
# so they rebuild on the same inputs and treat failures the same way.
#
#   tarvek-pack.sh create TARVEK HOME PATHS EXTENSIONS PREFIX SOURCE DEPFILE
#                         STAMP UNFILLED RESERVE [STYLE [CACHE [TARGET]]]
#     Runs the create phase as a build step in HOME (also VELMAR_HOME), with
#     RESERVE as the room to spare: tarvek -c --reserve=RESERVE --source=...
#     in one process. SOURCE, the text the unfilled library UNFILLED is
#     compiled from, is rewritten only when that library cannot take the
#     data as it is now:
#       - the new text is SOURCE's text: SOURCE stays;
#       - it differs only in the size of the buffer, and UNFILLED's own
#         header shows the same number of files and room for them all:
#         SOURCE stays, and the build runs the store alone;
#       - else SOURCE gets the new text, and the build compiles and links.
#     DEPFILE makes STAMP (or TARGET, the name the build system knows it by)
#     depend on every file that is packed and on every directory the walk
#     reads, so editing, adding or removing a data file reruns the step.
#     DEPFILE is written for Ninja when STYLE is "ninja", else for make.
#     With STYLE "make", DEPFILE also gets an empty rule per file and
#     directory (one that is removed must not stop make). CACHE is a file in
#     which the build system keeps what it read from DEPFILE and which it
#     rebuilds when it is missing; it is removed, so that a removed data file
#     does not stay a prerequisite. A directory of the path list that cannot
#     be read fails the step.
#
#   tarvek-pack.sh store TARVEK HOME PATHS EXTENSIONS UNFILLED LIBRARY LOG
#                        STAMP [FLUSH [SEPARATOR]]
#     Fills the library: when LIBRARY was made from the present UNFILLED
#     (it is not older), tarvek -s fills LIBRARY again, replacing it whole;
#     else LIBRARY is removed and a link to (or copy of) UNFILLED is filled
#     and renamed to LIBRARY. The store's output goes to LOG. The store runs
#     in the build's mode (tarvek -s --build: the flush to disk is left to
#     the system) unless FLUSH is "flush". SEPARATOR, when given, is the
#     separator the library's system uses in names (tarvek -s --separator):
#     a backslash for a Windows library filled elsewhere. A failed store
#     leaves no LIBRARY that a later build could take as up to date, and
#     removes STAMP so that the next build starts again from the create
#     phase.
#
# Walks happen here, at build time: what the configure step saw does not count.
set -u
set -f # path-list tokens hold wildcards for tarvek, not for this shell

me=tarvek-pack
fail() {
  printf '%s: %s\n' "$me" "$*" >&2
  exit 1
}

# A program path relative to the caller's directory, made absolute before
# the step changes into the data home; a bare name is left to PATH.
program() {
  case $1 in
  /*) tarvek=$1 ;;
  */*) tarvek=$PWD/$1 ;;
  *) tarvek=$1 ;;
  esac
}

enter_home() {
  cd -- "$1" 2>/dev/null || fail "cannot enter the data home $1"
  home=$PWD
  VELMAR_HOME=$home
  export VELMAR_HOME
}

# Makes each named variable that holds a relative path absolute, from the
# caller's directory (no subshell: this runs on every build).
absolute() {
  for v in "$@"; do
    eval "p=\$$v"
    case $p in /* | '') ;; *) eval "$v=\$PWD/\$p" ;; esac
  done
}

create() {
  [ $# -ge 10 ] ||
    fail "create: TARVEK HOME PATHS EXTENSIONS PREFIX SOURCE DEPFILE STAMP UNFILLED RESERVE [STYLE [CACHE [TARGET]]]"
  program "$1"
  data_home=$2 paths=$3 extensions=$4 prefix=$5 source=$6 depfile=$7 stamp=$8 unfilled=$9
  shift 9
  reserve=$1 style=${2:-} cache=${3:-} target=${4:-}
  absolute source depfile stamp unfilled cache
  [ -n "$target" ] || target=$stamp
  rules=
  [ "$style" = make ] && rules=--make-rules
  syntax=--depfile-syntax=make
  [ "$style" = ninja ] && syntax=--depfile-syntax=ninja
  enter_home "$data_home"
  [ -z "$cache" ] || [ ! -e "$cache" ] || rm -f -- "$cache"
  exec "$tarvek" -c "$paths" "$extensions" "$prefix" "--reserve=$reserve" \
    "--source=$source" "--unfilled=$unfilled" "--depfile=$depfile" \
    "--stamp=$stamp" "--depfile-target=$target" "$syntax" $rules
}

store() {
  [ $# -ge 8 ] || fail "store: TARVEK HOME PATHS EXTENSIONS UNFILLED LIBRARY LOG STAMP [FLUSH [SEPARATOR]]"
  program "$1"
  paths=$3 extensions=$4 unfilled=$5 library=$6 log=$7 stamp=$8
  mode=--build build=yes
  [ "${9:-}" = flush ] && mode= build=
  [ -n "${10:-}" ] && mode="$mode --separator=${10}"
  absolute unfilled library log stamp
  tmp=$library.tmp
  mkdir -p -- "${library%/*}" || fail "cannot make the directory of $library"
  enter_home "$2"
  failed() {
    rm -f -- "$tmp" "$library" "$stamp"
    [ -f "$log" ] && cat "$log" >&2
    fail "$@"
  }
  if [ -f "$library" ] && ! [ "$unfilled" -nt "$library" ]; then
    # The library holds the code of the present unfilled library: the store
    # fills it again, in a new file that replaces it whole.
    [ ! -e "$tmp" ] || rm -f -- "$tmp"
    "$tarvek" -s "$library" "$paths" "$extensions" $mode >"$log" 2>&1
    rc=$?
  else
    rm -f -- "$library" "$tmp"
    # tarvek -s never writes the file it is given: it fills a new file and
    # renames that over the name. A hard link therefore serves as well as a
    # copy, leaves the unfilled library as it is and writes none of its
    # reserved bytes again; cp where no link can be made (another file system).
    ln -- "$unfilled" "$tmp" 2>/dev/null || cp -- "$unfilled" "$tmp" ||
      failed "cannot copy $unfilled to $tmp"
    "$tarvek" -s "$tmp" "$paths" "$extensions" $mode >"$log" 2>&1
    rc=$?
    [ $rc -eq 0 ] && { mv -f -- "$tmp" "$library" || failed "cannot rename $tmp to $library"; }
  fi
  # In the build's mode a directory that cannot be read fails the store.
  [ $rc -eq 0 ] || failed "tarvek -s failed with status $rc; $library removed"
  if [ -z "$build" ] && grep -q '^VEL-[0-9]*:' "$log"; then
    failed "a directory of the path list \"$paths\" cannot be read in $home; $library removed"
  fi
}

[ $# -ge 1 ] || fail "usage: tarvek-pack.sh create|store ..."
step=$1
shift
case $step in
create) create "$@" ;;
store) store "$@" ;;
*) fail "unknown step $step" ;;
esac
