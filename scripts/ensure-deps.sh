#!/usr/bin/env bash
# ensure-deps.sh - makes sure the tools a build or a test run needs are
# there, for examples/demo.sh, run_tests.sh and .ci/run alike.
#
#   scripts/ensure-deps.sh NEED...
#
# NEED is one of the names in the table below. What is missing is installed
# through apt-get when this runs as root on Debian or Ubuntu; otherwise the
# script prints the one line that installs it and exits 1, so nothing that
# needs it runs half-equipped or is skipped in silence. When all is there it
# says so in one line: what it checked and that it found it.
set -euo pipefail

# name | Debian/Ubuntu package | check (a shell command that succeeds when present)
table=(
  "cmake|cmake|cmake_ok"
  "gcc|gcc|command -v gcc"
  "g++|g++|command -v g++"
  "cc|gcc|command -v cc"
  "clang|clang|command -v clang"
  "gtest|libgtest-dev|gtest_ok"
  "lld|lld|command -v ld.lld"
  "mold|mold|command -v mold"
  "gold|binutils|command -v ld.gold"
  "xfs|xfsprogs|command -v mkfs.xfs"
  "ninja|ninja-build|command -v ninja"
  "make|make|gnu_make_ok"
  "pkg-config|pkg-config|command -v pkg-config"
  "xxd|xxd|command -v xxd"
  "python3|python3|command -v python3"
  "groff|groff-base|command -v groff"
  "mingw|g++-mingw-w64-x86-64|command -v x86_64-w64-mingw32-g++"
  "wine|wine|command -v wine"
  "llvm-dlltool|llvm|command -v llvm-dlltool"
  "clang-cl|clang-tools|some_command clang-cl"
  "lld-link|lld|some_command lld-link"
  "dpkg-dev|dpkg-dev|command -v dpkg-shlibdeps"
  "meson|meson|command -v meson"
  "lintian|lintian|command -v lintian"
  "ccache|ccache|command -v ccache"
  "terminfo|ncurses-term|[ -e /usr/share/terminfo/p/p12 ]"
)

cmake_ok() {
  local v
  v=$(cmake --version 2>/dev/null | sed -n 's/^cmake version \([0-9]*\)\.\([0-9]*\).*/\1 \2/p') || return 1
  [ -n "$v" ] || return 1
  set -- $v
  [ "$1" -gt 3 ] || { [ "$1" -eq 3 ] && [ "$2" -ge 25 ]; }
}
# NAME or NAME-<version> on PATH (clang-cl-14, say).
some_command() {
  local v
  for v in "" -19 -18 -17 -16 -15 -14; do
    command -v "$1$v" && return 0
  done
  return 1
}
gtest_ok() {
  local d
  for d in /usr/include /usr/local/include ${GTEST_ROOT:+$GTEST_ROOT/include}; do
    [ -e "$d/gtest/gtest.h" ] && return 0
  done
  return 1
}
gnu_make_ok() {
  local m
  for m in gmake make; do
    command -v "$m" >/dev/null && "$m" --version 2>/dev/null | grep "GNU Make" >/dev/null && return 0
  done
  return 1
}

missing_names=()
missing_packages=()
check_all() {
  missing_names=()
  missing_packages=()
  local need row name package check found
  for need in "$@"; do
    found=
    for row in "${table[@]}"; do
      IFS='|' read -r name package check <<<"$row"
      [ "$name" = "$need" ] || continue
      found=1
      if ! eval "$check" >/dev/null 2>&1; then
        missing_names+=("$name")
        case " ${missing_packages[*]-} " in *" $package "*) ;; *) missing_packages+=("$package") ;; esac
      fi
    done
    [ -n "$found" ] || { echo "ensure-deps: unknown need '$need'" >&2; exit 2; }
  done
}

check_all "$@"
if [ ${#missing_names[@]} -eq 0 ]; then
  echo "ensure-deps: checked $*: all present"
  exit 0
fi

debian=
[ -r /etc/debian_version ] && command -v apt-get >/dev/null && debian=1
if [ -n "$debian" ] && [ "$(id -u)" = 0 ]; then
  echo "ensure-deps: installing ${missing_packages[*]} (for ${missing_names[*]})" >&2
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -qq >&2
  apt-get install -y -qq "${missing_packages[@]}" >&2
  installed="${missing_packages[*]}"
  check_all "$@"
  if [ ${#missing_names[@]} -eq 0 ]; then
    echo "ensure-deps: checked $*: all present after installing $installed"
    exit 0
  fi
  echo "ensure-deps: still missing after apt-get: ${missing_names[*]}" >&2
  exit 1
fi

echo "ensure-deps: missing: ${missing_names[*]}. Install with:" >&2
if [ -n "$debian" ]; then
  echo "  sudo apt-get update && sudo apt-get install -y ${missing_packages[*]}" >&2
else
  echo "  apt-get install -y ${missing_packages[*]}   # Debian/Ubuntu names; CMake 3.25 or later" >&2
fi
exit 1
