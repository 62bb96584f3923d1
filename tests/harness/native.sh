#!/bin/sh
# SPDX-License-Identifier: MIT
# Runs TEST, a shell test that starts the target's programs from the host's own (the command, installation,
# dash), where this host runs the target's programs itself, as PROBE shows: a test program that prints the
# object its vfork comes from. A cross build's programs need an emulator, which such a test cannot put
# between a host program and a target one: skipped (77), with the reason. The probe runs without the
# library, so that a library the loader cannot load fails the test rather than skipping it.
#
# usage: native.sh PROBE TEST [ARG]...
set -u
probe=$1
shift
out=$(env -u LD_PRELOAD "$probe" 2>/dev/null)
status=$?
case $out in
  *"-bit: vfork from "*) exec sh "$@" ;;
esac
# What the shell made of a program the kernel would not run is no reason to print, but its status is.
echo "skipped: this host does not run the target's programs: $probe ended with status $status, without saying where its vfork comes from"
exit 77
