#!/usr/bin/env bash
# Checks the Debian package of a Release build as a user would meet it:
# its control data and contents, then, unpacked into a scratch root, the
# README's hand steps (-c, compile against the packaged header and library,
# -s with its status and log, zepcat -k) and a CMake project that finds the
# package there with find_package(tarvek).
#   deb_package.sh BUILD SAMPLE_HOME WORK
set -euo pipefail
build=$(realpath "$1") sample=$(realpath "$2") work=$(realpath -m "$3")
top=$(cd "$(dirname "$0")/../.." && pwd)
fail() { echo "FAILED: $*" >&2; exit 1; }
version=$(sed -n 's/^CMAKE_PROJECT_VERSION:STATIC=//p' "$build/CMakeCache.txt")
arch=$(dpkg --print-architecture)
deb=$build/tarvek_${version}_${arch}.deb
[ -f "$deb" ] || fail "no package $deb"

info=$(dpkg-deb --info "$deb")
grep -qx " Package: tarvek" <<<"$info" || fail "package name: $info"
grep -qx " Version: $version" <<<"$info" || fail "package version is not $version"
# Computed from the binaries: the C and C++ runtimes with their versions.
grep -q "^ Depends: .*libc6 (>= .*libstdc++6 (>= " <<<"$info" || fail "dependencies: $info"

contents=$(dpkg-deb --contents "$deb" | awk '{print $6}')
for f in usr/bin/tarvek usr/bin/zepcat usr/lib/libzep.so usr/include/zep.h \
         usr/lib/pkgconfig/zep.pc usr/lib/cmake/tarvek/tarvekConfig.cmake \
         usr/lib/cmake/tarvek/tarvekTargets.cmake usr/lib/cmake/tarvek/tarvek_pack.cmake \
         usr/share/tarvek/tarvek.mk usr/share/tarvek/tarvek-pack.sh \
         usr/share/man/man1/tarvek.1 usr/share/man/man1/zepcat.1; do
  grep -qx "./$f" <<<"$contents" || fail "not in the package: /$f"
done
for header in "$top"/include/*; do
  grep -qx "./usr/include/$(basename "$header")" <<<"$contents" ||
    fail "public header $(basename "$header") is not in the package"
done
if grep -v '^\./usr/' <<<"$contents" | grep -q .; then fail "files outside /usr"; fi

rm -rf "$work"
mkdir -p "$work"
root=$work/root
dpkg -x "$deb" "$root"
usr=$root/usr

# One version everywhere.
grep -qx "Version: $version" "$usr/lib/pkgconfig/zep.pc" || fail "zep.pc version"
grep -qx "prefix=/usr" "$usr/lib/pkgconfig/zep.pc" || fail "zep.pc prefix"
head -1 "$usr/share/man/man1/tarvek.1" | grep -q "\"tarvek $version\"" || fail "tarvek.1 version"
head -1 "$usr/share/man/man1/zepcat.1" | grep -q "\"tarvek $version\"" || fail "zepcat.1 version"

# The hand steps, from the unpacked root.
cp -R "$sample" "$work/home"
export VELMAR_HOME=$work/home
paths="rdbms/mesg nls/data velcore/zoneinfo"
exts=".msb .nlb .dat"
cd "$VELMAR_HOME"
"$usr/bin/tarvek" -v | grep -q "release $version\$" || fail "tarvek -v does not show $version"
for program in tarvek zepcat; do
  if out=$("$usr/bin/$program" --version 2>&1); then
    grep -q "$version" <<<"$out" || fail "$program --version does not show $version: $out"
  fi
done
"$usr/bin/tarvek" -c "$paths" "$exts" >"$work/zepei.c" || fail "tarvek -c"
linker=$(command -v ld.lld >/dev/null && echo -fuse-ld=lld || true)
cc -O2 -shared -fPIC -I "$usr/include" "$work/zepei.c" -L "$usr/lib" \
   -Wl,-rpath,"$usr/lib" -lzep $linker -o "$work/libzepei.so" || fail "compiling zepei.c"
"$usr/bin/tarvek" -s "$work/libzepei.so" "$paths" "$exts" >"$work/store.log" ||
  { cat "$work/store.log"; fail "tarvek -s: status $?"; }
"$usr/bin/zepcat" -L "$work/libzepei.so" -k | grep -q "^ok: " || fail "zepcat -k"
"$usr/bin/zepcat" -L "$work/libzepei.so" rdbms/mesg/velus.msb | cmp -s - rdbms/mesg/velus.msb ||
  fail "zepcat does not print velus.msb"

# A CMake project that finds the package in the root: the tool as
# tarvek::tarvek, the runtime as tarvek::zep and tarvek_pack_data_library().
"$top/tests/e2e/package_consumer/run.sh" "$usr" "$sample" "$work/consumer" Ninja
echo "package $deb: contents, hand steps and find_package consumer passed"
