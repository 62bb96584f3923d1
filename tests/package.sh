#!/bin/sh
# SPDX-License-Identifier: MIT
# The Debian packages, made from builds of their own here, from two copies of the sources in different
# directories, for each build type given:
#   - the two builds give byte-identical libraries, commands and packages (SOURCE_DATE_EPOCH set);
#   - lintian finds no error and no warning, and each package holds what it should;
#   - where this machine can run the target's programs (and this runs as root): installed with dpkg into a
#     throwaway root, where the installed ambrel serves a program, and purged again leaving nothing.
#
# usage: package.sh SOURCE CXX TOOLCHAIN MULTIARCH LIBC PROGRAM BUILD-TYPE...
#   CXX and TOOLCHAIN are the compiler and toolchain file ("none" for none) of the build under test, LIBC
#   the target's C library;
#   PROGRAM a test program of the target that shows where its vfork comes from, or "none" where this machine
#   cannot run it with the packaged library.
set -u
source=$1 cxx=$2 toolchain=${3#none} multiarch=$4 libc=$5 program=${6#none}
shift 6
# shellcheck source=tests/lib.sh
. "$(dirname "$0")/lib.sh"
export SOURCE_DATE_EPOCH=1766361600

# Two copies of the sources, without build trees, in directories of different depths.
for copy in a/src b/elsewhere/src; do
  mkdir -p "$tmp/$copy"
  tar -C "$source" --exclude=./.git --exclude='./build*' -cf - . | tar -C "$tmp/$copy" -xf -
done

packaged() {  # packaged COPY TYPE: configure, build and package one copy; the build directory
  dir=$tmp/$1/build-$2
  shift 2
  { cmake -S "$(dirname "$dir")/src" -B "$dir" -DBUILD_TESTING=OFF "$@" && cmake --build "$dir" --parallel 4 &&
    cmake --build "$dir" --target package; } >"$dir.log" 2>&1 || { cat "$dir.log"; exit 1; }
  echo "$dir"
}
first=""
for type in "$@"; do
  a=$(packaged a "$type" -DCMAKE_CXX_COMPILER="$cxx" ${toolchain:+-DCMAKE_TOOLCHAIN_FILE="$toolchain"} -DCMAKE_BUILD_TYPE="$type")
  b=$(packaged b/elsewhere "$type" -DCMAKE_CXX_COMPILER="$cxx" ${toolchain:+-DCMAKE_TOOLCHAIN_FILE="$toolchain"} -DCMAKE_BUILD_TYPE="$type")
  for file in libambrel.so.0 installed/ambrel $(cd "$a" && ls ./*.deb); do
    check "$type: $file is the same from both directories" cmp "$a/$file" "$b/$file"
  done
  first=${first:-$a}
done

cd "$first" || exit 1
echo "lintian:"
lintian -I --pedantic ./*.deb 2>&1 | grep -v 'running with root privileges' | sed 's/^/  /'
check "lintian finds no error and no warning" sh -c '! lintian ./*.deb 2>/dev/null | grep -E "^(E|W): "'
for deb in ./*.deb; do
  echo "$deb:"
  dpkg-deb -c "$deb" | awk '{ print "  " $6, $7, $8 }'
done
contents() {  # the files in a package, with the build type in the name of the CMake targets file left out
  dpkg-deb -c "$1" | awk '{ print $6 }' | sed 's,^\./,/,; s/ambrel-targets-[a-z]*\.cmake/ambrel-targets-TYPE.cmake/' |
    grep -v '/$' | sort | tr '\n' ' '
}
doc() { echo "/usr/share/doc/$1/changelog.gz /usr/share/doc/$1/copyright"; }
override=/usr/share/lintian/overrides/libambrel0
same "libambrel0 holds the library" "$(contents libambrel0_*.deb | sed "s, $override,,")" \
  "/usr/lib/$multiarch/libambrel.so.0 $(doc libambrel0) "
relro=$(dpkg-deb --fsys-tarfile libambrel0_*.deb | tar -xOf - "./usr/lib/$multiarch/libambrel.so.0" >"$tmp/packaged.so" &&
  readelf -lW "$tmp/packaged.so" | grep -c GNU_RELRO)
same "... with a lintian override for a missing RELRO segment just where it has none" \
  "$(contents libambrel0_*.deb | grep -c "$override")" "$((1 - relro))"
same "... for Multi-Arch: same, with shlibs, symbols and the ldconfig trigger, and no maintainer scripts" \
  "$(dpkg-deb -f libambrel0_*.deb Multi-Arch) $(dpkg-deb -e libambrel0_*.deb "$tmp/control" && ls "$tmp/control" | tr '\n' ' ')" \
  "same control md5sums shlibs symbols triggers "
# The C library's package, as dpkg knows it: libc6:amd64 here, libc6.1-alpha-cross for a cross target.
libc_package=$(dpkg-query -S "$libc" | sed 's/[:,].*//; s/-[^-]*-cross$//')
same "... and depends on the C library, $libc_package" "$(dpkg-deb -f libambrel0_*.deb Depends | sed 's/[0-9.]*)$/N)/')" \
  "$libc_package (>= N)"
cmake=/usr/lib/$multiarch/cmake/ambrel
same "libambrel-dev holds the development files" "$(contents libambrel-dev_*.deb)" \
  "$cmake/ambrel-config-version.cmake $cmake/ambrel-config.cmake $cmake/ambrel-targets-TYPE.cmake $cmake/ambrel-targets.cmake \
/usr/lib/$multiarch/libambrel.so /usr/lib/$multiarch/pkgconfig/ambrel.pc $(doc libambrel-dev) "
same "ambrel holds the command and its manual page" "$(contents ambrel_*.deb)" "/usr/bin/ambrel $(doc ambrel) /usr/share/man/man1/ambrel.1.gz "
same "... and depends on the library" "$(dpkg-deb -f ambrel_*.deb Depends | sed 's/[0-9.]*), /N), /')" \
  "$libc_package (>= N), libambrel0 (= $(dpkg-deb -f ambrel_*.deb Version))"

if [ -z "$program" ]; then
  echo "skipped: installing the packages: this machine cannot run the target's programs"
elif [ "$(id -u)" != 0 ]; then
  echo "skipped: installing the packages: dpkg into a throwaway root and chroot need root"
else
  # A root with just what the command and the test program need to run, and a dpkg database of its own.
  root=$tmp/root
  mkdir -p "$root/var/lib/dpkg/info" "$root/var/lib/dpkg/updates" "$root/tmp"
  : >"$root/var/lib/dpkg/status"
  cp "$program" "$root/tmp/program"
  for library in $(ldd "$first/installed/ambrel" "$program" | awk '/=>/ { print $3 } /^\t\// { print $1 }' | sort -u); do
    mkdir -p "$root$(dirname "$library")" && cp -L "$library" "$root$library"
  done
  before=$(cd "$root" && find . | sort)
  dpkg_root() { dpkg --root="$root" --admindir="$root/var/lib/dpkg" --force-depends --force-script-chrootless "$@"; }
  check "dpkg installs the three packages into the root" dpkg_root -i ./*.deb
  same "there the installed ambrel serves a program, with the installed library" \
    "$(chroot "$root" /usr/bin/ambrel /tmp/program)" "$(getconf LONG_BIT)-bit: vfork from /usr/lib/$multiarch/libambrel.so.0"
  check "dpkg purges them" dpkg_root --purge ambrel libambrel-dev libambrel0
  same "nothing is left behind" "$(cd "$root" && find . | grep -v '^./var/lib/dpkg' | sort)" "$(echo "$before" | grep -v '^./var/lib/dpkg')"
fi

finish package
