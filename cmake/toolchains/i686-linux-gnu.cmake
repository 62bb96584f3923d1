# SPDX-License-Identifier: MIT
# 32-bit x86, run natively with libc6-i386.
# Debian's i686 cross compiler; its programs run on a 64-bit machine with the 32-bit loader and C library of
# libc6-i386.
set(AMBREL_TRIPLET i686-linux-gnu)
set(AMBREL_RUN_PACKAGES libc6-i386)  # the 32-bit loader and C library, which the cross compiler does not bring
# libc6-i386 brings no 32-bit C++ runtime, so the test programs carry their own (the command needs none).
set(CMAKE_EXE_LINKER_FLAGS_INIT "-static-libstdc++ -static-libgcc")
set(CMAKE_SHARED_LINKER_FLAGS_INIT "-static-libstdc++ -static-libgcc")
include(${CMAKE_CURRENT_LIST_DIR}/debian-cross.cmake)
