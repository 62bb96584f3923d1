#!/bin/sh
# Installs a build into a scratch prefix and uses what was installed: the command, the manual page and the
# pkg-config file. With a second, 32-bit build, installs both into one prefix and shows that one ambrel
# serves programs of both classes, each with its own copy of the library found through $LIB.
#
# usage: install.sh BUILD LIBDIR CXX [BUILD32 LIBDIR32]
#   LIBDIR and LIBDIR32: each build's library directory, relative to the prefix.
set -u
build=$1 cxx=$3 build32=${4-}
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
prefix=$tmp/prefix
failures=0

check() {  # check DESCRIPTION COMMAND [ARG]...
  description=$1
  shift
  if out=$("$@" 2>&1); then
    echo "ok - $description"
  else
    echo "not ok - $description"
    printf '%s\n' "$out" | sed 's/^/  /'
    failures=$((failures + 1))
  fi
}
installed() { cmake --install "$1" --prefix "$prefix" >"$tmp/install.log" 2>&1 || { cat "$tmp/install.log"; exit 1; }; }
same() { [ "$1" = "$2" ] || { printf 'expected: %s\nactual:   %s\n' "$2" "$1"; return 1; }; }

libdir=$prefix/$2
installed "$build"
check "the library, its development link and ambrel.pc are in the library directory" \
  test -f "$libdir/libambrel.so.0" -a -L "$libdir/libambrel.so" -a -f "$libdir/pkgconfig/ambrel.pc"
check "the development link names libambrel.so.0" same "$(readlink "$libdir/libambrel.so")" libambrel.so.0
check "the command and the manual page are installed" test -x "$prefix/bin/ambrel" -a -f "$prefix/share/man/man1/ambrel.1"
check "nothing installed names the build tree" \
  sh -c '! grep -l -F "$1" "$2/bin/ambrel" "$2/share/man/man1/ambrel.1" "$3/pkgconfig/ambrel.pc"' sh "$build" "$prefix" "$libdir"
check "the installed library holds no run path" sh -c '! readelf -d "$1" | grep -E "R(UN)?PATH"' sh "$libdir/libambrel.so.0"

# A program that shows where its vfork comes from, and that the child it makes is a fork.
program=$build/tests/crossclass
check "the installed command runs a program with the installed library" \
  same "$("$prefix/bin/ambrel" "$program")" "$(getconf LONG_BIT)-bit: vfork from $libdir/libambrel.so.0"
check "the manual page reads without warnings" \
  sh -c 'out=$(MANWIDTH=80 man --warnings -l "$1" 2>&1 >/dev/null); [ -z "$out" ] || { echo "$out"; exit 1; }' sh \
  "$prefix/share/man/man1/ambrel.1"
check "the manual page has its sections" \
  sh -c 'text=$(MANWIDTH=80 man -l "$1" 2>/dev/null); for s in NAME SYNOPSIS DESCRIPTION OPTIONS ENVIRONMENT "EXIT STATUS" LIMITS EXAMPLES; do
    printf "%s\n" "$text" | grep -qx "$s" || { echo "no section $s"; exit 1; }; done' sh "$prefix/share/man/man1/ambrel.1"
linked=$tmp/linked
check "pkg-config links a program against the library" \
  sh -c '"$1" -o "$2" "$3" $(PKG_CONFIG_PATH="$4" pkg-config --libs ambrel)' sh "$cxx" "$linked" \
  "$(dirname "$0")/crossclass.cpp" "$libdir/pkgconfig"
check "... ahead of the C library" same "$(readelf -d "$linked" | sed -n 's/.*Shared library: \[\(libambrel.so.0\|libc.so.6\)\]/\1/p' | tr '\n' ' ')" \
  "libambrel.so.0 libc.so.6 "
check "... and its vfork is the library's" \
  same "$(LD_LIBRARY_PATH=$libdir "$linked")" "$(getconf LONG_BIT)-bit: vfork from $libdir/libambrel.so.0"

if [ -n "$build32" ]; then
  installed "$build32"
  program32=$build32/tests/crossclass
  line64="64-bit: vfork from $libdir/libambrel.so.0"
  line32="32-bit: vfork from $prefix/$5/libambrel.so.0"
  check "a 64-bit program running a 32-bit one: each has its own copy, the loader says nothing" \
    same "$("$prefix/bin/ambrel" "$program" "$program32" 2>&1)" "$line64
$line32"
  check "a 32-bit program running a 64-bit one: the same" \
    same "$("$prefix/bin/ambrel" "$program32" "$program" 2>&1)" "$line32
$line64"
fi

[ "$failures" -eq 0 ] && echo "install: all checks passed" || echo "install: $failures checks failed"
[ "$failures" -eq 0 ]
