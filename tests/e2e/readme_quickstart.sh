#!/usr/bin/env bash
# Runs the README's quick start as written, against the staged install in
# place of the package: its CMakeLists.txt and app.cpp beside a copy of the
# sample home as data/, then its build command line. The program must list
# every file the project packs, and find libzepei.so by name.
#   readme_quickstart.sh STAGE SAMPLE_HOME README WORK
set -euo pipefail
stage=$(realpath "$1") sample=$(realpath "$2") readme=$(realpath "$3") work=$(realpath -m "$4")
fail() { echo "FAILED: $*" >&2; exit 1; }

# The code blocks between "## Quick start" and the next section, in order.
blocks() {
  awk '/^## Quick start/{on=1; next} on && /^## /{exit}
       on && /^```/{ if (inside) { inside=0; n++ } else { inside=1; lang[n]=substr($0,4) } next }
       on && inside { print n "\t" lang[n] "\t" $0 }' "$readme"
}
block() { blocks | awk -F'\t' -v l="$1" '$2 == l { sub(/^[^\t]*\t[^\t]*\t/, ""); print }'; }

rm -rf "$work"
mkdir -p "$work/project"
cd "$work/project"
block cmake >CMakeLists.txt
block cpp >app.cpp
[ -s CMakeLists.txt ] && [ -s app.cpp ] || fail "no cmake or cpp block in the quick start"
cp -R "$sample" data
# The sh blocks: the package's install (the staged install stands for it
# here) and then the build command line, run as written.
mapfile -t commands < <(block sh)
[ "${#commands[@]}" = 2 ] || fail "expected the install line and the build line: ${commands[*]}"
grep -q "apt install ./tarvek_" <<<"${commands[0]}" || fail "first line: ${commands[0]}"
export CMAKE_PREFIX_PATH=$stage
# A sanitizer build's libzep needs the sanitizer runtime in every program
# that loads it.
if ldd "$stage/lib/libzep.so" | grep libasan >/dev/null; then
  export CXXFLAGS="-fsanitize=address,undefined" LDFLAGS="-fsanitize=address,undefined"
  export ASAN_OPTIONS=detect_leaks=0
fi
out=$(bash -c "${commands[1]}" 2>"$work/build.err") || { cat "$work/build.err"; fail "the build line"; }
# The build's own progress comes first on the same output; the program's
# lines are the packed names.
expected=$'rdbms/mesg/velfr.msb\nrdbms/mesg/velus.msb\nvelcore/zoneinfo/tzlarge.dat\nvelcore/zoneinfo/tzsmall.dat'
listed=$(grep -E '^(rdbms|velcore|nls|precomp)/' <<<"$out" | sort)
[ "$listed" = "$expected" ] || fail "the program printed: $out"
echo "README quick start passed"
