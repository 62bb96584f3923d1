#!/bin/sh
# SPDX-License-Identifier: MIT
# Runs COMMAND, which must fail, in a session of its own, counting the session's processes every 20 ms:
# passes if COMMAND failed within SECONDS and the session never held more than MAX processes at once. For
# the suite run against a library whose failures would otherwise turn checks into fork bombs.
#
# usage: contained.sh MAX SECONDS COMMAND [ARG]...
set -u
max=$1 seconds=$2
shift 2
setsid "$@" >/dev/null 2>&1 &
session=$!
start=$(date +%s)
most=0
while kill -0 "$session" 2>/dev/null; do
  now=$(ps -e -o sess= | grep -c "^ *$session\$")
  [ "$now" -gt "$most" ] && most=$now
  if [ $(($(date +%s) - start)) -ge "$seconds" ]; then
    pkill -KILL -s "$session"
    wait "$session"
    echo "not contained: still running after $seconds s, with up to $most processes at once"
    exit 1
  fi
  sleep 0.02
done
wait "$session"
status=$?
elapsed=$(($(date +%s) - start))
echo "ended with status $status after $elapsed s, with up to $most processes at once (at most $max allowed)"
[ "$status" -ne 0 ] && [ "$most" -le "$max" ]
