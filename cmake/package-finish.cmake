# SPDX-License-Identifier: MIT
# Runs once CPack has made the Debian packages, for what its DEB generator (CMake 3.25) cannot give them:
#   - the dependency on the C library, at the newest symbol version that the package's objects need (for a
#     cross target too, where dpkg-shlibdeps finds no package of the target's C library), by the package
#     name Debian derives from the C library's SONAME: libc6 for libc.so.6, libc6.1 for Alpha's libc.so.6.1;
#   - Multi-Arch: same for the library and its development files, which lie in lib/<multiarch>;
#   - the ldconfig trigger alone, without the maintainer scripts that CPack writes to call ldconfig.
# Each package is unpacked and made again with dpkg-deb; with SOURCE_DATE_EPOCH set, every file takes that
# time, so that the same sources make the same packages.
foreach(deb IN LISTS CPACK_PACKAGE_FILES)
  if(NOT deb MATCHES "\\.deb$")
    continue()
  endif()
  set(tree ${deb}.tree)
  file(REMOVE_RECURSE ${tree})
  execute_process(COMMAND dpkg-deb -R ${deb} ${tree} COMMAND_ERROR_IS_FATAL ANY)
  file(REMOVE ${tree}/DEBIAN/postinst ${tree}/DEBIAN/postrm)

  set(newest "")
  set(libc "")
  file(GLOB_RECURSE files LIST_DIRECTORIES false ${tree}/usr/*)
  foreach(file IN LISTS files)
    if(IS_SYMLINK ${file})
      continue()
    endif()
    file(READ ${file} magic LIMIT 4 HEX)
    if(magic STREQUAL "7f454c46")
      execute_process(COMMAND ${CPACK_READELF} -V ${file} OUTPUT_VARIABLE versions COMMAND_ERROR_IS_FATAL ANY)
      if(versions MATCHES "File: libc\\.so\\.([0-9.]+)")
        set(libc libc${CMAKE_MATCH_1})
      endif()
      string(REGEX MATCHALL "Name: GLIBC_[0-9.]+" versions "${versions}")
      foreach(version IN LISTS versions)
        string(REPLACE "Name: GLIBC_" "" version ${version})
        if(version VERSION_GREATER newest)
          set(newest ${version})
        endif()
      endforeach()
    endif()
  endforeach()

  file(READ ${tree}/DEBIAN/control control)
  string(STRIP "${control}" control)
  string(APPEND control "\n")
  if(newest)
    if(control MATCHES "\nDepends: ")
      string(REPLACE "\nDepends: " "\nDepends: ${libc} (>= ${newest}), " control "${control}")
    else()
      string(APPEND control "Depends: ${libc} (>= ${newest})\n")
    endif()
  endif()
  if(control MATCHES "\nPackage: libambrel")
    string(APPEND control "Multi-Arch: same\n")
  endif()
  file(WRITE ${tree}/DEBIAN/control "${control}")

  if(DEFINED ENV{SOURCE_DATE_EPOCH})
    execute_process(COMMAND find ${tree} -exec touch -h -d @$ENV{SOURCE_DATE_EPOCH} {} + COMMAND_ERROR_IS_FATAL ANY)
  endif()
  execute_process(COMMAND dpkg-deb --root-owner-group -Zxz -b ${tree} ${deb} OUTPUT_QUIET COMMAND_ERROR_IS_FATAL ANY)
  file(REMOVE_RECURSE ${tree})
endforeach()
