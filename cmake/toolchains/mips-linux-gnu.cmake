# SPDX-License-Identifier: MIT
# 32-bit big-endian MIPS, o32.
set(AMBREL_TRIPLET mips-linux-gnu)
set(AMBREL_QEMU qemu-mips)
include(${CMAKE_CURRENT_LIST_DIR}/debian-cross.cmake)
