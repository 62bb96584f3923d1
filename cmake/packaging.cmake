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

# The changelog's latest entry names this version, and its date is the packages' date (every file in
# them takes it) unless the caller sets SOURCE_DATE_EPOCH: so dpkg dates a package, and so the same sources
# give the same packages.
file(STRINGS ${PROJECT_SOURCE_DIR}/packaging/changelog changelog)
list(GET changelog 0 latest)
if(NOT latest MATCHES "^ambrel \\(${PROJECT_VERSION}\\) ")
  message(FATAL_ERROR "packaging/changelog begins with '${latest}': add an entry for ${PROJECT_VERSION} at its top")
endif()
list(FILTER changelog INCLUDE REGEX "^ -- ")
list(GET changelog 0 trailer)
set(months Jan Feb Mar Apr May Jun Jul Aug Sep Oct Nov Dec)
if(NOT trailer MATCHES "  [A-Z][a-z][a-z], +([0-9]+) ([A-Z][a-z][a-z]) ([0-9]+) ([0-9]+):([0-9]+):([0-9]+) ([-+])([0-9][0-9])([0-9][0-9])$")
  message(FATAL_ERROR "packaging/changelog: no date in '${trailer}'")
endif()
set(day ${CMAKE_MATCH_1})
list(FIND months ${CMAKE_MATCH_2} month)
math(EXPR month "${month} + 1")
set(year ${CMAKE_MATCH_3})
# Days since 1970-01-01 of a civil date, counted in years that begin in March (so leap days come last).
if(month LESS_EQUAL 2)
  math(EXPR year "${year} - 1")
  math(EXPR month "${month} + 9")
else()
  math(EXPR month "${month} - 3")
endif()
math(EXPR days "${year} * 365 + ${year} / 4 - ${year} / 100 + ${year} / 400 + (153 * ${month} + 2) / 5 + ${day} - 1 - 719468")
math(EXPR AMBREL_SOURCE_DATE_EPOCH "${days} * 86400 + ${CMAKE_MATCH_4} * 3600 + ${CMAKE_MATCH_5} * 60 + ${CMAKE_MATCH_6} \
  - (${CMAKE_MATCH_7}1) * (${CMAKE_MATCH_8} * 3600 + ${CMAKE_MATCH_9} * 60)")
configure_file(${PROJECT_SOURCE_DIR}/packaging/changelog packaging/changelog COPYONLY)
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
  execute_process(COMMAND [[${CMAKE_COMMAND}]] -E env LC_ALL=C [[${CMAKE_READELF}]] -lW [[$<TARGET_FILE:ambrel>]] OUTPUT_VARIABLE segments COMMAND_ERROR_IS_FATAL ANY)
  if(NOT segments MATCHES GNU_RELRO)
    file(WRITE [[${CMAKE_BINARY_DIR}/packaging/libambrel0]] [[# Its only writable data is the GOT, which this processor's linker places after the end of RELRO.
libambrel0: hardening-no-relro [*/libambrel.so.0]
]])
    file(INSTALL [[${CMAKE_BINARY_DIR}/packaging/libambrel0]] DESTINATION \${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_DATAROOTDIR}/lintian/overrides)
  endif()
" COMPONENT runtime EXCLUDE_FROM_ALL)

# A 32-bit command with the C++ runtime linked in imports open, not open64: libstdc++'s own std::random_device
# calls it, which std::string's error paths pull in, and which the command never runs. Its own code uses
# 64-bit file offsets (command/CMakeLists.txt); the package says so to lintian.
if(AMBREL_STATIC_RUNTIME AND CMAKE_SIZEOF_VOID_P EQUAL 4)
  file(WRITE ${CMAKE_BINARY_DIR}/packaging/ambrel [[# The C++ runtime linked in calls open in std::random_device, which the command never runs; its own code uses 64-bit offsets.
ambrel: binary-file-built-without-LFS-support [usr/bin/ambrel]
]])
  install(FILES ${CMAKE_BINARY_DIR}/packaging/ambrel DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/lintian/overrides
          COMPONENT command EXCLUDE_FROM_ALL)
endif()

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
set(CPACK_DEBIAN_PACKAGE_SOURCE ambrel)
set(CPACK_READELF ${CMAKE_READELF})
set(CPACK_AMBREL_CXX ${CMAKE_CXX_COMPILER})
set(CPACK_AMBREL_SOURCE_DATE_EPOCH ${AMBREL_SOURCE_DATE_EPOCH})
set(CPACK_POST_BUILD_SCRIPTS ${PROJECT_SOURCE_DIR}/cmake/package-finish.cmake)

# The source archive holds exactly the sources: what git tracks, or, outside a git checkout, the source
# tree without its build trees. cmake/package-source.cmake stages them when the archive is made.
set(CPACK_SOURCE_GENERATOR TGZ)
set(CPACK_SOURCE_PACKAGE_FILE_NAME ambrel-${PROJECT_VERSION})
set(CPACK_AMBREL_SOURCE_DIR ${PROJECT_SOURCE_DIR})
set(CPACK_AMBREL_SOURCE_STAGE ${PROJECT_BINARY_DIR}/source-stage)
set(CPACK_PROJECT_CONFIG_FILE ${PROJECT_SOURCE_DIR}/cmake/package-source.cmake)
include(CPack)
