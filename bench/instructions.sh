#!/bin/sh
# SPDX-License-Identifier: MIT
# Instructions executed to start /bin/true under callgrind, with nothing preloaded, with an empty object,
# with the library and with its plain build, and the system calls (mmap among them) that the start makes,
# under strace: unlike wall times these repeat exactly, whatever else the machine is doing. Then what the
# command's start costs against env's, each running /bin/true with the library preloaded. Then the
# instructions of one call: the library's vfork, disassembled.
#
# usage: instructions.sh LIBRARY EMPTY PLAIN AMBREL   (OBJDUMP names another objdump, for a cross build)
#   AMBREL is the command that uses LIBRARY.
set -eu
export LC_ALL=C  # what valgrind, strace, readelf and objdump print is read here
lib=$1 empty=$2 plain=$3 ambrel=$4
objdump=${OBJDUMP:-objdump}

tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
fail() { echo "instructions.sh: $*" >&2; sed 's/^/  /' "$tmp/out" >&2; exit 1; }

preloading() {  # preloading OBJECT COMMAND...: runs COMMAND with OBJECT preloaded, or nothing if it is empty
  object=$1
  shift
  if [ -n "$object" ]; then env LD_PRELOAD="$object" "$@"; else env -u LD_PRELOAD "$@"; fi
}
# Each prints its count, or fails, saying why, where its tool failed or callgrind counted nothing: a
# benchmark that cannot count must not print a table as though it had.
instructions() {  # instructions OBJECT: what starting /bin/true costs with OBJECT preloaded
  preloading "$1" valgrind --tool=callgrind --callgrind-out-file=/dev/null /bin/true >"$tmp/out" 2>&1 ||
    fail "valgrind failed, with ${1:-nothing} preloaded"
  count=$(sed -n 's/.*Collected : *\([0-9][0-9]*\)$/\1/p' "$tmp/out")
  [ -n "$count" ] || fail "valgrind counted no instructions, with ${1:-nothing} preloaded"
  echo "$count"
}
to_exec() {  # to_exec LOCALE COMMAND...: what COMMAND executes under LC_ALL=LOCALE up to its exec of the next program
  locale=$1
  shift
  rm -f "$tmp/callgrind"*
  env -u LD_PRELOAD LC_ALL="$locale" valgrind --tool=callgrind --dump-before='*execve' --callgrind-out-file="$tmp/callgrind" "$@" \
    >"$tmp/out" 2>&1 || fail "valgrind failed, running $*"
  count=$(sed -n 's/^summary: *\([0-9][0-9]*\)$/\1/p' "$tmp/callgrind.1" 2>/dev/null || :)
  [ -n "$count" ] || fail "valgrind counted no instructions up to an exec, running $*"
  echo "$count"
}
calls() {  # calls OBJECT: "SYSTEM-CALLS MMAPS" that starting /bin/true makes with OBJECT preloaded
  if ! command -v strace >/dev/null; then echo "- -"; return; fi
  : >"$tmp/out"
  # The tracee's environment alone: strace itself runs without the object.
  env -u LD_PRELOAD strace -f -qq -o "$tmp/trace" ${1:+-E LD_PRELOAD="$1"} /bin/true 2>"$tmp/out" ||
    fail "strace failed, with ${1:-nothing} preloaded"
  echo "$(wc -l <"$tmp/trace") $(grep -c ' mmap(' "$tmp/trace")"
}

row() { printf '%-16s %14s %14s %14s %6s\n' "$@"; }
none=$(instructions "")
empty_extra=$(instructions "$empty")
lib_extra=$(instructions "$lib")
plain_extra=$(instructions "$plain")
empty_extra=$((empty_extra - none)) lib_extra=$((lib_extra - none)) plain_extra=$((plain_extra - none))
calls_none=$(calls "")
calls_empty=$(calls "$empty")
calls_lib=$(calls "$lib")
calls_plain=$(calls "$plain")
echo "Per start of /bin/true: instructions (callgrind), system calls and mmaps (strace)"
row preloaded instructions "over nothing" "system calls" mmaps
row nothing "$none" 0 $calls_none
row "empty object" $((none + empty_extra)) "$empty_extra" $calls_empty
row libambrel.so.0 $((none + lib_extra)) "$lib_extra" $calls_lib
row "plain build" $((none + plain_extra)) "$plain_extra" $calls_plain
awk -v lib="$lib_extra" -v empty="$empty_extra" -v plain="$plain_extra" 'BEGIN {
  printf "libambrel.so.0 over nothing: %.2f times the empty object'"'"'s (goal: at most 1.4),", lib / empty
  printf " %.2f of the plain build'"'"'s\n", lib / plain }'

# The command, which judges the library before it runs /bin/true, against env, which does not: each up to
# its exec, and with the start of /bin/true under the library added. env's own start is mostly setlocale,
# whose cost is the locale's: it is counted under C and under C.UTF-8 (the command sets up no locale).
# valgrind 3.19 cannot read the DWARF 5 that clang 14 writes, so the command runs as a copy without its
# debugging information, beside a copy of the library, which it then uses.
mkdir "$tmp/command"
objcopy --strip-debug "$ambrel" "$tmp/command/ambrel"
cp "$lib" "$tmp/command/libambrel.so.0"
env_c=$(to_exec C env LD_PRELOAD="$tmp/command/libambrel.so.0" /bin/true)
env_utf8=$(to_exec C.UTF-8 env LD_PRELOAD="$tmp/command/libambrel.so.0" /bin/true)
ambrel_exec=$(to_exec C "$tmp/command/ambrel" /bin/true)
served=$((none + lib_extra))
echo
echo "Start of /bin/true through the command and through env LD_PRELOAD=LIBRARY: instructions (callgrind)"
printf '%-24s %14s %14s %14s\n' "" "to its exec" "with /bin/true" "ambrel/this"
for row in "env, LC_ALL=C $env_c" "env, LC_ALL=C.UTF-8 $env_utf8" "ambrel $ambrel_exec"; do
  count=${row##* }
  printf '%-24s %14s %14s %14s\n' "${row% *}" "$count" $((count + served)) \
    "$(awk -v a="$ambrel_exec" -v e="$count" -v s="$served" 'BEGIN { if (a != e) printf "%.2f", (a + s) / (e + s) }')"
done
echo "(goal: ambrel at most 1.15 times env, with /bin/true)"
echo
echo "Instructions of one call, the library's vfork:"
read -r value size <<EOF
$(readelf --dyn-syms -W "$lib" | awk '$8 == "vfork" { print $2, $3 }')
EOF
"$objdump" -d --no-show-raw-insn --start-address=$((0x$value)) --stop-address=$((0x$value + size)) "$lib" |
  grep -E '^ +[0-9a-f]+:'
