#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Sets a Debian 12 machine up for the build and the suite, then runs workflow presets (configure, build,
# test): `./test.sh` the default one, `./test.sh PRESET...` those named, `./test.sh all` every one. Packages
# that are missing are installed with apt-get, which needs root.
set -euo pipefail
cd "$(dirname "$0")"

# What every preset needs, and what each needs besides, in the order `all` runs them.
common=(cmake ninja-build g++ libgtest-dev libbenchmark-dev valgrind binutils dash man-db pkg-config gzip
        dpkg-dev file lintian strace procps python3 musl-tools)
presets=(
  default  ""
  clang    "clang"
  debian-flags ""
  ubuntu-flags ""
  i386     "g++-i686-linux-gnu"
  powerpc  "g++-powerpc-linux-gnu qemu-user"
  aarch64  "g++-aarch64-linux-gnu qemu-user"
  armhf    "g++-arm-linux-gnueabihf qemu-user"
  armel    "g++-arm-linux-gnueabi qemu-user"
  mips     "g++-mips-linux-gnu qemu-user"
  mipsel   "g++-mipsel-linux-gnu qemu-user"
  mips64el "g++-mips64el-linux-gnuabi64 qemu-user"
  ppc64    "g++-powerpc64-linux-gnu qemu-user"
  ppc64el  "g++-powerpc64le-linux-gnu qemu-user"
  riscv64  "g++-riscv64-linux-gnu qemu-user"
  s390x    "g++-s390x-linux-gnu qemu-user"
  alpha    "g++-alpha-linux-gnu qemu-user"
  hppa     "g++-hppa-linux-gnu qemu-user"
  m68k     "g++-m68k-linux-gnu qemu-user"
  sparc64  "g++-sparc64-linux-gnu qemu-user"
  mips64   "g++-mips64-linux-gnuabi64 qemu-user"
  sh4      "g++-sh4-linux-gnu qemu-user"
  x32      "g++-x86-64-linux-gnux32"
  sanitize "clang libclang-rt-14-dev"  # last: its fuzzer's seeds include the other presets' libraries
)

declare -A needs
order=()
for ((i = 0; i < ${#presets[@]}; i += 2)); do
  order+=("${presets[i]}")
  needs[${presets[i]}]=${presets[i + 1]}
done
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

for preset in "${chosen[@]}"; do
  echo "=== $preset"
  start=$SECONDS
  cmake --workflow --preset "$preset"
  echo "=== $preset: passed in $((SECONDS - start)) s"
done
