# SPDX-License-Identifier: MIT
# 32-bit ARM, soft-float EABI.
set(AMBREL_TRIPLET arm-linux-gnueabi)
set(AMBREL_QEMU qemu-arm)
include(${CMAKE_CURRENT_LIST_DIR}/debian-cross.cmake)
