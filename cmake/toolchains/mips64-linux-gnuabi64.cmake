# SPDX-License-Identifier: MIT
# 64-bit big-endian MIPS, n64.
set(AMBREL_TRIPLET mips64-linux-gnuabi64)
set(AMBREL_QEMU qemu-mips64)
include(${CMAKE_CURRENT_LIST_DIR}/debian-cross.cmake)
