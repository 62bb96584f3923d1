# SPDX-License-Identifier: MIT
# Runs once CPack has made the source archive, and makes it again from the same staged sources so that the
# same sources give the same archive, whoever makes it, wherever and whenever: members in the order of
# their names, owned by root, directories and programs 0755 and other files 0644 whatever the umask, every
# one dated SOURCE_DATE_EPOCH or else the changelog's latest entry, and no name or time in the gzip header.
set(ENV{LC_ALL} C)
set(stage ${CPACK_AMBREL_SOURCE_STAGE})
set(name ${CPACK_SOURCE_PACKAGE_FILE_NAME})
if(DEFINED ENV{SOURCE_DATE_EPOCH})
  set(epoch $ENV{SOURCE_DATE_EPOCH})
else()
  find_program(parser dpkg-parsechangelog)
  if(NOT parser)
    message(FATAL_ERROR "The source archive is dated by the changelog, which dpkg-parsechangelog (Debian's dpkg-dev) "
                        "reads: install it, or set SOURCE_DATE_EPOCH")
  endif()
  execute_process(COMMAND ${parser} -l ${stage}/${name}/packaging/debian/changelog -STimestamp OUTPUT_VARIABLE epoch
                  OUTPUT_STRIP_TRAILING_WHITESPACE COMMAND_ERROR_IS_FATAL ANY)
endif()
foreach(archive IN LISTS CPACK_PACKAGE_FILES)
  execute_process(COMMAND tar -C ${stage} --sort=name --format=gnu --owner=0 --group=0 --numeric-owner
                          --mode=u=rwX,go=rX --mtime=@${epoch} -cf - ${name}
                  COMMAND gzip -n -9
                  OUTPUT_FILE ${archive}.new RESULTS_VARIABLE results)
  if(NOT results STREQUAL "0;0")
    message(FATAL_ERROR "tar and gzip could not make ${archive} again: ${results}")
  endif()
  file(RENAME ${archive}.new ${archive})
endforeach()
