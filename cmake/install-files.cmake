# SPDX-License-Identifier: MIT
# Runs at install time, once the prefix is final (cmake --install --prefix may change it). `what` says what
# to do: check that the installed command will find the installed library, or write and install one of
# the files that name the library by absolute path, pc (ambrel.pc) or manual (ambrel.1.gz).
# Expects also: source_dir, binary_dir, gzip, version, bindir, libdir, mandir, and
# command_library_dir, the library directory as the installed command finds it.
foreach(dir bindir libdir mandir)
  if(IS_ABSOLUTE "${${dir}}")
    set(full_${dir} "${${dir}}")
  else()
    set(full_${dir} "${CMAKE_INSTALL_PREFIX}/${${dir}}")
  endif()
  cmake_path(NORMAL_PATH full_${dir})
  string(REGEX REPLACE "(.)/$" "\\1" full_${dir} "${full_${dir}}")
endforeach()
if(CMAKE_INSTALL_PREFIX MATCHES "[ :$]")
  message(FATAL_ERROR "The install prefix '${CMAKE_INSTALL_PREFIX}' holds a space, a colon or a $, which a path in LD_PRELOAD cannot hold")
endif()

set(PROJECT_VERSION ${version})
set(AMBREL_LIBRARY ${full_libdir}/libambrel.so.0)
set(staged ${binary_dir}/install-files)

if(what STREQUAL "check")
  # The command finds the library from where it is installed: with a relative library directory and an
  # absolute bin directory, that holds only for the prefix it was configured with.
  set(found "${command_library_dir}")
  if(NOT IS_ABSOLUTE "${found}")
    set(found "${full_bindir}/${found}")
  endif()
  cmake_path(NORMAL_PATH found)
  string(REGEX REPLACE "(.)/$" "\\1" found "${found}")
  if(NOT found STREQUAL full_libdir)
    message(FATAL_ERROR "The installed ambrel would look for the library in ${found}, but it goes to ${full_libdir}: "
                        "configure with this install prefix instead of passing it to cmake --install.")
  endif()
elseif(what STREQUAL "pc")
  set(prefix ${CMAKE_INSTALL_PREFIX})
  set(libdir ${full_libdir})
  configure_file(${source_dir}/src/ambrel.pc.in ${staged}/ambrel.pc @ONLY)
  file(INSTALL ${staged}/ambrel.pc DESTINATION ${full_libdir}/pkgconfig)
else()
  configure_file(${source_dir}/command/ambrel.1.in ${staged}/ambrel.1 @ONLY)
  execute_process(COMMAND ${gzip} -n -9 -f ${staged}/ambrel.1 COMMAND_ERROR_IS_FATAL ANY)
  file(INSTALL ${staged}/ambrel.1.gz DESTINATION ${full_mandir}/man1)
endif()
