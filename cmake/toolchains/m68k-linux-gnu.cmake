# SPDX-License-Identifier: MIT
# Motorola 68000 family (m68k).
set(AMBREL_TRIPLET m68k-linux-gnu)
set(AMBREL_QEMU qemu-m68k)
include(${CMAKE_CURRENT_LIST_DIR}/debian-cross.cmake)
