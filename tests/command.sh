#!/bin/sh
# SPDX-License-Identifier: MIT
# The ambrel command, running a command: options, exec as env(1) does it, the environment that reaches the
# command, LD_PRELOAD, and refusing to run the command where the loader could not load the library.
#
# usage: command.sh AMBREL LIBRARY OTHER_LIBRARY CHECKS EXECENV
#   AMBREL uses LIBRARY, the library beside it; OTHER_LIBRARY is any other preloadable library; CHECKS the
#   test program; EXECENV the fixture that runs a program with an exact environment.
set -u
ambrel=$1 lib=$2 other=$3 checks=$4 execenv=$5
# shellcheck source=tests/harness/lib.sh
. "$(dirname "$0")/harness/lib.sh"
# In a 32-bit build on a 64-bit host the host's programs run here (sh, env, printf) are 64-bit: their loader
# says that it passes over the 32-bit library, which is the loader's to say. What is checked is what ambrel does.
if [ -n "$(LD_PRELOAD=$lib /bin/true 2>&1)" ]; then
  passed_over="^ERROR: ld.so: object '.*' from LD_PRELOAD cannot be preloaded (wrong ELF class: ELFCLASS[0-9]*): ignored.\$"
fi

expect "-h prints usage"                 0 "Usage: ambrel *" "" "$ambrel" -h
expect "--help prints usage"             0 "Usage: ambrel *" "" "$ambrel" --help
expect "-V prints the version"           0 "ambrel [0-9]*.[0-9]*.[0-9]*" "" "$ambrel" -V
expect "--version prints the version"    0 "ambrel [0-9]*.[0-9]*.[0-9]*" "" "$ambrel" --version
# --help and the manual page (the build's, beside the command) list the same options.
help_options=$("$ambrel" --help | sed -n 's/^ \{2,\}\(-[^ ,]*\)\(, \(-[^ ,]*\)\)\{0,1\}\( [A-Z]*\)\{0,1\}  .*/\1 \3/p' | tr ' ' '\n' | grep . | LC_ALL=C sort)
man_options=$(sed -n '/^\.SH OPTIONS/,/^\.SH [^O]/{/^\.TP/{n;p;};}' "$(dirname "$ambrel")/ambrel.1" | sed 's/^\.BR* //; s/\\-/-/g; s/[",]/ /g' |
  tr ' ' '\n' | grep '^-' | grep -vx -- -- | LC_ALL=C sort)
same "--help and the manual page list the same options" "$help_options" "$man_options"
expect "help that cannot be written fails" 125 "" "ambrel: write error: *" sh -c '"$1" --help >&-' sh "$ambrel"
expect "a version that cannot be written fails" 125 "" "ambrel: write error: *" sh -c '"$1" -V >/dev/full' sh "$ambrel"
expect "no command"                      125 "" "ambrel: no command given*" "$ambrel"
expect "options but no command"          125 "" "ambrel: no command given*" "$ambrel" --
expect "an unknown option"               125 "" "ambrel: unknown option '--frobnicate'*" "$ambrel" --frobnicate
# Not found in a PATH whose directories any user may search (one it may not makes it 126, as execvp says).
expect "after --, a command with a dash" 127 "" "ambrel: -x: No such file or directory" env PATH=/usr/bin:/bin "$ambrel" -- -x
expect "the exit status passes through"  3 "" "" "$ambrel" sh -c 'exit 3'
expect "death by a signal passes through" 143 "" "" "$ambrel" sh -c 'kill -TERM $$'
expect "the command keeps the process ID" 0 same "" sh -c 'pid=$$; exec "$1" sh -c "[ \$\$ = $pid ] && echo same"' sh "$ambrel"
expect "arguments reach the command unchanged" 0 "<a  b><\*><-x><--><><\$HOME>" "" \
  "$ambrel" printf '<%s>' 'a  b' '*' -x -- '' '$HOME'
expect "options before the command, its own after it" 0 "<-V>" "" "$ambrel" -- printf '<%s>' -V

# Exec, side by side with env(1): the same exit status and output, in a directory of odd files, with PATH
# as each case sets it. Where env reports a failure of its own, ambrel reports it as its own.
work=$tmp/work
mkdir -p "$work/dir" "$work/p1" "$work/p2" "$work/p3"
: >"$work/plain"
printf 'echo from sh\n' >"$work/noshebang"
printf '#!/nonexistent/sh\n' >"$work/badinterp"
printf '\001\002\003garbage\n' >"$work/garbage"
printf 'echo here\n' >"$work/here"
ln -s "$work/nonexistent" "$work/dangling"
printf 'echo p2\n' >"$work/p2/tool"
: >"$work/p1/tool"
: >"$work/p3/tool"
chmod +x "$work/noshebang" "$work/badinterp" "$work/garbage" "$work/here" "$work/p2/tool"
# differ DESCRIPTION PATH-SETTING COMMAND: PATH-SETTING is "keep", "unset" or a value for PATH.
differ() {
  description=$1 setting=$2 command=$3
  case $setting in
    keep) set -- env ;;
    unset) set -- env -u PATH ;;
    *) set -- env PATH="$setting" ;;
  esac
  env_out=$(cd "$work" && "$@" /usr/bin/env "$command" 2>"$tmp/env.err")
  env_status=$?
  amb_out=$(cd "$work" && "$@" "$ambrel" "$command" 2>"$tmp/amb.err")
  amb_status=$?
  env_err=$(cat "$tmp/env.err") amb_err=$(cat "$tmp/amb.err")
  own=yes
  case $env_err in /usr/bin/env:*) case $amb_err in "ambrel: $command: "*) ;; *) own=no ;; esac ;; esac
  if [ "$env_status" = "$amb_status" ] && [ "$env_out" = "$amb_out" ] && [ $own = yes ]; then
    pass "exec as env does it: $description (status $amb_status)"
  else
    flunk "exec as env does it: $description" "env:    status $env_status, stdout '$env_out', stderr '$env_err'" \
      "ambrel: status $amb_status, stdout '$amb_out', stderr '$amb_err'"
  fi
}
differ "found in PATH"                       keep echo
differ "not found"                           keep no-such-command
differ "an empty name"                       keep ''
differ "a directory"                         keep ./dir
differ "a file that is not executable"       keep ./plain
differ "a file without #!: run by /bin/sh"   keep ./noshebang
differ "a missing interpreter"               keep ./badinterp
differ "garbage with the execute bit"        keep ./garbage
differ "a dangling symbolic link"            keep ./dangling
differ "a path through a file"               keep /bin/true/
differ "PATH empty: the current directory"   "" here
differ "PATH with an empty entry"            "/nonexistent::/also-nonexistent" here
differ "PATH with a trailing colon"          "/usr/bin:" here
differ "PATH unset: the default"             unset true
differ "PATH unset: not the current directory" unset here
differ "passed over when not executable"     "$work/p1:$work/p2" tool
differ "found, but nowhere executable"       "$work/p1:$work/p3" tool
mkfifo "$work/fifo" && chmod +x "$work/fifo" && printf '#!%s\n' "$work/fifo" >"$work/by-fifo" && chmod +x "$work/by-fifo"
differ "a FIFO, which is no program"         keep ./fifo
differ "a FIFO as the interpreter"           keep ./by-fifo
for name in fifo by-fifo; do
  expect "--check: $name: exec's answer at once, nothing opened that would wait" 126 "*" "ambrel: ./$name: Permission denied" \
    sh -c 'cd "$1" && exec "$2" --check "./$3"' sh "$work" "$ambrel" "$name"
done

# The environment reaches the command exactly, in order, with only LD_PRELOAD changed: also variables
# that a shell script would have used itself, IFS, and values with newlines.
nl='
'
set -- IFS=": $nl" version=mine library=x preload=y "multi=line one${nl}line two" PATH="$PATH" empty=
env -i "$@" /usr/bin/env -0 >"$tmp/plain.env"
{ cat "$tmp/plain.env"; printf 'LD_PRELOAD=%s\0' "$lib"; } >"$tmp/expected.env"
env -i "$@" "$ambrel" /usr/bin/env -0 >"$tmp/ambrel.env"
check "the environment is passed on exactly, LD_PRELOAD added" cmp "$tmp/expected.env" "$tmp/ambrel.env"
env -i A=1 LD_PRELOAD="$other" B=2 "$ambrel" /usr/bin/env -0 >"$tmp/ambrel.env"
printf '%s\0' A=1 "LD_PRELOAD=$lib:$other" B=2 >"$tmp/expected.env"
check "... and LD_PRELOAD keeps its place" cmp "$tmp/expected.env" "$tmp/ambrel.env"

expect "LD_PRELOAD unset: the library alone" 0 "$lib" "" env -u LD_PRELOAD "$ambrel" printenv LD_PRELOAD
expect "LD_PRELOAD empty: the library alone" 0 "$lib" "" env LD_PRELOAD= "$ambrel" printenv LD_PRELOAD
expect "the library goes first, entries already there stay byte for byte" 0 "$lib:$other  $other" "" \
  env LD_PRELOAD="$other  $other" "$ambrel" printenv LD_PRELOAD
expect "ambrel under ambrel adds it once" 0 "$lib" "" "$ambrel" "$ambrel" printenv LD_PRELOAD
expect "already listed: the list stays as it was" 0 "$other $lib" "" \
  env LD_PRELOAD="$other $lib" "$ambrel" printenv LD_PRELOAD
binding='--gtest_filter=Binding.*'
expect "the command's vfork is the library's" 0 "*PASSED*" "" "$ambrel" "$checks" "$binding"
tab=$(printf '\t')
expect "an entry joined by a tab is one entry: the library is still loaded" 0 "*PASSED*" "*" \
  env LD_PRELOAD="$other$tab$lib" "$ambrel" "$checks" "$binding"
expect "... and by a newline" 0 "*PASSED*" "*" env LD_PRELOAD="$other$nl$lib" "$ambrel" "$checks" "$binding"
expect "LD_PRELOAD twice: the loader reads the last, so the library is added to it" 0 "*PASSED*" "" \
  "$execenv" LD_PRELOAD="$lib" LD_PRELOAD="$other" -- "$ambrel" "$checks" "$binding"
"$execenv" LD_PRELOAD="$other" LD_PRELOAD="$lib" -- "$ambrel" /usr/bin/env -0 >"$tmp/ambrel.env"
printf '%s\0' "LD_PRELOAD=$other" "LD_PRELOAD=$lib" >"$tmp/expected.env"
check "LD_PRELOAD twice, the last listing it: the environment is passed on as it was" \
  cmp "$tmp/expected.env" "$tmp/ambrel.env"

# SIGCHLD ignored by the caller: --check still waits for the processes it starts, and COMMAND inherits the
# setting as it was given, under --require too.
want=$(sh -c 'trap "" CHLD; exec grep "^SigIgn:" /proc/self/status')
expect "SIGCHLD ignored: --check asks the kernel all the same" 0 "*: served: the loader would load $lib" "" \
  sh -c 'trap "" CHLD; exec "$1" --check "$2"' sh "$ambrel" "$execenv"
expect "... and --require passes the setting on to COMMAND" 0 "$want" "" \
  sh -c 'trap "" CHLD; exec "$1" --require "$2" -- /usr/bin/grep "^SigIgn:" /proc/self/status' sh "$ambrel" "$execenv"

# Under gdb, ambrel runs to its end, a plain run and --check: it loads the library on trial by its path,
# never by a /proc/self/fd name, which gdb would open in its own process and wait on.
if command -v gdb >/dev/null; then
  for command in "" --check; do
    # Into a file: where gdb hangs and is killed, the inferior it held would keep a pipe open.
    timeout -s KILL 120 gdb -nx -batch -ex run --args "$ambrel" $command "$execenv" >"$tmp/gdb.out" 2>&1 </dev/null
    status=$? out=$(cat "$tmp/gdb.out")
    case $status:$out in
      0:*"exited normally"* | 0:*"exited with code"*) pass "under gdb, ambrel ${command:-(run)} runs to its end" ;;
      *) flunk "under gdb, ambrel ${command:-(run)} runs to its end" "status $status" "$out" ;;
    esac
  done
else
  echo "skipped: under gdb: no gdb here (test.sh installs it)"
fi

# Fail closed: a copy of ambrel beside each kind of library the loader cannot load refuses to run anything.
size=$(wc -c <"$lib")
header=$(od -An -tu1 -N6 "$lib" | tr -s ' ' | sed 's/^ //')
patched() {  # patched OFFSET BYTE: the library with one byte changed
  { head -c "$1" "$lib"; printf "\\$(printf '%03o' "$2")"; tail -c +$(($1 + 2)) "$lib"; }
}
fixture() { command_copy "$tmp/fixtures/$1" "$ambrel"; }  # fixture NAME: a copy of ambrel; the library is the caller's
refused() {  # refused DESCRIPTION DIR REASON [RUNNER]: ambrel in DIR exits 125 with REASON and runs nothing
  description=$1 dir=$2 reason=$3
  shift 3
  rm -f "$tmp/ran"
  expect "refused: $description" 125 "" "ambrel: cannot use $dir/libambrel.so.0: $reason" \
    "$@" "$dir/ambrel" sh -c ': >"$1"' sh "$tmp/ran"
  check "... and the command never ran" test ! -e "$tmp/ran"
}
dir=$(fixture missing)
refused "the library missing" "$dir" "No such file or directory"
dir=$(fixture empty) && : >"$dir/libambrel.so.0"
refused "an empty file" "$dir" "an empty file"
dir=$(fixture text) && echo "not a library" >"$dir/libambrel.so.0"
refused "a text file" "$dir" "not an ELF file"
dir=$(fixture headers) && head -c 100 "$lib" >"$dir/libambrel.so.0"
refused "truncated inside its program headers" "$dir" "truncated: *"
dir=$(fixture segments) && head -c $((size / 4)) "$lib" >"$dir/libambrel.so.0"
refused "truncated inside its segments" "$dir" "truncated: *"
dir=$(fixture directory) && mkdir "$dir/libambrel.so.0"
refused "a directory" "$dir" "not a regular file"
dir=$(fixture class) && patched 4 $((3 - $(echo "$header" | cut -d' ' -f5))) >"$dir/libambrel.so.0"
refused "another ELF class" "$dir" "built for *, not for *"
dir=$(fixture order) && patched 5 $((3 - $(echo "$header" | cut -d' ' -f6))) >"$dir/libambrel.so.0"
refused "another byte order" "$dir" "built for *-endian), not for *"
dir=$(fixture program) && cp "$checks" "$dir/libambrel.so.0"
refused "a program, not a shared object" "$dir" "not a shared object"
dir=$(fixture unreadable) && cp "$lib" "$dir/libambrel.so.0" && chmod 000 "$dir/libambrel.so.0"
refused "unreadable for the user" "$dir" "Permission denied" unprivileged
for name in "with space" "with:colon" 'with$PLATFORM'; do
  dir=$(fixture "$name") && cp "$lib" "$dir/libambrel.so.0"
  expect "refused: a library path $name, which LD_PRELOAD cannot hold" 125 "" \
    "ambrel: cannot use $dir/libambrel.so.0: LD_PRELOAD cannot hold *" "$dir/ambrel" true
done
dir=$(fixture "with${tab}tab") && cp "$lib" "$dir/libambrel.so.0"
expect "a library path with a tab is used" 0 "*PASSED*" "" "$dir/ambrel" "$checks" "$binding"
dir=$(fixture good) && cp "$lib" "$dir/libambrel.so.0"
expect "a copy of ambrel moved with its library uses it" 0 "$dir/libambrel.so.0" "" "$dir/ambrel" printenv LD_PRELOAD

# Messages: a name with a control character is quoted as env quotes it (in the C locale, as ambrel is not
# localized), so that each message is one line; standard output is written before an error.
i=0
for name in 'a\nb' 'a\rb' 'tab\there' '\033[0m' 'bell\a\b\f\v' 'a\001b' 'del\177' 'caf\303\251\n!' 'it'\''s\\\nx'; do
  i=$((i + 1))
  name=$(printf "$name")
  env_err=$(LC_ALL=C env "$name" 2>&1 | head -n 1)
  amb_err=$("$ambrel" "$name" 2>&1)
  same "a name holding control characters is quoted as env quotes it, case $i" "${amb_err#ambrel: }" "${env_err#env: }"
done
expect "a name without control characters is shown as it is" 127 "" "ambrel: it's \\\\ plain: No such file or directory" \
  env PATH=/usr/bin:/bin "$ambrel" "it's \\ plain"
dir=$(fixture "new${nl}line")
expect "a library path with a newline is quoted" 125 "" \
  "ambrel: cannot use '$tmp/fixtures/new\\\\nline/libambrel.so.0': No such file or directory" "$dir/ambrel" true
printf '#!%s/missing-interpreter\n' "$tmp" >"$tmp/script" && printf '#!%s/script\n' "$tmp" >"$tmp/nested"
chmod +x "$tmp/script" "$tmp/nested"
expect "--check: the findings come before the error that ends them" 127 \
  "$tmp/nested: a script, run by $tmp/script${nl}$tmp/script: its interpreter $tmp/missing-interpreter: *${nl}ambrel: $tmp/nested: *" "" \
  sh -c '"$1" --check "$2" 2>&1' sh "$ambrel" "$tmp/nested"

# The kernel passes no string of the environment longer than 32 pages, its NUL included (MAX_ARG_STRLEN):
# here, exactly that passes and a byte more does not. ambrel refuses an LD_PRELOAD that the library's
# entry would push past it, as its own failure, and passes one that fits. The padding is spaces, which the
# loader passes over.
limit=$((32 * $(getconf PAGESIZE)))
spaces() { head -c "$1" /dev/zero | tr '\0' ' '; }
fill=$(spaces $((limit - 3)))
expect "the kernel: a variable of $limit bytes with its NUL is passed" 0 "" "" env X="$fill" /bin/true
expect "the kernel: one of $((limit + 1)) is not" 126 "" "*Argument list too long*" sh -c 'X="$1"x exec /bin/true' sh "$fill"
fill=$(spaces $((limit - ${#lib} - 13)))
expect "LD_PRELOAD that reaches exactly the limit with the library: the command runs" 0 "" "" \
  env LD_PRELOAD="$fill" "$ambrel" /bin/true
expect "... a byte more: ambrel's own failure" 125 "" \
  "ambrel: LD_PRELOAD would be too long with the library added: $((limit + 1)) bytes *, over exec's limit of $limit *" \
  env LD_PRELOAD="$fill " "$ambrel" /bin/true

finish command
