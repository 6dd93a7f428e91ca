#!/usr/bin/env bash
# Checks the Debian package of a Release build configured with
# -DCMAKE_INSTALL_PREFIX=/usr as a user would meet it: lintian finds no
# error, its control data and contents are Debian's (libzep.so.1 with its
# SONAME in the multiarch directory, man pages compressed), then, unpacked into a scratch root, the
# README's hand steps (-c, compile against the packaged header and library,
# -s with its status and log, zepcat -k), the packaged make fragment, and a
# CMake project that finds the package there with find_package(tarvek).
#   deb_package.sh BUILD SAMPLE_HOME WORK
set -euo pipefail
build=$(realpath "$1") sample=$(realpath "$2") work=$(realpath -m "$3")
top=$(cd "$(dirname "$0")/../.." && pwd)
fail() { echo "FAILED: $*" >&2; exit 1; }
version=$(sed -n 's/^CMAKE_PROJECT_VERSION:STATIC=//p' "$build/CMakeCache.txt")
libdir=usr/$(sed -n 's/^CMAKE_INSTALL_LIBDIR:PATH=//p' "$build/CMakeCache.txt")
multiarch=$(dpkg-architecture -qDEB_HOST_MULTIARCH 2>/dev/null || gcc -print-multiarch)
[ "$libdir" = "usr/lib/$multiarch" ] ||
  fail "the build installs libraries to /$libdir, not /usr/lib/$multiarch: configure it with -DCMAKE_INSTALL_PREFIX=/usr"
arch=$(dpkg --print-architecture)
deb=$build/tarvek_${version}_${arch}.deb
[ -f "$deb" ] || fail "no package $deb"

info=$(dpkg-deb --info "$deb")
grep -qx " Package: tarvek" <<<"$info" || fail "package name: $info"
grep -qx " Version: $version" <<<"$info" || fail "package version is not $version"
# Computed from the binaries: the C and C++ runtimes with their versions.
grep -q "^ Depends: .*libc6 (>= .*libstdc++6 (>= " <<<"$info" || fail "dependencies: $info"

# lintian: no error (the warnings left are those of a single package that
# holds the library, its link for linking, and the tools).
if command -v lintian >/dev/null; then
  lintian --tag-display-limit 0 "$deb" >"$build/lintian.out" 2>&1 || true
  if grep -q "^E: " "$build/lintian.out"; then cat "$build/lintian.out"; fail "lintian errors"; fi
fi

contents=$(dpkg-deb --contents "$deb" | awk '{print $6}')
for f in usr/bin/tarvek usr/bin/zepcat $libdir/libzep.so $libdir/libzep.so.1 usr/include/zep.h \
         $libdir/pkgconfig/zep.pc $libdir/cmake/tarvek/tarvekConfig.cmake \
         $libdir/cmake/tarvek/tarvekTargets.cmake $libdir/cmake/tarvek/tarvek_pack.cmake \
         usr/share/tarvek/tarvek.mk usr/share/tarvek/tarvek-pack.sh \
         usr/share/man/man1/tarvek.1.gz usr/share/man/man1/zepcat.1.gz \
         usr/share/doc/tarvek/copyright usr/share/doc/tarvek/changelog.gz; do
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
lib=$root/$libdir
objdump -p "$lib/libzep.so.1" | grep -q "SONAME *libzep.so.1\$" || fail "libzep.so.1 has no SONAME libzep.so.1"
[ "$(readlink "$lib/libzep.so")" = libzep.so.1 ] || fail "libzep.so is not a link to libzep.so.1"

# One version everywhere.
grep -qx "Version: $version" "$lib/pkgconfig/zep.pc" || fail "zep.pc version"
grep -qx "prefix=/usr" "$lib/pkgconfig/zep.pc" || fail "zep.pc prefix"
grep -qx 'tarvek=${bindir}/tarvek' "$lib/pkgconfig/zep.pc" || fail "zep.pc names no tarvek"
grep -qx 'tarvekdatadir=${prefix}/share/tarvek' "$lib/pkgconfig/zep.pc" || fail "zep.pc names no data directory"
zcat "$usr/share/man/man1/tarvek.1.gz" | head -1 | grep -q "\"tarvek $version\"" || fail "tarvek.1 version"
zcat "$usr/share/man/man1/zepcat.1.gz" | head -1 | grep -q "\"tarvek $version\"" || fail "zepcat.1 version"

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
cc -O2 -shared -fPIC -I "$usr/include" "$work/zepei.c" -L "$lib" \
   -Wl,-rpath,"$lib" -lzep $linker -o "$work/libzepei.so" || fail "compiling zepei.c"
readelf -d "$work/libzepei.so" | grep -q "NEEDED.*\[libzep.so.1\]" || fail "the data library needs no libzep.so.1"
"$usr/bin/tarvek" -s "$work/libzepei.so" "$paths" "$exts" >"$work/store.log" ||
  { cat "$work/store.log"; fail "tarvek -s: status $?"; }
"$usr/bin/zepcat" -L "$work/libzepei.so" -k | grep -q "^ok: " || fail "zepcat -k"
"$usr/bin/zepcat" -L "$work/libzepei.so" rdbms/mesg/velus.msb | cmp -s - rdbms/mesg/velus.msb ||
  fail "zepcat does not print velus.msb"

# The make fragment from the package: it finds the program, the header and
# the runtime in the package's own directories (the multiarch libdir).
make -r -f "$usr/share/tarvek/tarvek.mk" -C "$work" TARVEK_HOME="$work/home" \
  TARVEK_PATHS="$paths" TARVEK_EXTENSIONS="$exts" TARVEK_OUT=fragment libzepei \
  >"$work/fragment.log" 2>&1 || { cat "$work/fragment.log"; fail "the packaged make fragment"; }
"$usr/bin/zepcat" -L "$work/fragment/libzepei.so" rdbms/mesg/velus.msb | cmp -s - rdbms/mesg/velus.msb ||
  fail "the fragment's library does not hold velus.msb"

# A CMake project that finds the package in the root: the tool as
# tarvek::tarvek, the runtime as tarvek::zep and tarvek_pack_data_library().
"$top/tests/e2e/package_consumer/run.sh" "$usr" "$sample" "$work/consumer" Ninja
echo "package $deb: contents, hand steps and find_package consumer passed"
