#!/bin/sh
# SPDX-License-Identifier: MIT
# The command and programs built with the compilers' sanitizers, on one table: for each compiler (CXX, and
# the other of gcc and clang where it is installed), each sanitizer and way of linking its runtime that it
# builds, a probe that says whether its vfork was served. The loader and the runtime themselves show which
# runtimes insist on being the first library loaded (AddressSanitizer's shared ones: "ASan runtime does not
# come first in initial library list"), and that such a runtime runs after the library where ASAN_OPTIONS
# holds verify_asan_link_order=0. ambrel must run every probe that runs at all served, under ambrel itself
# and with the runtime in LD_PRELOAD too, giving the program that option exactly where its runtime insists,
# after the caller's own options and never over the caller's own verify_asan_link_order; --check must say
# served, and say so of the runtime exactly where it insists.
#
# usage: sanitizers.sh AMBREL LIBRARY CXX
#   AMBREL uses LIBRARY; CXX is the compiler of the build (gcc's or clang's).
# shellcheck disable=SC2086  # a row's flags are words on purpose
set -u
ambrel=$1 lib=$2 cxx=$3
# shellcheck source=tests/harness/lib.sh
. "$(dirname "$0")/harness/lib.sh"
unset ASAN_OPTIONS
nl='
'

# Each row: a name, and the flags that build it; RUNTIMES stands for the compiler's directory of shared
# runtimes (clang's), which the loader does not search by itself. A compiler that does not know a row's
# flags builds nothing for it.
rows='address -fsanitize=address
address-static -fsanitize=address -static-libasan
address-shared -fsanitize=address -shared-libsan -Wl,-rpath,RUNTIMES
thread -fsanitize=thread
thread-static -fsanitize=thread -static-libtsan
thread-shared -fsanitize=thread -shared-libsan -Wl,-rpath,RUNTIMES
undefined -fsanitize=undefined
undefined-static -fsanitize=undefined -static-libubsan
undefined-shared -fsanitize=undefined -shared-libsan -Wl,-rpath,RUNTIMES
leak -fsanitize=leak
leak-static -fsanitize=leak -static-liblsan
memory -fsanitize=memory
hwaddress -fsanitize=hwaddress
hwaddress-aliasing -fsanitize=hwaddress -fsanitize-hwaddress-experimental-aliasing
hwaddress-aliasing-shared -fsanitize=hwaddress -fsanitize-hwaddress-experimental-aliasing -shared-libsan -Wl,-rpath,RUNTIMES'

# A program that prints the ASAN_OPTIONS it was given, or "unset", built with each row's flags as the
# probe is: what ambrel gives the programs that need the runtime.
cat >"$tmp/options.c" <<'EOF'
#include <stdio.h>
#include <stdlib.h>
int main(void)
{
    const char* options = getenv("ASAN_OPTIONS");
    puts(options != NULL ? options : "unset");
    return 0;
}
EOF

# The libraries a program needs, and the loader, which some sanitized ones name too: what a probe needs
# beyond what the plain build needs (without --as-needed, which would drop some) is its runtime.
needed() {
  LC_ALL=C readelf -d "$1" 2>/dev/null | sed -n 's/.*(NEEDED).*\[\(.*\)\]$/\1/p'
  LC_ALL=C readelf -l "$1" 2>/dev/null | sed -n 's|.*\[Requesting program interpreter: .*/\(.*\)\]$|\1|p'
}

# run NAME COMMAND...: COMMAND's status, with a deadline; its standard error in $tmp/NAME.err.
run() {
  name=$1
  shift
  timeout -k 1 10 "$@" >/dev/null 2>"$tmp/$name.err"
  echo $?
}

# elf_kind FILE: its ELF class, byte order and machine, as bytes.
elf_kind() { od -An -tx1 -j4 -N2 "$1" && od -An -tx1 -j18 -N2 "$1"; }

flag=verify_asan_link_order
compilers=$cxx
case $("$cxx" --version 2>/dev/null | head -n 1) in
  *clang*) other=g++ ;;
  *) other=clang++ ;;
esac
command -v "$other" >/dev/null && compilers="$cxx $other"

printf '%-34s %-34s %-11s %-18s %s\n' "compiler: sanitizer" runtime plain "LIB first, +$flag=0" "ambrel, nested, preloaded, --check"
judged=0
for compiler in $compilers; do
  runtimes=$("$compiler" -print-runtime-dir 2>/dev/null)
  "$compiler" -x c++ -O1 -Wl,--no-as-needed -o "$tmp/plain" "$fixtures/mapped.c" ||
    { flunk "$compiler builds the probe without a sanitizer"; continue; }
  # The other compiler counts only where it builds for the library's kind (class, byte order, machine).
  if [ "$(elf_kind "$tmp/plain")" != "$(elf_kind "$lib")" ]; then
    echo "($compiler builds programs of another kind than the library's)"
    continue
  fi
  needed "$tmp/plain" >"$tmp/plain.needed"
  while read -r name flags; do
    row="${compiler##*/}: $name"
    probe=$tmp/probe-$name
    options=$tmp/options-$name
    flags=$(echo "$flags" | sed "s|RUNTIMES|${runtimes:-/nonexistent}|")
    if ! "$compiler" -x c++ -O1 -Wl,--no-as-needed $flags -o "$probe" "$fixtures/mapped.c" 2>/dev/null ||
      ! "$compiler" -x c++ -O1 -Wl,--no-as-needed $flags -o "$options" "$tmp/options.c" 2>/dev/null; then
      printf '%-34s %s\n' "$row" "(not built)"
      continue
    fi
    # The runtime: what the probe needs that the plain build does not, where it is a library at all.
    runtime=$(needed "$probe" | grep -vxF -f "$tmp/plain.needed" | head -n 1)
    plain=$(run plain "$probe" --vfork)
    case $plain in
      0) seen="fork" ;;
      1) seen="real vfork" ;;
      *) printf '%-34s %-34s %s\n' "$row" "${runtime:-linked in}" "does not run ($plain): $(head -n 1 "$tmp/plain.err")"
         continue ;;
    esac
    judged=$((judged + 1))
    # The loader with the library first: whether the runtime insists on the first place, and whether it
    # runs there, served, when told not to insist.
    first=$(run first env LD_PRELOAD="$lib" "$probe" --vfork)
    insists=no
    if [ "$first" != 0 ] && grep -q 'does not come first' "$tmp/first.err"; then insists=yes; fi
    told=$(run told env LD_PRELOAD="$lib" ASAN_OPTIONS=$flag=0 "$probe" --vfork)
    rm -f "$tmp/ran"
    served=$(run ambrel "$ambrel" "$probe" --vfork --touch "$tmp/ran")
    [ -e "$tmp/ran" ] || served="$served, did not run"
    nested=$(run nested "$ambrel" "$ambrel" "$probe" --vfork)
    # The runtime preloaded by hand, by the path the loader finds for the probe, where the command itself
    # runs with it (a command built with a sanitizer of its own does not).
    preloaded=0
    path=$(LC_ALL=C ldd "$probe" 2>/dev/null | awk -v name="$runtime" '$1 == name { print $3 }')
    if [ -n "$path" ] && [ "$(run takes env LD_PRELOAD="$path" "$ambrel" --version)" != 0 ]; then
      echo "  (ambrel itself does not run with $path preloaded: $(head -n 1 "$tmp/takes.err"))"
      path=
    fi
    [ -n "$path" ] && preloaded=$(run preloaded env LD_PRELOAD="$path" "$ambrel" "$probe" --vfork)
    # The runtime ahead of the library in LD_PRELOAD, which ambrel then leaves as it is: a runtime's vfork
    # intercepts the calls and passes them on, so the probe is served all the same, and --check says so.
    ahead=0 ahead_checked=0
    if [ -n "$path" ]; then
      ahead=$(run ahead env LD_PRELOAD="$path:$lib" "$ambrel" "$probe" --vfork)
      env LD_PRELOAD="$path:$lib" "$ambrel" --check "$probe" >"$tmp/ahead-check" 2>&1
      ahead_checked=$?
    fi
    "$ambrel" --check "$probe" >"$tmp/check" 2>&1
    checked=$?
    named=no
    grep -q "^$probe: needs $runtime, AddressSanitizer's runtime, which insists on being the first library loaded: ambrel adds $flag=0 to ASAN_OPTIONS" \
      "$tmp/check" && named=yes
    printf '%-34s %-34s %-11s %-18s %s\n' "$row" "${runtime:-linked in}" "$seen" \
      "$([ $insists = yes ] && echo "insists, $told" || echo "$first")" "$served, $nested, $preloaded, $ahead ahead; $checked"

    if [ $insists = yes ] && [ "$told" != 0 ]; then
      flunk "$row: the runtime insists on the first place, and does not run served after the library with $flag=0" \
        "$(cat "$tmp/told.err")"
    fi
    if [ "$served" = 0 ] && [ "$nested" = 0 ] && [ "$preloaded" = 0 ] && [ "$ahead" = 0 ]; then
      pass "$row: ambrel runs the probe served, also under ambrel and with the runtime preloaded, after or ahead of the library"
    else
      flunk "$row: ambrel does not run the probe served" "ambrel: $served: $(cat "$tmp/ambrel.err")" \
        "ambrel ambrel: $nested: $(cat "$tmp/nested.err")" "LD_PRELOAD=$path ambrel: $preloaded: $(cat "$tmp/preloaded.err")" \
        "LD_PRELOAD=$path:$lib ambrel: $ahead: $(cat "$tmp/ahead.err")"
    fi
    if [ "$ahead_checked" = 0 ]; then
      pass "$row: --check says served with the runtime ahead of the library in LD_PRELOAD"
    else
      flunk "$row: --check exits $ahead_checked with the runtime ahead of the library in LD_PRELOAD" "$(cat "$tmp/ahead-check")"
    fi
    if [ "$checked" = 0 ] && [ "$named" = "$insists" ]; then
      pass "$row: --check says served, and says what it tells the runtime where it insists ($insists)"
    else
      flunk "$row: --check exits $checked, tells the runtime: $named, where it insists: $insists" "$(cat "$tmp/check")"
    fi

    # What the program gets in ASAN_OPTIONS: the option, after the caller's own, where the runtime insists;
    # otherwise what the caller gave, as the caller's own verify_asan_link_order is in any case.
    while IFS='|' read -r given want_insisting; do
      if [ $insists = yes ]; then want=$want_insisting; else want=${given:-unset}; fi
      if [ -n "$given" ]; then set -- env ASAN_OPTIONS="$given"; else set -- env; fi
      same "$row: ASAN_OPTIONS '$given' reaches the program as '$want'" "$(timeout -k 1 10 "$@" "$ambrel" "$options" 2>&1)" "$want"
    done <<EOF
|$flag=0
detect_leaks=0|detect_leaks=0:$flag=0
detect_leaks=0,$flag=0|detect_leaks=0,$flag=0
 $flag=0 | $flag=0 
EOF
    if [ $insists = yes ]; then
      # The caller's own word stands: told to insist, the runtime refuses to run after the library.
      expect "$row: the caller's $flag=1 stands, and the runtime refuses the library's first place" 1 "" \
        "*does not come first*" env ASAN_OPTIONS=$flag=1 "$ambrel" "$probe"
      expect "... and --check says it is left as it is" 0 \
        "*$probe: needs $runtime, AddressSanitizer's runtime, which insists on being the first library loaded: ASAN_OPTIONS sets $flag already, which ambrel leaves as it is${nl}*" \
        "" env ASAN_OPTIONS=$flag=1 "$ambrel" --check "$probe"
      # Found by env, through a "#!/usr/bin/env NAME" line: the same one search finds it, and the runtime is
      # told as for the program named itself.
      printf '#!/usr/bin/env %s\n' "${probe##*/}" >"$tmp/by-env-$name" && chmod +x "$tmp/by-env-$name"
      by_env=$(run by-env env PATH="$tmp:$PATH" "$ambrel" "$tmp/by-env-$name" --vfork)
      if [ "$by_env" = 0 ]; then
        pass "$row: through #!/usr/bin/env NAME, the runtime told too: run served"
      else
        flunk "$row: through #!/usr/bin/env NAME: $by_env" "$(cat "$tmp/by-env.err")"
      fi
      if [ -n "$path" ]; then
        # Preloaded into a program that does not need it, the runtime is told too, the library first.
        expect "$row: the runtime preloaded into a program that does not need it: the library first, the option added" 0 \
          "$lib:$path${nl}$flag=0" "" env LD_PRELOAD="$path" "$ambrel" printenv LD_PRELOAD ASAN_OPTIONS
      fi
    fi
    # One row that fails says what is wrong; with a library that hangs the probes, more would only take time.
    [ "$failures" -eq 0 ] || break 2
  done <<EOF
$rows
EOF
done
[ "$judged" -gt 0 ] || skip "no compiler here builds a sanitized probe that runs"
finish sanitizers
