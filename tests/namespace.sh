#!/bin/sh
# SPDX-License-Identifier: MIT
# ambrel --check against exec and the loader where the system's own files differ: /bin/sh that is not a
# program, and /etc/ld.so.preload. Each case runs in a mount namespace of its own, with a fixture bind-mounted
# over the real file, so the system's files are never changed. A probe says whether the library is loaded.
# Each needs root and a mount namespace. Each MODE is a test of its own:
#   main    /bin/sh not a program, and /etc/ld.so.preload
#   static  /bin/sh a static program (needs CXX -static)
#
# usage: namespace.sh MODE AMBREL LIBRARY CXX
# shellcheck disable=SC2086  # $nobody is a command line, split on purpose
set -u
mode=$1 ambrel=$2 lib=$3 cxx=$4
# shellcheck source=tests/harness/lib.sh
. "$(dirname "$0")/harness/lib.sh"
is_root || skip "mount namespaces: making one needs root"
unshare -m true 2>"$tmp/unshare.log" || skip "mount namespaces: unshare -m failed: $(cat "$tmp/unshare.log")"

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
mkdir "$tmp/real-etc" "$tmp/etc"
for entry in /etc/* /etc/.[!.]*; do [ -e "$entry" ] && ln -s "$tmp/real-etc/${entry#/etc/}" "$tmp/etc/"; done
etc="/etc:$tmp/real-etc $tmp/etc:/etc"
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
expect "--check says that /etc/ld.so.preload lists the library" 0 \
  "*/etc/ld.so.preload lists $copy/libambrel.so.0: the loader loads it into every program*served: *" "" \
  within "$etc" $nobody "$ambrel" --check "$tmp/setuid"
unset passed_over
# shellcheck disable=SC2016  # the inner shell's to expand
check "the real /etc/ld.so.preload is as it was" sh -c '! grep -q -F "$1" /etc/ld.so.preload 2>/dev/null' sh "$copy"
;;

static)
build_probe probe-static "$cxx" -x c++ -static || skip "a static /bin/sh: $why"
agree "/bin/sh a static program: what it runs is not served" not-loaded "$ambrel" "$tmp/no-line" within "$tmp/probe-static:/bin/sh"
;;
esac

finish "namespace $mode"
