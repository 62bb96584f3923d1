#!/bin/sh
# SPDX-License-Identifier: MIT
# ambrel --check against exec and the loader where the system differs from what its files say: /bin/sh that
# is not a program, /etc/ld.so.preload, nosuid mounts, user namespaces and binfmt_misc handlers. Each case
# runs in a namespace of its own: fixtures are bind-mounted over the real files in a mount namespace, and
# binfmt_misc handlers registered in a user namespace's own instance, so that nothing of the system's own
# is changed. A probe says whether the library is loaded. Each MODE is a test of its own:
#   main         /bin/sh not a program, and /etc/ld.so.preload, its entries paths and bare names (needs root)
#   search       a bare LD_PRELOAD name found through the ld.so.cache and in the default directories, and in
#                secure-execution mode only where its copy there is set-user-ID (needs root, and overlayfs)
#   static       /bin/sh a static program (needs root and CXX -static)
#   other-class  /etc/ld.so.preload naming the library with $LIB, where the loader of the other ELF class
#                finds no copy (needs root, and a compiler and a loader for that class)
#   nosuid       set-user-ID and file-capability programs on a nosuid mount (needs root and setcap)
#   userns       a set-user-ID program in a user namespace that does not map its owner (needs root, and
#                user namespaces for an unprivileged user)
#   binfmt       a program for another machine, with no binfmt_misc handler and with handlers of each flag
#                (needs a user namespace that may mount binfmt_misc: Linux 6.7 and later)
#   credentials  a binfmt_misc handler with the C flag, for a set-user-ID file (needs root, to map two users,
#                and what binfmt needs)
#
# usage: namespace.sh MODE AMBREL LIBRARY CXX
# shellcheck disable=SC2086  # $nobody is a command line, split on purpose
set -u
mode=$1 ambrel=$2 lib=$3 cxx=$4
# shellcheck source=tests/harness/lib.sh
. "$(dirname "$0")/harness/lib.sh"
case $mode in
binfmt) ;;
*)
  is_root || skip "mount namespaces: making one needs root"
  unshare -m true 2>"$tmp/unshare.log" || skip "mount namespaces: unshare -m failed: $(cat "$tmp/unshare.log")"
  ;;
esac

build_probe probe "$cxx" -x c++ || { echo "$why"; exit 1; }

# within MOUNTS COMMAND [ARG]...: COMMAND in a mount namespace where MOUNTS ("FIXTURE:TARGET ...") are
# bind-mounted. The shell that mounts them has started before, so /bin/sh may be among them.
within() {
  mounts=$1
  shift
  # shellcheck disable=SC2016  # the inner shell's to expand
  unshare -m sh -c 'for m in $1; do mount --bind "${m%%:*}" "${m#*:}" || exit 99; done; shift; exec "$@"' sh "$mounts" "$@"
}

# Each case is lib.sh's agree, run within the mounts it names: a file without #! is handed to /bin/sh, once,
# which execs the probe.
printf 'exec %s\n' "$tmp/probe" >"$tmp/no-line"
chmod +x "$tmp/no-line"

nobody="setpriv --reuid=65534 --regid=65534 --clear-groups"  # lib.sh's unprivileged, as a command line

# A program for another machine, which this kernel refuses (ENOEXEC): an ELF header for S/390 (AArch64 on
# S/390), whose next line is a line of shell that has the probe say what the shell running it is.
own_machine=$(od -An -tu2 -j18 -N2 /bin/sh | tr -d ' ')
# shellcheck disable=SC1003  # escapes for printf and for binfmt_misc's register
if [ "$own_machine" = 22 ]; then machine='\267' magic='\xb7\x00'; else machine='\026' magic='\x16\x00'; fi
foreign() {  # foreign FILE
  { printf "\177ELF\002\001\001\000\000\000\000\000\000\000\000\000\002\000${machine}\000\001\000\000\000\n" &&
    shell_probe "$tmp/probe"; } >"$1" && chmod +x "$1"
}
# What /bin/sh shows: the host's shell is of the command's class unless this is a 32-bit build on a 64-bit
# host, and whether the library is loaded into it is the loader's to say.
if [ -z "$(LD_PRELOAD=$lib /bin/sh -c : 2>&1)" ]; then shell=loaded; else shell=not-loaded; fi

# binfmt COMMAND [ARG]...: COMMAND in a user and mount namespace of its own, with a binfmt_misc instance of
# its own where the handlers in $handlers ("NAME:FLAGS:INTERPRETER ..." for the foreign file) are
# registered; then each file in $moved ("FILE:PLACE ...") is moved away.
binfmt() {
  # shellcheck disable=SC2016  # the inner shell's to expand
  unshare -U -r -m sh -c '
    mount -t binfmt_misc binfmt_misc /proc/sys/fs/binfmt_misc || exit 99
    for h in $1; do
      name=${h%%:*} rest=${h#*:}
      printf ":%s:M:18:%s::%s:%s\n" "$name" "$2" "${rest#*:}" "${rest%%:*}" >/proc/sys/fs/binfmt_misc/register || exit 98
    done
    for m in $3; do mv "${m%%:*}" "${m#*:}" || exit 97; done
    shift 3
    exec "$@"' sh "${handlers-}" "$magic" "${moved-}" "$@"
}

case $mode in
main)
printf 'not a program\n' >"$tmp/not-a-shell"
chmod +x "$tmp/not-a-shell"
# Where /bin/sh is no program either, exec fails (ENOEXEC).
agree "/bin/sh not a program: a file without #! cannot be run" "exit 126" "$ambrel" "$tmp/no-line" within "$tmp/not-a-shell:/bin/sh"
expect "... and --check says why" 126 "$tmp/no-line: not a program exec can start: *
/bin/sh: not a program exec can start either" "ambrel: $tmp/no-line: Exec format error" \
  within "$tmp/not-a-shell:/bin/sh" "$ambrel" --check "$tmp/no-line"

# /etc/ld.so.preload: a copy of /etc whose entries lead to the real ones, mounted where the real one was
# bind-mounted aside, plus the fixture's ld.so.preload.
preload_before=$(cat /etc/ld.so.preload 2>&1)
mkdir "$tmp/real-etc" "$tmp/etc"
for entry in /etc/* /etc/.[!.]*; do [ -e "$entry" ] && ln -s "$tmp/real-etc/${entry#/etc/}" "$tmp/etc/"; done
etc="/etc:$tmp/real-etc $tmp/etc:/etc"
# A loader of another class, which finds no copy where the entries lead it, makes --check fail, as it must
# where every program of that class prints the loader's error: within the mounts there is none (an empty file
# in its place), but for the host's own (the i386 build's other class), which its tools need; there --check
# exits 1 though the program is served (broken_elsewhere).
: >"$tmp/no-loader"
interpreter_of() { LC_ALL=C readelf -l "$1" | sed -n 's/.*Requesting program interpreter: \(.*\)]$/\1/p'; }
own_loader=$(realpath "$(interpreter_of "$tmp/probe")") host_loader=$(realpath "$(interpreter_of "$(command -v setpriv)")")
broken_elsewhere=""
for loader in /lib/ld-linux.so.2 /libx32/ld-linux-x32.so.2 /lib64/ld-linux-x86-64.so.2; do
  [ -e "$loader" ] && [ "$(realpath "$loader")" != "$own_loader" ] || continue
  if [ "$(realpath "$loader")" = "$host_loader" ]; then broken_elsewhere=yes; else etc="$etc $tmp/no-loader:$loader"; fi
done
copy=$(command_copy "$tmp/copy" "$ambrel" "$lib")
cp "$tmp/probe" "$tmp/setuid" && chmod 4755 "$tmp/setuid"
ambrel=$copy/ambrel
nobody="setpriv --reuid=65534 --regid=65534 --clear-groups"  # lib.sh's unprivileged, as a command line
# The loader splits the file at white space and colons, and a # starts a comment that runs to the end of the
# line.
printf '# %s\n/nonexistent/first.so:%s\n' "$copy/libambrel.so.0" "$copy/libambrel.so.0" >"$tmp/etc/ld.so.preload"
agree "listed in /etc/ld.so.preload: a set-user-ID program is served" loaded "$ambrel" "$tmp/setuid" within "$etc" $nobody
printf '# %s\n' "$copy/libambrel.so.0" >"$tmp/etc/ld.so.preload"
agree "named in a comment of /etc/ld.so.preload only: it is not" not-loaded "$ambrel" "$tmp/setuid" within "$etc" $nobody
printf '%s\n' "$copy/libambrel.so.0" >"$tmp/etc/ld.so.preload"
# Where the command is 32-bit, setpriv, the host's own, is of another class, and its loader says so.
passed_over="^ERROR: ld.so: object '$copy/libambrel.so.0' from /etc/ld.so.preload cannot be preloaded (wrong ELF class: ELFCLASS[0-9]*): ignored\.\$"
expect "--check says that /etc/ld.so.preload lists the library" "$([ -n "$broken_elsewhere" ] && echo 1 || echo 0)" \
  "*/etc/ld.so.preload lists $copy/libambrel.so.0: the loader loads it into every program*served*" "" \
  within "$etc" $nobody "$ambrel" --check "$tmp/setuid"
unset passed_over
# An entry is the file it names: a link of another name to the library is the library.
ln -s "$copy/libambrel.so.0" "$copy/libvforkfix.so"
printf '%s\n' "$copy/libvforkfix.so" >"$tmp/etc/ld.so.preload"
agree "/etc/ld.so.preload lists a link of another name to the library: a set-user-ID program is served" loaded \
  "$ambrel" "$tmp/setuid" within "$etc" $nobody
# A bare name is looked for where needed libraries are, never in the current directory: with no copy there,
# one in the directory the command is run from (the build tree's, beside ambrel's own) is not loaded.
printf 'libambrel.so.0\n' >"$tmp/etc/ld.so.preload"
from_library_dir() { (cd "$(dirname "$lib")" && "$@"); }  # a RUNNER
case $(cd / && LD_PRELOAD=libambrel.so.0 "$tmp/probe" 2>/dev/null) in
loaded\ *) echo "skipped: a bare /etc/ld.so.preload entry: the loader finds a libambrel.so.0 of this machine's" ;;
*)
  agree "/etc/ld.so.preload's bare entry libambrel.so.0, none where the loader looks, run from a directory holding one: a set-user-ID program is not served" \
    not-loaded "$ambrel" "$tmp/setuid" from_library_dir within "$etc" $nobody
  expect "--require: ... so not run" 125 "" "*not served" from_library_dir within "$etc" $nobody "$ambrel" --require "$tmp/setuid"
  ;;
esac
# shellcheck disable=SC2016  # the inner shell's to expand
check "the real /etc/ld.so.preload is as it was" sh -c '! grep -q -F "$1" /etc/ld.so.preload 2>/dev/null' sh "$copy"
same "... whole" "$(cat /etc/ld.so.preload 2>&1)" "$preload_before"
;;

search)
# A bare LD_PRELOAD name ahead of the library, found where the loader looks past the program's run paths and
# LD_LIBRARY_PATH (reality.sh has those): the ld.so.cache, built by ldconfig from an ld.so.conf.d of the
# namespace's own holding one more directory, and the default directories, the program's $LIB, with an
# overlay that adds the file. Each such vfork takes the calls.
"$cxx" -x c++ -shared -fPIC -Wl,-soname,libshadow.so.1 -o "$tmp/libshadow.so.1" "$fixtures/ownvfork.c" || exit 1
mkdir "$tmp/cached" "$tmp/conf.d" && cp "$tmp/libshadow.so.1" "$tmp/cached/"
for conf in /etc/ld.so.conf.d/*.conf; do [ -e "$conf" ] && cp "$conf" "$tmp/conf.d/"; done
printf '%s\n' "$tmp/cached" >"$tmp/conf.d/ambrel-test.conf"
cache_before=$(cksum </etc/ld.so.cache)
cached() {  # a RUNNER: the namespace's own cache, made with the namespace's own ld.so.conf.d
  # shellcheck disable=SC2016  # the inner shell's to expand
  unshare -m sh -c 'mount --bind "$1/conf.d" /etc/ld.so.conf.d && ldconfig -X -C "$1/ld.so.cache" &&
    mount --bind "$1/ld.so.cache" /etc/ld.so.cache || exit 99; shift; exec "$@"' sh "$tmp" "$@"
}
agree "a bare LD_PRELOAD name ahead of the library, found through the ld.so.cache" shadowed "$ambrel" "$tmp/probe" \
  cached env LD_PRELOAD="libshadow.so.1:$lib"
same "... made by ldconfig in the namespace, which names it" \
  "$(cached sh -c 'LC_ALL=C ldconfig -p' | grep -c "libshadow.so.1 .*=> $tmp/cached/libshadow.so.1")" 1
# shellcheck disable=SC2016  # the inner shell's to expand
check "the real ld.so.cache is as it was, and names no such library" \
  sh -c '[ "$(cksum </etc/ld.so.cache)" = "$1" ] && ! LC_ALL=C ldconfig -p | grep -q libshadow' sh "$cache_before"

# The default directories: the program's $LIB (its multiarch directory, the same under /usr with a merged
# /usr) with an overlay whose upper layer holds the file, which the machine's own directory never does.
trusted=/usr/$(loader_lib "$tmp/probe")
[ -d "$trusted" ] || { echo "the loader's \$LIB for $tmp/probe leads to no directory under /usr ($trusted)"; exit 1; }
mkdir "$tmp/added"
trusted_before=$(ls -l "$trusted/libshadow.so.1" "$trusted/libambrel.so.0" 2>&1)
overlaid() {  # a RUNNER: $trusted with what $tmp/added holds
  # shellcheck disable=SC2016  # the inner shell's to expand
  unshare -m sh -c 'mount -t overlay overlay -o "lowerdir=$1:$2" "$2" || exit 99; shift 2; exec "$@"' sh \
    "$tmp/added" "$trusted" "$@"
}
if ! overlaid true 2>"$tmp/overlay.log"; then
  echo "skipped: the default directories: an overlay over $trusted cannot be mounted: $(cat "$tmp/overlay.log")"
else
  cp "$tmp/libshadow.so.1" "$tmp/added/"
  agree "a bare LD_PRELOAD name ahead of the library, found in a default directory, $trusted" shadowed "$ambrel" \
    "$tmp/probe" overlaid env LD_PRELOAD="libshadow.so.1:$lib"
  # In secure-execution mode the loader takes a bare name only from those directories, and only a file there
  # that is set-user-ID itself; LD_PRELOAD's paths, ambrel's entry among them, it ignores.
  if findmnt -n -o OPTIONS -T "$tmp" | tr , '\n' | grep -qx nosuid; then
    echo "skipped: set-user-ID programs: $tmp is on a nosuid mount"
  else
    copy=$(command_copy "$tmp/copy" "$ambrel" "$lib")
    cp "$tmp/probe" "$tmp/setuid" && chmod 4755 "$tmp/setuid"
    cp "$lib" "$tmp/added/libambrel.so.0" && chmod 4755 "$tmp/added/libambrel.so.0"
    agree "LD_PRELOAD's bare libambrel.so.0, a set-user-ID copy in $trusted: a set-user-ID program is served" loaded \
      "$copy/ambrel" "$tmp/setuid" overlaid $nobody env LD_PRELOAD=libambrel.so.0
    expect "--require: ... so run" 0 "loaded $tmp/setuid" "*" \
      overlaid $nobody env LD_PRELOAD=libambrel.so.0 "$copy/ambrel" --require "$tmp/setuid"
    chmod 0755 "$tmp/added/libambrel.so.0"
    agree "... the copy not set-user-ID: not loaded" not-loaded \
      "$copy/ambrel" "$tmp/setuid" overlaid $nobody env LD_PRELOAD=libambrel.so.0
  fi
fi
same "the real $trusted is as it was" "$(ls -l "$trusted/libshadow.so.1" "$trusted/libambrel.so.0" 2>&1)" "$trusted_before"
;;

static)
build_probe probe-static "$cxx" -x c++ -static || skip "a static /bin/sh: $why"
agree "/bin/sh a static program: what it runs is not served" not-loaded "$ambrel" "$tmp/no-line" within "$tmp/probe-static:/bin/sh"
;;

other-class)
# /etc/ld.so.preload naming the library with $LIB, where only this class's loader finds a copy: --check names
# each loader that finds none, and each of those says so in every program it starts; the others do not.
if [ "$(elf_bits "$lib")" = 64 ]; then other_cc=i686-linux-gnu-gcc; else other_cc=cc; fi
command -v "$other_cc" >/dev/null || skip "a program of the other ELF class: needs $other_cc"
build_probe probe-other "$other_cc" || skip "a program of the other ELF class: $why"
[ -z "$("$tmp/probe-other" 2>&1 >/dev/null)" ] || skip "a program of the other ELF class does not run here"
interpreter() { LC_ALL=C readelf -l "$1" | sed -n 's/.*Requesting program interpreter: \(.*\)]$/\1/p'; }
own_loader=$(interpreter "$tmp/probe") other_loader=$(interpreter "$tmp/probe-other")
own_lib=$(loader_lib "$tmp/probe")
[ -n "$own_lib" ] || { echo "the loader of $tmp/probe does not say where \$LIB leads"; exit 1; }
root=$tmp/root
mkdir -p "$root/$own_lib" && cp "$lib" "$root/$own_lib/libambrel.so.0"
mkdir "$tmp/real-etc" "$tmp/etc"
for entry in /etc/* /etc/.[!.]*; do [ -e "$entry" ] && ln -s "$tmp/real-etc/${entry#/etc/}" "$tmp/etc/"; done
etc="/etc:$tmp/real-etc $tmp/etc:/etc"
# shellcheck disable=SC2016  # $LIB is the loader's
printf '%s\n' "$root/\$LIB/libambrel.so.0" >"$tmp/etc/ld.so.preload"
out=$(within "$etc" "$ambrel" --check "$tmp/probe")
names() { case $out in *"$1: finds no copy of the library for "*" where /etc/ld.so.preload's entry, $root/\$LIB/libambrel.so.0, leads it: "*) echo yes ;; *) echo no ;; esac; }
complains() { case $(within "$etc" "$1" 2>&1 >/dev/null) in *"ERROR: ld.so: object '$root/\$LIB/libambrel.so.0' from /etc/ld.so.preload cannot be preloaded"*) echo yes ;; *) echo no ;; esac; }
same "--check names the other class's loader ($other_loader), which complains in every program it starts" \
  "$(names "$other_loader") $(complains "$tmp/probe-other")" "yes yes"
same "... and not this class's ($own_loader), which finds its copy" "$(names "$own_loader") $(complains "$tmp/probe")" "no no"
;;

nosuid)
# On a nosuid mount the kernel ignores set-user-ID bits and grants no file capabilities: the program runs
# with the caller's rights, and is served.
command -v setcap >/dev/null || skip "file capabilities on a nosuid mount: needs setcap (libcap2-bin)"
copy=$(command_copy "$tmp/copy" "$ambrel" "$lib")
mkdir "$tmp/nosuid"
cp "$tmp/probe" "$tmp/nosuid/setuid" && chmod 4755 "$tmp/nosuid/setuid"
cp "$tmp/probe" "$tmp/nosuid/caps"
setcap cap_net_raw+ep "$tmp/nosuid/caps" 2>"$tmp/setcap.log" || skip "file capabilities: setcap failed: $(cat "$tmp/setcap.log")"
nosuid() {  # nosuid COMMAND [ARG]...: with $tmp/nosuid mounted nosuid
  # shellcheck disable=SC2016  # the inner shell's to expand
  unshare -m sh -c 'mount --bind "$1" "$1" && mount -o remount,bind,nosuid "$1" || exit 99; shift; exec "$@"' sh "$tmp/nosuid" "$@"
}
agree "a set-user-ID program on a nosuid mount, for an unprivileged user" loaded "$copy/ambrel" "$tmp/nosuid/setuid" nosuid $nobody
agree "a program with file capabilities cap_net_raw+ep on a nosuid mount, for an unprivileged user" loaded \
  "$copy/ambrel" "$tmp/nosuid/caps" nosuid $nobody
agree "... and the set-user-ID one elsewhere, as a control" not-loaded "$copy/ambrel" "$tmp/nosuid/setuid" $nobody
build_noptrace "$cxx" || exit 1
for program in setuid caps; do
  agree "... $program on the nosuid mount, tracing refused: read from the files" loaded "$copy/ambrel" \
    "$tmp/nosuid/$program" nosuid "$noptrace" $nobody
done
;;

userns)
# In a user namespace that does not map a set-user-ID program's owner (unshare -r, a rootless container's),
# the kernel ignores the bit: the program runs with the caller's rights, and is served.
$nobody unshare -r true 2>"$tmp/unshare.log" || skip "user namespaces: unshare -r failed for an unprivileged user: $(cat "$tmp/unshare.log")"
copy=$(command_copy "$tmp/copy" "$ambrel" "$lib")
cp "$tmp/probe" "$tmp/setuid" && chmod 4755 "$tmp/setuid"
agree "a set-user-ID program of root, in a user namespace of an unprivileged user (unshare -r)" loaded \
  "$copy/ambrel" "$tmp/setuid" $nobody unshare -r
agree "... and outside it, as a control" not-loaded "$copy/ambrel" "$tmp/setuid" $nobody
build_noptrace "$cxx" || exit 1
agree "... in the user namespace, tracing refused: read from the files" loaded "$copy/ambrel" "$tmp/setuid" \
  "$noptrace" $nobody unshare -r
;;

binfmt)
# A program for another machine: with no binfmt_misc handler, exec refuses it (ENOEXEC) and execvp hands it
# to /bin/sh; with one, the kernel starts the handler's interpreter (here the probe), as its flags say.
binfmt true 2>"$tmp/binfmt.log" || skip "binfmt_misc: a user namespace cannot mount an instance of its own: $(cat "$tmp/binfmt.log")"
foreign "$tmp/foreign"
handlers="" agree "a program for another machine, no binfmt_misc handler: /bin/sh runs it" $shell "$ambrel" "$tmp/foreign" binfmt
for flags in "" P O PO; do
  handlers="ambrel:$flags:$tmp/probe"
  agree "... a handler with flags '$flags': its interpreter runs" loaded "$ambrel" "$tmp/foreign" binfmt
done
# F opens the interpreter when the handler is registered: it runs where its file has moved since. Without F
# exec finds no interpreter (ENOENT): not found.
moved_after() {  # moved_after FLAGS COMMAND [ARG]...
  flags=$1
  shift
  cp "$tmp/probe" "$tmp/interpreter" && handlers="ambrel:$flags:$tmp/interpreter" moved="$tmp/interpreter:$tmp/interpreter.moved"
  binfmt "$@"
}
agree "... a handler with F, its interpreter moved since: it runs" loaded "$ambrel" "$tmp/foreign" moved_after F
agree "... a handler without F, its interpreter moved since: exec finds none" "exit 127" "$ambrel" "$tmp/foreign" moved_after ""
unset handlers moved
;;

credentials)
# C takes the credentials from the file run, not from the interpreter: a set-user-ID file of root, run by
# an unprivileged user, starts its interpreter in secure-execution mode. Root and nobody are both mapped in
# the user namespace, which only root outside may make.
binfmt true 2>"$tmp/binfmt.log" || skip "binfmt_misc: a user namespace cannot mount an instance of its own: $(cat "$tmp/binfmt.log")"
copy=$(command_copy "$tmp/copy" "$ambrel" "$lib")
foreign "$tmp/foreign" && chmod 4755 "$tmp/foreign"
two_users() {  # two_users COMMAND [ARG]...: in binfmt's namespaces, but with root and nobody mapped
  fifo=$tmp/go
  rm -f "$fifo" && mkfifo "$fifo"
  # shellcheck disable=SC2016  # the inner shell's to expand
  unshare -U -m sh -c 'read -r go <"$0" && exec "$@"' "$fifo" sh -c '
    mount -t binfmt_misc binfmt_misc /proc/sys/fs/binfmt_misc || exit 99
    printf ":ambrel:M:18:%s::%s:%s\n" "$1" "$2" "$3" >/proc/sys/fs/binfmt_misc/register || exit 98
    shift 3
    exec "$@"' sh "$magic" "$tmp/probe" "$flags" "$@" &
  pid=$!
  tries=0
  while [ "$(readlink /proc/$pid/ns/user)" = "$(readlink /proc/$$/ns/user)" ] && [ $tries -lt 10000 ]; do tries=$((tries + 1)); done
  for map in uid_map gid_map; do printf '0 0 1\n65534 65534 1\n' >/proc/$pid/$map; done
  echo go >"$fifo"
  wait $pid
}
flags=C agree "a set-user-ID file of root, its handler with C, for an unprivileged user" not-loaded "$copy/ambrel" "$tmp/foreign" two_users $nobody
flags="" agree "... its handler without C" loaded "$copy/ambrel" "$tmp/foreign" two_users $nobody
;;
esac

finish "namespace $mode"
