# SPDX-License-Identifier: MIT
# 64-bit big-endian MIPS Release 6, n64.
set(AMBREL_TRIPLET mipsisa64r6-linux-gnuabi64)
set(AMBREL_QEMU qemu-mips64)
include(${CMAKE_CURRENT_LIST_DIR}/debian-cross.cmake)
