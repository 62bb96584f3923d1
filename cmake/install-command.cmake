# Runs at install time, once the prefix is final (cmake --install --prefix may change it): writes the
# installed ambrel command and ambrel.pc, which name the installed library by absolute path.
# Expects: source_dir, libdir, loader_lib, version, install_command.
set(prefix ${CMAKE_INSTALL_PREFIX})
if(prefix MATCHES "[: \t\n]")
  message(FATAL_ERROR "install prefix '${prefix}' holds a colon or white space, at which the loader splits LD_PRELOAD")
endif()
set(PROJECT_VERSION ${version})
set(libdir ${prefix}/${libdir})
set(AMBREL_LIBRARY ${libdir}/libambrel.so.0)
set(AMBREL_PRELOAD ${AMBREL_LIBRARY})
if(libdir STREQUAL "${prefix}/${loader_lib}")
  set(AMBREL_PRELOAD "${prefix}/\$LIB/libambrel.so.0")  # the loader picks lib/<multiarch> or lib32 for each program
endif()

function(install_generated template destination)
  set(file $ENV{DESTDIR}${destination})
  message(STATUS "Installing: ${file}")
  configure_file(${template} ${file} @ONLY ${ARGN})
  set(CMAKE_INSTALL_MANIFEST_FILES ${CMAKE_INSTALL_MANIFEST_FILES} ${file} PARENT_SCOPE)
endfunction()

install_generated(${source_dir}/command/ambrel.pc.in ${libdir}/pkgconfig/ambrel.pc)
if(install_command)
  install_generated(${source_dir}/command/ambrel.in ${prefix}/bin/ambrel FILE_PERMISSIONS
                    OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)
endif()
