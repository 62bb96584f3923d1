#!/bin/sh
# SPDX-License-Identifier: MIT
# What holds every test, harness/run.sh, on a table of commands: the status it gives for each, what it says,
# and that nothing the command started is left. Each MODE is a test of its own:
#   unprivileged  as an unprivileged user (nobody, where this runs as root), whose other processes grow in
#                 number while the test runs, as a build's do beside a desktop's: run.sh must neither fail
#                 the test for them nor let it outlive its deadline
#   limit         where run.sh can make a pids cgroup: a runaway meets the limit and fails the test
#
# usage: harness.sh MODE
set -u
mode=$1
# shellcheck source=tests/harness/lib.sh
. "$(dirname "$0")/harness/lib.sh"
run=$(cd "$(dirname "$0")/harness" && pwd)/run.sh

# running: those of the process IDs it reads that are running, not ended.
running() {
  while read -r pid; do
    read -r stat 2>/dev/null <"/proc/$pid/stat" || continue
    case ${stat##*) } in Z* | X*) ;; *) printf ' %s' "$pid" ;; esac
  done
}

# row DESCRIPTION STATUS PATTERN [RUNNER] -- RUN.SH-ARGUMENTS...: run.sh's status, and all it printed, which
# must match the shell pattern PATTERN; then that the processes whose IDs the command wrote to $tmp/pids
# are gone (for a test in a session of its own, whose process IDs are this test's too).
row() {
  description=$1 want_status=$2 want_out=$3
  shift 3
  runner=""
  while [ "$1" != -- ]; do runner="$runner $1" && shift; done
  shift
  : >"$tmp/pids"
  chmod 666 "$tmp/pids"
  # shellcheck disable=SC2086  # the runner is a command line
  out=$($runner sh "$run" "$@" 2>&1)
  status=$?
  # Those killed last may take a moment to end; one that has ended but is not yet reaped is gone.
  tries=0
  while left=$(running <"$tmp/pids") && [ -n "$left" ] && [ $tries -lt 30 ]; do sleep 0.1 && tries=$((tries + 1)); done
  # shellcheck disable=SC2254
  case $out in $want_out) out_ok=yes ;; *) out_ok=no ;; esac
  if [ "$status" = "$want_status" ] && [ $out_ok = yes ] && [ -z "$left" ]; then
    pass "$description"
  else
    flunk "$description" "status $status (want $want_status)" "output: $out" "left running:$left"
  fi
}

# crowd N RUNNER...: starts N processes that sleep, as RUNNER, in a session whose ID it writes to
# $tmp/crowd, once they run.
crowd() {
  n=$1
  shift
  # shellcheck disable=SC2016  # the inner shell's to expand
  "$@" setsid sh -c 'i=0; while [ $i -lt "$1" ]; do sleep 120 & i=$((i + 1)); done; echo $$ >"$2.new" &&
    mv "$2.new" "$2"; wait' sh "$n" "$tmp/crowd" </dev/null >/dev/null 2>&1 &
  tries=0
  while [ ! -s "$tmp/crowd" ] && [ $tries -lt 100 ]; do sleep 0.1 && tries=$((tries + 1)); done
}
trap 'kill -KILL -"$(cat "$tmp/crowd" 2>/dev/null)" 2>/dev/null; rm -rf "$tmp"' EXIT

case $mode in
  unprivileged)
    if is_root; then who="nobody"; else who="$(id -un)"; fi
    chmod 777 "$tmp"
    # run.sh makes its report in TMPDIR, which must be one the user can write to.
    made=$(unprivileged mktemp 2>&1) || skip "as $who: run.sh needs a TMPDIR this user can write to: $made"
    rm -f "$made"
    # A copy of run.sh that the user can read wherever the tree is, which may be a directory of root's alone.
    cp "$run" "$tmp/run.sh" && chmod 644 "$tmp/run.sh" && run=$tmp/run.sh
    # The command waits until the user has forty more processes than when run.sh started it, then starts
    # ten of its own: a limit that run.sh had set from the user's count then would refuse them.
    # shellcheck disable=SC2016  # the inner shell's to expand
    growing='while [ ! -e "$1" ]; do sleep 0.1; done; for i in 1 2 3 4 5 6 7 8 9 10; do
      sleep 0.2 & echo $! >>"$2"; done; wait; exit 3'
    (sleep 1 && crowd 40 unprivileged && touch "$tmp/go") &
    row "as $who, while the user's processes grow by forty: the command's status" 3 "" unprivileged -- \
      --pids 20 60 sh -c "$growing" sh "$tmp/go" "$tmp/pids"
    wait
    kill -KILL -"$(cat "$tmp/crowd")" 2>/dev/null
    # shellcheck disable=SC2016  # the inner shell's to expand
    row "as $who, past its deadline: ended, with what it started" 1 "*did not end within its deadline of 1 s*" \
      unprivileged -- 1 sh -c 'exec >/dev/null 2>&1; sleep 60 & echo $! >"$1"; echo $$ >>"$1"; wait' sh "$tmp/pids"
    row "as $who, a command that must fail and does" 0 "*failed, as it must, with status 4*" \
      unprivileged env AMBREL_TEST_FAILS=1 -- 30 sh -c 'exit 4'
    row "as $who, a command that must fail and cannot be run" 1 "*must fail cleanly*status 127*" \
      unprivileged env AMBREL_TEST_FAILS=1 -- 30 /nonexistent/command
    ;;
  limit)
    # shellcheck disable=SC2016  # the inner shell's to expand
    cgroup=$(sh "$run" --pids 7 30 sh -c 'cat "$AMBREL_TEST_CGROUP/pids.max"' 2>&1)
    [ "$cgroup" = 7 ] || skip "a pids cgroup for a test: run.sh could make none here (gave '$cgroup')"
    # shellcheck disable=SC2016  # the inner shell's to expand
    row "a runaway: it meets the limit, which fails the test" 1 "*reached the limit of 20*" -- \
      --pids 20 30 sh -c 'i=0; while [ $i -lt 40 ]; do sleep 30 & i=$((i + 1)); done 2>/dev/null; exit 0'
    # shellcheck disable=SC2016  # the inner shell's to expand
    row "within the limit: the command's status" 5 "" -- \
      --pids 20 30 sh -c 'for i in 1 2 3 4 5; do sleep 0.2 & done; wait; exit 5'
    ;;
  *) echo "usage: harness.sh unprivileged|limit" >&2 && exit 2 ;;
esac
finish "harness.$mode"
