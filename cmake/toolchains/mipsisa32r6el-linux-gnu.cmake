# SPDX-License-Identifier: MIT
# 32-bit little-endian MIPS Release 6, o32.
set(AMBREL_TRIPLET mipsisa32r6el-linux-gnu)
set(AMBREL_QEMU qemu-mipsel)
include(${CMAKE_CURRENT_LIST_DIR}/debian-cross.cmake)
