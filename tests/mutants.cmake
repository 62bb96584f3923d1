# SPDX-License-Identifier: MIT
# Mutants: broken builds of the library, each of which some part of the suite must reject. In the table:
#   SHAPE                  the shape check rejects it
#   PRELOADED <filter>     these checks fail with it preloaded (ahead of the fixtures)
#   OPENED <filter>        these checks fail with it opened by dlopen
#   CONTAINED              the whole suite, with it in the library's place, fails and leaves nothing behind,
#                          its runaways held by the suite's own deadlines and checks, not by the limit it runs
#                          under (contained.sh): for the mutants whose programs could run away or hang (a child
#                          that runs on as the parent, a parent that cannot reap its child, the C library's
#                          vfork, children that signals cannot reach), in the default preset
# Each is its own code in fixtures/mutants.cpp, or the library's source (SOURCE) built another way: with the
# toolchain's defaults (PLAIN), without the control-flow marks (UNMARKED), or with LINK_OPTIONS. All are
# labelled "mutants", the whole-suite runs also "contained".
# Each whole-suite run costs what a run of the suite's checks costs, and shows what the builds for other
# compilers and processors would show again: only the default preset has them.
option(AMBREL_CONTAINED_RUNS "Run the whole suite with each broken library that differs from it when run" OFF)
file(WRITE ${CMAKE_CURRENT_BINARY_DIR}/versioned.map "AMBREL_0 { global: vfork; local: *; };\n")
function(mutant name)
  cmake_parse_arguments(arg "SHAPE;CONTAINED;SOURCE;PLAIN;UNMARKED" "PRELOADED;OPENED" "LINK_OPTIONS" ${ARGN})
  set(target mutant_${name})
  set(dir ${CMAKE_CURRENT_BINARY_DIR}/mutants/${name})
  if(arg_SOURCE)
    add_library(${target} SHARED ${PROJECT_SOURCE_DIR}/src/vfork.cpp)
  else()
    add_library(${target} SHARED fixtures/mutants.cpp)
    string(TOUPPER ${name} macro)
    target_compile_definitions(${target} PRIVATE MUTANT_${macro})
    # Some call through a function pointer, which on HPPA is a call of libgcc's $$dyncall.
    target_link_libraries(${target} PRIVATE gcc)
  endif()
  if(arg_UNMARKED)
    ambrel_shape_link(${target} UNMARKED)
  elseif(NOT arg_PLAIN)
    ambrel_shape_link(${target})
  endif()
  target_link_options(${target} PRIVATE ${arg_LINK_OPTIONS})
  set_target_properties(${target} PROPERTIES OUTPUT_NAME ambrel SOVERSION 0 LIBRARY_OUTPUT_DIRECTORY ${dir})
  set(lib ${dir}/libambrel.so.0)
  if(arg_SHAPE)
    ambrel_test(mutant.${name}.shape FAILS LABEL mutants COMMAND ${shape} ${lib} ${ambrel_target_libc} ${family})
  endif()
  if(arg_PRELOADED)
    ambrel_test(mutant.${name}.preloaded CHECKS checks ${arg_PRELOADED} FAILS LABEL mutants
                  ENVIRONMENT LD_PRELOAD=${lib}:${faker}:${early})
  endif()
  if(arg_OPENED)
    ambrel_test(mutant.${name}.opened CHECKS checks ${arg_OPENED} FAILS LABEL mutants ENVIRONMENT AMBREL_UNDER_TEST=${lib})
  endif()
  if(arg_CONTAINED AND AMBREL_CONTAINED_RUNS)
    # The suite's tests, all at once, each under its own limit and within all of theirs: a few thousand
    # processes and threads, far from the machine's limit.
    ambrel_test(mutant.${name}.contained LABEL contained PIDS 4000 DEADLINE 900 PROCESSORS 2
                COMMAND sh ${CMAKE_CURRENT_SOURCE_DIR}/contained.sh ${CMAKE_CTEST_COMMAND} ${CMAKE_BINARY_DIR} ${library}
                ${lib})
  endif()
endfunction()

# A library that imports a function of the C++ runtime without naming the runtime as needed: it loads only
# into a process that has the runtime already, as the command would if it loaded one.
add_library(needs_runtime SHARED fixtures/mutants.cpp)
target_compile_definitions(needs_runtime PRIVATE MUTANT_NEEDS_RUNTIME)
target_compile_options(needs_runtime PRIVATE -O2 -fno-exceptions -fno-rtti)
target_link_options(needs_runtime PRIVATE -nostdlib -Wl,-z,now)
target_link_libraries(needs_runtime PRIVATE c)
set_target_properties(needs_runtime PROPERTIES OUTPUT_NAME ambrel SOVERSION 0
                      LIBRARY_OUTPUT_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR}/mutants/needs_runtime)

mutant(wrong_result PRELOADED Results.ParentGets* CONTAINED)
mutant(nonzero_in_child CONTAINED)
mutant(clears_errno PRELOADED Results.Errno*)
mutant(hides_failure PRELOADED Faults.EveryError*)
mutant(retries PRELOADED Faults.EveryError*)
if(CMAKE_LIBRARY_ARCHITECTURE IN_LIST libc_vfork_is_fork)
  ambrel_test(mutant.calls_real_vfork.preloaded SKIP "the C library makes its vfork a fork here, so calling it is no fault")
else()
  mutant(calls_real_vfork PRELOADED AtFork.* CONTAINED)
endif()
mutant(blocks_signals PRELOADED Signals.* CONTAINED)
mutant(needs_init SHAPE PRELOADED Early.*)
mutant(weak SHAPE)
mutant(extra_export SHAPE)
mutant(load_time_code SHAPE OPENED Dlopen.*)
mutant(writable_data SHAPE)
# -N puts text and data into one segment, writable and executable.
mutant(writable_code SOURCE LINK_OPTIONS -Wl,-N -Wl,-Bdynamic -Wl,--no-warn-rwx-segments SHAPE)
mutant(toolchain_defaults SOURCE PLAIN SHAPE)
mutant(versioned SOURCE LINK_OPTIONS -Wl,--version-script=${CMAKE_CURRENT_BINARY_DIR}/versioned.map SHAPE
       PRELOADED Binding.* CONTAINED)
if(AMBREL_NOTE)
  mutant(unmarked SOURCE UNMARKED SHAPE)
endif()
