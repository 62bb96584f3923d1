# SPDX-License-Identifier: MIT
# find_package(ambrel) gives the imported target ambrel::ambrel. A program linked with it has libambrel.so.0
# ahead of libc.so.6 among its needed libraries, so its calls of vfork make children with fork.
include(${CMAKE_CURRENT_LIST_DIR}/ambrel-targets.cmake)
