# SPDX-License-Identifier: MIT
# SuperH SH-4, 32-bit little-endian.
set(AMBREL_TRIPLET sh4-linux-gnu)
set(AMBREL_QEMU qemu-sh4)
include(${CMAKE_CURRENT_LIST_DIR}/debian-cross.cmake)
