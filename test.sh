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
# include the other presets' libraries.
common=(cmake ninja-build g++ libgtest-dev libbenchmark-dev valgrind binutils dash man-db pkg-config gzip
        dpkg-dev file lintian strace procps python3 musl-tools libcap2-bin debhelper locales)
declare -A needs
order=()
add_preset() {
  order+=("$1")
  needs[$1]=$2
}
add_preset default ""
add_preset clang "clang"
add_preset debian-flags ""
add_preset ubuntu-flags ""
while read -r name toolchain; do
  triplet=$(sed -n 's/^set(AMBREL_TRIPLET \([^ )]*\))$/\1/p' "cmake/toolchains/$toolchain")
  packages=g++-${triplet//_/-}
  grep -q '^set(AMBREL_QEMU ' "cmake/toolchains/$toolchain" && packages+=" qemu-user"
  run=$(sed -n 's/^set(AMBREL_RUN_PACKAGES \([^)]*\)).*/\1/p' "cmake/toolchains/$toolchain")
  [[ -z $run ]] || packages+=" $run"
  add_preset "$name" "$packages"
done < <(sed -n 's|.*"name": "\([^"]*\)".*"toolchainFile": "[^"]*/cmake/toolchains/\([^"]*\)".*|\1 \2|p' cmake/toolchains/presets.json)
add_preset sanitize "clang libclang-rt-14-dev"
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

for preset in "${chosen[@]}"; do
  echo "=== $preset"
  start=$SECONDS
  cmake --workflow --preset "$preset"
  echo "=== $preset: passed in $((SECONDS - start)) s"
done
