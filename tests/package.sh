#!/bin/sh
# SPDX-License-Identifier: MIT
# The Debian packages and the source archive, from builds of their own made here:
#   build    from two copies of the sources in different directories, one built under umask 077, for each
#            build type given: byte-identical libraries, commands and packages; in each package what it
#            should hold, with the modes, dates and control fields it should have. The first build type's
#            packages (those built under umask 077) are left in OUT for the next two;
#   lintian  lintian finds no error and no warning in them;
#   install  dpkg installs them into a throwaway root, where the installed ambrel serves a program, and
#            purges them again, leaving nothing;
#   source   the source archive holds exactly the sources, from a checkout under a path holding /build,
#            with a build tree named b.
# What cannot run here (a tool missing, no root, a target whose programs this machine cannot run) is
# skipped, with exit status 77.
#
# usage: package.sh build OUT SOURCE CXX TOOLCHAIN MULTIARCH LIBC BUILD-TYPE...
#        package.sh lintian OUT
#        package.sh install OUT MULTIARCH PROGRAM
#        package.sh source SOURCE CXX TOOLCHAIN
#   CXX and TOOLCHAIN are the compiler and toolchain file ("none" for none) of the build under test, LIBC
#   the target's C library; PROGRAM
#   a test program of the target that shows where its vfork comes from.
set -u
mode=$1 packages=${2-}
shift 2
# shellcheck source=tests/harness/lib.sh
. "$(dirname "$0")/harness/lib.sh"

needs() {  # needs TOOL...: skip unless every TOOL is on PATH
  for tool in "$@"; do
    command -v "$tool" >/dev/null || { echo "skipped: $mode: $tool is not installed"; exit 77; }
  done
}
build_jobs  # the caller's parallelism, for the builds made here
configured() {  # configured LOG CMAKE-ARG...: quietly unless it fails
  log=$1
  shift
  cmake -DBUILD_TESTING=OFF -DCMAKE_CXX_COMPILER="$cxx" ${toolchain:+-DCMAKE_TOOLCHAIN_FILE="$toolchain"} "$@" \
    >"$log" 2>&1 || { cat "$log"; exit 1; }
}

case $mode in
build)
  source=$1 cxx=$2 toolchain=${3#none} multiarch=$4 libc=$5
  shift 5
  needs dpkg-deb dpkg-parsechangelog dpkg-shlibdeps file
  # The packages take the changelog's date unless the caller sets SOURCE_DATE_EPOCH, as the Debug ones do.
  dated=$(dpkg-parsechangelog -l "$source/packaging/changelog" -STimestamp)
  unset SOURCE_DATE_EPOCH
  # Two copies of the sources, without build trees, in directories of different depths.
  for copy in a/src b/elsewhere/src; do
    mkdir -p "$tmp/$copy"
    tar -C "$source" --exclude=./.git --exclude='./build*' -cf - . | tar -C "$tmp/$copy" -xf -
  done
  packaged() {  # packaged COPY TYPE: configure, build and package one copy; the build directory
    dir=$tmp/$1/build-$2
    configured "$dir.log" -S "$(dirname "$dir")/src" -B "$dir" -DCMAKE_BUILD_TYPE="$2"
    { cmake --build "$dir" && cmake --build "$dir" --target package; } >"$dir.log" 2>&1 || { cat "$dir.log"; exit 1; }
    echo "$dir"
  }
  rm -rf "$packages" && mkdir -p "$packages"
  for type in "$@"; do
    if [ "$type" = Debug ]; then export SOURCE_DATE_EPOCH=$((dated + 86400)); fi
    a=$(packaged a "$type") || exit 1
    b=$(umask 077 && packaged b/elsewhere "$type") || exit 1
    for file in libambrel.so.0 installed/ambrel $(cd "$a" && ls ./*.deb); do
      check "$type: $file is the same from both directories, whatever the umask" cmp "$a/$file" "$b/$file"
    done
    when=$(TZ=UTC date -d "@${SOURCE_DATE_EPOCH:-$dated}" '+%Y-%m-%d %H:%M:%S')
    for deb in "$b"/*.deb; do  # those built under umask 077
      name="$(basename "$deb") (umask 077)"
      # Each entry (mode, owner, size, date, time, name): dated as it should be, and with the mode it should
      # have, whatever the umask: directories and the program 0755, other files 0644 (the library too, as
      # Debian's policy wants: the loader needs no execute bit), links as links.
      entries=$(dpkg-deb --fsys-tarfile "$deb" | LC_ALL=C TZ=UTC tar -tv --full-time -f -)
      same "$type: $name: every entry dated $when (the changelog's date, or SOURCE_DATE_EPOCH)" \
        "$(echo "$entries" | awk -v when="$when" '$4 " " $5 != when')" ""
      same "$type: $name: directories drwxr-xr-x, the program -rwxr-xr-x, other files -rw-r--r--" \
        "$(echo "$entries" | awk '{ want = "-rw-r--r--" }
          /^d/ { want = "drwxr-xr-x" } /^l/ { want = "lrwxrwxrwx" }
          /^-/ && $6 == "./usr/bin/ambrel" { want = "-rwxr-xr-x" }
          $1 != want { print $1, $6, "want", want }')" ""
    done
    unset SOURCE_DATE_EPOCH
    [ -s "$packages/first" ] || { cp "$b"/*.deb "$b/installed/ambrel" "$packages/" && echo "$b" >"$packages/first"; }
  done
  first=$(cat "$packages/first")

  cd "$first" || exit 1
  for deb in ./*.deb; do
    echo "$deb:"
    LC_ALL=C dpkg-deb -c "$deb" | awk '{ print "  " $1, $6, $7, $8 }'
  done
  contents() {  # the files in a package, with the build type in the name of the CMake targets file left out
    LC_ALL=C dpkg-deb -c "$1" | awk '{ print $6 }' | sed 's,^\./,/,; s/ambrel-targets-[a-z]*\.cmake/ambrel-targets-TYPE.cmake/' |
      grep -v '/$' | LC_ALL=C sort | tr '\n' ' '
  }
  doc() { echo "/usr/share/doc/$1/changelog.gz /usr/share/doc/$1/copyright"; }
  override=/usr/share/lintian/overrides/libambrel0
  same "libambrel0 holds the library" "$(contents libambrel0_*.deb | sed "s, $override,,")" \
    "/usr/lib/$multiarch/libambrel.so.0 $(doc libambrel0) "
  relro=$(dpkg-deb --fsys-tarfile libambrel0_*.deb | tar -xOf - "./usr/lib/$multiarch/libambrel.so.0" >"$tmp/packaged.so" &&
    LC_ALL=C readelf -lW "$tmp/packaged.so" | grep -c GNU_RELRO)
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
  dpkg-deb -x ambrel_*.deb "$tmp/ambrel"
  needed=$(LC_ALL=C readelf -d "$tmp/ambrel/usr/bin/ambrel" | sed -n 's/.*Shared library: \[\(.*\)\]/\1/p')
  same "ambrel holds the command and its manual page, and no lintian override" "$(contents ambrel_*.deb)" \
    "/usr/bin/ambrel $(doc ambrel) /usr/share/man/man1/ambrel.1.gz "
  same "the three come from one source, at the changelog's version" \
    "$(for deb in ./*.deb; do printf '%s %s ' "$(dpkg-deb -f "$deb" Source)" "$(dpkg-deb -f "$deb" Version)"; done)" \
    "$(version=$(dpkg-parsechangelog -l "$source/packaging/changelog" -SVersion); for _ in 1 2 3; do printf 'ambrel %s ' "$version"; done)"
  # The command's dependencies, but for the library's: the C library's alone, as it loads no C++ runtime.
  # dpkg-shlibdeps, which knows only this machine's packages, judges a native build's.
  depends=$(dpkg-deb -f ambrel_*.deb Depends)
  same "ambrel depends on the library at its own version" "${depends##*, }" "libambrel0 (= $(dpkg-deb -f ambrel_*.deb Version))"
  echo "ambrel's Depends: $depends"
  same "... and needs the C library alone" "$needed" "${libc##*/}"
  same "... on which it depends" "$(echo "${depends%, *}" | sed 's/[0-9.]*)/N)/g')" "$libc_package (>= N)"
  if [ "$multiarch" = "$(dpkg-architecture -qDEB_BUILD_MULTIARCH)" ]; then
    mkdir -p "$tmp/shlibdeps/debian" && printf 'Source: ambrel\n\nPackage: ambrel\nArchitecture: any\n' >"$tmp/shlibdeps/debian/control"
    same "... at the versions dpkg-shlibdeps finds" "${depends%, *}" \
      "$(cd "$tmp/shlibdeps" && dpkg-shlibdeps -O -e "$tmp/ambrel/usr/bin/ambrel" 2>/dev/null | sed 's/^shlibs:Depends=//')"
    # A native build's library directory is what this machine's loader expands $LIB to, unless given.
    lib=$(loader_lib "$tmp/ambrel/usr/bin/ambrel" --version)
    echo "this machine's loader expands \$LIB to $lib"
    same "the native library directory is what the loader expands \$LIB to" \
      "$(sed -n 's/^AMBREL_LOADER_LIB:STRING=//p' "$first/CMakeCache.txt")" "$lib"
    configured "$tmp/given.log" -S "$tmp/a/src" -B "$tmp/given" -DAMBREL_LOADER_LIB=lib64
    same "... unless one is given" "$(sed -n 's/^CMAKE_INSTALL_LIBDIR:PATH=//p' "$tmp/given/CMakeCache.txt")" lib64
  fi
  ;;

lintian)
  needs lintian
  cd "$packages" || exit 1
  # lintian's own temporary files go to this test's scratch directory. Its experimental tags count too:
  # binary-file-built-without-LFS-support is one.
  TMPDIR=$tmp lintian -I -E --pedantic ./*.deb >"$tmp/lintian.out" 2>&1
  status=$?
  report=$(grep -v 'running with root privileges' "$tmp/lintian.out")
  printf '%s\n' "$report" | sed 's/^/  /'
  same "lintian ran to the end (its exit status)" "$status" 0
  same "lintian finds no error, no warning and no experimental tag" "$(printf '%s\n' "$report" | grep -E '^(E|W|X): ')" ""
  ;;

install)
  multiarch=$1 program=$2
  needs dpkg chroot ldd setpriv
  # Root as the kernel sees it: fakeroot, say, tells its programs they are root, but the kernel does not.
  if [ "$(awk '/^Uid:/ { print $3 }' /proc/self/status)" != 0 ]; then
    echo "skipped: install: dpkg into a throwaway root and chroot need root"
    exit 77
  fi
  [ -f "$program" ] || { echo "no program $program"; exit 1; }
  "$program" >/dev/null 2>&1
  case $? in 126 | 127)
    echo "skipped: install: this machine cannot run the target's programs: $("$program" 2>&1 | head -n 1)"
    exit 77
    ;;
  esac
  # A root with just what the command and the test program need to run, and a dpkg database of its own.
  root=$tmp/root
  mkdir -p "$root/var/lib/dpkg/info" "$root/var/lib/dpkg/updates" "$root/tmp"
  chmod 755 "$root"
  : >"$root/var/lib/dpkg/status"
  cp "$program" "$root/tmp/program"
  for library in $(LC_ALL=C ldd "$packages/ambrel" "$program" | awk '/=>/ { print $3 } /^\t\// { print $1 }' | sort -u); do
    mkdir -p "$root$(dirname "$library")" && cp -L "$library" "$root$library"
  done
  # This machine's 32-bit loader is libc6-i386's, which expands $LIB to lib32, where an i386 system's, for
  # which the packages are, expands it to lib/i386-linux-gnu: the root stands in for that system.
  lib=$(loader_lib chroot "$root" /tmp/program)
  if [ "$lib" != "lib/$multiarch" ]; then mkdir -p "$root/usr" && ln -s "lib/$multiarch" "$root/usr/$lib"; fi
  before=$(cd "$root" && find . | sort)
  dpkg_root() { dpkg --root="$root" --admindir="$root/var/lib/dpkg" --force-depends --force-script-chrootless "$@"; }
  # The root's dpkg takes the packages' architecture as a foreign one, as a multiarch system does.
  arch=$(dpkg-deb -f "$packages"/libambrel0_*.deb Architecture)
  [ "$arch" = "$(dpkg --print-architecture)" ] || dpkg_root --add-architecture "$arch"
  check "dpkg installs the three packages into the root" dpkg_root -i "$packages"/*.deb
  bits=$(elf_bits "$program")
  same "there the installed ambrel serves a program, with the installed library" \
    "$(chroot "$root" /usr/bin/ambrel /tmp/program)" "$bits-bit: vfork from /usr/$lib/libambrel.so.0"
  same "an unprivileged user can read every file installed" "$(unprivileged find "$root/usr" ! -readable 2>&1)" ""
  check "dpkg purges them" dpkg_root --purge ambrel libambrel-dev libambrel0
  same "nothing is left behind" "$(cd "$root" && find . | grep -v '^./var/lib/dpkg' | sort)" "$(echo "$before" | grep -v '^./var/lib/dpkg')"
  ;;

source)
  source=$packages cxx=$1 toolchain=${2#none}
  needs tar
  # listed ARCHIVE: the files in a source archive, without its top directory
  listed() { tar -tzf "$1" | sed 's,^[^/]*/,,' | grep -v -e '/$' -e '^$' | sort; }
  archived() {  # archived CHECKOUT: the source archive made in its build tree b
    configured "$1-b.log" -S "$1" -B "$1/b"
    cmake --build "$1/b" --target package_source >"$1-b.log" 2>&1 || { cat "$1-b.log"; exit 1; }
    ls "$1"/b/ambrel-*.tar.gz
  }
  if [ -e "$source/.git" ]; then
    needs git
    checkout=$tmp/build/checkout
    git clone -q "$source" "$checkout" || exit 1
    mkdir -p "$checkout/tree" && : >"$checkout/tree/CMakeCache.txt"  # an untracked build tree, named as none is
    archive=$(archived "$checkout") || exit 1
    same "a git checkout under /build, built in b: the archive holds what git tracks" \
      "$(listed "$archive")" "$(git -C "$checkout" ls-files | sort)"
  fi
  plain=$tmp/build/plain
  mkdir -p "$plain"
  tar -C "$source" --exclude=./.git --exclude='./build*' -cf - . | tar -C "$plain" -xf -
  expected=$(cd "$plain" && find . -type f | sed 's,^\./,,' | sort)
  mkdir -p "$plain/tree" && : >"$plain/tree/CMakeCache.txt"
  archive=$(archived "$plain") || exit 1
  same "a copy without git under /build, built in b: the archive holds its files, without build trees" \
    "$(listed "$archive")" "$expected"
  ;;
esac

finish "package $mode"
