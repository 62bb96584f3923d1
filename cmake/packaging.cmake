# SPDX-License-Identifier: MIT
# Packages. `cmake --build BUILD --target package` makes the target's Debian packages, one per install
# component; `--target package_source` makes a source archive without build trees.
set(AMBREL_MAINTAINER "The ambrel authors <ambrel@example.org>" CACHE STRING "Maintainer of the Debian packages")

# Per package: its component, name, section, and description (a summary line, then the long description).
set(ambrel_packages
  runtime libambrel0 libs
  "vfork as fork, for dynamically linked programs
libambrel.so.0 takes the place of the C library's vfork in every process that
loads it ahead of the C library: each call creates the child with fork and
returns fork's result unchanged. Programs that misuse vfork, and tools that
cannot follow a real vfork, get fork's well-defined behaviour."
  development libambrel-dev libdevel
  "vfork as fork: development files
The development link, the pkg-config file and the CMake package for linking a
program against libambrel.so.0, ahead of the C library, so that its calls of
vfork make children with fork without any environment."
  command ambrel utils
  "run a command with vfork made into fork
ambrel runs a command with libambrel.so.0 first in LD_PRELOAD, as env(1) would
run it, and runs nothing if the loader could not load the library.
ambrel --check says whether the library would be loaded into a program, and if
not, why not.")

configure_file(${PROJECT_SOURCE_DIR}/packaging/changelog packaging/changelog @ONLY)
execute_process(COMMAND ${AMBREL_GZIP} -n -9 -f ${CMAKE_BINARY_DIR}/packaging/changelog COMMAND_ERROR_IS_FATAL ANY)
set(CPACK_COMPONENTS_ALL)
while(ambrel_packages)
  list(POP_FRONT ambrel_packages component package section description)
  string(TOUPPER ${component} COMPONENT)
  list(APPEND CPACK_COMPONENTS_ALL ${component})
  set(CPACK_DEBIAN_${COMPONENT}_PACKAGE_NAME ${package})
  set(CPACK_DEBIAN_${COMPONENT}_PACKAGE_SECTION ${section})
  set(CPACK_DEBIAN_${COMPONENT}_DESCRIPTION "${description}")
  # Each package has its own copyright and changelog, installed only when the component is.
  install(FILES ${PROJECT_SOURCE_DIR}/packaging/copyright ${CMAKE_BINARY_DIR}/packaging/changelog.gz
          DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/doc/${package} COMPONENT ${component} EXCLUDE_FROM_ALL)
endwhile()
# Where the library has no RELRO segment (MIPS: its only writable data is the GOT, which the linker always
# places after the end of RELRO), lintian warns that it lacks one; the package says why.
install(CODE "
  execute_process(COMMAND [[${CMAKE_READELF}]] -lW [[$<TARGET_FILE:ambrel>]] OUTPUT_VARIABLE segments COMMAND_ERROR_IS_FATAL ANY)
  if(NOT segments MATCHES GNU_RELRO)
    file(WRITE [[${CMAKE_BINARY_DIR}/packaging/libambrel0]] [[# Its only writable data is the GOT, which this processor's linker places after the end of RELRO.
libambrel0: hardening-no-relro [*/libambrel.so.0]
]])
    file(INSTALL [[${CMAKE_BINARY_DIR}/packaging/libambrel0]] DESTINATION \${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_DATAROOTDIR}/lintian/overrides)
  endif()
" COMPONENT runtime EXCLUDE_FROM_ALL)

# The summary CPack would put before every package's own description.
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "${PROJECT_NAME} built using CMake")

execute_process(COMMAND dpkg-architecture -t${CMAKE_LIBRARY_ARCHITECTURE} -qDEB_HOST_ARCH
                OUTPUT_VARIABLE CPACK_DEBIAN_PACKAGE_ARCHITECTURE OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
set(CPACK_GENERATOR DEB)
set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_PACKAGE_NAME ambrel)
set(CPACK_PACKAGE_VENDOR "The ambrel authors")
set(CPACK_PACKAGE_CONTACT "${AMBREL_MAINTAINER}")
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS ON)
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS_POLICY ">=")
set(CPACK_DEBIAN_RUNTIME_PACKAGE_CONTROL_EXTRA ${PROJECT_SOURCE_DIR}/packaging/triggers ${PROJECT_SOURCE_DIR}/packaging/symbols)
set(CPACK_DEBIAN_DEVELOPMENT_PACKAGE_DEPENDS "libambrel0 (= ${PROJECT_VERSION})")
set(CPACK_DEBIAN_COMMAND_PACKAGE_DEPENDS "libambrel0 (= ${PROJECT_VERSION})")
set(CPACK_READELF ${CMAKE_READELF})
set(CPACK_POST_BUILD_SCRIPTS ${PROJECT_SOURCE_DIR}/cmake/package-finish.cmake)

set(CPACK_SOURCE_GENERATOR TGZ)
set(CPACK_SOURCE_PACKAGE_FILE_NAME ambrel-${PROJECT_VERSION})
set(CPACK_SOURCE_IGNORE_FILES "/\\\\.git/" "/build[^/]*/" "/\\\\.gitignore$")
include(CPack)
