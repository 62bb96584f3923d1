# SPDX-License-Identifier: MIT
# 32-bit little-endian MIPS, o32.
set(AMBREL_TRIPLET mipsel-linux-gnu)
set(AMBREL_QEMU qemu-mipsel)
include(${CMAKE_CURRENT_LIST_DIR}/debian-cross.cmake)
