#!/bin/sh
# SPDX-License-Identifier: MIT
# The whole suite with a broken build of the library in its place: it must fail, every test of it ended by
# its own checks (none by its deadline, none by the limit of processes it runs under), and nothing it
# started may be left. The broken library is bind-mounted over the build's in a mount namespace of this
# test's own, so that the suite runs the same programs on the same paths as ever, while the rest of the
# machine, and the suite that runs this test, keep the real library; ctest's own records of the run go to a
# scratch directory mounted over the build's. Left out are the tests that run nothing of the build under test:
# those that build what they test from the sources (label "sources"), the packages' (label "packages"), which
# compare its packages with their own, and the mutants' own.
#
# usage: contained.sh CTEST BUILD LIBRARY MUTANT
#   CTEST runs the suite of the build tree BUILD, whose library is LIBRARY; MUTANT is the broken one.
set -u
ctest=$1 build=$2 lib=$3 mutant=$4
# shellcheck source=tests/harness/lib.sh
. "$(dirname "$0")/harness/lib.sh"
is_root || skip "the suite with a broken library in its place: a mount namespace of its own needs root"
unshare -m true 2>"$tmp/unshare.log" || skip "the suite with a broken library in its place: unshare -m failed: $(cat "$tmp/unshare.log")"
[ -f "$mutant" ] && [ -f "$lib" ] || { echo "no library $lib or $mutant"; exit 1; }
# A broken library may make runaways, which only a pids cgroup holds: this test's, and one of its own for
# each test of the suite, which run.sh makes within this one's.
cgroup=${AMBREL_TEST_CGROUP-}
[ -n "$cgroup" ] || skip "the suite with a broken library in its place: run.sh could make no pids cgroup to hold it"
# shellcheck disable=SC2016  # the inner shell's to expand
inner=$(sh "$(dirname "$0")/harness/run.sh" --pids 10 30 sh -c 'echo "$AMBREL_TEST_CGROUP"')
case $inner in
  "$cgroup"/*) ;;
  *) skip "the suite with a broken library in its place: run.sh could make no pids cgroup for a test within this one's (gave '$inner')" ;;
esac

mkdir -p "$tmp/Testing" "$build/Testing"
start=$(date +%s%N)
# shellcheck disable=SC2016  # the inner shell's to expand
unshare -m sh -c 'mount --bind "$1" "$2" && mount --bind "$3/Testing" "$4/Testing" && shift 4 && exec "$@"' sh \
  "$mutant" "$lib" "$tmp" "$build" \
  "$ctest" --test-dir "$build" --parallel "$(nproc)" --label-exclude '^(sources|packages|mutants|contained)$' \
  --output-on-failure >"$tmp/suite.log" 2>&1
status=$?
elapsed=$((($(date +%s%N) - start) / 1000000))
summary=$(grep -E '^[0-9]+% tests passed' "$tmp/suite.log")
echo "the suite with $mutant: $summary, status $status, in $((elapsed / 1000)).$((elapsed % 1000 / 100)) s"
sed -n '/^The following tests FAILED:/,$p' "$tmp/suite.log"

# How many of this test's processes and threads were there at once, and whether the limit ever refused one.
if [ -f "$cgroup/pids.peak" ]; then
  echo "at most $(cat "$cgroup/pids.peak") processes and threads at once, of the $(cat "$cgroup/pids.max") allowed"
fi
case $summary in
  *", 0 tests failed"* | "") flunk "the suite fails with the broken library" "$(tail -n 20 "$tmp/suite.log")" ;;
  *) pass "the suite fails with the broken library" ;;
esac
same "no test of it reached its deadline or the limit of its processes" \
  "$(grep -E 'run\.sh: not contained|\*\*\*Timeout' "$tmp/suite.log")" ""
same "... nor all of them together that of this test" "$(sed -n 's/^max //p' "$cgroup/pids.events")" 0
# What is left in this test's process namespace, where run.sh made one, but this shell and run.sh's.
left=""
for entry in /proc/[0-9]*; do
  [ "$entry" = /proc/1 ] || [ "$entry" = /proc/$$ ] && continue
  read -r stat 2>/dev/null <"$entry/stat" || continue
  case ${stat##*) } in Z* | X*) ;; *) left="$left $stat" ;; esac
done
case $PPID:$(tr '\0' ' ' </proc/1/cmdline) in
  "1:sh "*"/run.sh --inside "*) same "nothing it started is left" "$left" "" ;;
esac

finish contained
