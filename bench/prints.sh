#!/bin/sh
# SPDX-License-Identifier: MIT
# That a benchmark runs and prints its tables: shows what COMMAND printed, and passes if it succeeded and a
# line matches PATTERN (a grep pattern for a row of its tables). Skipped (77) if a TOOL it runs is missing.
#
# usage: prints.sh PATTERN [TOOL]... -- COMMAND [ARG]...
set -u
pattern=$1
shift
while [ "$1" != -- ]; do
  command -v "$1" >/dev/null || { echo "skipped: the benchmark runs $1, which is not installed"; exit 77; }
  shift
done
shift
out=$(env -u LD_PRELOAD "$@")
status=$?
printf '%s\n' "$out"
[ "$status" -eq 0 ] || { echo "not ok: $1 exited with status $status"; exit 1; }
printf '%s\n' "$out" | grep -q -- "$pattern" || { echo "not ok: no line matches '$pattern'"; exit 1; }
