# SPDX-License-Identifier: MIT
# What is installed comes in three components: the library (runtime); what a program needs to link against
# it (development: its development link, ambrel.pc and the CMake package); the command with its manual page
# and its bash completion (command). Some of it is done once the prefix is final, since cmake --install
# --prefix may change it (install-files.cmake.in): a check, before anything is installed, that the command
# will find the library, and ambrel.pc and the manual page, which name the installed library. The uninstall
# target removes what an install put in place.
include(${CMAKE_CURRENT_LIST_DIR}/install-dirs.cmake)
include(CMakePackageConfigHelpers)
find_program(AMBREL_GZIP gzip REQUIRED)
foreach(what path check pc manual)
  configure_file(${CMAKE_CURRENT_LIST_DIR}/install-files.cmake.in ${PROJECT_BINARY_DIR}/install-scripts/${what}.cmake @ONLY)
endforeach()

# Before anything of its component is installed: a library directory that LD_PRELOAD cannot name is refused.
install(SCRIPT ${PROJECT_BINARY_DIR}/install-scripts/path.cmake COMPONENT runtime)
install(SCRIPT ${PROJECT_BINARY_DIR}/install-scripts/path.cmake COMPONENT development)
install(SCRIPT ${PROJECT_BINARY_DIR}/install-scripts/check.cmake COMPONENT command)

# Then, for the uninstall target (uninstall.cmake), which of the directories the install puts files in it
# makes: every one the rules here and in packaging.cmake name, relative to the prefix or absolute.
set(ambrel_install_destinations ${CMAKE_INSTALL_BINDIR} ${CMAKE_INSTALL_LIBDIR}/pkgconfig
    ${CMAKE_INSTALL_LIBDIR}/cmake/ambrel ${CMAKE_INSTALL_MANDIR}/man1 ${CMAKE_INSTALL_DATAROOTDIR}/bash-completion/completions
    ${CMAKE_INSTALL_DATAROOTDIR}/doc/libambrel0 ${CMAKE_INSTALL_DATAROOTDIR}/doc/libambrel-dev
    ${CMAKE_INSTALL_DATAROOTDIR}/doc/ambrel ${CMAKE_INSTALL_DATAROOTDIR}/lintian/overrides)
configure_file(${CMAKE_CURRENT_LIST_DIR}/install-record.cmake.in ${PROJECT_BINARY_DIR}/install-scripts/record.cmake @ONLY)
foreach(component runtime development command)
  install(SCRIPT ${PROJECT_BINARY_DIR}/install-scripts/record.cmake COMPONENT ${component})
endforeach()
add_custom_target(uninstall COMMAND ${CMAKE_COMMAND} -DBUILD=${PROJECT_BINARY_DIR} -P ${CMAKE_CURRENT_LIST_DIR}/uninstall.cmake
                  COMMENT "Removing what cmake --install put in place, as install_manifest.txt lists it" VERBATIM)

install(TARGETS ambrel EXPORT ambrel
        LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT runtime NAMELINK_COMPONENT development)
install(EXPORT ambrel DESTINATION ${CMAKE_INSTALL_LIBDIR}/cmake/ambrel NAMESPACE ambrel:: FILE ambrel-targets.cmake
        COMPONENT development)
write_basic_package_version_file(${PROJECT_BINARY_DIR}/ambrel-config-version.cmake COMPATIBILITY SameMinorVersion)
install(FILES ${CMAKE_CURRENT_LIST_DIR}/ambrel-config.cmake ${PROJECT_BINARY_DIR}/ambrel-config-version.cmake
        DESTINATION ${CMAKE_INSTALL_LIBDIR}/cmake/ambrel COMPONENT development)
install(SCRIPT ${PROJECT_BINARY_DIR}/install-scripts/pc.cmake COMPONENT development)

install(TARGETS ambrel_installed RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT command)
install(SCRIPT ${PROJECT_BINARY_DIR}/install-scripts/manual.cmake COMPONENT command)
# Where bash-completion looks for a command's completion, under the prefix as under /usr.
install(FILES ${PROJECT_SOURCE_DIR}/command/ambrel.bash-completion RENAME ambrel
        DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/bash-completion/completions COMPONENT command)
