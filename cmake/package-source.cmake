# SPDX-License-Identifier: MIT
# Read by CPack for every package it makes; for the source archive it stages the sources and archives that
# stage alone. Matched against paths, ignore patterns would depend on where the checkout lies and on how
# its build trees are named; this holds what git tracks, or, outside a git checkout, every file of the
# source tree outside a build tree (a directory holding CMakeCache.txt).
if(NOT CPACK_SOURCE_PACKAGE_FILE_NAME STREQUAL CPACK_PACKAGE_FILE_NAME)
  return()
endif()
set(source ${CPACK_AMBREL_SOURCE_DIR})
if(EXISTS ${source}/.git)
  execute_process(COMMAND git -C ${source} -c core.quotePath=false ls-files OUTPUT_VARIABLE files
                  OUTPUT_STRIP_TRAILING_WHITESPACE COMMAND_ERROR_IS_FATAL ANY)
  string(REPLACE "\n" ";" files "${files}")
else()
  file(GLOB_RECURSE caches LIST_DIRECTORIES false RELATIVE ${source} ${source}/*/CMakeCache.txt)
  file(GLOB_RECURSE files LIST_DIRECTORIES false RELATIVE ${source} ${source}/*)
  foreach(cache IN LISTS caches)
    get_filename_component(tree ${cache} DIRECTORY)
    list(FILTER files EXCLUDE REGEX "^${tree}/")
  endforeach()
endif()
set(stage ${CPACK_AMBREL_SOURCE_STAGE})
file(REMOVE_RECURSE ${stage})
foreach(file IN LISTS files)
  if(EXISTS ${source}/${file} OR IS_SYMLINK ${source}/${file})  # a tracked file may have been deleted
    get_filename_component(dir ${stage}/${file} DIRECTORY)
    file(COPY ${source}/${file} DESTINATION ${dir})
  endif()
endforeach()
if(NOT EXISTS ${stage})
  message(FATAL_ERROR "No sources found in ${source}")
endif()
set(CPACK_INSTALLED_DIRECTORIES ${stage} /)
set(CPACK_IGNORE_FILES "")
