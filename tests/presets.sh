#!/bin/sh
# SPDX-License-Identifier: MIT
# presets.sh CMAKE SOURCE_DIR: the cross targets' presets in cmake/toolchains/presets.json are what
# cmake/toolchains/presets.cmake makes of the toolchain files beside it, which hold what each target is.
# shellcheck source=tests/harness/lib.sh
. "$(dirname "$0")/harness/lib.sh"
cmake=$1 source=$2
command -v dpkg-architecture >/dev/null || skip "no dpkg-architecture (dpkg-dev), which names each preset"

check "presets.cmake makes the presets" "$cmake" -DOUTPUT="$tmp/presets.json" -P "$source/cmake/toolchains/presets.cmake"
if changes=$(diff -u "$source/cmake/toolchains/presets.json" "$tmp/presets.json"); then
  pass "cmake/toolchains/presets.json is what presets.cmake makes"
else
  flunk "cmake/toolchains/presets.json is what presets.cmake makes (run: cmake -P cmake/toolchains/presets.cmake)" "$changes"
fi
finish presets
