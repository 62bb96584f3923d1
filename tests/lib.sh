# SPDX-License-Identifier: MIT
# shellcheck shell=sh
# What the shell tests share: a scratch directory, removed on exit, and checks that count their failures.
# Source it, run checks, and end with `finish NAME`.
# The caller's LD_PRELOAD (eatmydata's, fakeroot's) is not these tests' to inherit: each check sets its own.
unset LD_PRELOAD
umask 022  # what the tests make, an unprivileged user must be able to read, whatever the caller's umask
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
chmod 755 "$tmp"  # for the checks that run as an unprivileged user
failures=0

pass() { echo "ok - $1"; }
flunk() {  # flunk DESCRIPTION [DETAIL]...
  echo "not ok - $1"
  shift
  for detail in "$@"; do printf '%s\n' "$detail" | sed 's/^/  /'; done
  failures=$((failures + 1))
}

# same DESCRIPTION ACTUAL EXPECTED
same() {
  if [ "$2" = "$3" ]; then pass "$1"; else flunk "$1" "expected: $3" "actual:   $2"; fi
}

# check DESCRIPTION COMMAND [ARG]...: the command succeeds; what it printed is shown if not.
check() {
  description=$1
  shift
  if out=$("$@" 2>&1); then pass "$description"; else flunk "$description" "$out"; fi
}

# expect DESCRIPTION STATUS STDOUT STDERR COMMAND [ARG]...: STDOUT and STDERR are shell patterns for all of each.
# Lines of stderr that match the grep pattern $passed_over, where a test sets one, are not part of it.
expect() {
  description=$1 want_status=$2 want_out=$3 want_err=$4
  shift 4
  out=$("$@" 2>"$tmp/.err")
  status=$?
  if [ -n "${passed_over-}" ]; then err=$(grep -v -e "$passed_over" "$tmp/.err"); else err=$(cat "$tmp/.err"); fi
  # shellcheck disable=SC2254
  case $out in $want_out) out_ok=yes ;; *) out_ok=no ;; esac
  # shellcheck disable=SC2254
  case $err in $want_err) err_ok=yes ;; *) err_ok=no ;; esac
  if [ "$status" = "$want_status" ] && [ $out_ok = yes ] && [ $err_ok = yes ]; then
    pass "$description"
  else
    flunk "$description" "status $status (want $want_status)" "stdout: $out" "stderr: $err"
  fi
}

# skip REASON: ends the test as skipped, which ctest reads from status 77.
skip() {
  echo "skipped: $1"
  exit 77
}

# Whether this runs as root as the kernel sees it: fakeroot's root is a getuid faked inside the process, which
# the kernel's own account of the process's effective user ID does not share.
is_root() {
  [ "$(sed -n 's/^Uid:[[:space:]]*[0-9]*[[:space:]]*\([0-9]*\).*/\1/p' /proc/self/status)" = 0 ]
}

# Runs COMMAND as an unprivileged user: nobody, where this runs as root.
unprivileged() {
  if is_root; then setpriv --reuid=65534 --regid=65534 --clear-groups "$@"; else "$@"; fi
}

finish() {
  if [ "$failures" -eq 0 ]; then echo "$1: all checks passed"; else echo "$1: $failures checks failed"; fi
  [ "$failures" -eq 0 ]
}
