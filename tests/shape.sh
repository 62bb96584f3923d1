#!/bin/sh
# SPDX-License-Identifier: MIT
# Checks the shape of the built shared object with readelf: its identity, its one dependency, its dynamic
# symbols, and that it holds no load-time code, no writable data of its own and no executable stack.
# Whatever depends on the target (ELF class, machine, the version of fork) is read from the target's own
# C library, so one script serves every processor.
#
# usage: shape.sh READELF OBJDUMP LIBRARY LIBC [PROGRAM]
#   PROGRAM, if given, is a test program linked against the C library alone: its reference to vfork must
#   name the C library's version of the symbol, which the library's unversioned vfork must satisfy.
set -u
readelf=$1 objdump=$2 lib=$3 libc=$4 program=${5-}
failures=0

check() {  # check DESCRIPTION EXPECTED ACTUAL
  if [ "$2" = "$3" ]; then
    echo "ok - $1"
  else
    echo "not ok - $1"
    printf '  expected: %s\n  actual:   %s\n' "$2" "$3" | sed 's/^/ /'
    failures=$((failures + 1))
  fi
}

header() { "$readelf" -hW "$1" | sed -n "s/^ *$2: *//p"; }
dynamic() { "$readelf" -dW "$lib"; }
tags() { dynamic | sed -n 's/^ *0x[0-9a-f]* (\([A-Z_0-9]*\)).*/\1/p' | sort | tr '\n' ' '; }
# Dynamic symbols as "NAME TYPE BIND VISIBILITY" lines, defined (ndx given) or undefined (UND).
symbols() {  # symbols FILE defined|undefined
  "$readelf" --dyn-syms -W "$1" | awk -v want="$2" '
    $1 ~ /^[0-9]+:$/ && NF >= 8 {
      if (($7 == "UND") == (want == "undefined")) print $8, $4, $5, $6
    }'
}
default_version() {  # the version NAME@@VERSION that the target's C library defines by default
  "$readelf" --dyn-syms -W "$libc" | awk -v name="$1" '$8 ~ ("^" name "@@") { sub(/^[^@]*@@/, "", $8); print $8 }'
}

for field in Class Data Machine; do
  check "ELF $field is the target's" "$(header "$libc" "$field")" "$(header "$lib" "$field")"
done
check "a shared object" "DYN (Shared object file)" "$(header "$lib" Type)"
check "SONAME is libambrel.so.0" "[libambrel.so.0]" "$(dynamic | sed -n 's/.*Library soname: //p')"
check "needs the C library alone" "[libc.so.6]" "$(dynamic | sed -n 's/.*Shared library: //p' | tr '\n' ' ' | sed 's/ $//')"

present=$(tags)
for tag in INIT FINI INIT_ARRAY FINI_ARRAY PREINIT_ARRAY TEXTREL VERDEF; do
  case " $present" in *" $tag "*) found=yes ;; *) found=no ;; esac
  check "no $tag entry" no "$found"
done
check "no text relocations flagged" "" "$(dynamic | grep -E '\(FLAGS\).*TEXTREL')"
check "binds immediately" yes "$(dynamic | grep -qE '\(FLAGS\).*BIND_NOW|\(FLAGS_1\).*NOW' && echo yes || echo no)"

fork_version=$(default_version fork)
check "the C library defines fork@@VERSION" yes "$([ -n "$fork_version" ] && echo yes || echo no)"
check "exports vfork alone: global, strong, default visibility, no version" \
  "vfork FUNC GLOBAL DEFAULT" "$(symbols "$lib" defined | grep -v ' SECTION LOCAL ' | tr '\n' ' ' | sed 's/ $//')"
check "imports fork alone, at the C library's default version" \
  "fork@$fork_version FUNC GLOBAL DEFAULT" \
  "$(symbols "$lib" undefined | sed 's/ *([0-9]*)//' | tr '\n' ' ' | sed 's/ $//')"

segments=$("$readelf" -lW "$lib")
stack=$(echo "$segments" | awk '$1 == "GNU_STACK" { print $7 }')
check "the stack is not executable" RW "$stack"
relro=$(echo "$segments" | awk '$1 == "GNU_RELRO" { print $3, $6 }')
check "has a RELRO segment" yes "$([ -n "$relro" ] && echo yes || echo no)"
# Sections the process could write to after start-up: every writable one outside the RELRO range.
set -- ${relro:-0 0}
relro_start=$(($1)) relro_end=$(($1 + $2))
writable=$("$readelf" -SW "$lib" | sed -n 's/^ *\[ *[0-9]*\] //p' | awk 'NF == 10 && $7 ~ /W/ && $7 ~ /A/ { print $1, $3, $5 }' |
  while read -r name address size; do
    start=$((0x$address)) end=$((0x$address + 0x$size))
    if [ "$start" -lt "$relro_start" ] || [ "$end" -gt "$relro_end" ]; then printf '%s ' "$name"; fi
  done)
check "no writable data outside RELRO" "" "$writable"

if [ "$(header "$lib" Machine)" = "Advanced Micro Devices X86-64" ]; then
  # Only the bytes the symbol covers: what follows it is alignment padding. GNU objdump says jmp, LLVM's jmpq.
  set -- $("$readelf" --dyn-syms -W "$lib" | awk '$8 == "vfork" { print $2, $3 }')
  start=$((0x$1)) stop=$((0x$1 + $2))
  body=$("$objdump" -d --no-show-raw-insn --start-address=$start --stop-address=$stop "$lib" |
    awk '/^ +[0-9a-f]+:/ { sub(/^jmpq$/, "jmp", $2); print $2 }' | tr '\n' ' ')
  check "on x86-64 vfork is a single jump" "jmp " "$body"
fi

if [ -n "$program" ]; then
  check "the test program references vfork at the C library's version" \
    "vfork@$(default_version vfork) FUNC GLOBAL DEFAULT" \
    "$(symbols "$program" undefined | grep '^vfork@' | sed 's/ *([0-9]*)//')"
fi

[ "$failures" -eq 0 ] && echo "shape: all checks passed" || echo "shape: $failures checks failed"
[ "$failures" -eq 0 ]
