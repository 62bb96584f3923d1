# SPDX-License-Identifier: MIT
# SuperH SH-4, 32-bit little-endian: built and checked, its programs not run.
# They crash before main under qemu-sh4 here, without the library too: Debian 12's sh4 gcc drops the load and
# the test of some loops, and the C library's loader is built with it (doc/processors.md). The suite finds
# that when it is configured and skips what would run them.
set(AMBREL_TRIPLET sh4-linux-gnu)
set(AMBREL_QEMU qemu-sh4)
include(${CMAKE_CURRENT_LIST_DIR}/debian-cross.cmake)
