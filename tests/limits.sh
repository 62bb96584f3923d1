#!/bin/sh
# SPDX-License-Identifier: MIT
# The command short of resources, on a table of limits: under each limit from the lowest at which it starts
# to the lowest at which it runs its command served, what ambrel says and its status, beside what env does
# under the same limit. Where it cannot judge the library for want of open files or memory, ambrel exits
# 125 with one line that names the process's limit, and runs nothing: it never aborts, and never calls the
# good library broken ("cannot use LIBRARY: ..."). A copy of the library whose segments need more memory
# than the limit leaves is refused the same way, where the loader under env passes it over and runs the
# program unserved.
#
# Each MODE is a test of its own:
#   files   ulimit -n
#   memory  ulimit -d and ulimit -v, and the copy that needs more
#
# usage: limits.sh MODE AMBREL LIBRARY DAMAGE PROBE
#   AMBREL uses LIBRARY; DAMAGE makes damaged copies of it (damage.h); PROBE is fixtures/mapped.c, whose
#   --vfork exits 0 if its vfork made the child with fork, and --touch FILE creates FILE.
# shellcheck disable=SC2086  # a limit such as "-n 4" is two words on purpose
set -u
mode=$1 ambrel=$2 lib=$3 damage=$4 probe=$5
# shellcheck source=tests/harness/lib.sh
. "$(dirname "$0")/harness/lib.sh"

# under LIMIT COMMAND [ARG]...: COMMAND under the shell's `ulimit LIMIT`, with a deadline; on it, the
# process group that timeout makes is killed.
under() {
  limit=$1
  shift
  timeout -k 1 10 sh -c 'ulimit $1 || exit 99; shift; exec "$@"' sh "$limit" "$@"
}
# starts LIMIT: whether ambrel's own code runs under LIMIT with a row's command line. The kernel puts the
# arguments and the environment on the stack, in whole pages that count against the address-space limit,
# so a shorter command line starts under a limit where the row's leaves the loader short before any of
# ambrel's code runs. -V, put in front, ends it at once: its strings take at least the pages the row's do,
# and but 3 bytes more, which may cost the table its first row.
starts() { under "$1" "$ambrel" -V "$probe" --vfork --touch "$tmp/ran" >/dev/null 2>&1; }

# outcome LIMIT COMMAND [ARG]...: "STATUS" and the first line of what COMMAND said on standard error, in $said.
outcome() {
  limit=$1
  shift
  rm -f "$tmp/ran"
  under "$limit" "$@" >/dev/null 2>"$tmp/err"
  status=$?
  said=$(head -n 1 "$tmp/err")
  lines=$(wc -l <"$tmp/err")
}

# judge LIMIT VALUE UNIT: whether ambrel's outcome (from outcome) is one it may give under the limit: the
# probe run and served; or 125, one line that names this limit by its value, and the probe not run; or,
# where the probe run under env fails under the limit (its loader), the same failure. Prints the verdict.
judge() {
  limit=$1 value=$2 unit=$3
  case $status:$said in
    0:*) [ -e "$tmp/ran" ] && { echo "runs it, served"; return 0; } ;;
    "125:ambrel: cannot use "*) ;;
    "125:ambrel: "*"within this process's "*"limit of $value$unit (ulimit ${limit% *}): "*)
      [ "$lines" -eq 1 ] && [ ! -e "$tmp/ran" ] && { echo "names the limit"; return 0; } ;;
    *) [ "$status $said" = "$env_status $env_first" ] && [ "$status" != 125 ] && [ "$status" != 0 ] &&
      { echo "runs it, and it fails as under env"; return 0; } ;;
  esac
  echo "wrong"
  return 1
}

# Without a limit the library serves the probe, or no row could end the table (as with a broken library).
if ! timeout -k 1 10 env LD_PRELOAD="$lib" "$probe" --vfork >"$tmp/err" 2>&1; then
  flunk "without a limit, the library serves the probe" "$(cat "$tmp/err")"
  finish "limits $mode"
  exit
fi

printf '%-18s %-44s %s\n' limit "env LD_PRELOAD=LIBRARY PROBE" "ambrel PROBE"
# row LIMIT VALUE UNIT: one row of the table, for ambrel beside the good library. Its status: 0 where ambrel
# ran the probe served, 1 where it gave another outcome it may give, 2 where it gave a wrong one.
row() {
  outcome "$1" env LD_PRELOAD="$lib" "$probe" --vfork
  env_status=$status env_first=$said env_said="$status${said:+ $said}"
  outcome "$1" "$ambrel" "$probe" --vfork --touch "$tmp/ran"
  verdict=$(judge "$@")
  good=$?
  printf '%-18s %-44.44s %s\n' "ulimit $1" "$env_said" "$status${said:+ $said}"
  if [ $good -ne 0 ]; then
    flunk "ulimit $1: ambrel (status $status) neither runs it served nor names the limit" "$(cat "$tmp/err")"
    return 2
  fi
  pass "ulimit $1: ambrel $verdict"
  [ "$verdict" = "runs it, served" ]
}

# rows FLAG STEP UNIT HIGH: the rows for the limit `ulimit FLAG`, from just below the lowest value at which
# ambrel starts (found by bisection up to HIGH, to STEP) to the lowest at which it runs the probe served:
# at most 1024 steps, and none after a wrong outcome.
rows() {
  flag=$1 step=$2 unit=$3 high=$4
  starts "$flag $high" || { flunk "ambrel does not start even under ulimit $flag $high"; return; }
  low=0
  while [ $((high - low)) -gt "$step" ]; do
    middle=$(((low + high) / 2 / step * step))
    [ "$middle" -le "$low" ] && middle=$((low + step))
    if starts "$flag $middle"; then high=$middle; else low=$middle; fi
  done
  outcome "$flag $low" "$ambrel" "$probe" --vfork
  printf '%-18s %-44s %s\n' "ulimit $flag $low" "(ambrel cannot start)" "$status${said:+ $said}"
  value=$high
  for _ in $(seq 1 1024); do
    row "$flag $value" "$value" "$unit"
    case $? in
      0) served_at=$value; return ;;
      2) return ;;
    esac
    value=$((value + step))
  done
  flunk "ulimit $flag: ambrel never ran the probe served, up to $value"
}

if [ "$mode" = files ]; then
  rows -n 1 " open files" 64
  finish "limits $mode"
  exit
fi
served_at=
rows -d 4 " KiB" 1048576
rows -v 4 " KiB" 4194304
[ -n "$served_at" ] || { finish "limits $mode"; exit; }

# A segment that cannot be mapped within the limit: a copy of the library that needs 64 MiB more, beside a
# copy of ambrel, under a limit 16 MiB above the one at which ambrel runs the probe with the good library.
dir=$(command_copy "$tmp/large" "$ambrel") && "$damage" "$lib" memsz-large "$dir/libambrel.so.0"
limit="-v $((served_at + 16384))"
expect "without a limit, ambrel runs the probe served beside the large copy" 0 "loaded *" "" \
  timeout -k 1 10 "$dir/ambrel" "$probe" --vfork
outcome "$limit" env LD_PRELOAD="$dir/libambrel.so.0" "$probe" --vfork
env_status=$status env_first=$said env_said="$status${said:+ $said}"
outcome "$limit" "$dir/ambrel" "$probe" --vfork --touch "$tmp/ran"
printf '%-18s %-44.44s %s\n' "ulimit $limit" "$env_said" "$status${said:+ $said}   (a copy that needs 64 MiB more)"
if verdict=$(judge "$limit" "${limit#-v }" " KiB") && [ "$verdict" = "names the limit" ]; then
  pass "ulimit $limit, a copy that needs 64 MiB more: ambrel names the limit"
else
  flunk "ulimit $limit, a copy that needs 64 MiB more: ambrel (status $status) does not name the limit" "$(cat "$tmp/err")"
fi

finish "limits $mode"
