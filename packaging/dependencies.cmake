# SPDX-License-Identifier: MIT
# The dependencies of ELF objects, as dpkg-shlibdeps gives them, for a target whose libraries are not this
# machine's packages (a cross target: there dpkg-shlibdeps finds no package of the target's C library):
#   - on the C library, at the newest symbol version the objects need, by the package name Debian derives
#     from its SONAME: libc6 for libc.so.6, libc6.1 for Alpha's libc.so.6.1;
#   - on every other library an object needs (the C++ runtime, unless linked in), at the version of its
#     package that first had the newest symbol version needed, as that package's symbols file says.
# On the native target the suite holds this up against dpkg-shlibdeps itself.
#
#   ambrel_dependencies(OUT READELF CXX FILE...)   OUT: the dependencies, as dpkg-shlibdeps writes them
#   cmake -DREADELF=... -DCXX=... "-DFILES=FILE;..." -P dependencies.cmake   prints shlibs:Depends=...
# CXX is the target's compiler, which says where the target's libraries are.
cmake_policy(VERSION 3.25)
set(ENV{LC_ALL} C)  # what readelf and dpkg say is read here

# The dependency for a library that an object needs, given the symbol versions it needs of it: the package
# holding the target's copy names the package (its shlibs file: libstdc++6, also for the cross package
# libstdc++6-armhf-cross) and maps versions to package versions (its symbols file, or else that of the
# named package for this machine; a version in neither gives the holding package's upstream version).
function(ambrel_library_dependency soname nodes cxx out)
  execute_process(COMMAND ${cxx} -print-file-name=${soname} OUTPUT_VARIABLE path
                  OUTPUT_STRIP_TRAILING_WHITESPACE COMMAND_ERROR_IS_FATAL ANY)
  cmake_path(NORMAL_PATH path)
  execute_process(COMMAND dpkg -S ${path} OUTPUT_VARIABLE owner RESULT_VARIABLE failed ERROR_QUIET)
  if(failed)
    file(REAL_PATH ${path} path)
    execute_process(COMMAND dpkg -S ${path} OUTPUT_VARIABLE owner RESULT_VARIABLE failed ERROR_QUIET)
  endif()
  if(failed OR NOT owner MATCHES "^([^ ,]+): ")
    message(FATAL_ERROR "No package holds ${path}, which the packages need (${soname})")
  endif()
  set(owner ${CMAKE_MATCH_1})
  execute_process(COMMAND dpkg-query --control-path ${owner} shlibs OUTPUT_VARIABLE shlibs OUTPUT_STRIP_TRAILING_WHITESPACE)
  set(lines "")
  if(shlibs)
    file(STRINGS ${shlibs} lines)
  endif()
  set(name "")
  foreach(line IN LISTS lines)  # "libstdc++ 6 libstdc++6:armhf" for libstdc++.so.6
    if(line MATCHES "^([^ ]+) ([^ ]+) ([^ :,(]+)")
      if(soname STREQUAL "${CMAKE_MATCH_1}.so.${CMAKE_MATCH_2}")
        set(name ${CMAKE_MATCH_3})
      endif()
    endif()
  endforeach()
  if(NOT name)
    message(FATAL_ERROR "${owner}'s shlibs file names no package for ${soname}")
  elseif(name MATCHES "^libc6(\\.1)?$")  # libm, libdl: the C library's, whose symbol versions say which it must be
    set(${out} "" PARENT_SCOPE)
    return()
  endif()
  execute_process(COMMAND dpkg-query --control-path ${owner} symbols OUTPUT_VARIABLE symbols OUTPUT_STRIP_TRAILING_WHITESPACE)
  if(NOT symbols)
    execute_process(COMMAND dpkg-query --control-path ${name} symbols OUTPUT_VARIABLE symbols OUTPUT_STRIP_TRAILING_WHITESPACE)
  endif()
  set(table "")
  if(symbols)
    file(STRINGS ${symbols} table REGEX "^ [^@ ]+@[^ ]+ ")
  endif()
  set(newest "")
  foreach(node IN LISTS nodes)
    set(version "")
    foreach(entry IN LISTS table)  # " GLIBCXX_3.4.30@GLIBCXX_3.4.30 12": the version itself
      if(entry MATCHES "^ ([^@ ]+)@([^ ]+) ([^ ]+)")
        if(node STREQUAL "${CMAKE_MATCH_1}" AND node STREQUAL "${CMAKE_MATCH_2}")
          set(version ${CMAKE_MATCH_3})
        endif()
      endif()
    endforeach()
    if(NOT version)
      execute_process(COMMAND dpkg-query -W -f=\${Version} ${owner} OUTPUT_VARIABLE version COMMAND_ERROR_IS_FATAL ANY)
      string(REGEX REPLACE "^[0-9]+:|-[^-]*$" "" version "${version}")
    endif()
    if(version VERSION_GREATER newest)
      set(newest ${version})
    endif()
  endforeach()
  # Needed for symbols of no version: as dpkg-shlibdeps does, the oldest version the symbols file names.
  if(NOT nodes)
    foreach(entry IN LISTS table)
      if(entry MATCHES "^ [^ ]+ ([0-9][^ ]*)" AND (NOT newest OR CMAKE_MATCH_1 VERSION_LESS newest))
        set(newest ${CMAKE_MATCH_1})
      endif()
    endforeach()
  endif()
  if(newest)
    set(${out} "${name} (>= ${newest})" PARENT_SCOPE)
  else()
    set(${out} "${name}" PARENT_SCOPE)
  endif()
endfunction()

function(ambrel_dependencies out readelf cxx)
  # Of the C library, its newest symbol version; of any other library (sonames in `needed`), the symbol
  # versions, in nodes_<soname>. readelf's words are its C locale's.
  set(newest "")
  set(needed "")
  set(libc libc6)
  foreach(file IN LISTS ARGN)
    execute_process(COMMAND ${CMAKE_COMMAND} -E env LC_ALL=C ${readelf} -dVW ${file}
                    OUTPUT_VARIABLE dynamic COMMAND_ERROR_IS_FATAL ANY)
    string(REGEX MATCHALL "\\(NEEDED\\) +Shared library: \\[[^]]+\\]" sonames "${dynamic}")
    if(NOT sonames)
      message(FATAL_ERROR "readelf shows no library that ${file} needs:\n${dynamic}")
    endif()
    list(TRANSFORM sonames REPLACE ".*\\[(.*)\\]" "\\1")
    foreach(soname IN LISTS sonames)
      if(soname MATCHES "^libc\\.so\\.([0-9.]+)$")
        set(libc libc${CMAKE_MATCH_1})
      endif()
    endforeach()
    string(REGEX MATCHALL "Name: GLIBC_[0-9.]+" versions "${dynamic}")
    foreach(version IN LISTS versions)
      string(REPLACE "Name: GLIBC_" "" version ${version})
      if(version VERSION_GREATER newest)
        set(newest ${version})
      endif()
    endforeach()
    list(FILTER sonames EXCLUDE REGEX "^(libc\\.so\\.|ld-|ld64\\.|libambrel\\.)")
    list(APPEND needed ${sonames})
    # readelf -V names each library, then the versions needed of it, each on a line of its own.
    string(REGEX MATCHALL "File: [^ ]+|Name: [^ ]+" entries "${dynamic}")
    set(soname "")
    foreach(entry IN LISTS entries)
      if(entry MATCHES "^File: (.*)")
        set(soname ${CMAKE_MATCH_1})
      elseif(entry MATCHES "^Name: (.*)" AND soname IN_LIST sonames)
        list(APPEND nodes_${soname} ${CMAKE_MATCH_1})
      endif()
    endforeach()
  endforeach()
  set(dependencies "")
  if(newest)
    list(APPEND dependencies "${libc} (>= ${newest})")
  endif()
  list(REMOVE_DUPLICATES needed)
  list(SORT needed)  # in the order dpkg-shlibdeps gives them: by name
  foreach(soname IN LISTS needed)
    ambrel_library_dependency(${soname} "${nodes_${soname}}" ${cxx} dependency)
    if(dependency)
      list(APPEND dependencies "${dependency}")
    endif()
  endforeach()
  list(JOIN dependencies ", " dependencies)
  set(${out} "${dependencies}" PARENT_SCOPE)
endfunction()

if(CMAKE_SCRIPT_MODE_FILE STREQUAL CMAKE_CURRENT_LIST_FILE)
  ambrel_dependencies(dependencies ${READELF} ${CXX} ${FILES})
  execute_process(COMMAND ${CMAKE_COMMAND} -E echo "shlibs:Depends=${dependencies}")
endif()
