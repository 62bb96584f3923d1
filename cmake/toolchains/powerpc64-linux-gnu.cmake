# SPDX-License-Identifier: MIT
# 64-bit big-endian PowerPC, ELFv1.
set(AMBREL_TRIPLET powerpc64-linux-gnu)
set(AMBREL_QEMU qemu-ppc64)
include(${CMAKE_CURRENT_LIST_DIR}/debian-cross.cmake)
