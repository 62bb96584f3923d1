# SPDX-License-Identifier: MIT
# Runs once CPack has made the Debian packages, and makes each again as debhelper would from debian/ (this
# directory's): CPack's DEB generator (CMake 3.25) gives each package its files, and Debian's own tools the
# rest, run as debhelper runs them on a package's tree:
#   - the objects stripped as dh_strip strips them;
#   - the symbols file from dpkg-gensymbols, which also checks it against the library; the shlibs file, as
#     dh_makeshlibs -V writes it; the ldconfig trigger alone, without the maintainer scripts that CPack
#     writes to call ldconfig;
#   - the dependencies on the libraries the objects need, from dpkg-shlibdeps, or, for a target whose
#     libraries are not this machine's packages, as dependencies.cmake works them out;
#   - the control file from dpkg-gencontrol, with debian/control's fields and Installed-Size as it counts it;
#   - md5sums as dh_md5sums writes them; modes that do not depend on the builder's umask: 0755 for
#     directories and programs, 0644 otherwise.
# Every file takes the time of SOURCE_DATE_EPOCH, or else of the changelog's latest entry, so that the same
# sources make the same packages. What the tools print is read in their C locale.
cmake_policy(VERSION 3.25)
set(ENV{LC_ALL} C)
include(${CMAKE_CURRENT_LIST_DIR}/dependencies.cmake)
set(debian ${CMAKE_CURRENT_LIST_DIR}/debian)
foreach(tool dpkg-deb dpkg-gencontrol dpkg-gensymbols dpkg-parsechangelog)
  find_program(found_${tool} ${tool})
  if(NOT found_${tool})
    message(FATAL_ERROR "The packages are made with ${tool}, which is not installed (Debian's dpkg-dev)")
  endif()
endforeach()
if(NOT DEFINED ENV{SOURCE_DATE_EPOCH})  # dpkg-deb dates its archive members by it
  execute_process(COMMAND dpkg-parsechangelog -l ${debian}/changelog -STimestamp OUTPUT_VARIABLE epoch
                  OUTPUT_STRIP_TRAILING_WHITESPACE COMMAND_ERROR_IS_FATAL ANY)
  set(ENV{SOURCE_DATE_EPOCH} ${epoch})
endif()
execute_process(COMMAND dpkg-parsechangelog -l ${debian}/changelog -SVersion OUTPUT_VARIABLE upstream
                OUTPUT_STRIP_TRAILING_WHITESPACE COMMAND_ERROR_IS_FATAL ANY)
string(REGEX REPLACE "-[^-]*$" "" upstream "${upstream}")
# The tools take the target's architecture from the environment, as dpkg-buildpackage gives it them.
set(ENV{DEB_HOST_ARCH} ${CPACK_DEBIAN_PACKAGE_ARCHITECTURE})
set(ENV{OBJDUMP} ${CPACK_AMBREL_OBJDUMP})

# A source tree of debhelper's layout, in which the tools find what they look for where they look for it:
# debian/control, debian/changelog, debian/PACKAGE.symbols, and each package's tree in debian/PACKAGE.
set(work ${CPACK_TOPLEVEL_DIRECTORY}/debian-tree)
file(REMOVE_RECURSE ${work})
file(COPY ${debian}/control ${debian}/changelog DESTINATION ${work}/debian)
file(GLOB symbols_files ${debian}/*.symbols)
file(COPY ${symbols_files} DESTINATION ${work}/debian)
set(maintainer "")
if(CPACK_AMBREL_MAINTAINER)
  set(maintainer "-DMaintainer=${CPACK_AMBREL_MAINTAINER}")
endif()
function(run)  # run COMMAND...: in the source tree, stopping the packaging if it fails
  execute_process(COMMAND ${ARGN} WORKING_DIRECTORY ${work} RESULT_VARIABLE failed OUTPUT_VARIABLE out ERROR_VARIABLE out)
  if(failed)
    list(JOIN ARGN " " command)
    message(FATAL_ERROR "${command}: ${failed}\n${out}")
  endif()
endfunction()

foreach(deb IN LISTS CPACK_PACKAGE_FILES)
  if(NOT deb MATCHES "\\.deb$")
    continue()
  endif()
  execute_process(COMMAND dpkg-deb -f ${deb} Package OUTPUT_VARIABLE package OUTPUT_STRIP_TRAILING_WHITESPACE
                  COMMAND_ERROR_IS_FATAL ANY)
  set(tree ${work}/debian/${package})
  run(dpkg-deb -R ${deb} ${tree})
  file(REMOVE ${tree}/DEBIAN/postinst ${tree}/DEBIAN/postrm ${tree}/DEBIAN/md5sums ${tree}/DEBIAN/control
       ${tree}/DEBIAN/shlibs)

  # The ELF objects: stripped as dh_strip strips shared libraries (by their names) and programs.
  set(objects "")
  set(libraries "")
  file(GLOB_RECURSE files LIST_DIRECTORIES false ${tree}/usr/*)
  foreach(file IN LISTS files)
    if(NOT IS_SYMLINK ${file})
      file(READ ${file} magic LIMIT 4 HEX)
      if(magic STREQUAL "7f454c46")
        list(APPEND objects ${file})
        if(file MATCHES "\\.so(\\.[0-9.]+)?$")
          list(APPEND libraries -e${file})
          run(${CPACK_AMBREL_STRIP} --remove-section=.comment --remove-section=.note --strip-unneeded ${file})
        else()
          run(${CPACK_AMBREL_STRIP} --remove-section=.comment --remove-section=.note ${file})
        endif()
      endif()
    endif()
  endforeach()

  # dh_makeshlibs -V: each library's name and major version, for this package at the upstream version.
  set(shlibs "")
  foreach(library IN LISTS libraries)
    string(REGEX REPLACE "^-e" "" library ${library})
    execute_process(COMMAND ${CPACK_AMBREL_READELF} -dW ${library} OUTPUT_VARIABLE dynamic COMMAND_ERROR_IS_FATAL ANY)
    if(dynamic MATCHES "\\(SONAME\\) +Library soname: \\[(.+)\\.so\\.([^]]+)\\]")
      string(APPEND shlibs "${CMAKE_MATCH_1} ${CMAKE_MATCH_2} ${package} (>= ${upstream})\n")
    endif()
  endforeach()
  if(shlibs)
    file(WRITE ${tree}/DEBIAN/shlibs "${shlibs}")
  endif()
  if(EXISTS ${work}/debian/${package}.symbols)
    run(dpkg-gensymbols -p${package} -I${work}/debian/${package}.symbols -P${tree} ${libraries})
  endif()

  # What the objects need: from the real tool where this machine's packages are the target's.
  set(substvars ${work}/debian/${package}.substvars)
  file(WRITE ${substvars} "")
  if(objects AND CPACK_AMBREL_NATIVE)
    run(dpkg-shlibdeps -T${substvars} ${objects})
  elseif(objects)
    ambrel_dependencies(dependencies ${CPACK_AMBREL_READELF} ${CPACK_AMBREL_CXX} ${objects})
    file(WRITE ${substvars} "shlibs:Depends=${dependencies}\n")
  endif()
  file(STRINGS ${substvars} depends REGEX "^shlibs:Depends=.")
  if(objects AND NOT depends)
    message(FATAL_ERROR "No dependency found for ${package}'s objects (${objects}), which need at least the C library")
  endif()

  run(dpkg-gencontrol -p${package} -P${tree} -T${substvars} ${maintainer})

  # md5sums of every file but the control files, in the order of their names.
  file(GLOB_RECURSE files LIST_DIRECTORIES false RELATIVE ${tree} ${tree}/*)
  list(FILTER files EXCLUDE REGEX "^DEBIAN/")
  list(SORT files)
  set(sums "")
  foreach(file IN LISTS files)
    if(NOT IS_SYMLINK ${tree}/${file})
      file(MD5 ${tree}/${file} sum)
      string(APPEND sums "${sum}  ${file}\n")
    endif()
  endforeach()
  file(WRITE ${tree}/DEBIAN/md5sums "${sums}")

  run(find ${tree} -type d -exec chmod 0755 {} +)
  run(find ${tree} -type f -perm /111 -exec chmod 0755 {} +)
  run(find ${tree} -type f ! -perm /111 -exec chmod 0644 {} +)
  run(find ${tree} -exec touch -h -d @$ENV{SOURCE_DATE_EPOCH} {} +)
  run(dpkg-deb --root-owner-group -Zxz -b ${tree} ${deb})
endforeach()
file(REMOVE_RECURSE ${work})
