# SPDX-License-Identifier: MIT
# Packages. `cmake --build BUILD --target package` makes the target's Debian packages, one per install
# component, from the packaging in debian/ beside this file, which also serves a debhelper build as it is;
# `--target package_source` makes a source archive of exactly the sources. README.md here says more.
set(AMBREL_MAINTAINER "" CACHE STRING "Maintainer of the Debian packages, if not debian/control's")
set(debian ${CMAKE_CURRENT_LIST_DIR}/debian)

# The changelog's latest entry names this version, with or without a Debian revision; the packages take
# its version whole.
file(STRINGS ${debian}/changelog latest LIMIT_COUNT 1)
string(REPLACE "." "\\." version_pattern ${PROJECT_VERSION})
if(NOT latest MATCHES "^ambrel \\(([0-9]+:)?${version_pattern}(-([^)]+))?\\) ")
  message(FATAL_ERROR "packaging/debian/changelog begins with '${latest}': add an entry for ${PROJECT_VERSION} at its top")
endif()
string(REPLACE ":" "" CPACK_DEBIAN_PACKAGE_EPOCH "${CMAKE_MATCH_1}")
set(CPACK_DEBIAN_PACKAGE_RELEASE "${CMAKE_MATCH_3}")
configure_file(${debian}/changelog packaging/changelog COPYONLY)
execute_process(COMMAND ${AMBREL_GZIP} -n -9 -f ${CMAKE_BINARY_DIR}/packaging/changelog COMMAND_ERROR_IS_FATAL ANY)

# The package of each install component. Their fields are debian/control's.
set(ambrel_packages runtime libambrel0 development libambrel-dev command ambrel)
set(CPACK_COMPONENTS_ALL)
while(ambrel_packages)
  list(POP_FRONT ambrel_packages component package)
  string(TOUPPER ${component} COMPONENT)
  list(APPEND CPACK_COMPONENTS_ALL ${component})
  set(CPACK_DEBIAN_${COMPONENT}_PACKAGE_NAME ${package})
  # Each package has its own copyright and changelog, installed with its component, so that the whole
  # install, all components, holds what installing each would.
  install(FILES ${debian}/copyright ${CMAKE_BINARY_DIR}/packaging/changelog.gz
          DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/doc/${package} COMPONENT ${component})
endwhile()
# Whether the library has a RELRO segment is known once it is built: where it has none, the runtime package
# tells lintian why (no-relro.cmake.in, run at install time, by the whole install too).
configure_file(${CMAKE_CURRENT_LIST_DIR}/no-relro.cmake.in ${CMAKE_BINARY_DIR}/packaging/no-relro.cmake.in @ONLY)
file(GENERATE OUTPUT ${CMAKE_BINARY_DIR}/packaging/no-relro.cmake INPUT ${CMAKE_BINARY_DIR}/packaging/no-relro.cmake.in)
install(SCRIPT ${CMAKE_BINARY_DIR}/packaging/no-relro.cmake COMPONENT runtime)

# The command needs no override: it links nothing of the C++ runtime (command/CMakeLists.txt), so nothing
# in it opens files without 64-bit offsets, as the runtime's std::random_device did in a 32-bit build.

# The summary CPack would put before every package's own description.
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "${PROJECT_NAME} built using CMake")

# -f: the target's own, not that of a dpkg-buildpackage this runs under (its DEB_HOST_ARCH).
execute_process(COMMAND dpkg-architecture -f -t${CMAKE_LIBRARY_ARCHITECTURE} -qDEB_HOST_ARCH
                OUTPUT_VARIABLE CPACK_DEBIAN_PACKAGE_ARCHITECTURE OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
# dpkg-shlibdeps finds the libraries a native build's objects need among this machine's packages.
execute_process(COMMAND dpkg-architecture -f -qDEB_BUILD_MULTIARCH OUTPUT_VARIABLE build_multiarch
                OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
set(CPACK_AMBREL_NATIVE FALSE)
if(NOT CMAKE_CROSSCOMPILING AND CMAKE_LIBRARY_ARCHITECTURE STREQUAL build_multiarch)
  set(CPACK_AMBREL_NATIVE TRUE)
endif()
set(CPACK_GENERATOR DEB)
set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_PACKAGE_NAME ambrel)
set(CPACK_PACKAGE_VENDOR "The ambrel authors")
set(CPACK_PACKAGE_CONTACT "The ambrel authors")
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_RUNTIME_PACKAGE_CONTROL_EXTRA ${CMAKE_CURRENT_LIST_DIR}/triggers)
# The dependencies are package-finish.cmake's to work out, in a control file of its own. CPack's Depends is
# left blank but set, or CPack would say of each package that it will have none.
set(CPACK_DEBIAN_PACKAGE_DEPENDS " ")
set(CPACK_AMBREL_MAINTAINER "${AMBREL_MAINTAINER}")
set(CPACK_AMBREL_READELF ${CMAKE_READELF})
set(CPACK_AMBREL_OBJDUMP ${CMAKE_OBJDUMP})
set(CPACK_AMBREL_STRIP ${CMAKE_STRIP})
set(CPACK_AMBREL_CXX ${CMAKE_CXX_COMPILER})
set(CPACK_POST_BUILD_SCRIPTS ${CMAKE_CURRENT_LIST_DIR}/package-finish.cmake)

# The source archive holds exactly the sources: what git tracks, or, outside a git checkout, the source
# tree without its build trees. package-source.cmake stages them when the archive is made.
set(CPACK_SOURCE_GENERATOR TGZ)
set(CPACK_SOURCE_PACKAGE_FILE_NAME ambrel-${PROJECT_VERSION})
set(CPACK_AMBREL_SOURCE_DIR ${PROJECT_SOURCE_DIR})
set(CPACK_AMBREL_SOURCE_STAGE ${PROJECT_BINARY_DIR}/source-stage)
set(CPACK_PROJECT_CONFIG_FILE ${CMAKE_CURRENT_LIST_DIR}/package-source.cmake)
include(CPack)
