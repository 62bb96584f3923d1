#!/bin/sh
# SPDX-License-Identifier: MIT
# Instructions executed to start /bin/true under callgrind, with nothing preloaded, with an empty object,
# with the library and with its plain build: unlike wall times these repeat exactly, whatever else the
# machine is doing. Then the instructions of one call: the library's vfork, disassembled.
#
# usage: instructions.sh LIBRARY EMPTY PLAIN   (OBJDUMP names another objdump, for a cross build)
set -eu
lib=$1 empty=$2 plain=$3
objdump=${OBJDUMP:-objdump}

instructions() {  # instructions [OBJECT]: what starting /bin/true costs with OBJECT preloaded
  if [ -n "${1-}" ]; then set -- env LD_PRELOAD="$1"; else set -- env -u LD_PRELOAD; fi
  "$@" valgrind --tool=callgrind --callgrind-out-file=/dev/null /bin/true 2>&1 | sed -n 's/.*Collected : *//p'
}

row() { printf '%-16s %14s %14s\n' "$1" "$2" "$3"; }
none=$(instructions)
empty_extra=$(($(instructions "$empty") - none))
lib_extra=$(($(instructions "$lib") - none))
plain_extra=$(($(instructions "$plain") - none))
echo "Instructions per start of /bin/true (callgrind)"
row preloaded instructions "over nothing"
row nothing "$none" 0
row "empty object" $((none + empty_extra)) "$empty_extra"
row libambrel.so.0 $((none + lib_extra)) "$lib_extra"
row "plain build" $((none + plain_extra)) "$plain_extra"
awk -v lib="$lib_extra" -v empty="$empty_extra" -v plain="$plain_extra" 'BEGIN {
  printf "libambrel.so.0 over nothing: %.2f times the empty object'"'"'s (goal: at most 1.4),", lib / empty
  printf " %.2f of the plain build'"'"'s\n", lib / plain }'

echo
echo "Instructions of one call, the library's vfork:"
set -- $(readelf --dyn-syms -W "$lib" | awk '$8 == "vfork" { print $2, $3 }')
"$objdump" -d --no-show-raw-insn --start-address=$((0x$1)) --stop-address=$((0x$1 + $2)) "$lib" | grep -E '^ +[0-9a-f]+:'
