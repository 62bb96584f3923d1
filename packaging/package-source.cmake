# SPDX-License-Identifier: MIT
# Read by CPack for every package it makes; for the source archive it stages the sources, which CPack
# archives, and has source-archive.cmake make the archive again, reproducibly. Matched against paths,
# ignore patterns would depend on where the checkout lies and on how its build trees are named; this holds
# what git tracks, or, outside a git checkout, every file of the source tree outside a build tree (a
# directory holding CMakeCache.txt).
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
  file(GLOB_RECURSE all LIST_DIRECTORIES false RELATIVE ${source} ${source}/*)
  list(TRANSFORM caches REPLACE "CMakeCache\\.txt$" "")  # each build tree, as a prefix: "obj-x86_64-linux-gnu/"
  set(files "")
  foreach(file IN LISTS all)
    set(built FALSE)
    foreach(tree IN LISTS caches)
      string(FIND "${file}" "${tree}" at)
      if(at EQUAL 0)
        set(built TRUE)
      endif()
    endforeach()
    if(NOT built)
      list(APPEND files ${file})
    endif()
  endforeach()
endif()
set(stage ${CPACK_AMBREL_SOURCE_STAGE}/${CPACK_SOURCE_PACKAGE_FILE_NAME})
file(REMOVE_RECURSE ${CPACK_AMBREL_SOURCE_STAGE})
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
set(CPACK_POST_BUILD_SCRIPTS ${CMAKE_CURRENT_LIST_DIR}/source-archive.cmake)
