#!/bin/sh
# tarvek-pack.sh - the two build steps behind tarvek_pack_data_library()
# (CMake) and tarvek.mk (GNU make). Both build systems call this one script,
# so they rebuild on the same inputs and treat failures the same way.
#
#   tarvek-pack.sh create TARVEK HOME PATHS EXTENSIONS PREFIX SOURCE DEPFILE
#                         STAMP UNFILLED RESERVE [STYLE [CACHE]]
#     Runs the create phase in HOME (also VELMAR_HOME), with RESERVE as the
#     room to spare (tarvek -c --reserve=RESERVE), and writes STAMP. SOURCE,
#     the text the unfilled library UNFILLED is compiled from, is rewritten
#     only when that library cannot take the data as it is now:
#       - the new text is SOURCE's text: SOURCE stays;
#       - it differs only in the size of the buffer, and tarvek -s --check
#         finds that UNFILLED has the same number of files and room for them
#         all: SOURCE stays, and the build runs the store alone;
#       - else SOURCE gets the new text, and the build compiles and links.
#     The decision is taken from the library's own header and the new text.
#     DEPFILE makes STAMP depend on every file tarvek -d lists and on every
#     directory the walk reads, so editing, adding or removing a data file
#     reruns the step. With STYLE "make", DEPFILE also gets an empty rule per
#     file and directory (one that is removed must not stop make). CACHE is
#     a file in which the build system keeps what it read from DEPFILE and
#     which it rebuilds when it is missing; it is removed, so that a removed
#     data file does not stay a prerequisite. A directory of the path list
#     that cannot be read fails the step: tarvek itself only prints its error
#     block.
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

# Writes one depfile word: blanks, '#' and '\' escaped, '$' doubled, the way
# make and ninja read depfiles.
depword() {
  printf '%s' "$1" | sed -e 's/\\/\\\\/g' -e 's/ /\\ /g' -e 's/#/\\#/g' -e 's/\$/$$/g'
}

# The directories a walk of one path-list token reads: a directory and all
# below it; for a wildcard token, its parent and everything below the
# directories the wildcard matches; for a file, its parent. A token that does
# not exist yet is watched through its nearest existing ancestor, whose time
# stamp changes when it appears.
token_dirs() {
  t=$1
  if [ -d "$t" ]; then
    find -L "$t" -type d 2>/dev/null
    return
  fi
  parent=$(dirname -- "$t")
  last=$(basename -- "$t")
  case $last in
  *'*'* | *'?'*)
    if [ -d "$parent" ]; then
      printf '%s\n' "$parent"
      find -L "$parent" -mindepth 1 -maxdepth 1 -type d -name "$last" \
        -exec find -L {} -type d \; 2>/dev/null
      return
    fi
    ;;
  esac
  while [ ! -d "$parent" ] && [ "$parent" != / ] && [ "$parent" != . ]; do
    parent=$(dirname -- "$parent")
  done
  printf '%s\n' "$parent"
}

# A program path relative to the caller's directory, made absolute before
# the step changes into the data home; a bare name is left to PATH.
program() {
  case $1 in
  /*) printf '%s\n' "$1" ;;
  */*) printf '%s/%s\n' "$(pwd)" "$1" ;;
  *) printf '%s\n' "$1" ;;
  esac
}

enter_home() {
  cd -- "$1" 2>/dev/null || fail "cannot enter the data home $1"
  home=$(pwd)
  VELMAR_HOME=$home
  export VELMAR_HOME
}

# The text without its buffer size: two texts for the same files differ
# there and nowhere else when only the files' sizes changed.
without_size() {
  sed '/^#define [A-Za-z0-9_]*_ARRSIZE /d' "$1"
}

create() {
  [ $# -ge 10 ] ||
    fail "create: TARVEK HOME PATHS EXTENSIONS PREFIX SOURCE DEPFILE STAMP UNFILLED RESERVE [STYLE [CACHE]]"
  tarvek=$(program "$1") paths=$3 extensions=$4 prefix=$5 source=$6 depfile=$7
  stamp=$8 unfilled=$9 data_home=$2
  shift 9
  reserve=$1 style=${2:-} cache=${3:-}
  for v in source depfile stamp unfilled cache; do
    eval "p=\$$v"
    case $p in /* | '') ;; *) eval "$v=\$(pwd)/\$p" ;; esac
  done
  enter_home "$data_home"
  rm -f -- "$stamp" "$depfile"
  list=$source.list.tmp
  "$tarvek" -d "$paths" "$extensions" >"$list" 2>&1
  rc=$?
  if [ $rc -ne 0 ]; then
    cat "$list" >&2
    rm -f -- "$list"
    fail "tarvek -d failed with status $rc in $home"
  fi
  # Anything ahead of the catalog header is the error block of a directory
  # that could not be read; the create phase would put it into the source.
  if awk '/^The catalog has [0-9]+ entries\.$/ { exit } NF { found = 1 } END { exit !found }' "$list"; then
    awk '/^The catalog has [0-9]+ entries\.$/ { exit } { print }' "$list" >&2
    rm -f -- "$list"
    fail "a directory of the path list \"$paths\" cannot be read in $home"
  fi
  "$tarvek" -c "$paths" "$extensions" "$prefix" "--reserve=$reserve" >"$source.tmp"
  rc=$?
  if [ $rc -ne 0 ]; then
    cat "$source.tmp" >&2
    rm -f -- "$source.tmp" "$list"
    fail "tarvek -c failed with status $rc in $home"
  fi
  deps=$source.deps.tmp
  {
    sed -n 's/^[0-9][0-9]* *:[0-9][0-9]* *//p' "$list"
    for t in $paths; do
      token_dirs "$t"
    done | sort -u
  } | TARVEK_PACK_HOME=$home awk '
    { if (substr($0, 1, 1) == "/") print; else print ENVIRON["TARVEK_PACK_HOME"] "/" $0 }' |
    sed -e 's/\\/\\\\/g' -e 's/ /\\ /g' -e 's/#/\\#/g' -e 's/\$/$$/g' >"$deps" || fail "cannot write $deps"
  {
    printf '%s:' "$(depword "$stamp")"
    while IFS= read -r w; do
      printf ' \\\n  %s' "$w"
    done <"$deps"
    printf '\n'
    if [ "$style" = make ]; then
      while IFS= read -r w; do
        printf '\n%s:\n' "$w"
      done <"$deps"
    fi
  } >"$depfile.tmp" || fail "cannot write $depfile"
  rm -f -- "$deps"
  rm -f -- "$list"
  mv -f -- "$depfile.tmp" "$depfile" || fail "cannot write $depfile"
  [ -z "$cache" ] || rm -f -- "$cache"

  if [ -f "$source" ] && cmp -s -- "$source.tmp" "$source"; then
    rm -f -- "$source.tmp"
  elif [ -f "$source" ] && [ -f "$unfilled" ] &&
    without_size "$source.tmp" >"$source.new.tmp" && without_size "$source" >"$source.old.tmp" &&
    cmp -s -- "$source.new.tmp" "$source.old.tmp" &&
    "$tarvek" -s "$unfilled" "$paths" "$extensions" --check >/dev/null 2>&1; then
    rm -f -- "$source.tmp"
  else
    mv -f -- "$source.tmp" "$source" || fail "cannot write $source"
  fi
  rm -f -- "$source.new.tmp" "$source.old.tmp"
  : >"$stamp" || fail "cannot write $stamp"
}

store() {
  [ $# -ge 8 ] || fail "store: TARVEK HOME PATHS EXTENSIONS UNFILLED LIBRARY LOG STAMP [FLUSH [SEPARATOR]]"
  tarvek=$(program "$1") paths=$3 extensions=$4 unfilled=$5 library=$6 log=$7 stamp=$8
  mode=--build
  [ "${9:-}" = flush ] && mode=
  [ -n "${10:-}" ] && mode="$mode --separator=${10}"
  for v in unfilled library log stamp; do
    eval "p=\$$v"
    case $p in /*) ;; *) eval "$v=\$(pwd)/\$p" ;; esac
  done
  tmp=$library.tmp
  enter_home "$2"
  failed() {
    rm -f -- "$tmp" "$library" "$stamp"
    [ -f "$log" ] && cat "$log" >&2
    fail "$@"
  }
  if [ -f "$library" ] && ! [ "$unfilled" -nt "$library" ]; then
    # The library holds the code of the present unfilled library: the store
    # fills it again, in a new file that replaces it whole.
    rm -f -- "$tmp"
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
  [ $rc -eq 0 ] || failed "tarvek -s failed with status $rc; $library removed"
  if grep -q '^VEL-[0-9]*:' "$log"; then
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
