# SPDX-License-Identifier: MIT
# shellcheck shell=sh
# What the shell tests share: a scratch directory, removed on exit; checks that count their failures; and
# what several tests ask of a program, the loader or the build. Source it from a test in tests/, run checks,
# and end with `finish NAME`.
# The caller's LD_PRELOAD (eatmydata's, fakeroot's) is not these tests' to inherit: each check sets its own.
unset LD_PRELOAD
umask 022  # what the tests make, an unprivileged user must be able to read, whatever the caller's umask
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
chmod 755 "$tmp"  # for the checks that run as an unprivileged user
# ... who must reach it too, which a private TMPDIR (root's ~/tmp, mode 0700) bars: there it is made in
# /tmp instead. Where that user cannot write to TMPDIR, what the test runs gets one in it that every user can.
nobody_can() { setpriv --reuid=65534 --regid=65534 --clear-groups test "$@" 2>/dev/null; }
if [ "$(awk '/^Uid:/ { print $3 }' /proc/self/status)" = 0 ]; then
  if ! nobody_can -x "$tmp"; then
    rm -rf "$tmp"
    tmp=$(mktemp -d -p /tmp)
    chmod 755 "$tmp"
  fi
  if ! nobody_can -w "${TMPDIR:-/tmp}"; then
    mkdir "$tmp/.tmp" && chmod 1777 "$tmp/.tmp"
    TMPDIR=$tmp/.tmp
    export TMPDIR
  fi
fi
failures=0
fixtures=$(dirname "$0")/fixtures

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

# elf_bits FILE: its ELF class, in bits.
elf_bits() { echo $(($(od -An -tu1 -j4 -N1 "$1") * 32)); }

# loader_lib [RUNNER]... PROGRAM [ARG]...: what PROGRAM's loader expands $LIB to, as its debugging output of
# the search path it makes of LD_LIBRARY_PATH shows (the last one shown, where a RUNNER starts PROGRAM).
loader_lib() {
  # shellcheck disable=SC2016  # $LIB is the loader's to expand
  LD_DEBUG=libs LD_LIBRARY_PATH='/nonexistent/$LIB' "$@" 2>&1 >/dev/null |
    sed -n 's|.*/nonexistent/\([^:[:space:]]*\)[[:space:]]*(LD_LIBRARY_PATH).*|\1|p' | tail -n 1
}

# build_jobs: the parallelism of the builds a test makes, as the caller gives it: CMAKE_BUILD_PARALLEL_LEVEL,
# which cmake --build reads itself, or parallel=N in DEB_BUILD_OPTIONS; without either, one job, as debhelper
# runs. Exported for cmake --build.
build_jobs() {
  jobs=$(printf '%s\n' "${DEB_BUILD_OPTIONS-}" | tr ' ' '\n' | sed -n 's/^parallel=\([0-9][0-9]*\)$/\1/p' | tail -n 1)
  CMAKE_BUILD_PARALLEL_LEVEL=${CMAKE_BUILD_PARALLEL_LEVEL:-${jobs:-1}}
  export CMAKE_BUILD_PARALLEL_LEVEL
}

# command_copy DIR AMBREL [LIBRARY]: DIR holding a copy of the command AMBREL, and of LIBRARY as the
# libambrel.so.0 beside it where one is given (elsewhere that is for the caller to make); prints DIR.
command_copy() {
  mkdir -p "$1" && cp "$2" "$1/ambrel" && { [ -z "${3-}" ] || cp "$3" "$1/libambrel.so.0"; } && echo "$1"
}

# The probe that says whether the library is mapped into a process (fixtures/mapped.c): build_probe NAME
# COMPILER [FLAG]... builds it as $tmp/NAME, or fails with why in $why.
build_probe() {
  name=$1
  shift
  "$@" -o "$tmp/$name" "$fixtures/mapped.c" 2>"$tmp/$name.log" && return 0
  # shellcheck disable=SC2034  # for the caller
  why="the $name probe: $* failed: $(cat "$tmp/$name.log")"
  return 1
}
# shell_probe PROBE: a line for a shell script that has PROBE say what the shell that runs it is and whether
# the library is mapped into it. The shell goes on after it, so that it does not exec the probe in its place.
shell_probe() {
  # shellcheck disable=SC2016  # for the shell that runs the line to expand
  printf '"%s" --of $$ && exit\n' "$1"
}

# agree DESCRIPTION EXPECTED AMBREL COMMAND [RUNNER]...: RUNNER runs AMBREL COMMAND, whose final program is
# a probe, and AMBREL --check COMMAND. EXPECTED is what the run shows: loaded (and the probe's vfork the
# library's), shadowed (loaded, but its vfork another object's), not-loaded, or "exit N" where exec fails;
# --check must exit 0 where it was loaded and not shadowed, 1 where not, and exec's status where exec
# failed, and where it ran, the program --check judges last is the one the probe spoke for. Where a test sets
# broken_elsewhere, an /etc/ld.so.preload entry leaves a loader of another kind without a copy, and
# --check must exit 1 for a program that is served all the same.
agree() {
  description=$1 expected=$2 amb=$3 command=$4
  shift 4
  real=$("$@" "$amb" "$command" 2>"$tmp/real.err")
  real_status=$?
  verdict=$("$@" "$amb" --check "$command" 2>"$tmp/check.err")
  check_status=$?
  case $real in
    loaded\ *) seen=loaded want=${broken_elsewhere:+1} want=${want:-0} ;;
    not-loaded\ *) seen=not-loaded want=1 ;;
    shadowed\ *) seen=shadowed want=1 ;;
    *) seen="exit $real_status" want=$real_status ;;
  esac
  judged=$(printf '%s\n' "$verdict" | tail -n 1 | sed 's/: \(not \)*served.*//')
  same_program=yes
  if [ "$want" -le 1 ]; then
    [ "$(realpath "$judged" 2>/dev/null)" = "${real#* }" ] || same_program=no
  fi
  if [ "$seen" = "$expected" ] && [ "$check_status" = "$want" ] && [ $same_program = yes ]; then
    pass "$description ($seen, --check $check_status)"
  else
    flunk "$description" "run:     $seen (want $expected): $real $(cat "$tmp/real.err")" \
      "--check: status $check_status (want $want), judged '$judged'" "$verdict" "$(cat "$tmp/check.err")"
  fi
}

# build_noptrace CXX: $noptrace, a command that runs a command where ptrace fails (fixtures/noptrace.c), as
# a container's seccomp profile makes it: --check then reads the files.
build_noptrace() { noptrace=$tmp/noptrace && "$1" -x c++ -o "$noptrace" "$fixtures/noptrace.c"; }
