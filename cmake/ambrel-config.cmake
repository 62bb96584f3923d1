# SPDX-License-Identifier: MIT
# find_package(ambrel) gives the imported target ambrel::ambrel. A program linked with it has libambrel.so.0
# ahead of libc.so.6 among its needed libraries, so its calls of vfork make children with fork. The library
# (ambrel::library) is linked with --no-as-needed around it, so that it stays needed under --as-needed too
# (Ubuntu's default, and the LDFLAGS of many packages), where nothing in the program itself refers to vfork
# and only its libraries call it.
include(${CMAKE_CURRENT_LIST_DIR}/ambrel-targets.cmake)
if(NOT TARGET ambrel::ambrel)
  add_library(ambrel::ambrel INTERFACE IMPORTED)
  set_property(TARGET ambrel::ambrel PROPERTY INTERFACE_LINK_LIBRARIES
               -Wl,--push-state,--no-as-needed ambrel::library -Wl,--pop-state)
endif()
