# SPDX-License-Identifier: MIT
# 32-bit big-endian MIPS Release 6, o32.
set(AMBREL_TRIPLET mipsisa32r6-linux-gnu)
set(AMBREL_QEMU qemu-mips)
include(${CMAKE_CURRENT_LIST_DIR}/debian-cross.cmake)
