# SPDX-License-Identifier: MIT
# 64-bit little-endian MIPS Release 6, n64.
set(AMBREL_TRIPLET mipsisa64r6el-linux-gnuabi64)
set(AMBREL_QEMU qemu-mips64el)
include(${CMAKE_CURRENT_LIST_DIR}/debian-cross.cmake)
