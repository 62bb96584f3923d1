# SPDX-License-Identifier: MIT
# 64-bit SPARC.
set(AMBREL_TRIPLET sparc64-linux-gnu)
set(AMBREL_QEMU qemu-sparc64)
include(${CMAKE_CURRENT_LIST_DIR}/debian-cross.cmake)
