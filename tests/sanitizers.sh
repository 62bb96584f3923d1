#!/bin/sh
# SPDX-License-Identifier: MIT
# The command and programs built with the compiler's sanitizers, on one table: for each sanitizer and way
# of linking its runtime that the compiler builds, a probe that says whether its vfork was served. The
# loader, with the library first in LD_PRELOAD, shows which runtimes insist on being the first library
# loaded (AddressSanitizer's shared ones: "ASan runtime does not come first in initial library list");
# ambrel must run every probe that runs at all served, also with the runtime already in LD_PRELOAD and
# under ambrel itself, and --check must say served, and name the runtime exactly where it insists.
#
# usage: sanitizers.sh AMBREL LIBRARY CXX
#   AMBREL uses LIBRARY; CXX is the compiler the probes are built with (gcc's or clang's).
# shellcheck disable=SC2086  # a row's flags are words on purpose
set -u
ambrel=$1 lib=$2 cxx=$3
# shellcheck source=tests/harness/lib.sh
. "$(dirname "$0")/harness/lib.sh"

# Each row: a name, and the flags that build it; RUNTIMES stands for the compiler's directory of shared
# runtimes (clang's), which the loader does not search by itself. A compiler that does not know a row's
# flags builds nothing for it.
runtimes=$("$cxx" -print-runtime-dir 2>/dev/null)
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

# The libraries a program needs, and the loader, which some sanitized ones name too: what a probe needs
# beyond what the plain build needs (without --as-needed, which would drop some) is its runtime.
needed() {
  LC_ALL=C readelf -d "$1" 2>/dev/null | sed -n 's/.*(NEEDED).*\[\(.*\)\]$/\1/p'
  LC_ALL=C readelf -l "$1" 2>/dev/null | sed -n 's|.*\[Requesting program interpreter: .*/\(.*\)\]$|\1|p'
}
"$cxx" -x c++ -O1 -Wl,--no-as-needed -o "$tmp/plain" "$fixtures/mapped.c" ||
  { flunk "$cxx builds the probe without a sanitizer"; finish sanitizers; }
needed "$tmp/plain" >"$tmp/plain.needed"

# run NAME COMMAND...: COMMAND's status, with a deadline; its standard error in $tmp/NAME.err.
run() {
  name=$1
  shift
  timeout -k 1 10 "$@" >/dev/null 2>"$tmp/$name.err"
  echo $?
}

printf '%-26s %-34s %-14s %-10s %s\n' sanitizer "runtime" plain "LIB first" "ambrel, --check"
judged=0
insisting=
while read -r name flags; do
  probe=$tmp/probe-$name
  flags=$(echo "$flags" | sed "s|RUNTIMES|${runtimes:-/nonexistent}|")
  if ! "$cxx" -x c++ -O1 -Wl,--no-as-needed $flags -o "$probe" "$fixtures/mapped.c" 2>/dev/null; then
    printf '%-26s %s\n' "$name" "(not built by $cxx)"
    continue
  fi
  # The runtime: what the probe needs that the plain build does not, where it is a library at all.
  runtime=$(needed "$probe" | grep -vxF -f "$tmp/plain.needed" | head -n 1)
  plain=$(run plain "$probe" --vfork)
  case $plain in
    0) seen="fork already" ;;
    1) seen="real vfork" ;;
    *) printf '%-26s %-34s %s\n' "$name" "${runtime:-linked in}" "does not run ($plain): $(head -n 1 "$tmp/plain.err")"
       continue ;;
  esac
  judged=$((judged + 1))
  # The loader with the library first: whether the runtime insists on the first place.
  first=$(run first env LD_PRELOAD="$lib" "$probe" --vfork)
  insists=no
  if [ "$first" != 0 ] && grep -q 'does not come first' "$tmp/first.err"; then insists=yes; fi
  rm -f "$tmp/ran"
  served=$(run ambrel "$ambrel" "$probe" --vfork --touch "$tmp/ran")
  [ -e "$tmp/ran" ] || served="$served, did not run"
  nested=$(run nested "$ambrel" "$ambrel" "$probe" --vfork)
  preloaded=0
  # The runtime preloaded by hand, by the path the loader finds for the probe, where the command itself
  # runs with it (a command built with a sanitizer of its own does not).
  path=$(LC_ALL=C ldd "$probe" 2>/dev/null | awk -v name="$runtime" '$1 == name { print $3 }')
  if [ -n "$path" ] && [ "$(run takes env LD_PRELOAD="$path" "$ambrel" --version)" != 0 ]; then
    echo "  (ambrel itself does not run with $path preloaded: $(head -n 1 "$tmp/takes.err"))"
    path=
  fi
  [ -n "$path" ] && preloaded=$(run preloaded env LD_PRELOAD="$path" "$ambrel" "$probe" --vfork)
  "$ambrel" --check "$probe" >"$tmp/check" 2>&1
  checked=$?
  named=no
  grep -q "^$probe: needs $runtime, .*'s runtime, which must be the first library loaded" "$tmp/check" && named=yes
  printf '%-26s %-34s %-14s %-10s %s\n' "$name" "${runtime:-linked in}" "$seen" \
    "$([ $insists = yes ] && echo insists || echo "$first")" "$served, $nested nested, $preloaded preloaded; --check $checked"
  if [ "$served" = 0 ] && [ "$nested" = 0 ] && [ "$preloaded" = 0 ]; then
    pass "$name: ambrel runs the probe served, also under ambrel and with the runtime preloaded"
  else
    flunk "$name: ambrel does not run the probe served" "ambrel: $served: $(cat "$tmp/ambrel.err")" \
      "ambrel ambrel: $nested: $(cat "$tmp/nested.err")" "LD_PRELOAD=$path ambrel: $preloaded: $(cat "$tmp/preloaded.err")"
  fi
  [ $insists = yes ] && [ -n "$path" ] && insisting=$path
  if [ "$checked" = 0 ] && [ "$named" = "$insists" ]; then
    pass "$name: --check says served, and names the runtime where it insists on the first place ($insists)"
  else
    flunk "$name: --check exits $checked, names the runtime: $named, where it insists: $insists" "$(cat "$tmp/check")"
  fi
  # One row that fails says what is wrong; with a library that hangs the probes, more would only take time.
  [ "$failures" -eq 0 ] || break
done <<EOF
$rows
EOF
[ "$judged" -gt 0 ] || skip "$cxx builds no sanitized probe that runs here"

# A runtime that insists, preloaded into a program that does not need it: it stays first, the library's
# entry right after it, and every other entry stays as it was, byte for byte.
if [ -n "${insisting-}" ]; then
  expect "LD_PRELOAD that begins with $insisting: the library goes after it" 0 "$insisting:$lib" "" \
    env LD_PRELOAD="$insisting" "$ambrel" printenv LD_PRELOAD
  expect "... and the entries after it stay byte for byte" 0 "$insisting:$lib  $tmp/other.so" "*" \
    env LD_PRELOAD="$insisting  $tmp/other.so" "$ambrel" printenv LD_PRELOAD
  expect "... and with the library already after it, the list stays as it was" 0 "$insisting $lib" "" \
    env LD_PRELOAD="$insisting $lib" "$ambrel" printenv LD_PRELOAD
fi
finish sanitizers
