# SPDX-License-Identifier: MIT
# Where the installed files go, and where the installed command finds the library: included by what names
# the installed paths (the command, the install rules).
#
# The loader expands $LIB in LD_PRELOAD to the directory of its own libraries, which on Debian is
# lib/<multiarch> (lib/x86_64-linux-gnu for 64-bit programs, lib/i386-linux-gnu for 32-bit x86 ones with the
# multiarch C library, lib32 with libc6-i386). Installed there, under one prefix, the copies for each ELF
# class are found through one entry, <prefix>/$LIB/libambrel.so.0, so that is the default library directory
# under any prefix; any other is named by its plain path. A native build asks this machine's loader, whose
# debugging output shows the search path it made of LD_LIBRARY_PATH=/nonexistent/$LIB (on Fedora, lib64);
# a cross build takes the target's multiarch directory.
include_guard(DIRECTORY)

if(NOT DEFINED AMBREL_LOADER_LIB AND NOT CMAKE_CROSSCOMPILING)
  try_compile(probe_built ${CMAKE_BINARY_DIR}/loader-lib SOURCES ${CMAKE_CURRENT_LIST_DIR}/loader-lib.cpp
              COPY_FILE ${CMAKE_BINARY_DIR}/loader-lib/probe)
  if(probe_built)
    execute_process(COMMAND env LC_ALL=C LD_DEBUG=libs "LD_LIBRARY_PATH=/nonexistent/$LIB" ${CMAKE_BINARY_DIR}/loader-lib/probe
                    OUTPUT_VARIABLE said ERROR_VARIABLE said)
    if(said MATCHES "/nonexistent/([^:\t ]+)[\t ]+\\(LD_LIBRARY_PATH\\)")
      set(AMBREL_LOADER_LIB ${CMAKE_MATCH_1})
    endif()
  endif()
endif()
if(NOT DEFINED AMBREL_LOADER_LIB AND CMAKE_LIBRARY_ARCHITECTURE)
  set(AMBREL_LOADER_LIB lib/${CMAKE_LIBRARY_ARCHITECTURE})
endif()
set(AMBREL_LOADER_LIB "${AMBREL_LOADER_LIB}" CACHE STRING "What the target's loader expands $LIB to")
if(NOT DEFINED CMAKE_INSTALL_LIBDIR AND AMBREL_LOADER_LIB)
  set(CMAKE_INSTALL_LIBDIR ${AMBREL_LOADER_LIB} CACHE PATH "Object code libraries (LIBDIR)")
endif()
include(GNUInstallDirs)

# The loader splits LD_PRELOAD at spaces and colons and expands $ in it, so the installed library could not
# be preloaded by its path (nor through $LIB under the prefix): such a directory is refused here, and by
# install-files.cmake.in for a prefix given at install time.
foreach(dir CMAKE_INSTALL_PREFIX CMAKE_INSTALL_FULL_LIBDIR)
  if(${dir} MATCHES "[ :;$]")  # a colon in a PATH given with -D comes as a ;
    message(FATAL_ERROR "The library directory '${CMAKE_INSTALL_FULL_LIBDIR}' (${dir} '${${dir}}') holds a space, "
                        "a colon or a $, which a path in LD_PRELOAD cannot hold")
  endif()
endforeach()

# Where the installed command finds the library: absolute, or relative to its own directory.
if(IS_ABSOLUTE "${CMAKE_INSTALL_LIBDIR}")
  set(AMBREL_INSTALLED_LIBRARY_DIR ${CMAKE_INSTALL_FULL_LIBDIR})
else()
  file(RELATIVE_PATH AMBREL_INSTALLED_LIBRARY_DIR ${CMAKE_INSTALL_FULL_BINDIR} ${CMAKE_INSTALL_FULL_LIBDIR})
endif()
