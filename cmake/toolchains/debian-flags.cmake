# SPDX-License-Identifier: MIT
# This machine, with the flags Debian builds its packages with: dpkg-buildflags, every hardening feature on,
# and link-time optimization, which distributions turn on by default (Ubuntu, Fedora).
foreach(kind CPPFLAGS CXXFLAGS LDFLAGS)
  execute_process(COMMAND env "DEB_BUILD_MAINT_OPTIONS=hardening=+all optimize=+lto" dpkg-buildflags --get ${kind}
                  OUTPUT_VARIABLE ${kind} OUTPUT_STRIP_TRAILING_WHITESPACE COMMAND_ERROR_IS_FATAL ANY)
endforeach()
set(CMAKE_CXX_FLAGS_INIT "${CPPFLAGS} ${CXXFLAGS}")
foreach(kind EXE SHARED MODULE)
  set(CMAKE_${kind}_LINKER_FLAGS_INIT "${LDFLAGS}")
endforeach()
