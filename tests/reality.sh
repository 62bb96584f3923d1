#!/bin/sh
# SPDX-License-Identifier: MIT
# ambrel --check against what exec and the loader really do. Each case runs a command under ambrel whose
# final program is a probe that says whether libambrel.so.0 is mapped into it, then asks --check about the
# same command: its exit status must be 0 exactly where the library was loaded, 1 where it was not, and
# exec's own status where exec failed. Then --require, which runs a command only where --check serves it.
# Each MODE is a test of its own, since some need what a machine may lack:
#   main         dynamically linked programs, scripts, interpreter chains and the search of PATH, the glibc
#                loader as COMMAND, tracing refused, arguments and environment near exec's limit, and
#                --require's outcomes
#   static       a static program, found directly, through env and through a long #! line (needs CXX -static)
#   set-id       set-user-ID and unreadable programs, for an unprivileged user (needs root)
#   caps         programs with file capabilities, for an unprivileged user (needs root and setcap)
#   other-class  a program of the other ELF class, without and with a copy of the library for it (needs a
#                compiler and a loader for that class)
#   musl         a musl program (needs musl-gcc)
#   pid          --check --pid about running processes, served and not, gone and another user's (needs root)
#
# usage: reality.sh MODE AMBREL INSTALLED LIBRARY CXX SOURCE
#   AMBREL uses LIBRARY, the library beside it; INSTALLED is the command built to be installed, which names
#   the library with $LIB; CXX builds the probes; SOURCE is the source tree, for a copy of the library of the
#   other class.
set -u
mode=$1 ambrel=$2 installed=$3 lib=$4 cxx=$5 source=$6
# shellcheck source=tests/harness/lib.sh
. "$(dirname "$0")/harness/lib.sh"

# The probes (fixtures/mapped.c) every mode uses are built by the target's own compiler: that failing is a
# failure. Each says "loaded EXE", "shadowed EXE" (loaded, but vfork bound to another object) or "not-loaded EXE".
build_probe probe "$cxx" -x c++ || { echo "$why"; exit 1; }

# --require runs the command where --check serves it; elsewhere it prints the findings on standard error
# and runs nothing.
required() {  # required DESCRIPTION AMBREL COMMAND [RUNNER]...
  description=$1 amb=$2 command=$3
  shift 3
  expect "--require: $description, so not run" 125 "" "*not served" "$@" "$amb" --require "$command"
}
bin=$tmp/bin
mkdir "$bin" && cp "$tmp/probe" "$bin/probe"
nl='
'
# PATH holds it and directories any user may search: one this user may not makes a name not found 126.
in_bin() { env PATH="$bin:/usr/bin:/bin" "$@"; }
# What /bin/sh shows: the host's shell is of the command's class unless this is a 32-bit build on a 64-bit
# host, and whether the library is loaded into it is the loader's to say.
if [ -z "$(LD_PRELOAD=$lib /bin/sh -c : 2>&1)" ]; then shell=loaded; else shell=not-loaded; fi

# The installed command in a tree of its own, $tmp/root, with the library where it looks for it (which it
# names when it is not there). $LIB leads each class's loader to a directory of its own in that tree.
installed_root() {
  root=$tmp/root
  command_copy "$root/bin" "$installed" >/dev/null
  own=$("$root/bin/ambrel" true 2>&1 | sed -n 's/^ambrel: cannot use \(.*\): No such file or directory$/\1/p')
  [ -n "$own" ] || { echo "the installed command does not say where it looks for the library"; exit 1; }
  mkdir -p "${own%/*}" && cp "$lib" "$own"
  # And where $LIB leads this class's own loader, should that be elsewhere (lib32 for libc6-i386's).
  probe_lib=$(loader_lib "$tmp/probe")
  [ -z "$probe_lib" ] || [ -e "$root/$probe_lib/libambrel.so.0" ] || { mkdir -p "$root/$probe_lib" && cp "$lib" "$root/$probe_lib/"; }
}

case $mode in
main)
build_probe probe-system "$cxx" -x c++ -DSPAWNS || { echo "$why"; exit 1; }
build_probe probe-noloader "$cxx" -x c++ -Wl,--dynamic-linker=/nonexistent/ld.so || { echo "$why"; exit 1; }
agree "a dynamic program" loaded "$ambrel" "$tmp/probe"
agree "a program that imports system and popen" loaded "$ambrel" "$tmp/probe-system"
agree "a program whose loader is missing" "exit 127" "$ambrel" "$tmp/probe-noloader"

printf '#!%s\n' "$tmp/probe" >"$tmp/script"
printf '#!/usr/bin/env probe\n' >"$tmp/env-script"
printf '#!/usr/bin/env -S probe -x\n' >"$tmp/env-split"
printf '#!/usr/bin/env probe -x\n' >"$tmp/env-spaced"  # without -S env looks for "probe -x"
shell_probe "$tmp/probe" >"$tmp/no-line"
chmod +x "$tmp/script" "$tmp/env-script" "$tmp/env-split" "$tmp/env-spaced" "$tmp/no-line"
agree "a script run by the probe" loaded "$ambrel" "$tmp/script"
agree "#!/usr/bin/env NAME: NAME found in PATH" loaded "$ambrel" "$tmp/env-script" in_bin
agree "#!/usr/bin/env -S NAME ARG" loaded "$ambrel" "$tmp/env-split" in_bin
agree "#!/usr/bin/env NAME ARG: env finds no 'NAME ARG'" "exit 127" "$ambrel" "$tmp/env-spaced" in_bin
agree "a file without #!: /bin/sh runs it" $shell "$ambrel" "$tmp/no-line"

# Interpreter chains: the kernel runs five scripts deep, and refuses a sixth.
previous=$tmp/probe
for level in 1 2 3 4 5 6; do
  printf '#!%s\n' "$previous" >"$tmp/chain$level" && chmod +x "$tmp/chain$level"
  previous=$tmp/chain$level
done
agree "a chain of 4 scripts" loaded "$ambrel" "$tmp/chain4"
agree "a chain of 5 scripts, the kernel's limit" loaded "$ambrel" "$tmp/chain5"
agree "a chain of 6 scripts, beyond it" "exit 126" "$ambrel" "$tmp/chain6"

# PATH entries whose file exec cannot start for want of a file (its interpreter, its loader) are passed over.
for dir in missing-interpreter missing-loader found; do mkdir "$tmp/$dir"; done
printf '#!/nonexistent/interpreter\n' >"$tmp/missing-interpreter/tool"
cp "$tmp/probe-noloader" "$tmp/missing-loader/tool"
cp "$tmp/probe" "$tmp/found/tool"
chmod +x "$tmp/missing-interpreter/tool"
agree "PATH: passed over where the interpreter is missing" loaded "$ambrel" tool \
  env PATH="$tmp/missing-interpreter:$tmp/found"
agree "PATH: passed over where the loader is missing" loaded "$ambrel" tool \
  env PATH="$tmp/missing-loader:$tmp/found"
agree "PATH: nothing else to try" "exit 127" "$ambrel" tool env PATH="$tmp/missing-loader:$tmp/missing-interpreter"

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
  # shellcheck disable=SC2016  # the name, not its value
  case $setting in "$PATH") shown='$PATH' ;; "$long"*) shown="/0...0 (longer than PATH_MAX)${setting#"$long"}" ;; esac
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
# An entry as long as PATH_MAX or longer, which glibc's execvp does not try: it goes on in the current
# directory, as for an empty entry, unless the entry is the last.
long=/$(printf '%05000d' 0)
searched "$long:$PATH" true
searched "$long:/nonexistent" here
searched "/usr/bin:$work/p2:/usr/bin" tool
searched "$PATH" true
searched "$PATH" no-such-command
searched "$PATH" ./dir
searched "$PATH" ./plain
searched "$PATH" ./no-line
searched "$PATH" ./bad-interpreter
searched "$PATH" ./garbage
searched "$PATH" ./dangling
searched "$PATH" /bin/true/
searched "$PATH" ""
searched : here
searched "/nonexistent::/also-nonexistent" here
searched "/usr/bin:" here
searched unset true
searched unset here
searched "$work/p1:$work/p2" tool
searched "$work/p1:$work/p3" tool
searched "$work/p3:$work/p2" tool
searched "$work/p3" tool
searched "$work/plain:$PATH" true  # a file as an entry: ENOTDIR, passed over
# Where the one entry is too long, execvp tries nothing, and leaves errno as it found it: env's status then
# depends on what its start-up left there (its locale), so the run compared with is ambrel's own.
for command in "" --check; do
  expect "search as execvp: PATH=/0...0 (longer than PATH_MAX) 'true': nothing tried, not found ${command:-(run)}" \
    127 "" "ambrel: true: No such file or directory" env PATH="$long" "$ambrel" $command true
done

# --check runs none of COMMAND's code: the probe, told to make a file, makes none under --check, and makes
# one where it runs (which shows that it would).
for command in "$tmp/probe" "$tmp/script"; do
  "$ambrel" --check "$command" --touch "$tmp/touched" >/dev/null
  check "--check runs none of $command's code" test ! -e "$tmp/touched"
  "$ambrel" "$command" --touch "$tmp/touched" >/dev/null
  check "... which, run, makes its file" test -e "$tmp/touched"
  rm -f "$tmp/touched"
done

# A killed --check leaves nothing of COMMAND behind, stopped or running: here the loader, asked what it
# loads for the probe, waits for ever opening a preloaded name that the probe's run path leads to a FIFO
# (ambrel's own loader finds none), and ambrel is killed while it waits.
mkdir "$tmp/waits" && mkfifo "$tmp/waits/libwaits.so"
build_probe probe-waits "$cxx" -x c++ "-Wl,-rpath,$tmp/waits" || { echo "$why"; exit 1; }
LD_PRELOAD=libwaits.so "$ambrel" --check "$tmp/probe-waits" >/dev/null 2>&1 &
checking=$!
waiting() { for p in /proc/[0-9]*; do [ "$(readlink "$p/exe" 2>/dev/null)" = "$tmp/probe-waits" ] && echo "${p#/proc/}"; done; }
tries=0
while [ -z "$(waiting)" ] && [ $tries -lt 100 ]; do sleep 0.1; tries=$((tries + 1)); done
left=$(waiting)
kill -KILL $checking
wait $checking 2>/dev/null
tries=0
while [ -n "$(waiting)" ] && [ $tries -lt 50 ]; do sleep 0.1; tries=$((tries + 1)); done
same "a killed --check: the process it asked about was there ($left), and is gone with it" \
  "$([ -n "$left" ] && echo there) $(waiting)" "there "

# Nor of an audit library's, which the loader runs even while it only lists what it loads: where one
# would be loaded, the loader is not asked. Run, it leaves its mark, which shows that it would.
# (The variables are env's to set, for the probe alone: ambrel's own loader would run it too.)
"$cxx" -x c++ -shared -fPIC -o "$tmp/audit.so" "$fixtures/audit.c" || exit 1
printf '#!/usr/bin/env -S AUDIT_MARK=%s LD_AUDIT=%s %s\n' "$tmp/audited" "$tmp/audit.so" "$tmp/probe" >"$tmp/audited-script"
chmod +x "$tmp/audited-script"
"$ambrel" --check "$tmp/audited-script" >/dev/null 2>&1
check "--check runs none of an audit library's code (LD_AUDIT)" test ! -e "$tmp/audited"
"$ambrel" "$tmp/audited-script" >/dev/null 2>&1
check "... which, run, leaves its mark" test -e "$tmp/audited"
rm -f "$tmp/audited"

# A PATH whose last entry repeats an earlier one: the search goes on to its end, past the file only between.
mkdir "$tmp/between" && cp "$tmp/probe" "$tmp/between/only-between"
agree "PATH whose last entry repeats an earlier one, the file only in the entry between" loaded "$ambrel" only-between \
  env PATH="/usr/bin:$tmp/between:/usr/bin"

# #!/usr/bin/env NAME where PATH holds no NAME: env is served, and exits 127 itself.
printf '#!/usr/bin/env no-such-command-here\n' >"$tmp/env-missing" && chmod +x "$tmp/env-missing"
agree "#!/usr/bin/env NAME, no NAME in PATH" "exit 127" "$ambrel" "$tmp/env-missing" in_bin
expect "... and --check says that env finds none" 127 "$tmp/env-missing: a script, run by /usr/bin/env with the argument 'no-such-command-here'
/usr/bin/env: env finds no no-such-command-here as execvp finds it (No such file or directory): it exits 127" "" \
  in_bin "$ambrel" --check "$tmp/env-missing"

# LD_PRELOAD entries ahead of the library's: one that defines a vfork of its own takes the calls (by its
# path, or by a bare name the loader finds in LD_LIBRARY_PATH), one that defines none does not, and one
# after the library's does not either; where LD_PRELOAD lists no library, ambrel puts its own first.
mkdir "$tmp/objects"
"$cxx" -x c++ -shared -fPIC -o "$tmp/objects/ownvfork.so" "$fixtures/ownvfork.c" || exit 1
printf 'int nothing_here;\n' >"$tmp/empty.c"
"$cxx" -x c++ -shared -fPIC -o "$tmp/objects/empty.so" "$tmp/empty.c" || exit 1
for row in "$tmp/objects/ownvfork.so:$lib|shadowed|one with a vfork of its own ahead, by its path" \
  "ownvfork.so:$lib|shadowed|one with a vfork of its own ahead, by its bare name" \
  "$tmp/objects/empty.so:$lib|loaded|one without a vfork ahead" \
  "$lib:$tmp/objects/ownvfork.so|loaded|one with a vfork of its own after the library's" \
  "$tmp/objects/ownvfork.so|loaded|one with a vfork of its own, and no library: ambrel's entry goes first"; do
  preload=${row%%|*} rest=${row#*|}
  agree "LD_PRELOAD=$preload: ${rest#*|}" "${rest%%|*}" "$ambrel" "$tmp/probe" \
    env LD_LIBRARY_PATH="$tmp/objects" LD_PRELOAD="$preload"
done
expect "... and --check names the entry" 1 "*$tmp/probe: LD_PRELOAD's entry $tmp/objects/ownvfork.so, ahead of the library's, defines vfork: *${nl}*not served" "" \
  env LD_PRELOAD="$tmp/objects/ownvfork.so:$lib" "$ambrel" --check "$tmp/probe"
# shellcheck disable=SC2016  # the inner shell's to expand
check "the probe's call of vfork goes through the PLT, as most programs' calls do" \
  sh -c 'LC_ALL=C readelf -rW "$1" | grep -q "J[U]*MP_SLOT.* vfork"' sh "$tmp/probe"

# Interposers whose vfork carries a version: that of the C library's vfork (read from the C library the
# probe loads), or OTHER_1, one of their own, each as the default version or not. The program's reference
# names the C library's version, and binds to a vfork of that version, default or not, or of none: it passes
# both OTHER_1s over, to the library's. dlsym's lookup names no version: it passes over what is not a
# default version, and takes a default one's, whichever.
libc=$(LD_TRACE_LOADED_OBJECTS=1 "$tmp/probe" | awk '$1 == "libc.so.6" { print $3 }')
libc_version=$(LC_ALL=C readelf -W --dyn-syms "$libc" | sed -n 's/.* vfork@@\([^ ]*\)$/\1/p')
[ -n "$libc_version" ] || { echo "readelf shows no default version of vfork in the C library ($libc)"; exit 1; }
for row in "vfork@@$libc_version|ownvfork.c|shadowed|the C library's version" \
  "vfork@$libc_version|hiddenvfork.c|shadowed|the C library's version, not the default: dlsym passes it over, the program's calls do not" \
  "vfork@@OTHER_1|ownvfork.c|shadowed|a default version of its own: the program's calls pass it over, dlsym does not" \
  "vfork@OTHER_1|hiddenvfork.c|loaded|a version of its own, not the default: both pass it over"; do
  symbol=${row%%|*} rest=${row#*|}
  fixture=${rest%%|*} rest=${rest#*|}
  printf '%s { global: vfork; local: *; };\n' "${symbol##*@}" >"$tmp/version.map"
  "$cxx" -x c++ -shared -fPIC -Wl,--version-script,"$tmp/version.map" -DVFORK_VERSION="\"${symbol##*@}\"" \
    -o "$tmp/objects/$symbol.so" "$fixtures/$fixture" || exit 1
  LC_ALL=C readelf -W --dyn-syms "$tmp/objects/$symbol.so" | grep -q " $symbol\$" ||
    { echo "$tmp/objects/$symbol.so does not define $symbol"; exit 1; }
  agree "LD_PRELOAD: one whose vfork is $symbol ahead of the library, ${rest#*|}" "${rest%%|*}" \
    "$ambrel" "$tmp/probe" env LD_PRELOAD="$tmp/objects/$symbol.so:$lib"
done

# A bare LD_PRELOAD name is looked for as the program's needed libraries are: in its DT_RPATH (ahead of
# LD_LIBRARY_PATH), its DT_RUNPATH, $ORIGIN in either expanded to its directory. Found in none, the loader
# says so and passes it over. (LD_LIBRARY_PATH is above; the cache and the default directories are
# namespace.sh's.)
mkdir -p "$tmp/by-path" "$tmp/origin/bin" "$tmp/origin/lib"
cp "$tmp/objects/ownvfork.so" "$tmp/by-path/libshadow.so" && cp "$tmp/objects/ownvfork.so" "$tmp/origin/lib/libshadow.so"
# shellcheck disable=SC2016  # $ORIGIN is the loader's
for row in "rpath|disable|$tmp/by-path|RPATH" "runpath|enable|$tmp/by-path|RUNPATH" \
  'origin-rpath|disable|$ORIGIN/../lib|RPATH' 'origin-runpath|enable|$ORIGIN/../lib|RUNPATH'; do
  kind=${row%%|*} rest=${row#*|}
  dtags=${rest%%|*} rest=${rest#*|}
  build_probe "probe-$kind" "$cxx" -x c++ "-Wl,--$dtags-new-dtags,-rpath,${rest%|*}" || { echo "$why"; exit 1; }
  LC_ALL=C readelf -dW "$tmp/probe-$kind" | grep -q "(${rest#*|}) *Library r[a-z]*path: \[${rest%|*}\]" ||
    { echo "$tmp/probe-$kind has no DT_${rest#*|} ${rest%|*}"; exit 1; }
  case $kind in origin-*) mv "$tmp/probe-$kind" "$tmp/origin/bin/" && program=$tmp/origin/bin/probe-$kind ;; *) program=$tmp/probe-$kind ;; esac
  agree "a bare LD_PRELOAD name ahead of the library, found through the program's DT_${rest#*|} ${rest%|*}" shadowed \
    "$ambrel" "$program" env LD_PRELOAD="libshadow.so:$lib"
done
agree "a bare LD_PRELOAD name ahead of the library, found nowhere: passed over" loaded "$ambrel" "$tmp/probe" \
  env LD_PRELOAD="libshadow.so:$lib"

# A program that exports a vfork of its own: its calls bind to it, as the loader's lookups do.
build_probe probe-own-vfork "$cxx" -x c++ -rdynamic "$fixtures/ownvfork.c" || { echo "$why"; exit 1; }
agree "a program that exports a vfork of its own" shadowed "$ambrel" "$tmp/probe-own-vfork"

# A needed library that has gone since the program was linked: the loader refuses to start it (127).
mkdir "$tmp/gone"
"$cxx" -x c++ -shared -fPIC -Wl,-soname,libgone.so -o "$tmp/gone/libgone.so" "$tmp/empty.c" || exit 1
build_probe probe-gone "$cxx" -x c++ -L"$tmp/gone" -Wl,--push-state,--no-as-needed,-lgone,--pop-state ||
  { echo "$why"; exit 1; }
rm "$tmp/gone/libgone.so"
agree "a program whose needed library is missing" "exit 127" "$ambrel" "$tmp/probe-gone"

# The glibc loader as COMMAND loads its program itself, reading LD_PRELOAD for it; and ambrel, started by the
# loader run as a program, finds its library from where it is itself, not from where the loader is.
loader=$(LC_ALL=C readelf -l "$tmp/probe" | sed -n 's/.*Requesting program interpreter: \(.*\)]$/\1/p')
[ -n "$loader" ] || { echo "readelf names no loader for $tmp/probe"; exit 1; }
then_probe() { "$@" "$tmp/probe"; }     # a RUNNER: the probe is COMMAND's argument
through_loader() { "$loader" "$@"; }    # a RUNNER: ambrel is the loader's program
agree "the glibc loader as COMMAND, the probe its program" loaded "$ambrel" "$loader" then_probe
agree "ambrel started by the loader run as a program" loaded "$ambrel" "$tmp/probe" through_loader

# Tracing refused, as a seccomp profile refuses it: the verdict is read from the files, and says so.
build_noptrace "$cxx" || exit 1
agree "tracing refused: a dynamic program, read from the files" loaded "$ambrel" "$tmp/probe" "$noptrace"
agree "tracing refused: a script, read from the files" loaded "$ambrel" "$tmp/script" "$noptrace"
expect "... and --check says that it read them" 0 "$tmp/probe: the kernel cannot be asked what exec does (ptrace: Operation not permitted): what follows is read from the files
*$tmp/probe: served (read from the files: the kernel was not asked): *" "" "$noptrace" "$ambrel" --check "$tmp/probe"

# The arguments and environment near the kernel's limit, under a stack limit of 512 KiB (which gives them
# the least room, 32 pages): exec of a file whose name, arguments and environment are as long as those of
# COMMAND's exec from env. BIG is the longest that env's exec takes: the library's entry pushes ambrel's
# past it, which is ambrel's own failure (125); one byte more, and env fails too (126).
mkdir "$tmp/near" && ln -s "$ambrel" "$tmp/near/a" && ln -s /usr/bin/env "$tmp/near/e"
near() {  # near BYTES COMMAND [ARG]...: COMMAND with BIG of BYTES bytes, in $tmp/near
  bytes=$1
  shift
  # shellcheck disable=SC2016  # the inner shell's to expand
  (cd "$tmp/near" && env -i BIG="$(head -c "$bytes" /dev/zero | tr '\0' x)" sh -c 'ulimit -s 512 && exec "$@"' sh "$@")
}
low=1 high=$((64 * $(getconf PAGESIZE)))
while [ $((high - low)) -gt 1 ]; do
  middle=$(((low + high) / 2))
  if near $middle ./e "$tmp/probe" >/dev/null 2>&1; then low=$middle; else high=$middle; fi
done
too_long="ambrel: exec of $tmp/probe takes the arguments and environment as given, but not with the library's entry in LD_PRELOAD (Argument list too long)"
expect "near exec's limit: env runs the probe" 0 "not-loaded $tmp/probe" "" near $low ./e "$tmp/probe"
expect "... ambrel cannot: its own failure" 125 "" "$too_long" near $low ./a "$tmp/probe"
expect "... a byte more: env cannot either" 126 "" "*Argument list too long" near $((low + 1)) ./e "$tmp/probe"
expect "... nor ambrel: COMMAND's failure" 126 "" "ambrel: $tmp/probe: Argument list too long" near $((low + 1)) ./a "$tmp/probe"
# --check and --require are one argument longer: room for it is left (its bytes and its pointer).
expect "--check: running it would fail with 125" 125 "$tmp/probe: exec fails (Argument list too long) only with the library's entry in LD_PRELOAD: running it fails (125)" \
  "$too_long" near $((low - 32)) ./a --check "$tmp/probe"
expect "--require: the findings, then 125" 125 "" "$tmp/probe: exec fails (Argument list too long) only with *${nl}$too_long" \
  near $((low - 32)) ./a --require "$tmp/probe"
# LD_PRELOAD that the library's entry pushes past exec's limit for one string (command.sh runs it).
limit=$((32 * $(getconf PAGESIZE)))
fill=$(head -c $((limit - ${#lib} - 12)) /dev/zero | tr '\0' ' ')
expect "--check: LD_PRELOAD grown past one string's limit: running it would fail with 125" 125 \
  "$tmp/probe: running it would fail before exec: LD_PRELOAD would be too long *" "ambrel: LD_PRELOAD would be too long *" \
  env LD_PRELOAD="$fill" "$ambrel" --check "$tmp/probe"

# --require's outcomes: served, run; exec refuses it, 126 and 127 as running would give, after the findings.
expect "--require: served, so run" 0 "loaded $tmp/probe" "" "$ambrel" --require "$tmp/probe"
expect "--require: a sixth script, refused by exec (126), after the findings" 126 "" \
  "$tmp/chain6: a script, run by $tmp/chain5${nl}*$tmp/chain1: the kernel follows 5 scripts, no more: exec refuses a 6th${nl}ambrel: $tmp/chain6: Too many levels of symbolic links" \
  "$ambrel" --require "$tmp/chain6"
printf '#!/nonexistent/interpreter\n' >"$tmp/missing-interpreter-script" && chmod +x "$tmp/missing-interpreter-script"
expect "--require: a missing interpreter (127), after the findings" 127 "" \
  "$tmp/missing-interpreter-script: its interpreter /nonexistent/interpreter: No such file or directory${nl}ambrel: $tmp/missing-interpreter-script: No such file or directory" \
  "$ambrel" --require "$tmp/missing-interpreter-script"
expect "--require: env finds no NAME (127), after the findings" 127 "" \
  "$tmp/env-missing: a script, run by /usr/bin/env *${nl}/usr/bin/env: env finds no no-such-command-here *: it exits 127" \
  in_bin "$ambrel" --require "$tmp/env-missing"
;;

static)
build_probe probe-static "$cxx" -x c++ -static || skip "$why"
cp "$tmp/probe-static" "$bin/probe-static"
agree "a static program" not-loaded "$ambrel" "$tmp/probe-static"
printf '#!/usr/bin/env probe-static\n' >"$tmp/env-static" && chmod +x "$tmp/env-static"
agree "#!/usr/bin/env NAME, NAME static: env is followed, not judged" not-loaded "$ambrel" "$tmp/env-static" in_bin
# A #! line the kernel reads whole names the static probe; one a byte longer is refused (ENOEXEC), and
# execvp hands the file to /bin/sh, which runs its second line and so says what it is itself.
for length in 253 254; do
  name=$tmp/long
  while [ ${#name} -lt $((length - 60)) ]; do name=$name/$(printf '%050d' 0); done
  mkdir -p "$name"
  name=$name/$(printf "%0$((length - ${#name} - 1))d" 0)
  ln -s "$tmp/probe-static" "$name"
  { printf '#!%s\n' "$name" && shell_probe "$tmp/probe"; } >"$tmp/long$length" && chmod +x "$tmp/long$length"
done
agree "a #! line whose interpreter name ends in the 256 bytes the kernel reads" not-loaded "$ambrel" "$tmp/long253"
agree "a #! line a byte longer: refused, and run by /bin/sh" $shell "$ambrel" "$tmp/long254"
required static "$ambrel" "$tmp/probe-static"
;;

set-id)
# A set-user-ID program, run by an unprivileged user: the loader ignores LD_PRELOAD's paths. The copies of
# ambrel and the library are for that user to read.
is_root || skip "set-user-ID and unreadable programs: making them for an unprivileged user needs root"
command -v setpriv >/dev/null || skip "set-user-ID programs: running them as an unprivileged user needs setpriv"
findmnt -n -o OPTIONS -T "$tmp" | tr , '\n' | grep -qx nosuid && skip "set-user-ID programs: $tmp is on a nosuid mount"
copy=$(command_copy "$tmp/copy" "$ambrel" "$lib")
cp "$tmp/probe" "$tmp/setuid" && chmod 4755 "$tmp/setuid"
agree "a set-user-ID program, for an unprivileged user" not-loaded "$copy/ambrel" "$tmp/setuid" unprivileged
agree "... and for its owner" loaded "$copy/ambrel" "$tmp/setuid"
# One linked against the library (its copy, found by the program's run path) loads it as a needed library,
# from where the loader looks for those, LD_PRELOAD ignored or not. --no-as-needed holds for the library
# alone: past it, the C++ runtime the driver adds (for a 32-bit build, one no package here may bring) would
# be needed too.
build_probe setuid-linked "$cxx" -x c++ "-Wl,--push-state,--no-as-needed,$copy/libambrel.so.0,--pop-state,-rpath,$copy" ||
  { echo "$why"; exit 1; }
chmod 4755 "$tmp/setuid-linked"
agree "a set-user-ID program linked against the library, for an unprivileged user" loaded "$copy/ambrel" \
  "$tmp/setuid-linked" unprivileged
expect "... and --check says why" 0 "*$tmp/setuid-linked: needs libambrel.so.0: the loader loads it *${nl}$tmp/setuid-linked: served*" "" \
  unprivileged "$copy/ambrel" --check "$tmp/setuid-linked"
expect "--require: linked against the library, for an unprivileged user, so run" 0 "loaded $tmp/setuid-linked" "" \
  unprivileged "$copy/ambrel" --require "$tmp/setuid-linked"
cp "$tmp/probe" "$tmp/unreadable" && chmod 0711 "$tmp/unreadable"
real=$(unprivileged "$copy/ambrel" "$tmp/unreadable")
expect "a program this user may run but not read ($real): the verdict cannot be reached" 2 \
  "$tmp/unreadable: this user may run it but not read it: *cannot be found out" "" \
  unprivileged "$copy/ambrel" --check "$tmp/unreadable"
required "set-user-ID, for an unprivileged user" "$copy/ambrel" "$tmp/setuid" unprivileged
expect "--require: a program this user may run but not read, so not run" 125 "" \
  "$tmp/unreadable: this user may run it but not read it: *cannot be found out" unprivileged "$copy/ambrel" --require "$tmp/unreadable"
;;

caps)
# File capabilities, for an unprivileged user: those that grant it something make the kernel start the
# program in secure-execution mode, and the loader ignores LD_PRELOAD's paths; inheritable ones alone
# grant nothing (the user has none to inherit), and the program is served.
is_root || skip "file capabilities: setting them needs root"
command -v setcap >/dev/null || skip "file capabilities: needs setcap (libcap2-bin)"
copy=$(command_copy "$tmp/copy" "$ambrel" "$lib")
nobody="setpriv --reuid=65534 --regid=65534 --clear-groups"  # lib.sh's unprivileged, as a command line
for set in cap_net_raw+ep:not-loaded cap_net_raw+i:loaded; do
  program=$tmp/caps-${set%:*}
  cp "$tmp/probe" "$program"
  setcap "${set%:*}" "$program" 2>"$tmp/setcap.log" || skip "file capabilities: setcap failed: $(cat "$tmp/setcap.log")"
  agree "a program with file capabilities ${set%:*}, for an unprivileged user" "${set#*:}" "$copy/ambrel" "$program" unprivileged
done
agree "... cap_net_raw+ep, for root" loaded "$copy/ambrel" "$tmp/caps-cap_net_raw+ep"
# Where tracing is refused, the files say as much: the capabilities, and the caller's own.
build_noptrace "$cxx" || exit 1
for set in cap_net_raw+ep:not-loaded cap_net_raw+i:loaded; do
  agree "... ${set%:*}, tracing refused: read from the files" "${set#*:}" "$copy/ambrel" "$tmp/caps-${set%:*}" "$noptrace" $nobody
done
required "file capabilities cap_net_raw+ep, for an unprivileged user" "$copy/ambrel" "$tmp/caps-cap_net_raw+ep" unprivileged
;;

other-class)
# For a 64-bit command a 32-bit x86 program (libc6-i386); for a 32-bit one the host's own kind, where the
# host is 64-bit. Served where a copy of the library for it stands where $LIB leads its loader. The copy is
# linked as the library is: without the toolchain's start-up files, which would bring load-time code.
bits=$(elf_bits "$lib")
if [ "$bits" = 64 ]; then
  other_cc=i686-linux-gnu-gcc
  [ -e /lib/ld-linux.so.2 ] || skip "a 32-bit program: needs libc6-i386's loader, /lib/ld-linux.so.2"
else
  other_cc=cc
  [ "$(getconf LONG_BIT)" = 64 ] || skip "a 64-bit program: this host's programs are $(getconf LONG_BIT)-bit"
fi
command -v "$other_cc" >/dev/null || skip "a $((96 - bits))-bit program: needs $other_cc"
build_probe probe-other "$other_cc" || { echo "$why"; exit 1; }
[ "$(elf_bits "$tmp/probe-other")" != "$bits" ] || { echo "$other_cc built a $bits-bit program"; exit 1; }
installed_root
other_lib=$(loader_lib "$tmp/probe-other")
[ -n "$other_lib" ] || { echo "the loader of $tmp/probe-other does not say where \$LIB leads"; exit 1; }
mkdir -p "$root/$other_lib"
"$other_cc" -x c++ -shared -fPIC -O2 -fno-exceptions -nostdlib -Wl,-soname,libambrel.so.0 \
  -o "$root/$other_lib/libambrel.so.0" "$source/src/vfork.cpp" -lc || exit 1
agree "a $((96 - bits))-bit program, no copy of the library for it" not-loaded "$ambrel" "$tmp/probe-other"
agree "a $((96 - bits))-bit program, with its copy" loaded "$root/bin/ambrel" "$tmp/probe-other"
required "$((96 - bits))-bit, no copy" "$ambrel" "$tmp/probe-other"

# Its loader missing (a 32-bit program on a machine without the 32-bit C library): exec fails (ENOENT), so
# execvp passes it over, to the next PATH entry or to 127.
build_probe probe-other-noloader "$other_cc" -Wl,--dynamic-linker=/nonexistent/ld.so || { echo "$why"; exit 1; }
agree "a $((96 - bits))-bit program whose loader is missing" "exit 127" "$ambrel" "$tmp/probe-other-noloader"
mkdir "$tmp/other-first" "$tmp/then-own"
cp "$tmp/probe-other-noloader" "$tmp/other-first/tool" && cp "$tmp/probe" "$tmp/then-own/tool"
agree "PATH: passed over where a $((96 - bits))-bit program's loader is missing" loaded "$ambrel" tool \
  env PATH="$tmp/other-first:$tmp/then-own"

# The library's own $LIB entry, where the loader of the other class finds no copy: --check names that loader,
# and that loader says so in every program of its class that the command starts.
other_loader=$(LC_ALL=C readelf -l "$tmp/probe-other" | sed -n 's/.*Requesting program interpreter: \(.*\)]$/\1/p')
rm "$root/$other_lib/libambrel.so.0"
names_loader="*$other_loader: finds no copy of the library for $((96 - bits))-bit * programs where the library's entry in LD_PRELOAD, *, leads it: $root/$other_lib/libambrel.so.0: *"
expect "--check: the loader of the other class finds no copy where \$LIB leads it" 0 "$names_loader" "" \
  "$root/bin/ambrel" --check "$tmp/probe"
expect "... and it says so where it starts a program" 0 "not-loaded $tmp/probe-other" \
  "ERROR: ld.so: object '$root/\$LIB/libambrel.so.0' from LD_PRELOAD cannot be preloaded (*): ignored." \
  "$root/bin/ambrel" "$tmp/probe-other"
"$other_cc" -x c++ -shared -fPIC -O2 -fno-exceptions -nostdlib -Wl,-soname,libambrel.so.0 \
  -o "$root/$other_lib/libambrel.so.0" "$source/src/vfork.cpp" -lc || exit 1
out=$("$root/bin/ambrel" --check "$tmp/probe")
# shellcheck disable=SC2254
case $out in $names_loader) flunk "--check: with the copy there, no loader is named" "$out" ;; *) pass "--check: with the copy there, no loader is named" ;; esac
;;

pid)
# --check --pid PID about a process that runs: the probe, told to wait, has said what it is and waits for
# its file; --check's last line is "PID: served ..." (0) or "PID: not served ..." (1) as the probe said.
# Where the process cannot be read, gone or another user's, 125.
is_root || skip "--check --pid: a process of another user's needs root to make"
"$ambrel" --check --pid $$ >/dev/null 2>"$tmp/pid.err"
grep -q "unknown option '--pid'" "$tmp/pid.err" && skip "--check --pid: this ambrel has no --pid"
"$cxx" -x c++ -shared -fPIC -o "$tmp/ownvfork.so" "$fixtures/ownvfork.c" || exit 1
running=0
# running DESCRIPTION EXPECTED [RUNNER]... COMMAND...: COMMAND, whose final program is the probe, run in the
# background until --check --pid has been asked about it (by the RUNNER too).
running() {
  description=$1 expected=$2
  shift 2
  running=$((running + 1))
  go=$tmp/go$running out=$tmp/running$running
  "$@" --wait "$go" >"$out" 2>&1 &
  pid=$!
  tries=0
  while [ ! -s "$out" ] && [ $tries -lt 500 ]; do sleep 0.01; tries=$((tries + 1)); done
  case $(cat "$out") in loaded\ *) want=0 word=served ;; *) want=1 word="not served" ;; esac
  seen=$(sed 's/ .*//' "$out")
  verdict=$("$ambrel" --check --pid $pid 2>&1)
  status=$?
  : >"$go"
  wait $pid
  if [ "$seen" = "$expected" ] && [ $status = $want ] && [ "$(printf '%s\n' "$verdict" | tail -n 1 | sed 's/^\([0-9]*: [a-z ]*served\).*/\1/')" = "$pid: $word" ]; then
    pass "--check --pid: $description ($seen, --check $status)"
  else
    flunk "--check --pid: $description" "run:     $seen (want $expected): $(cat "$out")" "--check: status $status (want $want)" "$verdict"
  fi
}
running "a process ambrel started" loaded "$ambrel" "$tmp/probe"
running "one started without it" not-loaded "$tmp/probe"
running "one with a vfork of its own preloaded ahead of the library" shadowed env LD_PRELOAD="$tmp/ownvfork.so:$lib" "$tmp/probe"
"$tmp/probe" >/dev/null &
gone=$!
wait $gone
expect "--check --pid: a process that has ended: cannot be read" 125 "" "*" "$ambrel" --check --pid $gone
copy=$(command_copy "$tmp/copy" "$ambrel" "$lib")
"$copy/ambrel" "$tmp/probe" --wait "$tmp/go-root" >"$tmp/root.out" &
pid=$!
tries=0
while [ ! -s "$tmp/root.out" ] && [ $tries -lt 500 ]; do sleep 0.01; tries=$((tries + 1)); done
expect "--check --pid: a process of another user's, served: cannot be read" 125 "" "*" unprivileged "$copy/ambrel" --check --pid $pid
: >"$tmp/go-root"
wait $pid
;;

musl)
# musl's loader takes a plain path in LD_PRELOAD, and loads the library where it is of the program's class
# (its vfork then calls musl's fork); it expands no $LIB, so an entry with $LIB names nothing for it.
command -v musl-gcc >/dev/null || skip "a musl program: needs musl-gcc"
build_probe probe-musl musl-gcc || skip "$why"
if [ "$(elf_bits "$tmp/probe-musl")" = "$(elf_bits "$lib")" ]; then by_path=loaded; else by_path=not-loaded; fi
installed_root
agree "a musl program, the library named by its path" $by_path "$ambrel" "$tmp/probe-musl"
agree "a musl program, the library named with \$LIB" not-loaded "$root/bin/ambrel" "$tmp/probe-musl"
# A library path holding a tab or a newline, which glibc's loader keeps in one entry: musl's splits the
# entry at white space, and it then names no file.
for blank in tab newline; do
  if [ $blank = tab ]; then dir="$tmp/a$(printf '\t')tab"; else dir="$tmp/a${nl}newline"; fi
  copy=$(command_copy "$dir" "$ambrel" "$lib")
  agree "a musl program, the library's path holding a $blank" not-loaded "$copy/ambrel" "$tmp/probe-musl"
  agree "... a glibc program, the same path" loaded "$copy/ambrel" "$tmp/probe"
done
;;
esac

finish "reality $mode"
