#!/bin/sh
# SPDX-License-Identifier: MIT
# Checks the shape of the built shared object with readelf: its identity, its one dependency, its dynamic
# symbols, its control-flow protection marks, and that it holds no load-time code, no writable data of its
# own, no segment both writable and executable, and no executable stack. Whatever depends on the target (ELF
# class, machine, the C library's name, the version of fork, the marks the C library carries) is read from
# the target's own C library; what the build gives the processor family (the marks, and vfork's
# instructions where it is a tail jump) comes as arguments.
#
# usage: shape.sh READELF OBJDUMP EMPTY LIBRARY LIBC note=FEATURES jump=INSTRUCTIONS writable=SECTIONS
#                 wx=SECTION [PROGRAM]
#   EMPTY: a shared object the target's linker made from nothing, whose exports it makes in every one;
#   FEATURES: what the library's property note must name, as readelf words it ("IBT, SHSTK"), or nothing;
#   INSTRUCTIONS: vfork's mnemonics where it is a tail jump, or nothing where it has a frame;
#   SECTIONS: those the processor's linker always leaves writable outside RELRO, or nothing;
#   SECTION: the executable section for whose sake the processor's linker makes a segment writable and
#   executable, the only one such a segment may hold, or nothing where no segment may be both.
#   PROGRAM, if given, is a test program linked against the C library alone: its reference to vfork must
#   name the C library's version of the symbol, which the library's unversioned vfork must satisfy.
set -u
# readelf and objdump translate their text, which this reads.
export LC_ALL=C
readelf=$1 objdump=$2 empty=$3 lib=$4 libc=$5 note=${6#note=} jump=${7#jump=} allowed=${8#writable=}
wx=${9#wx=} program=${10-}
# shellcheck source=tests/harness/lib.sh
. "$(dirname "$0")/harness/lib.sh"

header() { "$readelf" -hW "$1" | sed -n "s/^ *$2: *//p"; }
dynamic() { "$readelf" -dW "$lib"; }
tags() { dynamic | sed -n 's/^ *0x[0-9a-f]* (\([A-Z_0-9]*\)).*/\1/p' | sort | tr '\n' ' '; }
# The dynamic symbol table, without the processor's own symbol flags, which readelf shows in brackets as a
# column of their own after the visibility ("[<localentry>: 8]" on ELFv2 PowerPC, "[STD GPLOAD]" on Alpha).
dynsyms() { "$readelf" --dyn-syms -W "$1" | sed 's/ \[[^]]*\]//'; }
# Dynamic symbols as "NAME TYPE BIND VISIBILITY" lines, defined (ndx given) or undefined (UND).
symbols() {  # symbols FILE defined|undefined
  dynsyms "$1" | awk -v want="$2" '
    $1 ~ /^[0-9]+:$/ && NF >= 8 {
      if (($7 == "UND") == (want == "undefined")) print $8, $4, $5, $6
    }'
}
default_version() {  # the version NAME@@VERSION that the target's C library defines by default
  dynsyms "$libc" | awk -v name="$1" '$8 ~ ("^" name "@@") { sub(/^[^@]*@@/, "", $8); print $8 }'
}
features() { "$readelf" -nW "$1" | sed -n 's/.*Properties: .* feature: //p' | sed 's/ *$//'; }

for field in Class Data Machine; do
  same "ELF $field is the target's" "$(header "$lib" "$field")" "$(header "$libc" "$field")"
done
same "a shared object" "$(header "$lib" Type)" "DYN (Shared object file)"
same "SONAME is libambrel.so.0" "$(dynamic | sed -n 's/.*Library soname: //p')" "[libambrel.so.0]"
same "needs the C library alone, by its own name" "$(dynamic | sed -n 's/.*Shared library: //p' | tr '\n' ' ' | sed 's/ $//')" \
  "$("$readelf" -dW "$libc" | sed -n 's/.*Library soname: //p')"

present=$(tags)
for tag in INIT FINI INIT_ARRAY FINI_ARRAY PREINIT_ARRAY TEXTREL VERDEF; do
  case " $present" in *" $tag "*) found=yes ;; *) found=no ;; esac
  same "no $tag entry" "$found" no
done
same "no text relocations flagged" "$(dynamic | grep -E '\(FLAGS\).*TEXTREL')" ""
same "binds immediately" "$(dynamic | grep -qE '\(FLAGS\).*BIND_NOW|\(FLAGS_1\).*NOW' && echo yes || echo no)" yes

fork_version=$(default_version fork)
same "the C library defines fork@@VERSION" "$([ -n "$fork_version" ] && echo yes || echo no)" yes
# Section symbols are the linker's, for its relocations; so are the exports it makes from every object.
linkers=$(symbols "$empty" defined | grep -v ' SECTION LOCAL ')
same "exports vfork alone: global, strong, default visibility, no version${linkers:+, besides what the linker exports itself}" \
  "$(symbols "$lib" defined | grep -v ' SECTION LOCAL ' | grep -Fxv "${linkers:-none}" | tr '\n' ' ' | sed 's/ $//')" \
  "vfork FUNC GLOBAL DEFAULT"
same "imports fork alone, at the C library's default version" \
  "$(symbols "$lib" undefined | sed 's/ *([0-9]*)//' | tr '\n' ' ' | sed 's/ $//')" "fork@$fork_version FUNC GLOBAL DEFAULT"

segments=$("$readelf" -lW "$lib")
# The program headers as "NUMBER TYPE FLAGS" lines: the flags are what stands between the sizes and the
# alignment ("R E", "RW", none at all), without their spaces.
headers() {
  echo "$segments" | awk '/^Program Headers:/ { on = 1; next } /^$/ { on = 0 } on && $2 ~ /^0x/ {
    flags = ""; for (i = 7; i < NF; i++) flags = flags $i; print n++, $1, flags }'
}
same "the stack is not executable" "$(headers | awk '$2 == "GNU_STACK" { print $3 }')" RW
relro=$(echo "$segments" | awk '$1 == "GNU_RELRO" { print $3, $6 }')
if [ -z "$allowed" ]; then
  same "has a RELRO segment" "$([ -n "$relro" ] && echo yes || echo no)" yes
fi
# Sections the process could write to after start-up: every writable one outside the RELRO range.
set -- ${relro:-0 0}
relro_start=$(($1)) relro_end=$(($1 + $2))
writable=$("$readelf" -SW "$lib" | sed -n 's/^ *\[ *[0-9]*\] //p' | awk 'NF == 10 && $7 ~ /W/ && $7 ~ /A/ { print $1, $3, $5 }' |
  while read -r name address size; do
    start=$((0x$address)) end=$((0x$address + 0x$size))
    if [ "$start" -lt "$relro_start" ] || [ "$end" -gt "$relro_end" ]; then printf '%s ' "$name"; fi
  done)
same "no writable data outside RELRO${allowed:+ but $allowed, which the linker of this processor places there}" \
  "$writable" "${allowed:+$allowed }"

# Code that could be rewritten: the executable sections in each loaded segment that is writable and
# executable ("none" where it holds none).
executable=$("$readelf" -SW "$lib" | sed -n 's/^ *\[ *[0-9]*\] //p' | awk 'NF == 10 && $7 ~ /X/ { print $1 }')
wx_found=$(headers | awk '$2 == "LOAD" && $3 ~ /W/ && $3 ~ /E/ { print $1 }' | while read -r number; do
    found=$(echo "$segments" | awk -v n="$number" '/^ Section to Segment mapping:/ { on = 1; next }
      on && $1 == sprintf("%02d", n) { for (i = 2; i <= NF; i++) print $i }' | grep -Fx "$executable" | tr '\n' ' ')
    printf '%s' "${found:-none }"
  done)
same "no segment both writable and executable${wx:+ but the one holding $wx, which the linker of this processor makes so}" \
  "$wx_found" "${wx:+$wx }"

# A process keeps control-flow protection only if every object it loads is marked for it: the library
# carries the marks the build gives it, and at least those of the target's C library.
same "marked for control-flow protection: $note" "$(features "$lib")" "$note"
for feature in $(features "$libc" | tr ',' ' '); do
  same "marked for $feature, as the C library is" "$(features "$lib" | tr ',' '\n' | tr -d ' ' | grep -cx "$feature")" 1
done

if [ -n "$jump" ]; then
  # Only the bytes the symbol covers: what follows it is alignment padding. GNU objdump says jmp, LLVM's jmpq.
  read -r value size <<EOF
$(dynsyms "$lib" | awk '$8 == "vfork" { print $2, $3 }')
EOF
  start=$((0x$value)) stop=$((0x$value + size))
  if [ "$(header "$lib" Machine)" = ARM ]; then  # a Thumb function's symbol has its lowest bit set
    start=$((start & ~1)) stop=$((stop & ~1))
  fi
  body=$("$objdump" -d --no-show-raw-insn --start-address=$start --stop-address=$stop "$lib" |
    awk '/^ +[0-9a-f]+:/ { sub(/^jmpq$/, "jmp", $2); print $2 }' | tr '\n' ' ' | sed 's/ $//')
  same "vfork is a tail jump: $jump" "$body" "$jump"
  same "no unwind tables, which a vfork without a frame does not need" \
    "$("$readelf" -SW "$lib" | grep -o '\.eh_frame[_a-z]*' | tr '\n' ' ')" ""
fi

if [ -n "$program" ]; then
  same "the test program references vfork at the C library's version" \
    "$(symbols "$program" undefined | grep '^vfork@' | sed 's/ *([0-9]*)//')" "vfork@$(default_version vfork) FUNC GLOBAL DEFAULT"
fi

finish shape
