# SPDX-License-Identifier: MIT
# Cross build with one of Debian's cross compilers, whose C library lives under /usr/<triplet>. Where
# AMBREL_QEMU names an emulator, test programs run under it with that tree as the guest's root for the
# loader and libraries.
# Each cross target has a toolchain file here named by its triplet: its first comment line says what the
# target is; it sets AMBREL_TRIPLET (and AMBREL_QEMU), then includes this file. From it, presets.cmake makes
# the target's presets, named as Debian names its architecture, and test.sh installs its compiler
# (g++-<triplet>), with AMBREL_QEMU qemu-user, and the packages AMBREL_RUN_PACKAGES names, which run the
# target's programs here.
set(CMAKE_SYSTEM_NAME Linux)
string(REGEX MATCH "^[^-]+" CMAKE_SYSTEM_PROCESSOR ${AMBREL_TRIPLET})
set(CMAKE_CXX_COMPILER ${AMBREL_TRIPLET}-g++)
set(CMAKE_FIND_ROOT_PATH /usr/${AMBREL_TRIPLET})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
if(AMBREL_QEMU)
  # qemu-user keeps its translated code in GLib structures, whose GSlice allocator is not fork-safe: a guest
  # that forks while its other threads run can leave the child deadlocked inside the emulator (seen here
  # about once in twenty runs of the load check). With plain malloc, which is fork-safe, it never did.
  set(CMAKE_CROSSCOMPILING_EMULATOR env G_SLICE=always-malloc ${AMBREL_QEMU} -L /usr/${AMBREL_TRIPLET})
endif()
