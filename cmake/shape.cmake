# SPDX-License-Identifier: MIT
# ambrel_shape_link(TARGET [UNMARKED]): the link that gives a shared object the library's exact shape: the C
# library as the only dependency, none of the toolchain's start-up files (so nothing runs at load or
# unload), immediate binding with full RELRO, and a stack that is not executable, with what the target's
# processor family needs besides (cmake/families.cmake). These come after the flags a builder passes, and
# override those that would change the shape: -fstack-protector-all, say, would guard a function with
# nothing on the stack, and import __stack_chk_fail. The library, the test fixtures and the benchmarks'
# references are linked this way; UNMARKED leaves the control-flow marks out. Under CI a linker warning is
# an error.
include_guard(GLOBAL)
include(CheckLinkerFlag)

function(ambrel_shape_link target)
  cmake_parse_arguments(arg "UNMARKED" "" "" ${ARGN})
  include(${CMAKE_CURRENT_FUNCTION_LIST_DIR}/families.cmake)
  set(flags ${AMBREL_FLAGS})
  if(arg_UNMARKED)
    list(TRANSFORM flags REPLACE "=.*" "=none")  # -fcf-protection=none, -mbranch-protection=none
  endif()
  # A vfork that is a tail jump has no frame to unwind, so the object carries no unwind tables.
  set(unwind_compile "")
  set(unwind_link "")
  if(AMBREL_TAIL_JUMP)
    set(unwind_compile -fno-asynchronous-unwind-tables -fno-unwind-tables)
    check_linker_flag(CXX -Wl,--no-ld-generated-unwind-info AMBREL_LINKER_UNWIND_OPTION)  # x86's linker adds its own
    if(AMBREL_LINKER_UNWIND_OPTION)
      set(unwind_link -Wl,--no-ld-generated-unwind-info)
    endif()
  endif()
  set(fatal_warnings "")
  if("$ENV{CI}")
    set(fatal_warnings -Wl,--fatal-warnings)
  endif()
  # Link-time optimization (-flto, which distributions' flags turn on) would compile the object again at the
  # link, without the flags above that only compiling is given: it is off for these objects, which have
  # nothing for it to optimize across.
  target_compile_options(${target} PRIVATE
    -O2 -fno-exceptions -fno-rtti -fno-plt -fno-stack-protector ${flags} ${unwind_compile} -fno-lto -Wall -Wextra)
  target_link_options(${target} PRIVATE -nostdlib -Wl,-z,defs -Wl,-z,relro -Wl,-z,now -Wl,-z,noexecstack
                      ${unwind_link} -fno-lto ${fatal_warnings})
  target_link_libraries(${target} PRIVATE c)
endfunction()
