#!/bin/sh
# The ambrel command, case by case: options, exit statuses, what reaches the command, LD_PRELOAD, and
# refusing to run without the library.
#
# usage: command.sh AMBREL LIBRARY OTHER_LIBRARY CHECKS MISSING SPACED COLON
#   AMBREL runs with LIBRARY; OTHER_LIBRARY is any other preloadable library; CHECKS the test program;
#   MISSING, SPACED and COLON are the same command made for a library that is missing, and for library
#   paths holding a space or a colon.
set -u
ambrel=$1 lib=$2 other=$3 checks=$4 missing=$5 spaced=$6 colon=$7
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
failures=0

# expect NAME STATUS STDOUT STDERR COMMAND [ARG]...: STDOUT and STDERR are shell patterns for all of each.
expect() {
  name=$1 want_status=$2 want_out=$3 want_err=$4
  shift 4
  out=$("$@" 2>"$tmp/err")
  status=$?
  err=$(cat "$tmp/err")
  # shellcheck disable=SC2254
  case $out in $want_out) out_ok=yes ;; *) out_ok=no ;; esac
  case $err in $want_err) err_ok=yes ;; *) err_ok=no ;; esac
  if [ "$status" = "$want_status" ] && [ $out_ok = yes ] && [ $err_ok = yes ]; then
    echo "ok - $name"
  else
    echo "not ok - $name"
    printf '  status %s (want %s)\n  stdout: %s\n  stderr: %s\n' "$status" "$want_status" "$out" "$err"
    failures=$((failures + 1))
  fi
}

: >"$tmp/not-executable"
script='echo one; /bin/echo two; ls -d /; expr 1 + 2; env printf "%s\n" four'

expect "-h prints usage"                 0 "Usage: ambrel *" "" "$ambrel" -h
expect "--help prints usage"             0 "Usage: ambrel *" "" "$ambrel" --help
expect "-V prints the version"           0 "ambrel [0-9]*.[0-9]*.[0-9]*" "" "$ambrel" -V
expect "--version prints the version"    0 "ambrel [0-9]*.[0-9]*.[0-9]*" "" "$ambrel" --version
expect "no command"                      125 "" "ambrel: no command given*" "$ambrel"
expect "options but no command"          125 "" "ambrel: no command given*" "$ambrel" --
expect "an unknown option"               125 "" "ambrel: unknown option '--frobnicate'*" "$ambrel" --frobnicate
expect "a command not found"             127 "" "ambrel: no-such-command: command not found" "$ambrel" no-such-command
expect "after --, a command with a dash" 127 "" "ambrel: -x: command not found" "$ambrel" -- -x
expect "a file that is not executable"   126 "" "ambrel: $tmp/not-executable: cannot run*" "$ambrel" "$tmp/not-executable"
expect "a directory"                     126 "" "ambrel: $tmp: cannot run*" "$ambrel" "$tmp"
expect "the exit status passes through"  3 "" "" "$ambrel" sh -c 'exit 3'
expect "death by a signal passes through" 143 "" "" "$ambrel" sh -c 'kill -TERM $$'
expect "the command keeps the process ID" 0 same "" sh -c 'pid=$$; exec "$1" sh -c "[ \$\$ = $pid ] && echo same"' sh "$ambrel"
expect "arguments reach the command unchanged" 0 "<a  b><\*><-x><--><><\$HOME>" "" \
  "$ambrel" printf '<%s>' 'a  b' '*' -x -- '' '$HOME'
expect "options before the command, its own after it" 0 "<-V>" "" "$ambrel" -- printf '<%s>' -V
expect "LD_PRELOAD unset: the library alone" 0 "$lib" "" env -u LD_PRELOAD "$ambrel" printenv LD_PRELOAD
expect "LD_PRELOAD empty: the library alone" 0 "$lib" "" env LD_PRELOAD= "$ambrel" printenv LD_PRELOAD
expect "the library goes first, entries already there stay in order" 0 "$lib:$other $other" "" \
  env LD_PRELOAD="$other $other" "$ambrel" printenv LD_PRELOAD
expect "ambrel under ambrel adds it once" 0 "$lib" "" "$ambrel" "$ambrel" printenv LD_PRELOAD
expect "already listed: the list stays as it was" 0 "$other:$lib" "" \
  env LD_PRELOAD="$other:$lib" "$ambrel" printenv LD_PRELOAD
expect "the command's vfork is the library's" 0 "*PASSED*" "" "$ambrel" "$checks" --gtest_filter=Binding.*
expect "the library missing: refused" 125 "" "ambrel: library not found: *" "$missing" touch "$tmp/ran"
expect "... and the command never ran" 0 "" "" test ! -e "$tmp/ran"
expect "a library path with a space: refused" 125 "" "ambrel: cannot preload *white space" "$spaced" true
expect "a library path with a colon: refused" 125 "" "ambrel: cannot preload *white space" "$colon" true
expect "dash runs a script as it does without ambrel" 0 "$(dash -c "$script")" "" "$ambrel" dash -c "$script"

[ "$failures" -eq 0 ] && echo "command: all checks passed" || echo "command: $failures checks failed"
[ "$failures" -eq 0 ]
