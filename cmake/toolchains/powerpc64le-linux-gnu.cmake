# SPDX-License-Identifier: MIT
# 64-bit little-endian PowerPC, ELFv2.
set(AMBREL_TRIPLET powerpc64le-linux-gnu)
set(AMBREL_QEMU qemu-ppc64le)
include(${CMAKE_CURRENT_LIST_DIR}/debian-cross.cmake)
