# SPDX-License-Identifier: MIT
# x32: the x86-64 instruction set with 32-bit pointers (ELF32, machine x86-64). Neither this machine's kernel
# nor qemu-user runs its programs, so there is no emulator to name.
set(AMBREL_TRIPLET x86_64-linux-gnux32)
include(${CMAKE_CURRENT_LIST_DIR}/debian-cross.cmake)
