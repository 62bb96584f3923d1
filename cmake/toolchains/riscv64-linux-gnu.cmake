# SPDX-License-Identifier: MIT
# 64-bit RISC-V.
set(AMBREL_TRIPLET riscv64-linux-gnu)
set(AMBREL_QEMU qemu-riscv64)
include(${CMAKE_CURRENT_LIST_DIR}/debian-cross.cmake)
