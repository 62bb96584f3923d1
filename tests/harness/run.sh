#!/bin/sh
# SPDX-License-Identifier: MIT
# Runs one test, COMMAND, contained: with a deadline of its own, and nothing it started left once it ends.
# As root that is a process namespace of its own (with a mount namespace, to show it its own /proc), which
# the kernel empties when its first process ends; elsewhere a session of its own, whose processes are
# killed at the end. Where a pids cgroup can be made (cgroup v1 or v2), the test's processes and threads
# together are held to MAX, so that a runaway cannot use up the machine's process IDs, and COMMAND finds the
# cgroup in AMBREL_TEST_CGROUP (empty where none could be made). Elsewhere nothing holds the test's number
# of processes: the user's process limit (RLIMIT_NPROC) is no stand-in, as it counts every process and thread
# of the user on the machine, those of the tests running beside this one and of the user's desktop alike.
# This script runs without the library under test: the test's environment is COMMAND's to set (env
# VAR=VALUE PROGRAM, QEMU_SET_ENV for an emulator).
#
# usage: [AMBREL_TEST_FAILS=1] run.sh [--pids MAX] SECONDS COMMAND [ARG]...
#   AMBREL_TEST_FAILS=1  COMMAND must fail cleanly, with a status from 1 to 125 (not 126 or 127, a command
#            that could not be run, nor a death by a signal): the test then passes. It is ctest's to set, as
#            a property of the test, so that what runs the same command to list its checks never sees it.
# The status is COMMAND's (77, skipped, is passed on as it is), or where it must fail 0 for a clean failure;
# 1, with a line that says why, where COMMAND did not end within SECONDS or met the limit.
set -u
unset LD_PRELOAD
self=$0

# The first process of the namespace, or the session's leader: runs COMMAND, then writes to REPORT its
# status and how many processes it left behind, and ends them. The status goes first: where COMMAND's
# processes fill the cgroup, this shell cannot fork, and the shell ends at its first attempt.
if [ "$1" = --inside ]; then
  report=$2
  shift 2
  echo "started $$" >"$report"
  "$@"
  status=$?
  echo "ended $status" >>"$report"
  # The processes still running: in a namespace of its own, every one but this; in a session, the session's.
  # Only the shell's own commands list them, so that no process of its own is among them.
  others() {
    for entry in /proc/[0-9]*; do
      [ "$entry" = /proc/$$ ] && continue
      read -r stat 2>/dev/null <"$entry/stat" || continue
      # shellcheck disable=SC2086  # the fields after the name: state, parent, group, session
      set -- ${stat##*) }
      case $1 in Z* | X*) continue ;; esac
      [ $$ = 1 ] || [ "$4" = $$ ] || continue
      echo "${entry#/proc/}"
    done
  }
  list=$report.left
  # Those already killed may take a moment to end.
  tries=0
  while others >"$list" && [ -s "$list" ] && [ $tries -lt 10 ]; do
    sleep 0.1
    tries=$((tries + 1))
  done
  left=$(wc -l <"$list")
  if [ $$ = 1 ]; then
    kill -KILL -1 2>/dev/null
  else
    rounds=0  # a runaway may make new processes while the last ones are killed
    while [ -s "$list" ] && [ $rounds -lt 100 ]; do
      # shellcheck disable=SC2046  # a list of process IDs
      kill -KILL $(cat "$list") 2>/dev/null
      others >"$list"
      rounds=$((rounds + 1))
    done
  fi
  rm -f "$list"
  echo "left $left" >>"$report"
  exit "$status"
fi

fails=${AMBREL_TEST_FAILS-}
unset AMBREL_TEST_FAILS
max=1000
if [ "$1" = --pids ]; then
  max=$2
  shift 2
fi
seconds=$1
shift
[ $# -gt 0 ] || { echo "usage: run.sh [--pids MAX] SECONDS COMMAND [ARG]..." >&2; exit 2; }
report=$(mktemp)
cgroup="" home=""
# Where a pids cgroup for the test can be made, on cgroup v1 or v2: the directory to make it in, if any. On
# v2 a cgroup that holds processes cannot hand a controller on to cgroups below it, so there it is this
# process's own cgroup only where that already does (the root cgroup), or the parent of the "run" cgroup a
# run.sh put this process in, which is a cgroup of its own making.
pids_parent() {
  path=$(sed -n 's/^[0-9]*:pids:\(.*\)$/\1/p' /proc/self/cgroup)
  if [ -n "$path" ]; then
    [ -d "/sys/fs/cgroup/pids$path" ] && echo "/sys/fs/cgroup/pids${path%/}"
    return
  fi
  path=$(sed -n 's/^0::\(.*\)$/\1/p' /proc/self/cgroup)
  [ -n "$path" ] || return
  own=/sys/fs/cgroup${path%/}
  if grep -qw pids "$own/cgroup.subtree_control" 2>/dev/null; then
    echo "$own"
  else
    case $own in */ambrel-test-[0-9]*/run) echo "${own%/run}" ;; esac
  fi
}
cleanup() {
  if [ -n "$cgroup" ]; then
    echo $$ >"$home/cgroup.procs" 2>/dev/null
    tries=0
    while ! { [ ! -d "$cgroup/run" ] || rmdir "$cgroup/run"; } 2>/dev/null || ! rmdir "$cgroup" 2>/dev/null; do
      [ "$tries" -lt 50 ] || break
      sleep 0.1
      tries=$((tries + 1))
    done
  fi
  rm -f "$report"
}
trap cleanup EXIT
parent=$(pids_parent)
if [ -n "$parent" ]; then
  # What a run.sh killed before it could clean up left: a cgroup named for a process that is gone, with those
  # of the tests it ran within it; those that are empty go.
  for stale in "$parent"/ambrel-test-*; do
    [ -d "$stale" ] && ! kill -0 "${stale##*-}" 2>/dev/null && find "$stale" -depth -type d -exec rmdir {} + 2>/dev/null
  done
  home=/sys/fs/cgroup$(sed -n 's/^0::\(.*\)$/\1/p' /proc/self/cgroup)
  case $parent in /sys/fs/cgroup/pids*) home=$parent ;; esac
  if mkdir "$parent/ambrel-test-$$" 2>/dev/null; then
    cgroup=$parent/ambrel-test-$$
    # On v2 this process goes into a cgroup "run" below the limited one, so that a run.sh that a test runs
    # can make its own beside it, within this one's limit.
    into=$cgroup
    case $parent in
      /sys/fs/cgroup/pids*) ;;
      *) echo +pids >"$cgroup/cgroup.subtree_control" 2>/dev/null && mkdir "$cgroup/run" && into=$cgroup/run ;;
    esac
    if ! { echo "$max" >"$cgroup/pids.max" && echo $$ >"$into/cgroup.procs"; } 2>/dev/null; then
      rmdir "$cgroup/run" 2>/dev/null
      rmdir "$cgroup"
      cgroup=""
    fi
  fi
fi
AMBREL_TEST_CGROUP=$cgroup
export AMBREL_TEST_CGROUP

# The test, and a watchdog in a session of its own that ends it at the deadline (its output not the test's,
# which ctest reads to the end); a signal to this script ends it too. Killing the namespace's unshare ends
# the namespace with it.
if unshare -m -p -f --kill-child --mount-proc true 2>/dev/null; then
  own=namespace
  unshare -m -p -f --kill-child --mount-proc sh "$self" --inside "$report" "$@" &
else
  own=session
  setsid sh "$self" --inside "$report" "$@" &
fi
test=$!
setsid sh -c 'sleep "$1" && kill -KILL "$2"' sh "$seconds" "$test" </dev/null >/dev/null 2>&1 &
watchdog=$!
interrupted=""
trap 'interrupted=yes; kill -KILL "$test" 2>/dev/null' HUP INT TERM
while kill -0 "$test" 2>/dev/null; do
  wait "$test" 2>/dev/null  # quietly: the shell would say "Killed" of a test killed at its deadline
done
# The watchdog, and its sleep: by its process ID too, as it may not have made its session yet.
kill -KILL -"$watchdog" 2>/dev/null
kill -KILL "$watchdog" 2>/dev/null
status=$(sed -n 's/^ended //p' "$report") left=$(sed -n 's/^left //p' "$report")
if [ -z "$left" ]; then
  # The deadline, or a first process that could not end what the test left: the namespace ended with its
  # first process; a session has to be ended here.
  session=$(sed -n 's/^started //p' "$report")
  if [ $own = session ] && [ -n "$session" ]; then
    pkill -KILL -s "$session" 2>/dev/null
  fi
fi
if [ -z "$status" ]; then
  if [ -n "$interrupted" ]; then
    echo "run.sh: interrupted: ended $*, with all it started"
  else
    echo "run.sh: not contained: $* did not end within its deadline of $seconds s: ended it, with all it started"
  fi
  exit 1
fi
if [ -z "$left" ]; then
  echo "run.sh: ended with status $status, but what it left could not be counted, as no process could start: ended it all"
elif [ "$left" -gt 0 ]; then
  echo "run.sh: left $left processes behind, which were ended"
fi
if [ -n "$cgroup" ] && [ "$(sed -n 's/^max //p' "$cgroup/pids.events")" != 0 ]; then
  echo "run.sh: not contained: its processes and threads reached the limit of $max, so that some could not start"
  exit 1
fi
[ -n "$left" ] || exit 1
if [ "$fails" != 1 ] || [ "$status" = 77 ]; then
  exit "$status"
fi
if [ "$status" -ge 1 ] && [ "$status" -le 125 ]; then
  echo "run.sh: failed, as it must, with status $status"
  exit 0
fi
echo "run.sh: must fail cleanly, with a status from 1 to 125: ended with status $status"
exit 1
