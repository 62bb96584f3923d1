# SPDX-License-Identifier: MIT
# Undoes the last install from a build tree: removes each file its manifest lists, then each directory it
# made (install-record.cmake.in recorded them) that is empty once they are gone, deepest first, saying what
# it removes. Nothing else goes: a directory the install did not make stays, as does one that holds
# anything the install did not put there. Under DESTDIR, as the install was, since the manifest names the
# files without it.
#
#   cmake --build BUILD --target uninstall                       after cmake --install BUILD
#   DESTDIR=ROOT cmake --build BUILD --target uninstall          after DESTDIR=ROOT cmake --install BUILD
#   cmake -DBUILD=BUILD -DCOMPONENT=runtime -P uninstall.cmake    after cmake --install BUILD --component runtime
cmake_policy(VERSION 3.25)
if(COMPONENT)
  set(manifest ${BUILD}/install_manifest_${COMPONENT}.txt)
  set(record ${BUILD}/install_directories_${COMPONENT}.txt)
else()
  set(manifest ${BUILD}/install_manifest.txt)
  set(record ${BUILD}/install_directories.txt)
endif()
if(NOT EXISTS ${manifest})
  message(FATAL_ERROR "No ${manifest}: nothing is installed from ${BUILD} that uninstalling could remove")
endif()
# The directories it made, under the DESTDIR it was given (the record's first line), which must be this one.
set(dirs "")
if(EXISTS ${record})
  file(STRINGS ${record} dirs)
  list(POP_FRONT dirs root)
  if(NOT root STREQUAL "DESTDIR=$ENV{DESTDIR}")
    message(FATAL_ERROR "The install was made with ${root}: uninstall with it too")
  endif()
endif()

file(STRINGS ${manifest} files)
foreach(file IN LISTS files)
  set(file $ENV{DESTDIR}${file})
  if(IS_SYMLINK ${file} OR EXISTS ${file})
    message(STATUS "Removing: ${file}")
    file(REMOVE ${file})
    if(IS_SYMLINK ${file} OR EXISTS ${file})
      message(FATAL_ERROR "Cannot remove ${file}")
    endif()
  else()
    message(STATUS "Not there: ${file}")
  endif()
endforeach()

list(SORT dirs)
list(REVERSE dirs)  # a directory after what it holds
set(kept "")
foreach(dir IN LISTS dirs)
  set(path $ENV{DESTDIR}${dir})
  if(NOT IS_DIRECTORY ${path} OR IS_SYMLINK ${path})
    continue()
  endif()
  file(GLOB entries LIST_DIRECTORIES true ${path}/* ${path}/.*)
  if(entries)
    message(STATUS "Keeping, as it holds more than was installed: ${path}")
    list(APPEND kept ${dir})
  else()
    message(STATUS "Removing: ${path}/")
    file(REMOVE_RECURSE ${path})
  endif()
endforeach()
list(REVERSE kept)
if(kept)
  list(PREPEND kept "${root}")
  list(JOIN kept "\n" lines)
  file(WRITE ${record} "${lines}\n")
else()
  file(REMOVE ${record})
endif()
file(REMOVE ${manifest})
