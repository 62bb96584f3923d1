#!/bin/sh
# SPDX-License-Identifier: MIT
# The command against the loader, on one table of damaged libraries: each is preloaded by the loader into a
# probe that says whether its vfork was served, and put beside a copy of ambrel that runs the same probe.
# ambrel must refuse (125, running nothing) exactly where the loader would not serve, run the probe where
# it would, and never hang; but where the library holds code that the loader would run when loading it,
# which ambrel refuses by its own rule.
#
# usage: damaged.sh AMBREL LIBRARY DAMAGE PROBE LOAD_TIME_CODE VERSIONED NEEDS_RUNTIME
#   AMBREL uses LIBRARY; DAMAGE makes the damaged copies (damage.h); PROBE is fixtures/mapped.c, whose
#   --vfork exits 0 if its vfork made the child with fork, and loads no C++ runtime, as most programs do; LOAD_TIME_CODE is a build of the
#   library with a constructor, VERSIONED one whose vfork has a symbol version of its own, NEEDS_RUNTIME one
#   that imports a function of the C++ runtime without naming the runtime (which the command loads none of).
set -u
ambrel=$1 lib=$2 damage=$3 probe=$4 load_time_code=$5 versioned=$6 needs_runtime=$7
# shellcheck source=tests/harness/lib.sh
. "$(dirname "$0")/harness/lib.sh"

# row_dir NAME: the directory $tmp/NAME, holding ambrel and, once the caller makes it, the library.
row_dir() { command_copy "$tmp/$1" "$ambrel"; }
# judge NAME RULE WHAT: the loader's verdict and ambrel's on the library in $tmp/NAME. RULE is "-" where
# they must agree, "ours" where the loader serves and ambrel refuses by its own rule, and "runs-code"
# where that is so but the loader is not tried, as it would run the code that it found.
printf '%-24s %-26s %-16s %s\n' damage loader ambrel what
judge() {
  name=$1 rule=$2 what=$3 dir=$tmp/$1
  : >"$tmp/loader.err"
  if [ "$rule" = runs-code ]; then
    loader="would serve, running code" served=yes
  else
    timeout 5 env LD_PRELOAD="$dir/libambrel.so.0" "$probe" --vfork >/dev/null 2>"$tmp/loader.err"
    status=$?
    case $status in
      0) loader="serves" served=yes ;;
      124) loader="hangs (killed)" served=no ;;
      *) loader="does not serve ($status)" served=no ;;
    esac
  fi
  want=refuses
  [ $served = yes ] && [ "$rule" = - ] && want="runs it, served"
  rm -f "$tmp/ran"
  timeout 10 "$dir/ambrel" "$probe" --vfork --touch "$tmp/ran" >/dev/null 2>"$tmp/ambrel.err"
  status=$?
  err=$(head -n 2 "$tmp/ambrel.err")
  verdict="status $status"
  case $status:$err in
    0:) [ -e "$tmp/ran" ] && verdict="runs it, served" ;;
    "125:ambrel: cannot use $dir/libambrel.so.0: "*) [ ! -e "$tmp/ran" ] && verdict=refuses ;;
  esac
  printf '%-24s %-26s %-16s %s\n' "$name" "$loader" "$verdict" "$what"
  if [ "$verdict" = "$want" ]; then
    pass "as the loader: $name"
  else
    flunk "as the loader: $name ($what): ambrel $verdict, not $want" "loader: $loader: $(cat "$tmp/loader.err")" \
      "ambrel: status $status: $err"
  fi
}

"$damage" "$lib" >"$tmp/damages" || flunk "damage lists its damages"
while read -r name rule what; do
  dir=$(row_dir "$name") && "$damage" "$lib" "$name" "$dir/libambrel.so.0"
  judge "$name" "$rule" "$what"
done <"$tmp/damages"

dir=$(row_dir load-time-code) && cp "$load_time_code" "$dir/libambrel.so.0"
judge load-time-code ours "a constructor (it writes a line when run)"
dir=$(row_dir versioned) && cp "$versioned" "$dir/libambrel.so.0"
judge versioned - "vfork with a symbol version of its own"
dir=$(row_dir needs-runtime) && cp "$needs_runtime" "$dir/libambrel.so.0"
judge needs-runtime - "imports a function that only the C++ runtime defines"
dir=$(row_dir pie) && cp "$probe" "$dir/libambrel.so.0"
judge pie - "a position-independent executable"
dir=$(row_dir fifo) && mkfifo "$dir/libambrel.so.0"
judge fifo - "a FIFO"
dir=$(row_dir directory) && mkdir "$dir/libambrel.so.0"
judge directory - "a directory"
dir=$(row_dir char-device) && ln -s /dev/zero "$dir/libambrel.so.0"
judge char-device - "/dev/zero, a character device"
dir=$(row_dir missing)
judge missing - "no file"

finish damaged
