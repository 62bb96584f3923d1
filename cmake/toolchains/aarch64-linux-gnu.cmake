# SPDX-License-Identifier: MIT
# 64-bit ARM (AArch64).
set(AMBREL_TRIPLET aarch64-linux-gnu)
set(AMBREL_QEMU qemu-aarch64)
include(${CMAKE_CURRENT_LIST_DIR}/debian-cross.cmake)
