#!/bin/sh
# SPDX-License-Identifier: MIT
# Runs TEST, a shell test that starts the target's programs from the host's own (the command, installation,
# dash), where this host runs the target's programs itself with the library preloaded, as PROBE shows: a
# test program that prints the object its vfork comes from. A cross build's programs need an emulator,
# which such a test cannot put between a host program and a target one: skipped (77), with the reason.
#
# usage: native.sh PROBE LIBRARY TEST [ARG]...
set -u
probe=$1 lib=$2
shift 2
out=$(env LD_PRELOAD="$lib" "$probe" 2>&1)
case $out in
  *"-bit: vfork from $lib") exec sh "$@" ;;
  *) echo "skipped: this host does not run the target's programs with its library: $probe printed: $out"; exit 77 ;;
esac
