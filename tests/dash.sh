#!/bin/sh
# SPDX-License-Identifier: MIT
# A real program: Debian's dash starts each external command of a script with vfork (all but the last, which
# it execs in place). With the library preloaded the script's output is unchanged, and the counting fork
# behind the library sees one call per command; without the library it sees none, so every one of those
# calls went through libambrel.so.0 to fork.
#
# usage: dash.sh LIBRARY FAKEFORK
set -u
lib=$1 fake=$2
# shellcheck source=tests/harness/lib.sh
. "$(dirname "$0")/harness/lib.sh"
# The host's dash is of the other ELF class where this is a 32-bit build on a 64-bit host; then its loader
# passes over the library, and says so. Any other word from it is a failure, not a reason to skip.
loader=$(LD_PRELOAD=$lib dash -c : 2>&1)
case $loader in *"wrong ELF class"*) skip "the host's dash cannot load this library: $loader" ;; esac
script='/bin/echo one; ls -d /; expr 1 + 2; env printf "%s\n" four; cat /dev/null; echo end'
commands=5

forks_under() {  # the fork calls that the counting fork saw, with LD_PRELOAD as given; output in $tmp/out
  rm -f "$tmp/report"
  FAKEFORK_REPORT=$tmp/report LD_PRELOAD=$1 dash -c "$script" >"$tmp/out" 2>&1
  if [ -f "$tmp/report" ]; then wc -l <"$tmp/report" | tr -d ' '; else echo 0; fi
}

expected=$(dash -c "$script" 2>&1)
calls=$(forks_under "$lib:$fake")
same "with the library the script prints what it prints without" "$(cat "$tmp/out")" "$expected"
same "each external command was a fork through the library" "$calls" "$commands"
calls=$(forks_under "$fake")
same "without the library dash makes no fork calls (its vfork is the C library's)" "$calls" 0

finish dash
