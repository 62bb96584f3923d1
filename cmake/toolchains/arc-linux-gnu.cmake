# SPDX-License-Identifier: MIT
# ARC, ARCv2 (HS38), 32-bit little-endian: built and checked, its programs not run.
# qemu-user has no ARC mode, so there is no emulator to name.
set(AMBREL_TRIPLET arc-linux-gnu)
include(${CMAKE_CURRENT_LIST_DIR}/debian-cross.cmake)
