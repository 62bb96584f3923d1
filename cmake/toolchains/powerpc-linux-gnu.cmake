# SPDX-License-Identifier: MIT
# 32-bit big-endian PowerPC, the platform the library was first made for.
set(AMBREL_TRIPLET powerpc-linux-gnu)
set(AMBREL_QEMU qemu-ppc)
include(${CMAKE_CURRENT_LIST_DIR}/debian-cross.cmake)
