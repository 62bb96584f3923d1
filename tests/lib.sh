# SPDX-License-Identifier: MIT
# shellcheck shell=sh
# What the shell tests share: a scratch directory, removed on exit, and checks that count their failures.
# Source it, run checks, and end with `finish NAME`.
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
expect() {
  description=$1 want_status=$2 want_out=$3 want_err=$4
  shift 4
  out=$("$@" 2>"$tmp/.err")
  status=$?
  err=$(cat "$tmp/.err")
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

# Runs COMMAND as an unprivileged user: nobody, where this runs as root.
unprivileged() {
  if [ "$(id -u)" != 0 ]; then "$@"; else setpriv --reuid=65534 --regid=65534 --clear-groups "$@"; fi
}

finish() {
  if [ "$failures" -eq 0 ]; then echo "$1: all checks passed"; else echo "$1: $failures checks failed"; fi
  [ "$failures" -eq 0 ]
}
