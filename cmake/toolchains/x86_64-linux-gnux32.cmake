# SPDX-License-Identifier: MIT
# x32, x86-64 with 32-bit pointers (ELF32): built and checked, its programs not run.
# Neither this machine's kernel nor qemu-user runs them, so there is no emulator to name.
set(AMBREL_TRIPLET x86_64-linux-gnux32)
include(${CMAKE_CURRENT_LIST_DIR}/debian-cross.cmake)
