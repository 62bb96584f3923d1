#!/bin/sh
# SPDX-License-Identifier: MIT
# ambrel --check against what exec and the loader really do. Each case runs a command under ambrel whose
# final program is a probe that says whether libambrel.so.0 is mapped into it, then asks --check about the
# same command: its exit status must be 0 exactly where the library was loaded, 1 where it was not, and
# exec's own status where exec failed. Then --require, which runs a command only where --check serves it.
#
# usage: reality.sh AMBREL INSTALLED LIBRARY CXX SOURCE
#   AMBREL uses LIBRARY, the library beside it; INSTALLED is the command built to be installed, which names
#   the library with $LIB; CXX builds the probes; SOURCE is the source tree, for a 32-bit copy of the library.
set -u
ambrel=$1 installed=$2 lib=$3 cxx=$4 source=$5
# shellcheck source=tests/lib.sh
. "$(dirname "$0")/lib.sh"

# The probe: "loaded EXE" or "not-loaded EXE". Built as C++ by CXX, as C by musl-gcc.
cat >"$tmp/probe.c" <<'EOF'
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>
int main(int argc, char** argv)
{
#ifdef SPAWNS
    if (argc > 99)
        return system(argv[1]) + (popen(argv[1], "r") != NULL);
#endif
    (void)argc, (void)argv;
    char line[4096], exe[4096];
    int loaded = 0;
    FILE* maps = fopen("/proc/self/maps", "r");
    while (maps != NULL && fgets(line, sizeof line, maps) != NULL)
        loaded |= strstr(line, "/libambrel.so.0") != NULL;
    ssize_t length = readlink("/proc/self/exe", exe, sizeof exe - 1);
    exe[length > 0 ? length : 0] = '\0';
    printf("%s %s\n", loaded ? "loaded" : "not-loaded", exe);
    return 0;
}
EOF
build() {  # build NAME COMPILER [FLAG]...: the probe as $tmp/NAME; says why and fails if it cannot be built
  name=$1
  shift
  if "$@" -o "$tmp/$name" "$tmp/probe.c" 2>"$tmp/$name.log"; then return 0; fi
  echo "skipped: the $name probe: $* failed: $(cat "$tmp/$name.log")"
  return 1
}
build probe "$cxx" -x c++ || exit 1
build probe-system "$cxx" -x c++ -DSPAWNS || exit 1
build probe-static "$cxx" -x c++ -static && static=yes || static=no
build probe-noloader "$cxx" -x c++ -Wl,--dynamic-linker=/nonexistent/ld.so || exit 1

# agree DESCRIPTION EXPECTED WHO AMBREL COMMAND [RUNNER]...: RUNNER runs AMBREL COMMAND, and AMBREL --check
# COMMAND. EXPECTED is what the run shows: loaded, not-loaded, or "exit N" where exec fails. Where WHO is
# "same", the program --check judges last is the probe that ran; where it is "shell", /bin/sh ran the file.
agree() {
  description=$1 expected=$2 who=$3 amb=$4 command=$5
  shift 5
  real=$("$@" "$amb" "$command" 2>"$tmp/real.err")
  real_status=$?
  verdict=$("$@" "$amb" --check "$command" 2>"$tmp/check.err")
  check_status=$?
  case $real in
    loaded\ *) seen=loaded want=0 ;;
    not-loaded\ *) seen=not-loaded want=1 ;;
    *) seen="exit $real_status" want=$real_status ;;
  esac
  judged=$(printf '%s\n' "$verdict" | tail -n 1 | sed 's/: \(not \)*served.*//')
  same_program=yes
  if [ "$who" = same ] && [ "$want" -le 1 ]; then
    [ "$(realpath "$judged" 2>/dev/null)" = "${real#* }" ] || same_program=no
  fi
  if [ "$seen" = "$expected" ] && [ "$check_status" = "$want" ] && [ $same_program = yes ]; then
    pass "reality: $description ($seen, --check $check_status)"
  else
    flunk "reality: $description" "run:     $seen (want $expected): $real $(cat "$tmp/real.err")" \
      "--check: status $check_status (want $want), judged '$judged'" "$verdict" "$(cat "$tmp/check.err")"
  fi
}
bin=$tmp/bin
mkdir "$bin" && cp "$tmp/probe" "$bin/probe" && cp "$tmp/probe-static" "$bin/probe-static" 2>/dev/null
in_bin() { env PATH="$bin:$PATH" "$@"; }

agree "a dynamic program" loaded same "$ambrel" "$tmp/probe"
[ "$static" = no ] || agree "a static program" not-loaded same "$ambrel" "$tmp/probe-static"
agree "a program that imports system and popen" loaded same "$ambrel" "$tmp/probe-system"
agree "a program whose loader is missing" "exit 127" same "$ambrel" "$tmp/probe-noloader"

printf '#!%s\n' "$tmp/probe" >"$tmp/script"
printf '#!/usr/bin/env probe\n' >"$tmp/env-script"
printf '#!/usr/bin/env -S probe -x\n' >"$tmp/env-split"
printf '#!/usr/bin/env probe-static\n' >"$tmp/env-static"
printf '#!/usr/bin/env probe -x\n' >"$tmp/env-spaced"  # without -S env looks for "probe -x"
printf 'exec %s\n' "$tmp/probe" >"$tmp/no-line"
chmod +x "$tmp/script" "$tmp/env-script" "$tmp/env-split" "$tmp/env-static" "$tmp/env-spaced" "$tmp/no-line"
agree "a script run by the probe" loaded same "$ambrel" "$tmp/script"
agree "#!/usr/bin/env NAME: NAME found in PATH" loaded same "$ambrel" "$tmp/env-script" in_bin
agree "#!/usr/bin/env -S NAME ARG" loaded same "$ambrel" "$tmp/env-split" in_bin
[ "$static" = no ] || agree "#!/usr/bin/env NAME, NAME static: env is followed, not judged" not-loaded same \
  "$ambrel" "$tmp/env-static" in_bin
agree "#!/usr/bin/env NAME ARG: env finds no 'NAME ARG'" "exit 127" same "$ambrel" "$tmp/env-spaced" in_bin
agree "a file without #!: /bin/sh runs it" loaded shell "$ambrel" "$tmp/no-line"

# Interpreter chains: the kernel runs five scripts deep, and refuses a sixth.
previous=$tmp/probe
for level in 1 2 3 4 5 6; do
  printf '#!%s\n' "$previous" >"$tmp/chain$level" && chmod +x "$tmp/chain$level"
  previous=$tmp/chain$level
done
agree "a chain of 4 scripts" loaded same "$ambrel" "$tmp/chain4"
agree "a chain of 5 scripts, the kernel's limit" loaded same "$ambrel" "$tmp/chain5"
agree "a chain of 6 scripts, beyond it" "exit 126" same "$ambrel" "$tmp/chain6"

# A #! line the kernel reads whole names a static probe; one a byte longer is refused (ENOEXEC), and execvp
# hands the file to /bin/sh, which runs its second line: the dynamic probe.
if [ "$static" = yes ]; then
  for length in 253 254; do
    name=$tmp/long
    while [ ${#name} -lt $((length - 60)) ]; do name=$name/$(printf '%050d' 0); done
    mkdir -p "$name"
    name=$name/$(printf "%0$((length - ${#name} - 1))d" 0)
    ln -s "$tmp/probe-static" "$name"
    printf '#!%s\nexec %s\n' "$name" "$tmp/probe" >"$tmp/long$length" && chmod +x "$tmp/long$length"
  done
  agree "a #! line whose interpreter name ends in the 256 bytes the kernel reads" not-loaded same \
    "$ambrel" "$tmp/long253"
  agree "a #! line a byte longer: refused, and run by /bin/sh" loaded shell "$ambrel" "$tmp/long254"
fi

# PATH entries whose file exec cannot start for want of a file (its interpreter, its loader) are passed over.
for dir in missing-interpreter missing-loader found; do mkdir "$tmp/$dir"; done
printf '#!/nonexistent/interpreter\n' >"$tmp/missing-interpreter/tool"
cp "$tmp/probe-noloader" "$tmp/missing-loader/tool"
cp "$tmp/probe" "$tmp/found/tool"
chmod +x "$tmp/missing-interpreter/tool"
agree "PATH: passed over where the interpreter is missing" loaded same "$ambrel" tool \
  env PATH="$tmp/missing-interpreter:$tmp/found"
agree "PATH: passed over where the loader is missing" loaded same "$ambrel" tool \
  env PATH="$tmp/missing-loader:$tmp/found"
agree "PATH: nothing else to try" "exit 127" same "$ambrel" tool env PATH="$tmp/missing-loader:$tmp/missing-interpreter"

# The search, side by side with env's execvp: where env says it cannot run a name, --check exits as env
# does; where env ran something, --check judges it (0 or 1).
work=$tmp/work
mkdir -p "$work/dir" "$work/p1" "$work/p2" "$work/p3"
: >"$work/plain"
printf 'true\n' >"$work/no-line"
printf '#!/nonexistent/sh\n' >"$work/bad-interpreter"
printf '\001\002\003garbage\n' >"$work/garbage"
printf 'true\n' >"$work/here"
ln -s "$work/nonexistent" "$work/dangling"
printf '#!/bin/sh\ntrue\n' >"$work/p2/tool"
: >"$work/p1/tool"
cp "$tmp/probe-noloader" "$work/p3/tool"
chmod +x "$work/no-line" "$work/bad-interpreter" "$work/garbage" "$work/here" "$work/p2/tool"
searched() {  # searched PATH-VALUE|unset NAME
  setting=$1 name=$2 shown=$1
  [ "$setting" != "$PATH" ] || shown='$PATH'
  if [ "$setting" = unset ]; then set -- env -u PATH; else set -- env PATH="$setting"; fi
  env_out=$(cd "$work" && "$@" /usr/bin/env "$name" 2>&1)
  env_status=$?
  check_out=$(cd "$work" && "$@" "$ambrel" --check "$name" 2>&1)
  check_status=$?
  case $env_out in
    /usr/bin/env:*) agreed=$([ "$check_status" = "$env_status" ] && echo yes) ;;
    *) agreed=$([ "$check_status" -le 1 ] && echo yes) ;;
  esac
  if [ "$agreed" = yes ]; then
    pass "search as execvp: PATH=$shown '$name' (env $env_status, --check $check_status)"
  else
    flunk "search as execvp: PATH=$shown '$name'" "env: status $env_status: $env_out" \
      "--check: status $check_status: $check_out"
  fi
}
for case in "$PATH true" "$PATH no-such-command" "$PATH ./dir" "$PATH ./plain" "$PATH ./no-line" \
  "$PATH ./bad-interpreter" "$PATH ./garbage" "$PATH ./dangling" "$PATH /bin/true/" ": here" \
  "/nonexistent::/also-nonexistent here" "/usr/bin: here" "unset true" "unset here" "$work/p1:$work/p2 tool" \
  "$work/p1:$work/p3 tool" "$work/p3:$work/p2 tool" "$work/p3 tool"; do
  searched "${case% *}" "${case##* }"
done
searched "$PATH" ""

# A set-user-ID program, run by an unprivileged user: the loader ignores LD_PRELOAD's paths.
copy=$tmp/copy
mkdir "$copy" && cp "$ambrel" "$lib" "$copy/"
if [ "$(id -u)" = 0 ]; then
  cp "$tmp/probe" "$tmp/setuid" && chmod 4755 "$tmp/setuid"
  agree "a set-user-ID program, for an unprivileged user" not-loaded same "$copy/ambrel" "$tmp/setuid" unprivileged
  agree "... and for its owner" loaded same "$copy/ambrel" "$tmp/setuid"
  cp "$tmp/probe" "$tmp/unreadable" && chmod 0711 "$tmp/unreadable"
  real=$(unprivileged "$copy/ambrel" "$tmp/unreadable")
  expect "a program this user may run but not read ($real): the verdict cannot be reached" 2 \
    "$tmp/unreadable: this user may run it but not read it: *cannot be found out" "" \
    unprivileged "$copy/ambrel" --check "$tmp/unreadable"
else
  echo "skipped: set-user-ID and unreadable programs: making them for an unprivileged user needs root"
fi

# 32-bit programs: served where a 32-bit copy of the library stands where $LIB leads (libc6-i386: lib32).
# The copy is linked as the library is: without the toolchain's start-up files, which would bring load-time code.
root=$tmp/root
mkdir -p "$root/bin" "$root/lib/x86_64-linux-gnu" "$root/lib32"
cp "$installed" "$root/bin/ambrel" && cp "$lib" "$root/lib/x86_64-linux-gnu/"
if [ "$(getconf LONG_BIT)" = 64 ] && [ -e /lib/ld-linux.so.2 ] && build probe32 i686-linux-gnu-gcc &&
  i686-linux-gnu-gcc -x c++ -shared -fPIC -O2 -fno-exceptions -nostdlib -Wl,-soname,libambrel.so.0 \
    -o "$root/lib32/libambrel.so.0" "$source/src/ambrel.cpp" -lc; then
  agree "a 32-bit program, no copy of the library for it" not-loaded same "$ambrel" "$tmp/probe32"
  agree "a 32-bit program, with its copy" loaded same "$root/bin/ambrel" "$tmp/probe32"
else
  echo "skipped: 32-bit programs: need a 64-bit host, i686-linux-gnu-gcc and libc6-i386's loader"
fi

# musl's loader takes a plain path in LD_PRELOAD, and loads the library (its vfork then calls musl's fork);
# it expands no $LIB, so an entry with $LIB names nothing for it.
if build probe-musl musl-gcc; then
  agree "a musl program, the library named by its path" loaded same "$ambrel" "$tmp/probe-musl"
  agree "a musl program, the library named with \$LIB" not-loaded same "$root/bin/ambrel" "$tmp/probe-musl"
fi

# --require runs the command where --check serves it; elsewhere it prints the findings on standard error
# and runs nothing.
expect "--require: served, so run" 0 "loaded $tmp/probe" "" "$ambrel" --require "$tmp/probe"
required() {  # required DESCRIPTION AMBREL COMMAND [RUNNER]...
  description=$1 amb=$2 command=$3
  shift 3
  expect "--require: $description, so not run" 125 "" "*not served" "$@" "$amb" --require "$command"
}
[ "$static" = no ] || required static "$ambrel" "$tmp/probe-static"
[ ! -e "$tmp/probe32" ] || required "32-bit, no copy" "$ambrel" "$tmp/probe32"
if [ "$(id -u)" = 0 ]; then
  required "set-user-ID, for an unprivileged user" "$copy/ambrel" "$tmp/setuid" unprivileged
else
  echo "skipped: --require with a set-user-ID program: making one for an unprivileged user needs root"
fi

finish reality
