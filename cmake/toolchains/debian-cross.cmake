# Cross build with one of Debian's cross compilers, whose C library lives under /usr/<triplet>, and test
# programs run under qemu-user with that tree as the guest's root for the loader and libraries.
# Set AMBREL_TRIPLET and AMBREL_QEMU, then include this file.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR ${AMBREL_PROCESSOR})
set(CMAKE_CXX_COMPILER ${AMBREL_TRIPLET}-g++)
set(CMAKE_FIND_ROOT_PATH /usr/${AMBREL_TRIPLET})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
if(AMBREL_QEMU)
  set(CMAKE_CROSSCOMPILING_EMULATOR ${AMBREL_QEMU} -L /usr/${AMBREL_TRIPLET})
endif()
