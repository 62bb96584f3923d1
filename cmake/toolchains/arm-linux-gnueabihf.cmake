# SPDX-License-Identifier: MIT
# 32-bit ARM, hard-float EABI (Thumb-2).
set(AMBREL_TRIPLET arm-linux-gnueabihf)
set(AMBREL_QEMU qemu-arm)
include(${CMAKE_CURRENT_LIST_DIR}/debian-cross.cmake)
