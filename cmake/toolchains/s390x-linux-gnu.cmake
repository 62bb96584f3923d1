# SPDX-License-Identifier: MIT
# 64-bit IBM Z.
set(AMBREL_TRIPLET s390x-linux-gnu)
set(AMBREL_QEMU qemu-s390x)
include(${CMAKE_CURRENT_LIST_DIR}/debian-cross.cmake)
