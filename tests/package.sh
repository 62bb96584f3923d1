#!/bin/sh
# SPDX-License-Identifier: MIT
# The Debian packages and the source archive, made here as a user or a maintainer makes them:
#   build      the packages of BUILD, the build under test, made by cpack in the caller's locale, and those of a
#              build made here, configured as BUILD is, from a copy of the sources elsewhere, under umask 077
#              and a translated locale: byte-identical libraries, commands and packages; in each package what
#              it should hold, with the modes, dates and control fields it should have; on the native target,
#              the dependencies dpkg-shlibdeps gives. Each TYPE given is built once more, with
#              SOURCE_DATE_EPOCH set and a Debian revision in the changelog. The packages built under umask
#              077 are left in OUT for the next two;
#   lintian    lintian finds no error and no warning in them;
#   install    dpkg installs them into a throwaway root, where the installed ambrel serves a program, and
#              purges them again, leaving nothing; amd64's with i386's libambrel0 and libambrel-dev beside
#              them, built here, where the installed ambrel serves a 32-bit program;
#   source     the source archive holds exactly the sources, from a checkout under a path holding /build, and
#              from a copy without git, each with build trees named as none is; from two clones made under two
#              umasks, the same archive byte for byte: members in the order of their names, owned by root,
#              with fixed modes and the changelog's date;
#   debhelper  packaging/debian/ as a maintainer uses it: dpkg-buildpackage -us -uc, as an unprivileged user,
#              under nocheck, or with TESTS "tests" without it, the suite run in the build; lintian on the
#              .changes; the project's own packages of that same build tree hold the same files and fields;
#              the autopkgtests pass with the packages built.
# What cannot run here (a tool missing, no root, a target whose programs this machine cannot run) is
# skipped, with exit status 77.
#
# usage: package.sh build OUT BUILD MULTIARCH LIBC [TYPE]...
#        package.sh lintian OUT
#        package.sh install OUT MULTIARCH PROGRAM
#        package.sh source SOURCE BUILD
#        package.sh debhelper SOURCE BUILD MULTIARCH [TESTS]
#   BUILD is the build under test, whose compiler, toolchain file and settings the builds made here take;
#   LIBC the target's C library; PROGRAM a test program of the target that shows where its vfork comes from.
set -u
mode=$1 packages=${2-}
shift 2
# shellcheck source=tests/harness/lib.sh
. "$(dirname "$0")/harness/lib.sh"

# needs TOOL...: skip unless every TOOL is on PATH. The build's skip leaves its reason in OUT, where the tests
# of the packages it would have made find it: ctest runs them after a skip as after a pass.
needs() {
  for tool in "$@"; do
    command -v "$tool" >/dev/null && continue
    if [ "$mode" = build ]; then rm -rf "$packages" && mkdir -p "$packages" && echo "$tool is not installed" >"$packages/skipped"; fi
    skip "$mode: $tool is not installed"
  done
}
made() {  # made: skip where the build of the packages was skipped
  [ ! -f "$packages/skipped" ] || skip "$mode: the package test, which makes the packages, was skipped: $(cat "$packages/skipped")"
}
build_jobs  # the caller's parallelism, for the builds made here
# The builds made here are configured as the build under test is: the same generator, compiler, toolchain,
# flags, install directories (CMake's exported targets differ for /usr) and options of the project's own
# (an initial cache of its settings, $tmp/carried.cmake), without the tests and the benchmarks.
carry() {  # carry BUILD
  generator=$(sed -n 's/^CMAKE_GENERATOR:INTERNAL=//p' "$1/CMakeCache.txt")
  LC_ALL=C awk -F= '
    /^(CMAKE_CXX_COMPILER|CMAKE_TOOLCHAIN_FILE|CMAKE_BUILD_TYPE|CMAKE_CXX_FLAGS|CMAKE_(EXE|SHARED)_LINKER_FLAGS|CMAKE_INSTALL_(PREFIX|BINDIR|LIBDIR|DATAROOTDIR|MANDIR)|AMBREL_[A-Z_]*):/ {
      split($1, key, ":")
      if (key[2] == "INTERNAL" || key[2] == "STATIC" || key[1] ~ /^AMBREL_(BENCHMARKS|FUZZ)$/) next
      value = substr($0, length($1) + 2)
      printf "set(%s [==[%s]==] CACHE %s \"\")\n", key[1], value, key[2]
    }' "$1/CMakeCache.txt" >"$tmp/carried.cmake"
}
configured() {  # configured LOG CMAKE-ARG...: quietly unless it fails
  log=$1
  shift
  cmake -G "$generator" -C "${initial:-$tmp/carried.cmake}" -DBUILD_TESTING=OFF "$@" >"$log" 2>&1 || { cat "$log"; exit 1; }
}
# A copy of the sources alone: what git tracks, or outside a git checkout every file outside a build tree
# (a directory holding CMakeCache.txt, whatever its name: obj-x86_64-linux-gnu under debhelper).
copy_sources() {  # copy_sources SOURCE DEST
  mkdir -p "$2"
  if [ -e "$1/.git" ]; then
    needs git
    git -C "$1" ls-files -z | tar -C "$1" --null --ignore-failed-read -T - -cf - 2>/dev/null | tar -C "$2" -xf -
  else
    set -- "$1" "$2" "$(cd "$1" && find . -name CMakeCache.txt | sed 's,/CMakeCache\.txt$,,; s,^,--exclude=,' | grep -vx -e --exclude=.)"
    # shellcheck disable=SC2086
    tar -C "$1" $3 -cf - . | tar -C "$2" -xf -
  fi
}
# A translated locale, which even C.UTF-8 is once LANGUAGE is set: the tools' messages are French.
translated() (
  export LC_ALL=C.UTF-8 LANGUAGE=fr_CH:fr
  "$@"
)
field() { dpkg-deb -f "$1" "$2"; }  # field DEB NAME
# The files in a package, with the build type in the name of the CMake targets file left out.
contents() {
  LC_ALL=C dpkg-deb -c "$1" | awk '{ print $6 }' | sed 's,^\./,/,; s/ambrel-targets-[a-z]*\.cmake/ambrel-targets-TYPE.cmake/' |
    grep -v '/$' | LC_ALL=C sort | tr '\n' ' '
}

case $mode in
build)
  main=$1 multiarch=$2 libc=$3
  shift 3
  needs cpack dpkg-deb dpkg-parsechangelog dpkg-shlibdeps
  source=$(sed -n 's/^CMAKE_HOME_DIRECTORY:INTERNAL=//p' "$main/CMakeCache.txt")
  carry "$main"
  # The packages take the changelog's date unless the caller sets SOURCE_DATE_EPOCH, as the other types do.
  dated=$(dpkg-parsechangelog -l "$source/packaging/debian/changelog" -STimestamp)
  unset SOURCE_DATE_EPOCH
  rm -rf "$packages" && mkdir -p "$packages"

  # Each further type, once, from sources whose changelog has a Debian revision on top, dated by
  # SOURCE_DATE_EPOCH; built while the rest goes on.
  version=$(dpkg-parsechangelog -l "$source/packaging/debian/changelog" -SVersion)
  others=""
  for other in "$@"; do
    copy_sources "$source" "$tmp/$other/src"
    { printf 'ambrel (%s-1) unstable; urgency=medium\n\n  * Packaged for Debian.\n\n' "$version"
      printf ' -- Someone <someone@example.org>  Wed, 23 Dec 2026 00:00:00 +0000\n\n'
      cat "$source/packaging/debian/changelog"; } >"$tmp/$other/src/packaging/debian/changelog"
    dir=$tmp/$other/build
    (export SOURCE_DATE_EPOCH=$((dated + 86400))
      configured "$dir.log" -S "$tmp/$other/src" -B "$dir" -DCMAKE_BUILD_TYPE="$other" &&
        { cmake --build "$dir" && cmake --build "$dir" --target package; } >"$dir.log" 2>&1) &
    others="$others $other:$!"
  done

  # The build under test's packages, staged and written in this test's scratch directory.
  # A failure here waits for those builds before it ends the test.
  cpack --config "$main/CPackConfig.cmake" -B "$tmp/main" >"$tmp/main.log" 2>&1 || { cat "$tmp/main.log"; wait; exit 1; }
  # The dependencies are worked out once CPack is done: it must not say the packages have none.
  same "cpack says nothing of dependencies" "$(LC_ALL=C grep -i 'depend' "$tmp/main.log")" ""
  # The sources copied elsewhere, at another depth, and built there under umask 077 in French.
  copy_sources "$source" "$tmp/b/elsewhere/src"
  b=$tmp/b/elsewhere/build
  (umask 077 && translated configured "$b.log" -S "$tmp/b/elsewhere/src" -B "$b" &&
    { translated cmake --build "$b" && translated cmake --build "$b" --target package; } >"$b.log" 2>&1) ||
    { cat "$b.log"; wait; exit 1; }
  echo "the second build's tools spoke French: $(translated readelf --help 2>&1 | head -n 1)"
  for file in libambrel.so.0 installed/ambrel; do
    check "$file is the same from both builds, whatever the directory, umask and locale" cmp "$main/$file" "$b/$file"
  done
  for deb in "$tmp"/main/*.deb; do
    check "$(basename "$deb") is the same from both builds" cmp "$deb" "$b/$(basename "$deb")"
  done
  cp "$b"/*.deb "$b/installed/ambrel" "$packages/"

  # dated DEB WHEN TYPE: each entry (mode, owner, size, date, time, name) dated as it should be, and with the
  # mode it should have, whatever the umask: directories and the program 0755, other files 0644 (the library
  # too, as Debian's policy wants: the loader needs no execute bit), links as links.
  dated_as() {
    entries=$(dpkg-deb --fsys-tarfile "$1" | LC_ALL=C TZ=UTC tar -tv --full-time -f -)
    same "$3: $(basename "$1"): every entry dated $2" "$(echo "$entries" | awk -v when="$2" '$4 " " $5 != when')" ""
    same "$3: $(basename "$1"): directories drwxr-xr-x, the program -rwxr-xr-x, other files -rw-r--r--" \
      "$(echo "$entries" | awk '{ want = "-rw-r--r--" }
        /^d/ { want = "drwxr-xr-x" } /^l/ { want = "lrwxrwxrwx" }
        /^-/ && $6 == "./usr/bin/ambrel" { want = "-rwxr-xr-x" }
        $1 != want { print $1, $6, "want", want }')" ""
  }
  for deb in "$b"/*.deb; do
    dated_as "$deb" "$(TZ=UTC date -d "@$dated" '+%Y-%m-%d %H:%M:%S')" "umask 077, the changelog's date"
  done

  # The further types' packages take the version whole, and the shlibs file the upstream version.
  for job in $others; do
    other=${job%:*}
    dir=$tmp/$other/build
    wait "${job#*:}" || { cat "$dir.log"; exit 1; }
    for deb in "$dir"/*.deb; do
      dated_as "$deb" "$(TZ=UTC date -d "@$((dated + 86400))" '+%Y-%m-%d %H:%M:%S')" "$other, SOURCE_DATE_EPOCH"
    done
    same "$other: with a Debian revision, the packages' versions and names" \
      "$(for deb in "$dir"/*.deb; do printf '%s %s ' "$(basename "$deb" | cut -d_ -f1,2)" "$(field "$deb" Version)"; done)" \
      "ambrel_$version-1 $version-1 libambrel-dev_$version-1 $version-1 libambrel0_$version-1 $version-1 "
    same "$other: ... the library's dependents depend on that version" \
      "$(field "$dir"/libambrel-dev_*.deb Depends) $(field "$dir"/ambrel_*.deb Depends | sed 's/.*, //')" \
      "libambrel0 (= $version-1) libambrel0 (= $version-1)"
    same "$other: ... and the library's shlibs file on the upstream version" \
      "$(dpkg-deb --ctrl-tarfile "$dir"/libambrel0_*.deb | tar -xOf - ./shlibs)" "libambrel 0 libambrel0 (>= $version)"
  done

  cd "$b" || exit 1
  for deb in ./*.deb; do
    echo "$deb:"
    LC_ALL=C dpkg-deb -c "$deb" | awk '{ print "  " $1, $6, $7, $8 }'
    dpkg-deb -f "$deb" | sed 's/^/  /'
  done
  doc() { echo "/usr/share/doc/$1/changelog.gz /usr/share/doc/$1/copyright"; }
  override=/usr/share/lintian/overrides/libambrel0
  same "libambrel0 holds the library" "$(contents libambrel0_*.deb | sed "s, $override,,")" \
    "/usr/lib/$multiarch/libambrel.so.0 $(doc libambrel0) "
  relro=$(dpkg-deb --fsys-tarfile libambrel0_*.deb | tar -xOf - "./usr/lib/$multiarch/libambrel.so.0" >"$tmp/packaged.so" &&
    LC_ALL=C readelf -lW "$tmp/packaged.so" | grep -c GNU_RELRO)
  same "... with a lintian override for a missing RELRO segment just where it has none" \
    "$(contents libambrel0_*.deb | grep -c "$override")" "$((1 - relro))"
  same "... for Multi-Arch: same, with shlibs, symbols and the ldconfig trigger, and no maintainer scripts" \
    "$(field libambrel0_*.deb Multi-Arch) $(dpkg-deb -e libambrel0_*.deb "$tmp/control" && ls "$tmp/control" | tr '\n' ' ')" \
    "same control md5sums shlibs symbols triggers "
  # The C library's package, as dpkg knows it: libc6:amd64 here, libc6.1-alpha-cross for a cross target.
  libc_package=$(dpkg-query -S "$libc" | sed 's/[:,].*//; s/-[^-]*-cross$//')
  same "... and depends on the C library, $libc_package" "$(field libambrel0_*.deb Depends | sed 's/[0-9.]*)$/N)/')" \
    "$libc_package (>= N)"
  cmake=/usr/lib/$multiarch/cmake/ambrel
  same "libambrel-dev holds the development files, for Multi-Arch: same" \
    "$(contents libambrel-dev_*.deb)$(field libambrel-dev_*.deb Multi-Arch)" \
    "$cmake/ambrel-config-version.cmake $cmake/ambrel-config.cmake $cmake/ambrel-targets-TYPE.cmake $cmake/ambrel-targets.cmake \
/usr/lib/$multiarch/libambrel.so /usr/lib/$multiarch/pkgconfig/ambrel.pc $(doc libambrel-dev) same"
  dpkg-deb -x ambrel_*.deb "$tmp/ambrel"
  needed=$(LC_ALL=C readelf -d "$tmp/ambrel/usr/bin/ambrel" | sed -n 's/.*Shared library: \[\(.*\)\]/\1/p')
  # Its interface does not depend on its architecture: an amd64 ambrel serves i386 programs. It needs no
  # lintian override: it links nothing of the C++ runtime that opens files without 64-bit offsets.
  same "ambrel holds the command, its bash completion and its manual page, and no lintian override, for Multi-Arch: foreign" \
    "$(contents ambrel_*.deb)$(field ambrel_*.deb Multi-Arch)" \
    "/usr/bin/ambrel /usr/share/bash-completion/completions/ambrel $(doc ambrel) /usr/share/man/man1/ambrel.1.gz foreign"
  # A package without a Source field comes from the source of its own name.
  same "the three come from one source, at the changelog's version" \
    "$(for deb in ./*.deb; do printf '%s %s ' "$(field "$deb" Source | grep . || field "$deb" Package)" "$(field "$deb" Version)"; done)" \
    "$(version=$(dpkg-parsechangelog -l "$source/packaging/debian/changelog" -SVersion); for _ in 1 2 3; do printf 'ambrel %s ' "$version"; done)"
  # The command's dependencies, but for the library's: the C library's alone, as it loads no C++ runtime.
  depends=$(field ambrel_*.deb Depends)
  same "ambrel depends on the library at its own version" "${depends##*, }" "libambrel0 (= $(field ambrel_*.deb Version))"
  same "... needs the C library alone" "$needed" "${libc##*/}"
  same "... and depends on it" "$(echo "${depends%, *}" | sed 's/[0-9.]*)/N)/g')" "$libc_package (>= N)"
  if [ "$multiarch" = "$(dpkg-architecture -qDEB_BUILD_MULTIARCH)" ]; then
    # Where the packaging asks dpkg-shlibdeps, what it works out for other targets is held up against it.
    dpkg-deb -x libambrel0_*.deb "$tmp/ambrel"
    for object in "/usr/lib/$multiarch/libambrel.so.0 libambrel0" "/usr/bin/ambrel ambrel"; do
      # shellcheck disable=SC2086
      set -- $object
      mkdir -p "$tmp/shlibdeps/debian" && printf 'Source: ambrel\n\nPackage: %s\nArchitecture: any\n' "$2" >"$tmp/shlibdeps/debian/control"
      same "$2: the dependencies worked out for cross targets are those dpkg-shlibdeps finds" \
        "$(cmake -DREADELF=readelf -DCXX="$(sed -n 's/^CMAKE_CXX_COMPILER:[A-Z]*=//p' "$main/CMakeCache.txt")" \
            -DFILES="$tmp/ambrel$1" -P "$source/packaging/dependencies.cmake")" \
        "$(cd "$tmp/shlibdeps" && dpkg-shlibdeps -O -e "$tmp/ambrel$1" 2>/dev/null)"
    done
    # ... and where they cannot read what an object needs (readelf speaking French, whose words they do
    # not know), they stop rather than leave the dependency out.
    printf '#!/bin/sh\nLC_ALL=C.UTF-8 LANGUAGE=fr_CH:fr exec readelf "$@"\n' >"$tmp/readelf" && chmod +x "$tmp/readelf"
    expect "... and stop, saying so, where they find no library an object needs" 1 "" \
      "*readelf shows no library that*" \
      cmake -DREADELF="$tmp/readelf" -DCXX=c++ -DFILES="$tmp/ambrel/usr/bin/ambrel" -P "$source/packaging/dependencies.cmake"
    # A native build's library directory is what this machine's loader expands $LIB to, unless given.
    lib=$(loader_lib "$tmp/ambrel/usr/bin/ambrel" --version)
    echo "this machine's loader expands \$LIB to $lib"
    same "the native library directory is what the loader expands \$LIB to" \
      "$(sed -n 's/^AMBREL_LOADER_LIB:STRING=//p' "$main/CMakeCache.txt")" "$lib"
    # ... and the tests are left out, with a message, where GoogleTest's sources are not found.
    grep -v -e AMBREL_LOADER_LIB -e CMAKE_INSTALL_LIBDIR "$tmp/carried.cmake" >"$tmp/given.cmake"
    initial=$tmp/given.cmake
    configured "$tmp/given.log" -S "$source" -B "$tmp/given" -DAMBREL_LOADER_LIB=lib64 \
      -DBUILD_TESTING=ON -DGOOGLETEST_SOURCE=/nonexistent
    unset initial
    same "... unless one is given" "$(sed -n 's/^CMAKE_INSTALL_LIBDIR:PATH=//p' "$tmp/given/CMakeCache.txt")" lib64
    same "without GoogleTest a build has no tests, and says why" \
      "$(grep -c 'GoogleTest' "$tmp/given.log") $(ctest --test-dir "$tmp/given" -N | grep 'Total Tests:')" "1 Total Tests: 0"
  fi
  ;;

lintian)
  needs lintian
  made
  cd "$packages" || exit 1
  # lintian's own temporary files go to this test's scratch directory. Its experimental tags count too:
  # binary-file-built-without-LFS-support is one.
  # Where lintian's table of each architecture's ELF signature has no row for this one (Debian 12's lacks
  # the MIPS Release 6 ports), it takes every object for another architecture's: that tag is left out.
  suppressed=
  architecture=$(dpkg-deb -f libambrel0_*.deb Architecture)
  signatures=/usr/share/lintian/data/binaries/arch-regex
  if [ -f "$signatures" ] && ! grep -q "^${architecture}[[:space:]]*~~" "$signatures"; then
    echo "lintian knows no ELF signature for $architecture ($signatures): binary-from-other-architecture left out"
    suppressed="--suppress-tags binary-from-other-architecture"
  fi
  # shellcheck disable=SC2086
  TMPDIR=$tmp lintian -I -E --pedantic $suppressed ./*.deb >"$tmp/lintian.out" 2>&1
  status=$?
  report=$(grep -v 'running with root privileges' "$tmp/lintian.out")
  printf '%s\n' "$report" | sed 's/^/  /'
  same "lintian ran to the end (its exit status)" "$status" 0
  same "lintian finds no error, no warning and no experimental tag" "$(printf '%s\n' "$report" | grep -E '^(E|W|X): ')" ""
  ;;

install)
  multiarch=$1 program=$2
  needs dpkg chroot ldd setpriv
  made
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
  arch=$(dpkg-deb -f "$packages"/libambrel0_*.deb Architecture)
  # Beside amd64's, the i386 build's libambrel0 and libambrel-dev, as a multiarch system installs them
  # (dpkg --add-architecture i386): built here from the sources with the i686 cross compiler, for a 32-bit
  # program that the installed amd64 ambrel starts.
  beside=""
  if [ "$arch" = amd64 ]; then
    if command -v i686-linux-gnu-g++ >/dev/null && [ -e /lib/ld-linux.so.2 ]; then
      source=$(cd "$(dirname "$0")/.." && pwd)
      beside=$tmp/i386
      { cmake -S "$source" -B "$beside" -DBUILD_TESTING=OFF -DCMAKE_TOOLCHAIN_FILE="$source/cmake/toolchains/i686-linux-gnu.cmake" &&
        cmake --build "$beside" && cmake --build "$beside" --target package; } >"$beside.log" 2>&1 || { cat "$beside.log"; exit 1; }
      i686-linux-gnu-g++ -static-libstdc++ -static-libgcc -o "$tmp/program32" "$source/tests/fixtures/crossclass.cpp" || exit 1
    else
      echo "not tried: i386's libambrel0 beside amd64's, which needs i686-linux-gnu-g++ and libc6-i386"
    fi
  fi
  # A root with just what the command and the test programs need to run, and a dpkg database of its own.
  root=$tmp/root
  mkdir -p "$root/var/lib/dpkg/info" "$root/var/lib/dpkg/updates" "$root/tmp"
  chmod 755 "$root"
  : >"$root/var/lib/dpkg/status"
  cp "$program" "$root/tmp/program"
  [ -z "$beside" ] || cp "$tmp/program32" "$root/tmp/program32"
  for library in $(LC_ALL=C ldd "$packages/ambrel" "$program" ${beside:+"$tmp/program32"} |
      awk '/=>/ { print $3 } /^\t\// { print $1 }' | sort -u); do
    mkdir -p "$root$(dirname "$library")" && cp -L "$library" "$root$library"
  done
  # This machine's 32-bit loader is libc6-i386's, which expands $LIB to lib32, where an i386 system's, for
  # which the packages are, expands it to lib/i386-linux-gnu: the root stands in for that system.
  lib=$(loader_lib chroot "$root" /tmp/program)
  if [ "$lib" != "lib/$multiarch" ]; then mkdir -p "$root/usr" && ln -s "lib/$multiarch" "$root/usr/$lib"; fi
  if [ -n "$beside" ]; then
    # Its loader lives where this machine's does, in the directory $LIB names, as ambrel --check reckons.
    lib32=$(loader_lib chroot "$root" /tmp/program32)
    interpreter=$(LC_ALL=C readelf -lW "$tmp/program32" | sed -n 's/.*Requesting program interpreter: \(.*\)]/\1/p')
    if [ "$(dirname "$interpreter")" != "/$lib32" ]; then
      mkdir -p "$root/$lib32" && mv "$root$interpreter" "$root/$lib32/" && ln -s "/$lib32/$(basename "$interpreter")" "$root$interpreter"
    fi
    [ "$lib32" = lib/i386-linux-gnu ] || { mkdir -p "$root/usr" && ln -s lib/i386-linux-gnu "$root/usr/$lib32"; }
    mkdir -p "$root/proc"  # for --check, which asks the kernel
  fi
  before=$(cd "$root" && find . | sort)
  dpkg_root() { dpkg --root="$root" --admindir="$root/var/lib/dpkg" --force-depends --force-script-chrootless "$@"; }
  # The root's dpkg takes the packages' architecture as a foreign one, as a multiarch system does.
  [ "$arch" = "$(dpkg --print-architecture)" ] || dpkg_root --add-architecture "$arch"
  check "dpkg installs the three packages into the root" dpkg_root -i "$packages"/*.deb
  bits=$(elf_bits "$program")
  same "there the installed ambrel serves a program, with the installed library" \
    "$(chroot "$root" /usr/bin/ambrel /tmp/program)" "$bits-bit: vfork from /usr/$lib/libambrel.so.0"
  if [ -n "$beside" ]; then
    # dpkg itself judges whether the packages of two architectures may be installed together: Multi-Arch:
    # same, and the files they share (their copyright and changelog) the same.
    dpkg_root --add-architecture i386
    check "dpkg installs i386's libambrel0 and libambrel-dev beside amd64's" \
      dpkg_root -i "$beside"/libambrel0_*_i386.deb "$beside"/libambrel-dev_*_i386.deb
    same "... both architectures' installed" \
      "$(dpkg-query --admindir="$root/var/lib/dpkg" -W -f '${Package}:${Architecture} ' libambrel0 libambrel-dev | tr ' ' '\n' | LC_ALL=C sort | tr '\n' ' ')" \
      "libambrel-dev:amd64 libambrel-dev:i386 libambrel0:amd64 libambrel0:i386 "
    same "... with the same ldconfig trigger" "$(dpkg-deb -I "$beside"/libambrel0_*_i386.deb triggers)" \
      "$(dpkg-deb -I "$packages"/libambrel0_*_amd64.deb triggers)"
    same "the amd64 ambrel serves a 32-bit program from i386's copy, and a 64-bit one it starts from amd64's" \
      "$(chroot "$root" /usr/bin/ambrel /tmp/program32 /tmp/program 2>&1)" \
      "32-bit: vfork from /usr/$lib32/libambrel.so.0
64-bit: vfork from /usr/$lib/libambrel.so.0"
    same "an unprivileged user can read every file installed" "$(unprivileged find "$root/usr" ! -readable 2>&1)" ""
    # shellcheck disable=SC2016  # the inner shell's to expand
    expect "... and --check says the 32-bit one is served" 0 "*served: the loader would load /usr/$lib32/libambrel.so.0" "" \
      unshare --mount --fork sh -c 'mount -t proc proc "$1/proc" && exec chroot "$1" /usr/bin/ambrel --check /tmp/program32' sh "$root"
    check "dpkg purges i386's" dpkg_root --purge libambrel-dev:i386 libambrel0:i386
  else
    same "an unprivileged user can read every file installed" "$(unprivileged find "$root/usr" ! -readable 2>&1)" ""
  fi
  check "dpkg purges them" dpkg_root --purge ambrel libambrel-dev libambrel0
  same "nothing is left behind" "$(cd "$root" && find . | grep -v '^./var/lib/dpkg' | sort)" "$(echo "$before" | grep -v '^./var/lib/dpkg')"
  ;;

source)
  source=$packages main=$1
  needs tar gzip dpkg-parsechangelog
  carry "$main"
  unset SOURCE_DATE_EPOCH
  # listed ARCHIVE: the files in a source archive, without its top directory
  listed() { tar -tzf "$1" | sed 's,^[^/]*/,,' | grep -v -e '/$' -e '^$' | LC_ALL=C sort; }
  archived() {  # archived CHECKOUT BUILD-NAME: the source archive made in the checkout's build tree of that name
    configured "$1-$2.log" -S "$1" -B "$1/$2"
    cmake --build "$1/$2" --target package_source >"$1-$2.log" 2>&1 || { cat "$1-$2.log"; exit 1; }
    ls "$1/$2"/ambrel-*.tar.gz
  }
  # An untracked build tree of another name, which is not part of the sources either.
  build_tree() { mkdir -p "$1/tree" && : >"$1/tree/CMakeCache.txt"; }
  if [ -e "$source/.git" ]; then
    needs git
    checkout=$tmp/build/checkout
    git clone -q "$source" "$checkout" || exit 1
    build_tree "$checkout"
    archive=$(archived "$checkout" b) || exit 1
    same "a git checkout under /build, built in b: the archive holds what git tracks" \
      "$(listed "$archive")" "$(git -C "$checkout" ls-files | LC_ALL=C sort)"
    # Another clone, elsewhere, made and built under another umask, in a build tree named as debhelper names
    # its own.
    other=$tmp/elsewhere/clone
    (umask 077 && git clone -q "$source" "$other" && archived "$other" obj-x86_64-linux-gnu >"$tmp/other") || exit 1
    second=$(cat "$tmp/other")
    echo "$(sha256sum "$archive" | cut -d' ' -f1)  from a clone under umask 022"
    echo "$(sha256sum "$second" | cut -d' ' -f1)  from a clone under umask 077"
    check "two clones, under umasks 022 and 077, give the same archive byte for byte" cmp "$archive" "$second"
    members=$(LC_ALL=C TZ=UTC tar -tvz --full-time -f "$second")
    dated=$(dpkg-parsechangelog -l "$source/packaging/debian/changelog" -STimestamp)
    # In the order of their names within each directory, a directory's own members before any name that
    # extends the directory's (tests/harness/ before tests/harness.sh): a slash sorts first.
    same "its members come in the order of their names" \
      "$(echo "$members" | awk '{ print $6 }')" \
      "$(echo "$members" | awk '{ print $6 }' | tr / '\001' | LC_ALL=C sort | tr '\001' /)"
    same "... each owned by root and dated as the changelog is" \
      "$(echo "$members" | awk -v when="$(TZ=UTC date -d "@$dated" '+%Y-%m-%d %H:%M:%S')" '$2 != "0/0" || $4 " " $5 != when')" ""
    # Modes from what git records, executable or not, whatever the umask of the clone.
    modes=$(git -C "$other" ls-files -s | awk -F '\t' '{ split($1, entry, " ")
      print (entry[1] == "100755" ? "-rwxr-xr-x" : entry[1] == "120000" ? "lrwxrwxrwx" : "-rw-r--r--"), $2 }' | LC_ALL=C sort -k2)
    same "... directories drwxr-xr-x, files -rw-r--r-- or, where git records them executable, -rwxr-xr-x" \
      "$(echo "$members" | awk '$1 ~ /^d/ && $1 != "drwxr-xr-x" { print }
        $1 !~ /^d/ { name = $6; sub(/^[^\/]*\//, "", name); print $1, name }' | LC_ALL=C sort -k2)" "$modes"
    # The gzip header: no time (bytes 4 to 7) and no file name (flag 8).
    same "... and gzip's header holds no time and no name" "$(od -An -tu1 -j3 -N5 "$second" | tr -s ' ')" " 0 0 0 0 0"
  fi
  plain=$tmp/build/plain
  copy_sources "$source" "$plain"
  expected=$(cd "$plain" && find . -type f | sed 's,^\./,,' | LC_ALL=C sort)
  build_tree "$plain"
  archive=$(archived "$plain" obj-x86_64-linux-gnu) || exit 1
  same "a copy without git under /build, built in a tree named as debhelper's: the archive holds its files, without build trees" \
    "$(listed "$archive")" "$expected"
  ;;

debhelper)
  source=$packages main=$1 multiarch=$2 tests=${3:-nocheck}
  needs dpkg-buildpackage dh lintian objcopy
  if [ "$multiarch" != "$(dpkg-architecture -qDEB_BUILD_MULTIARCH)" ]; then
    skip "debhelper builds for this machine, $(dpkg-architecture -qDEB_BUILD_MULTIARCH), not for $multiarch"
  fi
  version=$(dpkg-parsechangelog -l "$source/packaging/debian/changelog" -SVersion)
  # The sources with the packaging copied into place, as a maintainer puts it, built by an unprivileged user.
  work=$tmp/debhelper
  tree=$work/ambrel-$version
  copy_sources "$source" "$tree"
  rm -rf "$tree/debian" && cp -R "$source/packaging/debian" "$tree/debian"
  mkdir -p "$work/home" "$work/tmp"
  if is_root; then chown -R 65534:65534 "$work"; fi
  as_maintainer() {  # as_maintainer COMMAND...: in the source tree, as the unprivileged user, in a make of its own
    (cd "$tree" && unprivileged env -u MAKEFLAGS -u MFLAGS -u MAKELEVEL HOME="$work/home" TMPDIR="$work/tmp" "$@")
  }
  # With the tests, dh_auto_test runs the suite in the build tree, and dpkg-buildpackage fails where a test fails.
  # One job, the default, would run its tests one at a time (near 7 minutes): there, one job per processor.
  if [ "$tests" = tests ]; then
    [ "$CMAKE_BUILD_PARALLEL_LEVEL" = 1 ] && CMAKE_BUILD_PARALLEL_LEVEL=$(nproc)
    options="parallel=$CMAKE_BUILD_PARALLEL_LEVEL" profiles="" how="with the suite run in the build"
  else
    options="nocheck parallel=$CMAKE_BUILD_PARALLEL_LEVEL" profiles=nocheck how="under nocheck"
  fi
  if ! as_maintainer env DEB_BUILD_OPTIONS="$options" DEB_BUILD_PROFILES="$profiles" \
      dpkg-buildpackage -us -uc >"$work/build.log" 2>&1; then
    # What each test that failed in the build said (ctest's lines of it start with its number), then the end.
    for number in $(sed -n 's/^ *[0-9]*\/[0-9]* Test *#\([0-9]*\):.*\*\*\*\(Failed\|Timeout\|Not Run\).*/\1/p' "$work/build.log"); do
      grep "^$number: " "$work/build.log" | tail -n 40
    done
    tail -n 60 "$work/build.log"
    flunk "dpkg-buildpackage -us -uc builds the packaging as it is, as an unprivileged user, $how"
    finish "package $mode"
    exit 1
  fi
  pass "dpkg-buildpackage -us -uc builds the packaging as it is, as an unprivileged user, $how"
  obj=$tree/obj-$multiarch
  if [ "$tests" = tests ]; then
    # ctest's summary of the run, against the tests the build tree holds: every one ran, and none failed.
    grep -E -A 20 '^[0-9]+% tests passed' "$work/build.log" | sed 's/^/  /'
    same "... the suite ran in the build, every test of it, and none failed" \
      "$(sed -n 's/^[0-9]*% tests passed, \([0-9]*\) tests failed out of \([0-9]*\)$/\1 of \2/p' "$work/build.log")" \
      "0 of $(ctest --test-dir "$obj" -N | sed -n 's/^Total Tests: //p')"
  else
    same "... without the tests, which nocheck leaves out" "$(ctest --test-dir "$obj" -N | grep 'Total Tests:')" "Total Tests: 0"
  fi
  same "... and without the benchmarks, which are built only when asked for" "$([ -e "$obj/bench/bench" ] && echo built)" ""

  # lintian on the .changes, while the rest goes on.
  as_maintainer lintian -I -E --pedantic "$work/ambrel_${version}_$(dpkg --print-architecture).changes" >"$work/lintian.out" 2>&1 &
  lintian=$!

  # The project's own packages, of debhelper's build tree: the same files, byte for byte (dh_strip adds to
  # each object a link to its detached debugging symbols, in the -dbgsym package, which ours does without),
  # and the same fields. Installed-Size counts whole KiB per file, so the links may add one to a file.
  as_maintainer cmake --build "$obj" --target package >"$work/ours.log" 2>&1 || { cat "$work/ours.log"; wait; exit 1; }
  printf '%-14s %-6s %-62s %-14s %s\n' package files Depends "Installed-Size" symbols >"$work/table"
  for theirs in "$work"/libambrel0_*.deb "$work"/libambrel-dev_*.deb "$work"/ambrel_*.deb; do
    deb=$(basename "$theirs")
    ours=$obj/$deb
    name=${deb%%_*}
    rm -rf "$work/x"
    mkdir -p "$work/x"
    dpkg-deb -R "$theirs" "$work/x/theirs" && dpkg-deb -R "$ours" "$work/x/ours" || { wait; exit 1; }
    listing() { LC_ALL=C dpkg-deb -c "$1" | awk '{ print $1, $2, $6, $7, $8 }'; }
    same "$name: the same entries (mode, owner, name, link)" "$(listing "$ours")" "$(listing "$theirs")"
    extra=0 differ=""
    for file in $(cd "$work/x/ours" && find usr -type f | LC_ALL=C sort); do
      if [ "$(od -An -c -N4 "$work/x/ours/$file" | tr -d ' ')" = 177ELF ]; then
        before=$(stat -c %s "$work/x/theirs/$file")
        objcopy --remove-section=.gnu_debuglink "$work/x/theirs/$file" "$work/x/unlinked" || { wait; exit 1; }
        cp "$work/x/unlinked" "$work/x/theirs/$file"
        extra=$((extra + (before + 1023) / 1024 - ($(stat -c %s "$work/x/theirs/$file") + 1023) / 1024))
      fi
      cmp -s "$work/x/ours/$file" "$work/x/theirs/$file" || differ="$differ $file"
    done
    same "$name: the same files, byte for byte, once debhelper's links to debugging symbols are left out" "$differ" ""
    fields() { dpkg-deb -f "$1" | grep -v '^Installed-Size:'; }
    same "$name: the same control fields" "$(fields "$ours")" "$(fields "$theirs")"
    same "$name: the Installed-Size dpkg-gencontrol gave debhelper's, less the KiB its links add" \
      "$(field "$ours" Installed-Size)" "$(($(field "$theirs" Installed-Size) - extra))"
    same "$name: the same control files" "$(ls "$work/x/ours/DEBIAN" | tr '\n' ' ')" "$(ls "$work/x/theirs/DEBIAN" | tr '\n' ' ')"
    for control in shlibs symbols triggers; do
      if [ -e "$work/x/theirs/DEBIAN/$control" ]; then
        same "$name: the same $control file (but debhelper's comments)" "$(cat "$work/x/ours/DEBIAN/$control")" \
          "$(grep -v '^#' "$work/x/theirs/DEBIAN/$control")"
      fi
    done
    printf '%-14s %-6s %-62s %-14s %s\n' "$name" "$(cd "$work/x/ours" && find usr ! -type d | wc -l)" "$(field "$ours" Depends)" \
      "$(field "$ours" Installed-Size)/$(field "$theirs" Installed-Size)" \
      "$( [ -e "$work/x/ours/DEBIAN/symbols" ] && sed -n 's/^ \([^ ]*\) .*/\1/p' "$work/x/ours/DEBIAN/symbols" | tr '\n' ' ' || echo -)" >>"$work/table"
  done
  echo "The project's packages of debhelper's build tree (Installed-Size: ours/debhelper's):"
  sed 's/^/  /' "$work/table"

  wait "$lintian"
  status=$?
  sed 's/^/  /' "$work/lintian.out"
  same "lintian on the .changes ran to the end (its exit status)" "$status" 0
  same "... and finds no error, no warning and no experimental tag" "$(grep -E '^(E|W|X): ' "$work/lintian.out")" ""

  # The autopkgtests, with the packages debhelper built, unpacked: the command finds the library beside it.
  for deb in "$work"/libambrel0_*.deb "$work"/ambrel_*.deb; do dpkg-deb -x "$deb" "$work/installed"; done
  tests=$(sed -n 's/^Tests: *//p' "$tree/debian/tests/control")
  for test in $tests; do
    mkdir -p "$work/autopkgtest/$test"
    PATH=$work/installed/usr/bin:$PATH AUTOPKGTEST_TMP=$work/autopkgtest/$test sh "$tree/debian/tests/$test" >"$work/$test.out" 2>&1
    status=$?
    sed 's/^/  /' "$work/$test.out"
    if [ "$status" = 77 ] && grep -A3 "^Tests: $test\$" "$tree/debian/tests/control" | grep -q 'Restrictions:.*skippable'; then
      echo "skipped: the autopkgtest $test: $(tail -n 1 "$work/$test.out")"
      skipped=yes
    else
      same "the autopkgtest $test passes with the packages built" "$status" 0
    fi
  done
  if [ "${skipped-}" = yes ] && [ "$failures" -eq 0 ]; then exit 77; fi
  ;;
esac

finish "package $mode"
