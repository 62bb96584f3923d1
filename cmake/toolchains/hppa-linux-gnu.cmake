# SPDX-License-Identifier: MIT
# 32-bit PA-RISC (HPPA).
set(AMBREL_TRIPLET hppa-linux-gnu)
set(AMBREL_QEMU qemu-hppa)
include(${CMAKE_CURRENT_LIST_DIR}/debian-cross.cmake)
