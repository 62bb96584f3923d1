#!/bin/sh
# SPDX-License-Identifier: MIT
# ambrel --check: whether the library would be loaded into what a command runs, and why not, without
# running anything. Each MODE is a test of its own, since some need what a machine may lack:
#   main         dynamically linked programs with and without vfork, scripts, and what exec refuses
#   static       a static program (needs CXX -static, and so the target's static C library)
#   other-class  a program of the other ELF class, with no copy of the library for it (needs a compiler
#                and a loader for that class)
#   set-id       set-user-ID and set-group-ID programs, for an unprivileged user (needs root)
# reality.sh and namespace.sh hold --check up against what exec really does.
#
# usage: check.sh MODE AMBREL LIBRARY CXX
#   AMBREL uses LIBRARY, the library beside it; CXX builds programs for the target.
set -u
mode=$1 ambrel=$2 lib=$3 cxx=$4
# shellcheck source=tests/harness/lib.sh
. "$(dirname "$0")/harness/lib.sh"
served="served: the loader would load $lib"
# The programs built here, as the target's test programs are: libc6-i386 brings no 32-bit C++ runtime.
build() {  # build OUTPUT [FLAG]...: a program from $tmp/program.cpp
  out=$1
  shift
  "$cxx" -static-libstdc++ -static-libgcc "$@" -o "$out" "$tmp/program.cpp" >"$tmp/build.log" 2>&1
}
printf '#include <unistd.h>\nint main() { return vfork() < 0; }\n' >"$tmp/program.cpp"
# The ELF class of the library and so of the command, in bits.
bits=$(elf_bits "$lib")

case $mode in
main)
# The host's programs (dash, /bin/true, /bin/sh) are of the command's kind unless this is a 32-bit build on a
# 64-bit host; whether the library would be loaded into them is the loader's to say.
if [ -z "$(LD_PRELOAD=$lib /bin/true 2>&1)" ]; then
  host=0 foreign="" host_served="$served"
else
  host=1 foreign="*no copy of the library for it: $lib is for $bits-bit * programs alone" host_served="not served"
fi
build "$tmp/own" || { cat "$tmp/build.log"; exit 1; }
expect "a program built for the target imports vfork and is served" 0 "*: imports vfork: *$served" "" "$ambrel" --check "$tmp/own"
expect "dash imports vfork and is served" $host "$foreign*: imports vfork*$host_served" "" "$ambrel" --check dash
expect "/bin/true does not import vfork, but is served" $host "$foreign*/bin/true: *does not import vfork: *$host_served" "" \
  "$ambrel" --check /bin/true

printf '#!/bin/sh\n: >"%s/ran"\n' "$tmp" >"$tmp/script"
printf '#!%s/script\n' "$tmp" >"$tmp/nested"
printf ': >"%s/ran"\n' "$tmp" >"$tmp/no-line"
printf '#!/nonexistent/interpreter\n' >"$tmp/missing"
: >"$tmp/plain"
chmod +x "$tmp/script" "$tmp/nested" "$tmp/no-line" "$tmp/missing"
expect "a script: its interpreter is what is checked" $host "$tmp/script: a script, run by /bin/sh*/bin/sh: *$host_served" "" \
  "$ambrel" --check "$tmp/script"
expect "a script run by a script: both are followed" $host \
  "$tmp/nested: a script, run by $tmp/script*$tmp/script: a script, run by /bin/sh*$host_served" "" "$ambrel" --check "$tmp/nested"
expect "a file without #!: run by /bin/sh, as execvp does" $host \
  "$tmp/no-line: not a program exec can start: execvp runs it with /bin/sh*$host_served" "" \
  "$ambrel" --check "$tmp/no-line"
printf '#!/usr/bin/env sh\n: >"%s/ran"\n' "$tmp" >"$tmp/env-script"
chmod +x "$tmp/env-script"
expect "#!/usr/bin/env NAME: NAME is judged, found as env finds it" $host \
  "$tmp/env-script: a script, run by /usr/bin/env with the argument 'sh'*/usr/bin/env: env runs sh, found as execvp finds it*/sh: *$host_served" "" \
  "$ambrel" --check "$tmp/env-script"
check "nothing was run" test ! -e "$tmp/ran"
# The control: run, each of them leaves the mark that --check did not.
for script in script nested no-line env-script; do
  rm -f "$tmp/ran"
  "$ambrel" "$tmp/$script" >/dev/null 2>&1
  check "... where running $script leaves its mark" test -e "$tmp/ran"
done
rm -f "$tmp/ran"
printf '#include <stdlib.h>\nint main(int argc, char** argv) { return argc > 9 ? system(argv[1]) : 0; }\n' >"$tmp/system.cpp"
"$cxx" -static-libstdc++ -static-libgcc -o "$tmp/system" "$tmp/system.cpp"
expect "a program that imports system: its children are not served" 0 \
  "*$tmp/system: imports system: the children made by those are not served *$served" "" "$ambrel" --check "$tmp/system"
expect "a missing interpreter: as exec says" 127 "$tmp/missing: its interpreter /nonexistent/interpreter: No such file or directory" \
  "ambrel: $tmp/missing: No such file or directory" \
  "$ambrel" --check "$tmp/missing"
# In a PATH whose directories any user may search (one it may not makes it 126, as execvp says).
expect "not found" 127 "" "ambrel: no-such-command: No such file or directory" env PATH=/usr/bin:/bin "$ambrel" --check no-such-command
expect "a directory" 126 "" "ambrel: $tmp: Permission denied" "$ambrel" --check "$tmp"
expect "a file that is not executable" 126 "" "ambrel: $tmp/plain: Permission denied" "$ambrel" --check "$tmp/plain"
# Names holding control characters are quoted as env quotes them (in the C locale), each finding one line: a
# script whose name holds a newline, one whose #! line ends in a carriage return, and a name not found.
quoted() { LC_ALL=C env "$1" 2>&1 | sed -n "s/^env: \(.*\): No such file or directory\$/\1/p"; }  # $1 not there
nl='
' cr=$(printf '\r')
newline=$tmp/new${nl}line dos=$tmp/dos
newline_shown=$(quoted "$newline") interpreter_shown=$(quoted "/bin/sh$cr")
printf '#!/bin/sh\n' >"$newline" && printf '#!/bin/sh\r\n' >"$dos" && chmod +x "$newline" "$dos"
out=$("$ambrel" --check "$newline" 2>&1)
same "a script whose name holds a newline: named quoted, on one line" "$(printf '%s\n' "$out" | grep -v '^/bin/sh: ')" \
  "$newline_shown: a script, run by /bin/sh"
out=$("$ambrel" --check "$dos" 2>&1)
same "a #! line that ends in a carriage return: its interpreter quoted" "$? $out" \
  "127 $dos: its interpreter $interpreter_shown: No such file or directory${nl}ambrel: $dos: No such file or directory"
out=$("$ambrel" --check "$newline.missing" 2>&1)
same "a name not found that holds a newline: quoted as env quotes it" "$? $out" \
  "127 ambrel: $(quoted "$newline.missing"): No such file or directory"
# shellcheck disable=SC2016  # the inner shell's to expand
expect "findings that cannot be written fail" 125 "" "ambrel: write error: *" sh -c '"$1" --check true >/dev/full' sh "$ambrel"

;;

static)
build "$tmp/static" -static || skip "a static program: $cxx -static failed: $(cat "$tmp/build.log")"
expect "a static program is not served" 1 "$tmp/static: *statically linked: *not served" "" "$ambrel" --check "$tmp/static"
;;

other-class)
# For a 64-bit command a 32-bit x86 program; for a 32-bit one the host's own, where the host is 64-bit.
if [ "$bits" = 64 ]; then
  other=$tmp/other cxx=i686-linux-gnu-g++
  if ! command -v "$cxx" >/dev/null || [ ! -e /lib/ld-linux.so.2 ]; then
    skip "a 32-bit program: needs $cxx and the 32-bit loader"
  fi
  build "$other" || { cat "$tmp/build.log"; exit 1; }
else
  other=/bin/true
  [ "$(getconf LONG_BIT)" = 64 ] || skip "a 64-bit program: this host's programs are $(getconf LONG_BIT)-bit"
fi
expect "a program of the other class, with no copy of the library for it, is not served" 1 \
  "$other: $((96 - bits))-bit * program, *no copy of the library for it: $lib is for $bits-bit * programs alone*not served" "" \
  "$ambrel" --check "$other"
;;

set-id)
# Set-user-ID and set-group-ID programs of another owner: for an unprivileged user the loader ignores
# the library. The copies of ambrel and the library are for that user to read.
is_root || skip "set-user-ID programs: making one of another owner needs root"
findmnt -n -o OPTIONS -T "$tmp" | tr , '\n' | grep -qx nosuid && skip "set-user-ID programs: $tmp is on a nosuid mount"
command_copy "$tmp/copy" "$ambrel" "$lib" >/dev/null
for kind in 4755:set-user-ID 2755:set-group-ID; do
  program=$tmp/${kind#*:}
  { build "$program" && chown 0:0 "$program" && chmod "${kind%:*}" "$program"; } || { cat "$tmp/build.log"; exit 1; }
  expect "a ${kind#*:} program of another owner is not served" 1 \
    "*: ${kind#*:} * 0: *the loader ignores LD_PRELOAD entries with a slash*not served" "" \
    unprivileged "$tmp/copy/ambrel" --check "$program"
done
expect "... but its owner is served" 0 "*served: *" "" "$tmp/copy/ambrel" --check "$tmp/set-user-ID"
# A limit that keeps the kernel from being asked is ambrel's own failure, as for the other limits: never a
# verdict read from the files in its place. (Root is not held to the limit of processes; a sanitized command
# would need a process of its own to look for leaks as it ends.)
build "$tmp/own" || { cat "$tmp/build.log"; exit 1; }
for command in --check --require; do
  expect "$command under a limit of 1 process (ulimit -u 1): 125, naming the limit" 125 "" \
    "ambrel: cannot ask the kernel what exec of $tmp/own does: cannot start a process within this user's limit of 1 processes (ulimit -u): *" \
    unprivileged prlimit --nproc=1 env ASAN_OPTIONS=detect_leaks=0 "$tmp/copy/ambrel" $command "$tmp/own"
done
;;
esac

finish "check $mode"
