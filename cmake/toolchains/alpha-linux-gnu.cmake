# SPDX-License-Identifier: MIT
# 64-bit Alpha.
set(AMBREL_TRIPLET alpha-linux-gnu)
set(AMBREL_QEMU qemu-alpha)
include(${CMAKE_CURRENT_LIST_DIR}/debian-cross.cmake)
