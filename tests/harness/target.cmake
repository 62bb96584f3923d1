# SPDX-License-Identifier: MIT
# What the tests learn of the target when configured:
#   ambrel_target_libc   the target's C library, as its linker finds it for -lc: the file the libc.so script
#                        names, whose name differs between processors (libc.so.6, libc.so.6.1 on Alpha). The
#                        linker's trace says which it opened.
#   ambrel_libc_probe    a shared object that the target's linker made from nothing of its own to export, so
#                        holding what it puts into every one (HPPA's exports its _GLOBAL_OFFSET_TABLE_). It
#                        holds a hidden function: the 64-bit PowerPC linker gives an object without code an
#                        ABI version that the C library's does not match.
#   ambrel_target_kind, ambrel_host_kind   the ELF class, byte order and machine of the target's C library
#                        and of the host's /bin/sh, as hex digits from their headers.
set(ambrel_libc_probe ${CMAKE_CURRENT_BINARY_DIR}/libc-probe.so)
file(WRITE ${CMAKE_CURRENT_BINARY_DIR}/libc-probe.cpp "__attribute__((visibility(\"hidden\"))) void probe() {}\n")
execute_process(COMMAND ${CMAKE_COMMAND} -E env LC_ALL=C ${CMAKE_CXX_COMPILER} -shared -nostdlib ${CMAKE_CURRENT_BINARY_DIR}/libc-probe.cpp
                        -o ${ambrel_libc_probe} -Wl,--trace -lc
                OUTPUT_VARIABLE trace ERROR_VARIABLE trace COMMAND_ERROR_IS_FATAL ANY)
string(REGEX MATCH "[^\n]*/libc\\.so\\.[0-9.]+" ambrel_target_libc "${trace}")
if(NOT EXISTS "${ambrel_target_libc}")
  message(FATAL_ERROR "The linker named no C library for -lc:\n${trace}")
endif()

function(ambrel_elf_kind file out)
  file(READ ${file} header LIMIT 20 HEX)
  string(SUBSTRING ${header} 8 4 ident)
  string(SUBSTRING ${header} 36 4 machine)
  set(${out} ${ident}${machine} PARENT_SCOPE)
endfunction()
ambrel_elf_kind(${ambrel_target_libc} ambrel_target_kind)
ambrel_elf_kind(/bin/sh ambrel_host_kind)
