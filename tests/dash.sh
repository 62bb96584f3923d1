#!/bin/sh
# A real program: Debian's dash starts each external command of a script with vfork (all but the last, which
# it execs in place). With the library preloaded the script's output is unchanged, and the counting fork
# behind the library sees one call per command; without the library it sees none, so every one of those
# calls went through libambrel.so.0 to fork.
#
# usage: dash.sh LIBRARY FAKEFORK
set -u
lib=$1 fake=$2
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
failures=0
script='/bin/echo one; ls -d /; expr 1 + 2; env printf "%s\n" four; cat /dev/null; echo end'
commands=5

same() {  # same DESCRIPTION ACTUAL EXPECTED
  if [ "$2" = "$3" ]; then
    echo "ok - $1"
  else
    printf 'not ok - %s\n  expected: %s\n  actual:   %s\n' "$1" "$3" "$2"
    failures=$((failures + 1))
  fi
}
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

[ "$failures" -eq 0 ] && echo "dash: all checks passed" || echo "dash: $failures checks failed"
[ "$failures" -eq 0 ]
