#!/usr/bin/env bash
# Names of data files against the three build integrations: the CMake
# function under Ninja and under Unix Makefiles, and the make fragment. For
# each name the build either carries it (the file is packed with its bytes,
# the next build does nothing, an edit of another file is followed and then
# settles again) or refuses it (status non-zero, tarvek names the file and
# the reason); either way, once the file is gone the build works again and
# the tree can be cleaned. Prints the table of what each one carries. The
# CMake project writes its library into an OUTPUT_DIRECTORY that does not
# exist before the first build.
#   depfile_names.sh STAGE WORK
set -uo pipefail
stage=$1 work=$2
make=$(command -v gmake || command -v make)
rm -rf "$work"
mkdir -p "$work"
zepcat=$stage/bin/zepcat
failures=0
fail() { echo "FAILED: $*" >&2; failures=$((failures + 1)); }

# 'name | Ninja | make': what each reader should do (carry or refuse).
names=(
  'plain-name.msb | carry | carry'
  'with space.msb | carry | carry'
  'hash#sign.msb | carry | carry'
  'dollar$sign.msb | carry | carry'
  'a=b.msb | carry | refuse'
  'a:b.msb | carry | refuse'
  'semi;colon.msb | refuse | refuse'
  'pipe|name.msb | refuse | refuse'
  'percent%name.msb | carry | refuse'
  'paren(1).msb | carry | refuse'
  "quote'name.msb | refuse | carry"
  'dquote"name.msb | refuse | carry'
  'star*name.msb | refuse | carry'
  'what?name.msb | refuse | carry'
  'back\slash.msb | carry | refuse'
  'amp&name.msb | refuse | carry'
  'brace{x}.msb | carry | carry'
  'bracket[x].msb | carry | carry'
  'tilde~at@plus+comma,bang!.msb | carry | carry'
  'café.msb | carry | carry'
)

# One build system: a project in $dir, built by $build, cleaned by $clean,
# its library at $lib, what it prints when it runs tarvek matched by $ran.
run_system() {
  local system=$1 column=$2 dir=$3 lib=$4 ran=$5
  shift 5
  local build=("$@")
  local home=$dir/home
  mkdir -p "$home/velcore/zoneinfo"
  printf 'small\n' >"$home/velcore/zoneinfo/tzsmall.dat"
  printf 'large\n' >"$home/velcore/zoneinfo/tzlarge.dat"
  local row name expect out
  printf '%-32s' "$system" >>"$work/table"
  for row in "${names[@]}"; do
    name=${row%% | *}
    expect=${row#* | }
    if [ "$column" = ninja ]; then expect=${expect%% | *}; else expect=${expect#* | }; fi
    rm -rf "$home/m"
    mkdir -p "$home/m"
    printf 'plain\n' >"$home/m/other.msb"
    printf 'bytes of %s\n' "$name" >"$home/m/$name"
    out=$work/out
    if "${build[@]}" >"$out" 2>&1; then
      if [ "$expect" = refuse ]; then
        fail "$system: '$name' was not refused"
      fi
      "$zepcat" -L "$lib" "m/$name" | cmp -s - "$home/m/$name" || fail "$system: '$name' not packed"
      "${build[@]}" >"$out" 2>&1 || fail "$system: '$name': second build failed"
      grep -Eq "$ran" "$out" && fail "$system: '$name': the build did not settle: $(cat "$out")"
      printf 'edited\n' >"$home/m/other.msb"
      "${build[@]}" >"$out" 2>&1 || fail "$system: '$name': build after an edit failed"
      "$zepcat" -L "$lib" m/other.msb | cmp -s - "$home/m/other.msb" ||
        fail "$system: '$name': the edit of another file was not followed"
      "${build[@]}" >"$out" 2>&1 || fail "$system: '$name': build after the edit failed"
      grep -Eq "$ran" "$out" && fail "$system: '$name': no settling after the edit: $(cat "$out")"
      printf '  carried' >>"$work/table"
    else
      [ "$expect" = carry ] && fail "$system: '$name' was refused: $(cat "$out")"
      grep -Fq "Error: $home/m/$name cannot be named in a" "$out" ||
        fail "$system: '$name': refused without naming it: $(cat "$out")"
      printf '  refused' >>"$work/table"
    fi
    rm -f "$home/m/$name"
    "${build[@]}" >"$out" 2>&1 || fail "$system: after '$name' went: $(cat "$out")"
  done
  echo >>"$work/table"
}

cmake_project() {
  local dir=$1
  mkdir -p "$dir/home/m"
  printf 'plain\n' >"$dir/home/m/other.msb"
  cat >"$dir/CMakeLists.txt" <<'EOC'
cmake_minimum_required(VERSION 3.20)
project(names C)
find_package(tarvek REQUIRED)
tarvek_pack_data_library(NAME zepei HOME home PATHS m EXTENSIONS .msb
  OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/lib)
EOC
}

: >"$work/table"
printf '%-32s' "" >>"$work/table"
for row in "${names[@]}"; do printf '  %s' "${row%% | *}" >>"$work/table"; done
echo >>"$work/table"

for generator in Ninja "Unix Makefiles"; do
  dir=$work/${generator// /_}
  cmake_project "$dir"
  cmake -S "$dir" -B "$dir/build" -G "$generator" -DCMAKE_PREFIX_PATH="$stage" >/dev/null ||
    fail "configure under $generator"
  column=make
  [ "$generator" = Ninja ] && column=ninja
  run_system "CMake, $generator" "$column" "$dir" "$dir/build/lib/libzepei.so" "tarvek|Building|Linking" \
    cmake --build "$dir/build"
  cmake --build "$dir/build" --target clean >/dev/null 2>&1 || fail "$generator: clean failed"
done

dir=$work/fragment
mkdir -p "$dir/home/m"
cat >"$dir/Makefile" <<EOM
TARVEK_HOME := $dir/home
TARVEK_PATHS := m
TARVEK_EXTENSIONS := .msb
include $stage/share/tarvek/tarvek.mk
EOM
run_system "make fragment" make "$dir" "$dir/tarvek-out/libzepei.so" "^tarvek -[cs]|-shared" \
  "$make" -r -C "$dir" libzepei
"$make" -r -C "$dir" clean_zepei >/dev/null 2>&1 || fail "make clean_zepei failed"

cat "$work/table"
[ "$failures" -eq 0 ] || { echo "$failures failures"; exit 1; }
echo "depfile names: every name carried or refused as expected"
