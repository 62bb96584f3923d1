#!/bin/sh
# SPDX-License-Identifier: MIT
# Installation, from builds of their own made here (so that the build under test keeps its manifest). Each
# MODE is a test of its own:
#   build     configures and builds the default layout in BUILD/tests/install-default, for the modes that
#             install it (each install locks the tree, where cmake --install writes its manifest)
#   debhelper, typed, absolute   a layout configured as packagers and users do (debhelper's untyped values,
#             typed ones, absolute ones), installed with DESTDIR: every file where it belongs, the manifest
#             exact, nothing naming the build, source or staging tree, the command working;
#   late      the default layout, the prefix given only at install time;
#   mixed     a relative library directory with an absolute bin directory: refused for another prefix;
#   paths     a library directory with a space, a colon or a $: refused when configured and when installed;
#   options   without the tests: AMBREL_FUZZ=ON is refused, AMBREL_BENCHMARKS=ON builds the benchmarks;
#   use       the installed command, manual page, pkg-config file and CMake package, in a scratch prefix;
#   recipes   the installed manual's recipes (systemd, container, /etc/ld.so.preload), run against an install
#             under /usr/local in a mount namespace (needs root);
#   other-class  a copy of the library for x86 programs of the other ELF class (32-bit beside a 64-bit
#             build, 64-bit beside a 32-bit one), installed beside this build's: one ambrel serves both;
#   uninstall the uninstall target, after an install under a root holding files and directories of its own,
#             of everything and of one component: the root as it was, and each file removed named;
#   completion   the installed bash completion, found where bash-completion looks: ambrel's options, then
#             commands, then the command's own completion, as bash gives it for that command alone.
#
# usage: install.sh MODE SOURCE BUILD MULTIARCH CXX TOOLCHAIN
#   BUILD is the build under test, for its test programs; MULTIARCH the target's multiarch tuple; the builds
#   made here use its compiler CXX and its TOOLCHAIN file ("none" for none).
set -u
mode=$1 source=$2 build=$3 multiarch=$4 cxx=$5 toolchain=${6#none}
# shellcheck source=tests/harness/lib.sh
. "$(dirname "$0")/harness/lib.sh"
program=$build/tests/crossclass  # shows where its vfork comes from, and that the child it makes is a fork
bits=$(elf_bits "$program")
build_jobs  # the caller's parallelism, for the builds made here
# The library directory of the default layout is what the loader expands $LIB to, which the build takes to be
# lib/MULTIARCH. On this machine that does not hold for 32-bit x86 programs, whose loader is libc6-i386's
# (lib32, not lib/i386-linux-gnu as on a Debian i386 system): the builds made here are told what does.
own_lib=$(loader_lib "$program")
[ -n "$own_lib" ] || { echo "the loader of $program does not say where \$LIB leads"; exit 1; }
loader_setting=""
[ "$own_lib" = "lib/$multiarch" ] || loader_setting=-DAMBREL_LOADER_LIB=$own_lib

configured() {  # configured DIR [CMAKE-ARG]...
  dir=$1
  shift
  # shellcheck disable=SC2086
  cmake -S "$source" -B "$dir" -DBUILD_TESTING=OFF -DCMAKE_CXX_COMPILER="$cxx" \
    ${toolchain:+-DCMAKE_TOOLCHAIN_FILE="$toolchain"} $loader_setting "$@" >"$dir.log" 2>&1 || { cat "$dir.log"; exit 1; }
}
configure_and_build() {  # configure_and_build DIR [CMAKE-ARG]...
  configured "$@"
  cmake --build "$1" >>"$1.log" 2>&1 || { cat "$1.log"; exit 1; }
}
shared=$build/tests/install-default
# installed DIR [ARG]...: cmake --install, quietly unless it fails; MANIFEST, if set, gets a copy of the
# manifest it wrote, all with DIR locked.
installed() {
  # shellcheck disable=SC2016  # the inner shell's to expand
  flock "$1.lock" sh -c 'cmake --install "$@" && { [ -z "$MANIFEST" ] || cp "$1/install_manifest.txt" "$MANIFEST"; }' sh \
    "$@" >"$tmp/install.log" 2>&1 || { cat "$tmp/install.log"; exit 1; }
}
MANIFEST=""
export MANIFEST
none_names() {  # none_names DESCRIPTION ROOT TEXT...: no installed file holds any TEXT
  description=$1 root=$2
  shift 2
  found=""
  for text in "$@"; do found="$found$(grep -r -l -F "$text" "$root")"; done
  same "$description" "$found" ""
}

# layout NAME DIRS CMAKE-ARG...: DIRS is "bin lib man share" as they land under the staging root.
layout() {
  name=$1 dirs=$2
  shift 2
  dir=$tmp/$name root=$tmp/$name-root
  configure_and_build "$dir" "$@"
  DESTDIR=$root MANIFEST=$tmp/manifest installed "$dir"
  # shellcheck disable=SC2086  # four directories
  set -- $dirs
  bin=$root$1 lib=$root$2 man=$root$3 share=$root$4
  check "$name: command, library, development files and manual where they belong" test -x "$bin/ambrel" -a \
    -f "$lib/libambrel.so.0" -a -L "$lib/libambrel.so" -a -f "$lib/pkgconfig/ambrel.pc" -a \
    -f "$lib/cmake/ambrel/ambrel-config.cmake" -a -f "$man/man1/ambrel.1.gz"
  # shellcheck disable=SC2016  # the inner shell's to expand
  check "$name: each package's copyright and changelog, and the bash completion, under share" sh -c 'cd "$1" &&
    for package in libambrel0 libambrel-dev ambrel; do test -f "doc/$package/copyright" -a -f "doc/$package/changelog.gz" || exit 1; done &&
    test -f bash-completion/completions/ambrel' sh "$share"
  same "$name: the manifest lists exactly what was installed" "$(sort "$tmp/manifest")" \
    "$(cd "$root" && find . ! -type d | sed 's/^\.//' | sort)"
  none_names "$name: nothing installed names the build, source or staging tree" "$root" "$dir" "$source" "$root"
  same "$name: ambrel.pc names the library directory" "$(sed -n 's/^libdir=//p' "$lib/pkgconfig/ambrel.pc")" "$2"
  # shellcheck disable=SC2016  # the inner shell's to expand
  check "$name: the manual page names the installed library" sh -c 'gzip -dc "$1" | grep -q -F "$2/libambrel.so.0"' sh \
    "$man/man1/ambrel.1.gz" "$2"
}
# A command found relative to where it is installed serves a program from the staging root too.
relocated() {
  same "$name: the installed command serves a program" "$("$bin/ambrel" "$program")" "$bits-bit: vfork from $lib/libambrel.so.0"
}

# other_class: the other x86 ELF class's compiler, toolchain and program, crossclass built for it: for a
# 64-bit build, the i686 cross compiler with libc6-i386 (whose loader expands $LIB to lib32); for a 32-bit
# one, the host's own compiler. Skips where there is none.
other_class() {
  if [ "$bits" = 64 ]; then
    other_bits=32 other_cxx=i686-linux-gnu-g++ other_toolchain=$source/cmake/toolchains/i686-linux-gnu.cmake
    if ! command -v "$other_cxx" >/dev/null || [ ! -e /lib/ld-linux.so.2 ]; then
      skip "needs i686-linux-gnu-g++ and libc6-i386"
    fi
  else
    other_bits=64 other_cxx=c++ other_toolchain=""
    [ "$(getconf LONG_BIT)" = 64 ] || skip "this host's programs are $(getconf LONG_BIT)-bit"
  fi
  other=$tmp/other  # crossclass, built for the other class
  "$other_cxx" -static-libstdc++ -static-libgcc -o "$other" "$source/tests/fixtures/crossclass.cpp"
  other_lib=$(loader_lib "$other")
  [ -n "$other_lib" ] || { echo "the loader of $other does not say where \$LIB leads"; exit 1; }
}

case $mode in
build)
  configure_and_build "$shared"
  pass "the default layout is built in $shared"
  ;;

debhelper)
  layout debhelper "/usr/bin /usr/lib/$multiarch /usr/share/man /usr/share" -DCMAKE_INSTALL_PREFIX=/usr \
    -DCMAKE_INSTALL_LIBDIR="lib/$multiarch" -DCMAKE_BUILD_TYPE=None -DCMAKE_INSTALL_SYSCONFDIR=/etc \
    -DCMAKE_INSTALL_LOCALSTATEDIR=/var -DCMAKE_EXPORT_NO_PACKAGE_REGISTRY=ON -DCMAKE_INSTALL_RUNSTATEDIR=/run
  relocated
  # The runtime component, as the README lists it: the library, and its package's copyright and changelog.
  # The whole install is what the components' installs put together, in share/doc too.
  for component in runtime development command; do
    DESTDIR=$tmp/$component-root installed "$dir" --component $component
    (cd "$tmp/$component-root" && find . ! -type d | sed 's/^\.//') >>"$tmp/components"
  done
  same "the runtime component installs the library, its copyright and its changelog, nothing else" \
    "$(cd "$tmp/runtime-root" && find . ! -type d | sed 's/^\.//' | sort)" \
    "/usr/lib/$multiarch/libambrel.so.0
/usr/share/doc/libambrel0/changelog.gz
/usr/share/doc/libambrel0/copyright"
  same "the whole install installs just what the three components' installs do" "$(sort "$tmp/components")" \
    "$(sort "$tmp/manifest")"
  ;;

typed)
  layout typed "/usr/sbin /usr/lib/$multiarch /usr/share/man /usr/share" -DCMAKE_INSTALL_PREFIX:PATH=/usr \
    -DCMAKE_INSTALL_LIBDIR:PATH="lib/$multiarch" -DCMAKE_INSTALL_BINDIR:PATH=sbin -DCMAKE_BUILD_TYPE:STRING=Release
  relocated
  ;;

absolute)
  layout absolute "/opt/ambrel/tools /opt/ambrel/lib64 /opt/ambrel/manuals /opt/ambrel/share" -DCMAKE_INSTALL_PREFIX=/opt/ambrel \
    -DCMAKE_INSTALL_LIBDIR=/opt/ambrel/lib64 -DCMAKE_INSTALL_BINDIR=/opt/ambrel/tools -DCMAKE_INSTALL_MANDIR=/opt/ambrel/manuals
  # An absolute library directory is named as it is, so outside the staging root the command looks there.
  expect "absolute: the installed command names the absolute library directory" 125 "" \
    "ambrel: cannot use /opt/ambrel/lib64/libambrel.so.0: *" "$bin/ambrel" true
  ;;

late)
  # The default layout, and the prefix given only at install time.
  root=$tmp/late-root
  DESTDIR=$root MANIFEST=$tmp/manifest installed "$shared" --prefix /srv/ambrel
  name=late bin=$root/srv/ambrel/bin lib=$root/srv/ambrel/$own_lib
  relocated
  same "late: the manifest lists exactly what was installed" "$(sort "$tmp/manifest")" \
    "$(cd "$root" && find . ! -type d | sed 's/^\.//' | sort)"
  ;;

mixed)
  # A relative library directory with an absolute bin directory holds only for the configured prefix, which
  # the install checks before anything is installed (so nothing need be built).
  dir=$tmp/mixed
  configured "$dir" -DCMAKE_INSTALL_BINDIR="$tmp/mixed-bin"
  expect "mixed: a prefix that the command could not find its library from is refused" 1 "*" \
    "*The installed ambrel would look for the library in*" cmake --install "$dir" --prefix "$tmp/elsewhere"
  check "... before anything is installed" test ! -e "$tmp/elsewhere" -a ! -e "$tmp/mixed-bin"
  ;;

paths)
  # The loader splits LD_PRELOAD at spaces and colons, and expands $ in it: a library directory holding one
  # could not be preloaded by its path, so it is refused when configured, and when an install of any
  # component is given such a prefix, before anything is installed (so nothing need be built).
  # refused DESCRIPTION COMMAND [ARG]...: COMMAND fails, saying why (CMake breaks its message into lines).
  refused() {
    description=$1
    shift
    if "$@" >"$tmp/refused.log" 2>&1; then status=0; else status=$?; fi
    said=$(tr -s '\n ' '  ' <"$tmp/refused.log")
    case $status:$said in
      0:*) flunk "$description" "it succeeded: $said" ;;
      *"holds a space, a colon or a \$, which a path in LD_PRELOAD cannot hold"*) pass "$description" ;;
      *) flunk "$description" "status $status, but not for the path: $said" ;;
    esac
  }
  for bad in "a space" "a:colon" 'a$dollar'; do
    refused "paths: a library directory '$tmp/$bad/lib', refused when configured" \
      cmake -S "$source" -B "$tmp/refused-${bad#a?}" -DBUILD_TESTING=OFF -DCMAKE_CXX_COMPILER="$cxx" \
      ${toolchain:+-DCMAKE_TOOLCHAIN_FILE="$toolchain"} -DCMAKE_INSTALL_LIBDIR="$tmp/$bad/lib"
  done
  dir=$tmp/paths
  configured "$dir"
  for component in runtime development command all; do
    case $component in all) only="" ;; *) only="--component $component" ;; esac
    for bad in "with space" "with:colon"; do
      # shellcheck disable=SC2086  # an option and its value
      refused "paths: an install of $component to the prefix '$tmp/$bad'" cmake --install "$dir" $only --prefix "$tmp/$bad"
      check "... before anything is installed" test ! -e "$tmp/$bad"
    done
  done
  ;;

options)
  # Asked for in a build without the tests (BUILD_TESTING=OFF, as Debian's nocheck builds): the fuzz target,
  # which needs them, is refused; the benchmarks are built all the same.
  expect "options: AMBREL_FUZZ=ON without the tests is refused" 1 "*" "*AMBREL_FUZZ needs the tests*" \
    cmake -S "$source" -B "$tmp/fuzz" -DBUILD_TESTING=OFF -DAMBREL_FUZZ=ON -DCMAKE_CXX_COMPILER="$cxx" \
    ${toolchain:+-DCMAKE_TOOLCHAIN_FILE="$toolchain"}
  [ -z "$toolchain" ] || skip "the benchmarks: a cross build leaves them out, as they run on the build machine only"
  [ -n "$(find /usr/lib /usr/lib64 /usr/local/lib -name benchmarkConfig.cmake 2>/dev/null)" ] ||
    skip "the benchmarks need Google Benchmark's CMake package (Debian's libbenchmark-dev)"
  dir=$tmp/benchmarks
  configured "$dir" -DAMBREL_BENCHMARKS=ON
  check "options: AMBREL_BENCHMARKS=ON without the tests: the benchmarks are built" \
    cmake --build "$dir" --target bench programs
  ;;

use)
  prefix=$tmp/prefix
  installed "$shared" --prefix "$prefix"
  libdir=$prefix/$own_lib
  same "the development link names libambrel.so.0" "$(readlink "$libdir/libambrel.so")" libambrel.so.0
  check "the installed library holds no run path" sh -c '! LC_ALL=C readelf -d "$1" | grep -E "R(UN)?PATH"' sh "$libdir/libambrel.so.0"
  same "the installed command serves a program" "$("$prefix/bin/ambrel" "$program")" "$bits-bit: vfork from $libdir/libambrel.so.0"
  # printenv is the host's: of the other class in a 32-bit build on a 64-bit host, for which no copy is here.
  loader_says=$(LD_PRELOAD=$libdir/libambrel.so.0 /bin/true 2>&1)
  expect "the installed command names the library through \$LIB" 0 "$prefix/\$LIB/libambrel.so.0" "${loader_says:+*}" \
    "$prefix/bin/ambrel" printenv LD_PRELOAD
  manual=$prefix/share/man/man1/ambrel.1.gz
  check "the manual page reads without warnings" \
    sh -c 'out=$(MANWIDTH=80 man --warnings -l "$1" 2>&1 >/dev/null); [ -z "$out" ] || { echo "$out"; exit 1; }' sh "$manual"
  check "the manual page has its sections" \
    sh -c 'text=$(MANWIDTH=80 man -l "$1" 2>/dev/null); for s in NAME SYNOPSIS DESCRIPTION OPTIONS ENVIRONMENT "EXIT STATUS" LIMITS EXAMPLES; do
      printf "%s\n" "$text" | grep -qx "$s" || { echo "no section $s"; exit 1; }; done' sh "$manual"
  check "the manual page's example runs as it stands" \
    sh -c 'line=$(MANWIDTH=80 man -l "$1" 2>/dev/null | grep "LD_PRELOAD=$2.* dash -c" | sed "s/^ *//"); [ -n "$line" ] && sh -c "$line"' sh \
    "$manual" "$libdir"
  needed() { LC_ALL=C readelf -d "$1" | sed -n 's/.*Shared library: \[\(libambrel\.so\.0\|libc\.so\.[0-9.]*\)\]/\1/p' | tr '\n' ' '; }
  libc=$(LC_ALL=C readelf -d "$libdir/libambrel.so.0" | sed -n 's/.*Shared library: \[\(libc\.so\.[0-9.]*\)\]/\1/p')
  # Linked with --as-needed, as Ubuntu links by default, a program that holds no reference of
  # its own to vfork (whose calls come from its libraries) keeps the library all the same.
  for linking in "plain" "--as-needed"; do
    case $linking in plain) flags="" ;; *) flags="-Wl,--as-needed -DLOOKED_UP" ;; esac
    # shellcheck disable=SC2016  # the inner shell's to expand
    check "pkg-config links a program against the library ($linking)" \
      sh -c '"$1" $5 -o "$2" "$3" $(PKG_CONFIG_PATH="$4" pkg-config --libs ambrel)' sh "$cxx" "$tmp/linked" \
      "$source/tests/fixtures/crossclass.cpp" "$libdir/pkgconfig" "$flags"
    same "... ahead of the C library" "$(needed "$tmp/linked")" "libambrel.so.0 $libc "
    same "... and its vfork is the library's" "$(LD_LIBRARY_PATH=$libdir "$tmp/linked")" "$bits-bit: vfork from $libdir/libambrel.so.0"
  done
  consumer=$tmp/consumer
  mkdir -p "$consumer/src" && cp "$source/tests/fixtures/crossclass.cpp" "$consumer/src/"
  cat >"$consumer/src/CMakeLists.txt" <<'CMAKE'
cmake_minimum_required(VERSION 3.25)
project(consumer CXX)
if(NOT DEFINED wanted)
  set(wanted 0.1)
endif()
find_package(ambrel ${wanted} CONFIG REQUIRED)
add_executable(consumer crossclass.cpp)
target_link_libraries(consumer PRIVATE ambrel::ambrel)
add_executable(consumer_looked_up crossclass.cpp)
target_compile_definitions(consumer_looked_up PRIVATE LOOKED_UP)
target_link_libraries(consumer_looked_up PRIVATE ambrel::ambrel ${CMAKE_DL_LIBS})
CMAKE
  # Debian's CMake looks for packages in no lib32 directory, so a consumer of that layout names the directory.
  case $own_lib in lib/*) located="" ;; *) located=-Dambrel_DIR=$libdir/cmake/ambrel ;; esac
  for linking in "plain" "--as-needed"; do
    case $linking in plain) flags="" programs=consumer ;; *) flags="-Wl,--as-needed" programs="consumer consumer_looked_up" ;; esac
    built=$consumer/build-${linking#--}
    # shellcheck disable=SC2016  # the inner shell's to expand
    check "find_package(ambrel 0.1) builds programs with ambrel::ambrel ($linking)" sh -c \
      'cmake -S "$1/src" -B "$5" -DCMAKE_PREFIX_PATH="$2" -DCMAKE_CXX_COMPILER="$3" -DCMAKE_EXE_LINKER_FLAGS="$6" $4 &&
        cmake --build "$5"' sh "$consumer" "$prefix" "$cxx" "$located" "$built" "$flags"
    for name in $programs; do
      same "... $name ahead of the C library" "$(needed "$built/$name")" "libambrel.so.0 $libc "
      same "... and its vfork is the library's" "$("$built/$name")" "$bits-bit: vfork from $libdir/libambrel.so.0"
    done
  done
  expect "find_package(ambrel 0.2) is refused: before 1.0 each minor version may break" 1 "*" "*version: 0.1.0*" \
    cmake -S "$consumer/src" -B "$consumer/build-0.2" -DCMAKE_PREFIX_PATH="$prefix" -DCMAKE_CXX_COMPILER="$cxx" ${located:+"$located"} -Dwanted=0.2
  ;;

recipes)
  # The installed manual's recipes for a systemd service, a container image and /etc/ld.so.preload, taken
  # from the manual as man shows it and run against an install under /usr/local: each must serve a probe,
  # and each recipe's own check must pass, and fail where the recipe did not work. /usr/local and /etc are
  # scratch copies in a mount namespace of each command's own, so that nothing of the machine's is changed.
  is_root || skip "the manual's recipes: /usr/local and /etc/ld.so.preload in a mount namespace need root"
  unshare -m true 2>"$tmp/unshare.log" || skip "the manual's recipes: unshare -m failed: $(cat "$tmp/unshare.log")"
  build_probe probe "$cxx" -x c++ || { echo "$why"; exit 1; }
  probe=$tmp/probe
  root=$tmp/root
  DESTDIR=$root installed "$shared" --prefix /usr/local
  # Every loader here must find a copy where the $LIB entry leads it: the other x86 class's too, if it has one.
  if [ "$bits" = 64 ]; then other_loader=/lib/ld-linux.so.2; else other_loader=/lib64/ld-linux-x86-64.so.2; fi
  [ ! -e /libx32/ld-linux-x32.so.2 ] || skip "the manual's recipes: this machine has an x32 loader, for which none is built here"
  other=""
  if [ -e "$other_loader" ]; then
    other_class
    (toolchain=$other_toolchain cxx=$other_cxx loader_setting=""
      configure_and_build "$tmp/other-build" -DCMAKE_INSTALL_LIBDIR="$other_lib") || exit 1
    DESTDIR=$root installed "$tmp/other-build" --prefix /usr/local --component runtime
  fi
  mkdir "$tmp/real-etc" "$tmp/etc"
  for entry in /etc/* /etc/.[!.]*; do [ -e "$entry" ] && [ "$entry" != /etc/ld.so.preload ] && ln -s "$tmp/real-etc/${entry#/etc/}" "$tmp/etc/"; done
  within() {  # within COMMAND [ARG]...: with the install at /usr/local and the scratch /etc at /etc
    # shellcheck disable=SC2016  # the inner shell's to expand
    unshare -m sh -c 'mount --bind "$1/usr/local" /usr/local && mount --bind /etc "$2/real-etc" &&
      mount --bind "$2/etc" /etc || exit 99; shift 2; exec "$@"' sh "$root" "$tmp" "$@"
  }

  # The examples' blocks, each a paragraph of lines indented as the examples are; the daemon is the probe.
  MANWIDTH=200 LC_ALL=C.UTF-8 man -l "$root/usr/local/share/man/man1/ambrel.1.gz" 2>/dev/null |
    sed -n '/^EXAMPLES$/,/^SEE ALSO$/p' | sed -n 's/^              \([^ ]\)/\1/p; /^$/p' |
    sed "s|/usr/sbin/daemon|$probe|g" | awk -v dir="$tmp" 'NF { if (!open) { n++; open = 1 } print > (dir "/block" n); next } { open = 0 }'
  block() {  # block PATTERN: the file of the block whose first line matches PATTERN, or the first failure
    for file in "$tmp"/block*; do head -n 1 "$file" | grep -q -e "$1" && { echo "$file"; return; }; done
    echo "$tmp/no-block-like-$1"
  }
  unit_required=$(block '^ExecStart=') unit_environment=$(block '^Environment=') image=$(block '^ENV ')
  preload=$(block 'check /bin/true')
  check "the manual gives each recipe" test -f "$unit_required" -a -f "$unit_environment" -a -f "$image" -a -f "$preload"
  same "the recipes name the installed command and library, nothing elsewhere" \
    "$(cat "$tmp"/block* | grep -o '/[^ ]*ambrel[^ ]*' | grep -v -e '^/usr/local/' -e "^$probe")" ""

  # unit FILE: runs a unit's lines as systemd would start the service, each Exec line a program with its
  # arguments, in an environment of Environment= settings alone; prints the service's output, and fails
  # where a command did.
  unit() {
    environment=""
    while IFS= read -r line; do
      case $line in
        Environment=*) environment="$environment ${line#Environment=}" ;;
        ExecStartPre=* | ExecStart=*)
          # shellcheck disable=SC2086  # a unit's Environment= words and Exec= line, split as systemd splits them here
          within env -i PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin $environment ${line#*=} 2>&1 || return ;;
        *) echo "no such line in a unit: $line"; return 1 ;;
      esac
    done <"$1"
  }
  # image FILE: a Dockerfile's ENV and RUN lines, as the builder runs them (its \$ a $, RUN's line given to
  # sh -c); then the image's program, the probe, run as the image would run it: with that environment.
  image() {
    environment=""
    while IFS= read -r line; do
      case $line in
        ENV\ *) environment="$environment $(printf '%s\n' "${line#ENV }" | sed 's/\\\$/$/g')" ;;
        RUN\ *)
          # shellcheck disable=SC2086  # the ENV settings, one word each
          within env $environment sh -c "${line#RUN }" 2>&1 || return ;;
        *) echo "no such line in a Dockerfile: $line"; return 1 ;;
      esac
    done <"$1"
    # shellcheck disable=SC2086  # as above
    within env $environment "$probe" 2>&1
  }
  # Where the recipe works, the probe says it is served, and every program of either class starts cleanly.
  served="loaded $probe"
  expect "the unit's ExecStart=ambrel --require serves the daemon" 0 "$served" "" unit "$unit_required"
  expect "the unit's Environment=LD_PRELOAD serves the daemon, its ExecStartPre check passing" 0 "*$served" "" \
    unit "$unit_environment"
  expect "the image's ENV LD_PRELOAD serves its program, its RUN check passing" 0 "*$served" "" image "$image"
  expect "the /etc/ld.so.preload recipe: its checks pass" 0 "*" "" within sh -e "$preload"
  same "... it wrote the entry the installed command uses" "$(cat "$tmp/etc/ld.so.preload" 2>/dev/null)" "/usr/local/\$LIB/libambrel.so.0"
  expect "... and serves a program started without LD_PRELOAD" 0 "$served" "" within env -u LD_PRELOAD "$probe"
  if [ -n "$other" ]; then
    expect "... and one of the other class ($other_bits-bit), which loads its own copy" 0 \
      "$other_bits-bit: vfork from /usr/local/$other_lib/libambrel.so.0" "" within env -u LD_PRELOAD "$other"
    # Without that copy, the other class's loader prints its error in every program it starts, and the
    # recipe's last check fails.
    rm "$root/usr/local/$other_lib/libambrel.so.0"
    expect "... without the other class's copy, its loader complains, and its program is not served" 1 \
      "$other_bits-bit: vfork from *libc.so*" "ERROR: ld.so: object '/usr/local/\$LIB/libambrel.so.0' from /etc/ld.so.preload cannot be preloaded*" \
      within env -u LD_PRELOAD "$other"
    if within sh "$preload" >"$tmp/out" 2>&1; then status=0; else status=$?; fi
    case $status:$(cat "$tmp/out") in
      0:*) flunk "... and the recipe's last check fails" "it exited 0: $(cat "$tmp/out")" ;;
      *"ERROR: ld.so: object '/usr/local/\$LIB/libambrel.so.0' from /etc/ld.so.preload cannot be preloaded"* | \
      *"finds no copy of the library for $other_bits-bit"*"where /etc/ld.so.preload's entry, /usr/local/\$LIB/libambrel.so.0, leads it"*)
        pass "... and the recipe's last check fails, with the loader's error or --check naming that loader" ;;
      *) flunk "... and the recipe's last check fails, with the loader's error or --check naming that loader" "status $status: $(cat "$tmp/out")" ;;
    esac
    rm -f "$tmp/etc/ld.so.preload"
  fi
  # Without the library where the recipes name it, each recipe's check fails.
  mv "$root/usr/local/$own_lib/libambrel.so.0" "$tmp/moved.so"
  for recipe in "the unit running ambrel --require:unit $unit_required" "the unit's Environment=:unit $unit_environment" \
    "the image:image $image" "/etc/ld.so.preload's:within sh $preload"; do
    # shellcheck disable=SC2086  # a function and its file
    if ${recipe#*:} >"$tmp/out" 2>&1; then flunk "without the library, ${recipe%%:*} recipe fails" "$(cat "$tmp/out")"
    else pass "without the library, ${recipe%%:*} recipe fails"; fi
  done
  ;;

other-class)
  other_class
  (toolchain=$other_toolchain cxx=$other_cxx loader_setting=""
    configure_and_build "$tmp/other-build" -DCMAKE_INSTALL_LIBDIR="$other_lib") || exit 1
  prefix=$tmp/prefix
  installed "$shared" --prefix "$prefix"
  installed "$tmp/other-build" --prefix "$prefix" --component runtime
  own_line="$bits-bit: vfork from $prefix/$own_lib/libambrel.so.0"
  other_line="$other_bits-bit: vfork from $prefix/$other_lib/libambrel.so.0"
  same "a $bits-bit program running a $other_bits-bit one: each has its own copy, the loader says nothing" \
    "$("$prefix/bin/ambrel" "$program" "$other" 2>&1)" "$own_line
$other_line"
  same "a $other_bits-bit program running a $bits-bit one: the same" "$("$prefix/bin/ambrel" "$other" "$program" 2>&1)" "$other_line
$own_line"
  expect "--check finds the $other_bits-bit copy" 0 "*served: the loader would load $prefix/$other_lib/libambrel.so.0" "" \
    "$prefix/bin/ambrel" --check "$other"
  rm "$prefix/$other_lib/libambrel.so.0"
  expect "--check says when it is missing" 1 \
    "*no copy of the library for it: $prefix/$other_lib/libambrel.so.0: No such file or directory*not served" "" \
    "$prefix/bin/ambrel" --check "$other"
  ;;

uninstall)
  # A root already holding what a system has there: directories the install puts files in too (an empty
  # share/man, as Debian's /usr/local has; a bin with a program of its own), and others beside them.
  unset DESTDIR
  root=$tmp/root
  mkdir -p "$root/usr/local/bin" "$root/usr/local/share/man" "$root/usr/local/lib" "$root/usr/local/src"
  echo other >"$root/usr/local/bin/other"
  tree() { (cd "$root" && find . -printf '%M %p\n' | LC_ALL=C sort); }
  tree >"$tmp/before"
  removed() { sed -n "s,^-- Removing: $root,,p" "$1" | grep -v '/$' | LC_ALL=C sort; }
  # Each install and its uninstall with the tree locked, which another install would give another manifest;
  # what the root holds after each step is kept for the checks below.
  (
    flock 9
    step() {  # step NAME COMMAND [ARG]...: its status, what it said and the root after it, as NAME.*
      name=$1
      shift
      "$@" >"$tmp/$name.log" 2>&1
      echo $? >"$tmp/$name.status"
      tree >"$tmp/$name.tree"
    }
    step install env DESTDIR="$root" cmake --install "$shared" --prefix /usr/local
    cp "$shared/install_manifest.txt" "$tmp/manifest"
    step wrong cmake --build "$shared" --target uninstall
    step whole env DESTDIR="$root" cmake --build "$shared" --target uninstall
    step runtime-install env DESTDIR="$root" cmake --install "$shared" --prefix /usr/local --component runtime
    cp "$shared/install_manifest_runtime.txt" "$tmp/runtime-manifest"
    step runtime env DESTDIR="$root" cmake -DBUILD="$shared" -DCOMPONENT=runtime -P "$source/cmake/uninstall.cmake"
    step again-install env DESTDIR="$root" cmake --install "$shared" --prefix /usr/local
    echo "a note of the user's own" >"$root/usr/local/share/doc/ambrel/NOTES"
    step again env DESTDIR="$root" cmake --build "$shared" --target uninstall
  ) 9>"$shared.lock"
  for name in install whole runtime-install runtime again-install again; do
    [ "$(cat "$tmp/$name.status")" = 0 ] || { cat "$tmp/$name.log"; exit 1; }
  done
  same "uninstall: the whole install put its files in the root" \
    "$(sed 's,^,.,' "$tmp/manifest" | LC_ALL=C sort)" \
    "$(LC_ALL=C comm -13 "$tmp/before" "$tmp/install.tree" | grep -v '^d' | awk '{ print $2 }' | LC_ALL=C sort)"
  # CMake breaks its message into lines.
  same "... without the DESTDIR the install had, the uninstall is refused, saying why" \
    "$([ "$(cat "$tmp/wrong.status")" = 0 ] || echo failed:) $(tr -s '\n ' '  ' <"$tmp/wrong.log" | grep -o "The install was made with DESTDIR=[^ ]*: uninstall with it too")" \
    "failed: The install was made with DESTDIR=$root: uninstall with it too"
  check "... removing nothing" cmp "$tmp/install.tree" "$tmp/wrong.tree"
  check "... with it, the root is as it was, the directories the install made gone and no other" \
    diff "$tmp/before" "$tmp/whole.tree"
  same "... and it named each file it removed" "$(removed "$tmp/whole.log")" "$(LC_ALL=C sort "$tmp/manifest")"
  check "one component's install, uninstalled: the root is as it was" diff "$tmp/before" "$tmp/runtime.tree"
  same "... and it named each file it removed" "$(removed "$tmp/runtime.log")" "$(LC_ALL=C sort "$tmp/runtime-manifest")"
  same "a file of the user's own in a directory the install made stays, with the directories that hold it" \
    "$(LC_ALL=C comm -3 "$tmp/before" "$tmp/again.tree" | awk '{ print $1, $2 }' | LC_ALL=C sort -k2)" \
    "drwxr-xr-x ./usr/local/share/doc
drwxr-xr-x ./usr/local/share/doc/ambrel
-rw-r--r-- ./usr/local/share/doc/ambrel/NOTES"
  check "... which the uninstall says it keeps" grep -q "Keeping, as it holds more than was installed: $root/usr/local/share/doc/ambrel" \
    "$tmp/again.log"
  ;;

completion)
  completion=/usr/share/bash-completion/bash_completion
  command -v bash >/dev/null || skip "needs bash"
  [ -f "$completion" ] || skip "needs bash-completion ($completion, Debian's bash-completion)"
  prefix=$tmp/prefix
  installed "$shared" --prefix "$prefix"
  # A directory of programs for PATH, and one to complete file names in, some of them like options.
  mkdir -p "$tmp/path" "$tmp/files/-dir" && : >"$tmp/files/-e-file" && : >"$tmp/files/other"
  for tool in tool-one tool-two; do printf '#!/bin/sh\n' >"$tmp/path/$tool" && chmod +x "$tmp/path/$tool"; done
  # offered WORD...: what bash-completion offers for the last WORD, one a line in order, as bash would
  # offer it after loading the command's completion where it looks, and the file it loaded ambrel's from.
  # compopt, which only readline's completion may call, is left out: it sets how bash shows the candidates.
  cat >"$tmp/complete.bash" <<'BASH'
. "$1"
shift
compopt() { :; }
_completion_loader ambrel  # for every row, so that each sees the same functions
COMP_WORDS=("$@") COMP_CWORD=$(($# - 1)) COMP_LINE="$*" COMP_POINT=${#COMP_LINE}
COMPREPLY=()
complete -p "$1" >/dev/null 2>&1 || _completion_loader "$1"
registered=$(complete -p "$1") function=${registered#*-F } function=${function%% *}
"$function" "$1" "${COMP_WORDS[-1]}" "${COMP_WORDS[-2]}"
printf '%s\n' "${COMPREPLY[@]}" | LC_ALL=C sort
shopt -s extdebug
declare -F _ambrel >&2
BASH
  offered() {
    (cd "$tmp/files" && HOME=$tmp XDG_DATA_HOME=$tmp/data XDG_DATA_DIRS=$prefix/share PATH=$prefix/bin:$tmp/path:/usr/bin:/bin \
      bash --norc --noprofile "$tmp/complete.bash" "$completion" "$@" 2>"$tmp/loaded")
  }
  # offered_row WORDS: offered, for a row's words, where a space at the end stands for an empty last word.
  offered_row() {
    # shellcheck disable=SC2086  # the words of the row
    case $1 in *' ') offered $1 "" ;; *) offered $1 ;; esac
  }
  offered ambrel "" >/dev/null
  same "bash-completion finds the installed completion where it looks" "$(awk '{ print $3 }' "$tmp/loaded")" \
    "$prefix/share/bash-completion/completions/ambrel"
  # The options ambrel --help names, and --.
  options=$({ "$prefix/bin/ambrel" --help | grep -o -e '--[a-z][a-z-]*'; echo --; } | LC_ALL=C sort -u)
  # Each row: the words, and what completing the last gives; "as WORD..." for what bash-completion gives for
  # those words themselves: nice's or sudo's (which adds sbin directories to PATH), which ambrel's follows,
  # or the command's own as the user would get it without ambrel. A command is completed as sudo completes
  # one: from PATH, or a directory on the way to it.
  while IFS='|' read -r words want; do
    got=$(offered_row "$words") || exit 1
    case $want in
      as\ *)
        reference=${want#as }
        want=$(offered_row "$reference") || exit 1
        [ -n "$want" ] || { flunk "'$words': bash-completion offers something for '$reference' to compare with"; continue; } ;;
      *) want=$(printf '%s\n' $want | LC_ALL=C sort | grep .) ;;
    esac
    same "completing '$words' offers: $(echo $want)" "$got" "$want"
  done <<ROWS
ambrel --ch|--check
ambrel -|$(echo $options)
ambrel --check --re|--require
ambrel --help -|
ambrel --version x|
ambrel |as nice 
ambrel tool-|tool-one tool-two
ambrel --check tool-|as sudo tool-
ambrel -- tool-|tool-one tool-two
ambrel -- -|-dir
ambrel --check ls -|as ls -
ambrel --require -- ls --al|as ls --al
ambrel dash -|-dir -e-file
ambrel --check dash -|as dash -
ambrel tool-one o|other
ROWS
  ;;
esac

finish "install $mode"
