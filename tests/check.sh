#!/bin/sh
# SPDX-License-Identifier: MIT
# ambrel --check: whether the library would be loaded into what a command runs, and why not, without
# running anything. Programs of each kind: dynamically linked with and without vfork, static, a script,
# 32-bit, set-user-ID for an unprivileged user. reality.sh and namespace.sh hold --check up against exec.
#
# usage: check.sh AMBREL LIBRARY CXX
#   AMBREL uses LIBRARY, the library beside it; CXX builds the static test program.
set -u
ambrel=$1 lib=$2 cxx=$3
# shellcheck source=tests/lib.sh
. "$(dirname "$0")/lib.sh"
served="served: the loader would load $lib"

expect "dash imports vfork and is served" 0 "*: imports vfork: *$served" "" "$ambrel" --check dash
expect "/bin/true does not import vfork, but is served" 0 "/bin/true: *does not import vfork: *$served" "" \
  "$ambrel" --check /bin/true
echo 'int main() {}' >"$tmp/static.cpp"
if "$cxx" -static -o "$tmp/static" "$tmp/static.cpp" 2>"$tmp/static.log"; then
  expect "a static program is not served" 1 "$tmp/static: *statically linked: *not served" "" "$ambrel" --check "$tmp/static"
else
  echo "skipped: a static program: $cxx -static failed: $(cat "$tmp/static.log")"
fi

printf '#!/bin/sh\n: >"%s/ran"\n' "$tmp" >"$tmp/script"
printf '#!%s/script\n' "$tmp" >"$tmp/nested"
printf ': >"%s/ran"\n' "$tmp" >"$tmp/no-line"
printf '#!/nonexistent/interpreter\n' >"$tmp/missing"
: >"$tmp/plain"
chmod +x "$tmp/script" "$tmp/nested" "$tmp/no-line" "$tmp/missing"
expect "a script: its interpreter is what is checked" 0 "$tmp/script: a script, run by /bin/sh*/bin/sh: *$served" "" \
  "$ambrel" --check "$tmp/script"
expect "a script run by a script: both are followed" 0 \
  "$tmp/nested: a script, run by $tmp/script*$tmp/script: a script, run by /bin/sh*$served" "" "$ambrel" --check "$tmp/nested"
expect "a file without #!: run by /bin/sh, as execvp does" 0 "$tmp/no-line: not a program exec can start: execvp runs it with /bin/sh*$served" "" \
  "$ambrel" --check "$tmp/no-line"
printf '#!/usr/bin/env sh\n: >"%s/ran"\n' "$tmp" >"$tmp/env-script"
chmod +x "$tmp/env-script"
expect "#!/usr/bin/env NAME: NAME is judged, found as env finds it" 0 \
  "$tmp/env-script: a script, run by /usr/bin/env with the argument 'sh'*/usr/bin/env: env runs sh, found as execvp finds it*/sh: *$served" "" \
  "$ambrel" --check "$tmp/env-script"
check "nothing was run" test ! -e "$tmp/ran"
printf '#include <stdlib.h>\nint main(int argc, char** argv) { return argc > 9 ? system(argv[1]) : 0; }\n' >"$tmp/system.cpp"
"$cxx" -o "$tmp/system" "$tmp/system.cpp"
expect "a program that imports system: its children are not served" 0 \
  "*$tmp/system: imports system: the children made by those are not served *$served" "" "$ambrel" --check "$tmp/system"
expect "a missing interpreter: as exec says" 127 "$tmp/missing: its interpreter /nonexistent/interpreter: No such file or directory" \
  "ambrel: $tmp/missing: No such file or directory" \
  "$ambrel" --check "$tmp/missing"
expect "not found" 127 "" "ambrel: no-such-command: No such file or directory" "$ambrel" --check no-such-command
expect "a directory" 126 "" "ambrel: $tmp: Permission denied" "$ambrel" --check "$tmp"
expect "a file that is not executable" 126 "" "ambrel: $tmp/plain: Permission denied" "$ambrel" --check "$tmp/plain"
expect "findings that cannot be written fail" 125 "" "ambrel: write error: *" sh -c '"$1" --check true >/dev/full' sh "$ambrel"

if command -v i686-linux-gnu-g++ >/dev/null && [ -e /lib/ld-linux.so.2 ] && [ "$(getconf LONG_BIT)" = 64 ]; then
  i686-linux-gnu-g++ -o "$tmp/program32" "$tmp/static.cpp"
  expect "a 32-bit program, with no copy of the library for it, is not served" 1 \
    "$tmp/program32: 32-bit x86 program, *no copy of the library for it: $lib is for 64-bit * programs alone*not served" "" \
    "$ambrel" --check "$tmp/program32"
else
  echo "skipped: a 32-bit program: needs i686-linux-gnu-g++, the 32-bit loader and a 64-bit ambrel"
fi

# Set-user-ID and set-group-ID programs of another owner: for an unprivileged user the loader ignores
# the library. The copies of ambrel and the library are for that user to read.
if [ "$(id -u)" != 0 ]; then
  echo "skipped: set-user-ID programs: making one of another owner needs root"
elif findmnt -n -o OPTIONS -T "$tmp" | tr , '\n' | grep -qx nosuid; then
  echo "skipped: set-user-ID programs: $tmp is on a nosuid mount"
else
  mkdir "$tmp/copy" && cp "$ambrel" "$lib" "$tmp/copy/"
  for mode in 4755:set-user-ID 2755:set-group-ID; do
    cp /bin/true "$tmp/${mode#*:}" && chown 0:0 "$tmp/${mode#*:}" && chmod "${mode%:*}" "$tmp/${mode#*:}"
    expect "a ${mode#*:} program of another owner is not served" 1 \
      "*: ${mode#*:} * 0: for this user the loader ignores LD_PRELOAD entries with a slash*not served" "" \
      unprivileged "$tmp/copy/ambrel" --check "$tmp/${mode#*:}"
  done
  expect "... but its owner is served" 0 "*served: *" "" "$tmp/copy/ambrel" --check "$tmp/set-user-ID"
fi

finish check
