#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Sets a Debian 12 machine up for the build and the suite, then runs workflow presets (configure, build,
# test): `./test.sh` the default one, `./test.sh PRESET...` those named, `./test.sh all` every one. Packages
# that are missing are installed with apt-get, which needs root. `./test.sh --locale fr_CH.UTF-8 PRESET...`
# runs them in that locale, with its language first in LANGUAGE, generating it where it is missing (root
# again): the suite must pass whatever language the tools speak.
set -euo pipefail
cd "$(dirname "$0")"
locale=""
if [[ ${1-} == --locale ]]; then
  locale=${2:?test.sh: --locale needs a locale, such as fr_CH.UTF-8}
  shift 2
fi

# What every preset needs, and what each needs besides, in the order `all` runs them: the presets for this
# machine, each cross target's (cmake/toolchains/presets.json, which names its toolchain file: its compiler,
# qemu-user where the file names an emulator, and what it names in AMBREL_RUN_PACKAGES to run the target's
# programs here, as libc6-i386 for 32-bit x86), and the sanitize preset last, since its fuzzer's seeds
# include the other presets' libraries. What the suite runs counts too: git, for the packaging tests in a
# clone; bash-completion, whose own completion install.completion holds the command's up against; for this
# machine's builds, the i686 cross compiler and libc6-i386 for the tests of a program of the other ELF class,
# and clang for the sanitized probes' other compiler; for the i386 build, the 32-bit C++ runtime those
# probes link.
common=(cmake ninja-build g++ libgtest-dev libbenchmark-dev valgrind binutils dash man-db pkg-config gzip
        dpkg-dev file lintian strace procps python3 musl-tools libcap2-bin debhelper locales git
        bash-completion gdb)
machine="g++-i686-linux-gnu libc6-i386 clang libclang-rt-14-dev"
declare -A needs
order=()
add_preset() {
  order+=("$1")
  needs[$1]=$2
}
add_preset default "$machine"
add_preset clang "$machine"
add_preset debian-flags "$machine"
add_preset ubuntu-flags "$machine"
while read -r name toolchain; do
  triplet=$(sed -n 's/^set(AMBREL_TRIPLET \([^ )]*\))$/\1/p' "cmake/toolchains/$toolchain")
  packages=g++-${triplet//_/-}
  grep -q '^set(AMBREL_QEMU ' "cmake/toolchains/$toolchain" && packages+=" qemu-user"
  run=$(sed -n 's/^set(AMBREL_RUN_PACKAGES \([^)]*\)).*/\1/p' "cmake/toolchains/$toolchain")
  [[ -z $run ]] || packages+=" $run"
  [[ $triplet != i686-linux-gnu ]] || packages+=" lib32stdc++6"
  add_preset "$name" "$packages"
done < <(sed -n 's|.*"name": "\([^"]*\)".*"toolchainFile": "[^"]*/cmake/toolchains/\([^"]*\)".*|\1 \2|p' cmake/toolchains/presets.json)
add_preset sanitize "$machine"
chosen=("${@:-default}")
[[ ${chosen[*]} == all ]] && chosen=("${order[@]}")

wanted=("${common[@]}")
for preset in "${chosen[@]}"; do
  [[ -v needs[$preset] ]] || { echo "test.sh: no preset '$preset' (presets: all ${order[*]})" >&2; exit 2; }
  read -ra extra <<<"${needs[$preset]}"
  wanted+=("${extra[@]}")
done
missing=()
for package in "${wanted[@]}"; do
  dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q 'install ok installed' || missing+=("$package")
done
if ((${#missing[@]})); then
  if ((EUID != 0)); then
    echo "test.sh: missing packages: ${missing[*]}; run this as root to install them" >&2
    exit 1
  fi
  apt-get update -q
  DEBIAN_FRONTEND=noninteractive apt-get install -y -q "${missing[@]}"
fi

if [[ -n $locale ]]; then
  # locale -a names fr_CH.UTF-8 fr_CH.utf8.
  normal() { tr -d '-' | tr '[:upper:]' '[:lower:]'; }
  if ! locale -a | normal | grep -qxF "$(normal <<<"$locale")"; then
    if ((EUID != 0)); then
      echo "test.sh: the locale $locale is missing; run this as root to generate it" >&2
      exit 1
    fi
    localedef -i "${locale%%.*}" -c -f "${locale#*.}" "$locale"
  fi
  language=${locale%%.*}
  export LC_ALL=$locale LANGUAGE=$language:${language%%_*}
fi

# skipped OUTPUT: each test that ctest's OUTPUT reports skipped, with the reason the test gave, which only
# ctest's log of the run in the build directory holds: its line "skipped: REASON", or for a GoogleTest
# check the line after "FILE:LINE: Skipped".
skipped() {
  local build log names name reason
  build=$(sed -n 's/^-- Build files have been written to: //p' "$1" | tail -n 1)
  log=$build/Testing/Temporary/LastTest.log
  # Those after ctest's last summary: a test's own output may hold another run's (debhelper's suite's).
  mapfile -t names < <(awk '/^[0-9]+% tests passed/ { n = 0 }
    /^[[:space:]]*[0-9]+ - .* \(Skipped\)$/ { sub(/^[[:space:]]*[0-9]+ - /, ""); sub(/ \(Skipped\)$/, ""); names[++n] = $0 }
    END { for (i = 1; i <= n; i++) print names[i] }' "$1")
  ((${#names[@]})) && [[ -f $log ]] || return 0
  echo "=== $preset: ${#names[@]} skipped:"
  for name in "${names[@]}"; do
    reason=$(awk -v name="$name" '/^[0-9]+\/[0-9]+ Test: / { test = substr($0, index($0, ": ") + 2); given = 0 }
      test == name && (given || sub(/^skipped: /, "")) { print; exit }
      test == name && /: Skipped$/ { given = 1 }' "$log")
    echo "  $name: ${reason:-(it gave no reason)}"
  done
}
output=$(mktemp)
trap 'rm -f "$output"' EXIT
for preset in "${chosen[@]}"; do
  echo "=== $preset"
  start=$SECONDS
  status=0
  cmake --workflow --preset "$preset" 2>&1 | tee "$output" || status=$?
  skipped "$output"
  if ((status)); then
    echo "=== $preset: failed in $((SECONDS - start)) s"
    exit "$status"
  fi
  echo "=== $preset: passed in $((SECONDS - start)) s"
done
