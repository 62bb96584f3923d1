#!/bin/sh
# SPDX-License-Identifier: MIT
# A file over 4 GiB, which a 32-bit command stats only with 64-bit file offsets: ambrel --check gets past
# stat and judges it as it judges a small file with the same first bytes, one that exec cannot start
# and execvp hands to /bin/sh. The file is sparse, so it costs no space.
#
# usage: largefile.sh COMMAND...   COMMAND runs the ambrel under test (under an emulator, say)
set -u
# shellcheck source=tests/harness/lib.sh
. "$(dirname "$0")/harness/lib.sh"
small=$tmp/small big=$tmp/big
printf 'not a program\n' >"$small"
cp "$small" "$big"
truncate -s 5G "$big" 2>"$tmp/.err" || { echo "skipped: this file system holds no 5 GiB file: $(cat "$tmp/.err")"; exit 77; }
chmod +x "$small" "$big"
"$@" --check "$small" >"$tmp/small.out" 2>"$tmp/small.err"
want=$?
# Both outputs, as patterns: where the kernel cannot be asked (under an emulator), exec's own failure is one.
expect "ambrel --check on a 5 GiB file: as on a small one, status $want" "$want" \
  "$(sed "s,$small,$big,g" "$tmp/small.out")" "$(sed "s,$small,$big,g" "$tmp/small.err")" "$@" --check "$big"
check "... which is no program: execvp hands it to /bin/sh" grep -q -F "$small: not a program exec can start: execvp runs it with /bin/sh" "$tmp/small.out"
finish largefile
