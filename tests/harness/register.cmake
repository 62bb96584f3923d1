# SPDX-License-Identifier: MIT
# How every test is registered: ambrel_test, below. Every test runs under harness/run.sh, which gives it a
# deadline of its own, ends whatever it leaves behind, and holds its processes to a limit where it can make a
# pids cgroup; ctest's TIMEOUT comes after that deadline, as the last guard. No test inherits the caller's
# LD_PRELOAD (eatmydata's, fakeroot's), and the harness runs without the library under test: a test's
# environment is set for its program alone. A test that cannot run here reports itself skipped (status 77),
# with the reason. Included once, by tests/; ambrel_test works in any directory after that.

# Whether this machine runs the target's programs (under the emulator, where the toolchain names one): a
# program that prints a word is built and run. Where it does not run (no kernel or emulator support for the
# target, or a C library that crashes), every test that runs a test program directly is reported skipped
# with what that gave, and the test programs are built but not run.
function(ambrel_target_runs out)
  set(dir ${CMAKE_CURRENT_BINARY_DIR}/runs)
  try_compile(built ${dir} SOURCES ${CMAKE_CURRENT_FUNCTION_LIST_DIR}/runs.cpp NO_CACHE
              COPY_FILE ${dir}/runs OUTPUT_VARIABLE log)
  if(NOT built)
    message(FATAL_ERROR "Cannot build a program for the target:\n${log}")
  endif()
  execute_process(COMMAND ${CMAKE_CROSSCOMPILING_EMULATOR} ${dir}/runs WORKING_DIRECTORY ${dir} TIMEOUT 60
                  RESULT_VARIABLE status OUTPUT_VARIABLE out_text ERROR_VARIABLE err_text)
  set(${out} "" PARENT_SCOPE)
  if(status STREQUAL "0" AND out_text STREQUAL "runs\n")
    return()
  endif()
  set(gave "${status}")  # a number, or what ended the program; then the first line of each output
  if(status MATCHES "^[0-9]+$")
    set(gave "exit status ${status}")
  endif()
  foreach(stream out err)
    string(REGEX REPLACE "\n.*" "" first "${${stream}_text}")
    if(NOT first STREQUAL "")
      string(APPEND gave ", std${stream}: ${first}")
    endif()
  endforeach()
  string(REPLACE ";" "," why "this machine cannot run ${CMAKE_LIBRARY_ARCHITECTURE} programs (a program that prints a word gave: ${gave})")
  message(STATUS "${why}: the tests that run test programs are skipped")
  set(${out} "${why}" PARENT_SCOPE)
endfunction()
ambrel_target_runs(cannot_run)
set_property(GLOBAL PROPERTY ambrel_cannot_run "${cannot_run}")

# The prefix that runs a test program with ENVIRONMENT (VAR=VALUE...) set for it alone: env, and the
# emulator, which gives the guest its environment through QEMU_SET_ENV, since the host's loader, which starts
# the emulator, would act on LD_PRELOAD.
function(ambrel_program_prefix out)
  set(prefix "")
  if(CMAKE_CROSSCOMPILING_EMULATOR)
    if(ARGN)
      list(JOIN ARGN "," joined)
      set(prefix env QEMU_SET_ENV=${joined})
    endif()
    list(APPEND prefix ${CMAKE_CROSSCOMPILING_EMULATOR})
  elseif(ARGN)
    set(prefix env ${ARGN})
  endif()
  set(${out} "${prefix}" PARENT_SCOPE)
endfunction()

# ambrel_test(NAME COMMAND... | CHECKS PROGRAM FILTER [EACH] | SKIP REASON  [option]...): the one way a test is
# registered. The test runs COMMAND; or with CHECKS the checks of the GoogleTest program PROGRAM (a target)
# that match FILTER, with EACH each as a test of its own, named NAME.Suite.Check, found once it is built; or
# with SKIP it reports itself skipped, with REASON (an argument of its own, not part of the script, so that no
# quote in it can change what the script does). Options:
#   TARGET       COMMAND starts with a test program of the target (as CHECKS does), which runs with
#                ENVIRONMENT under the emulator, if any; skipped where this machine cannot run the target's
#                programs
#   NATIVE       COMMAND is a shell test that starts the target's programs from the host's own: it runs where
#                the host runs them itself, as native.sh asks at test time, and is skipped elsewhere
#   ENVIRONMENT VAR=VALUE...   for the test's program alone (env, or the emulator's QEMU_SET_ENV)
#   EXTRA_ARGS ARG...          for the checks, after the filter
#   DEADLINE s   seconds it may run (300); ctest's TIMEOUT is a minute more
#   FAILS        it must fail, cleanly: an exit status from 1 to 125
#   PIDS n       processes and threads it may hold at once (1000)
#   LABEL, PROCESSORS, FIXTURES_SETUP, FIXTURES_REQUIRED, RESOURCE_LOCK: ctest's properties, one value each
function(ambrel_test name)
  cmake_parse_arguments(arg "TARGET;NATIVE;EACH;FAILS"
                        "SKIP;DEADLINE;PIDS;LABEL;PROCESSORS;FIXTURES_SETUP;FIXTURES_REQUIRED;RESOURCE_LOCK"
                        "COMMAND;CHECKS;ENVIRONMENT;EXTRA_ARGS" ${ARGN})
  get_property(cannot_run GLOBAL PROPERTY ambrel_cannot_run)
  if(NOT DEFINED arg_SKIP AND (arg_TARGET OR arg_CHECKS) AND cannot_run)
    set(arg_SKIP "${cannot_run}")
  endif()
  if(DEFINED arg_SKIP)
    add_test(NAME ${name} COMMAND sh -c "echo \"skipped: $1\" && exit 77" sh "${arg_SKIP}")
    set_tests_properties(${name} PROPERTIES SKIP_RETURN_CODE 77 TIMEOUT 60)
    return()
  endif()

  if(NOT arg_DEADLINE)
    set(arg_DEADLINE 300)
  endif()
  math(EXPR timeout "${arg_DEADLINE} + 60")
  set(run sh ${CMAKE_CURRENT_FUNCTION_LIST_DIR}/run.sh)
  if(arg_PIDS)
    list(APPEND run --pids ${arg_PIDS})
  endif()
  list(APPEND run ${arg_DEADLINE})
  set(properties TIMEOUT ${timeout} SKIP_RETURN_CODE 77 ENVIRONMENT_MODIFICATION LD_PRELOAD=unset:)
  if(arg_FAILS)  # for run.sh alone, so that what lists the checks of a program does not see it
    list(APPEND properties ENVIRONMENT AMBREL_TEST_FAILS=1)
  endif()
  foreach(property PROCESSORS FIXTURES_SETUP FIXTURES_REQUIRED RESOURCE_LOCK)
    if(arg_${property})
      list(APPEND properties ${property} ${arg_${property}})
    endif()
  endforeach()
  if(arg_LABEL)
    list(APPEND properties LABELS ${arg_LABEL})
  endif()

  if(arg_TARGET OR arg_CHECKS)
    ambrel_program_prefix(prefix ${arg_ENVIRONMENT})
  elseif(arg_ENVIRONMENT)
    set(prefix env ${arg_ENVIRONMENT})
  else()
    set(prefix "")
  endif()
  if(arg_CHECKS AND arg_EACH)
    # gtest_discover_tests runs each check, and the program to list them, under the target's emulator,
    # which it reads when called: here that is run.sh with the program's prefix.
    list(GET arg_CHECKS 0 program)
    list(GET arg_CHECKS 1 filter)
    get_target_property(emulator ${program} CROSSCOMPILING_EMULATOR)
    if(NOT emulator)
      set(emulator "")
    endif()
    set_target_properties(${program} PROPERTIES CROSSCOMPILING_EMULATOR "${run};${prefix}")
    gtest_discover_tests(${program} TEST_PREFIX ${name}. TEST_FILTER ${filter} DISCOVERY_TIMEOUT 120
                         EXTRA_ARGS ${arg_EXTRA_ARGS} PROPERTIES ${properties})
    set_target_properties(${program} PROPERTIES CROSSCOMPILING_EMULATOR "${emulator}")
    return()
  endif()
  if(arg_CHECKS)
    list(GET arg_CHECKS 0 program)
    list(GET arg_CHECKS 1 filter)
    set(command $<TARGET_FILE:${program}> --gtest_filter=${filter} ${arg_EXTRA_ARGS})
    list(APPEND properties SKIP_REGULAR_EXPRESSION "\\[  SKIPPED \\]")
  else()
    set(command ${arg_COMMAND})
  endif()
  set(command ${prefix} ${command})
  if(arg_NATIVE)
    set(command sh ${CMAKE_CURRENT_FUNCTION_LIST_DIR}/native.sh $<TARGET_FILE:crossclass> ${command})
  endif()
  add_test(NAME ${name} COMMAND ${run} ${command})
  set_tests_properties(${name} PROPERTIES ${properties})
endfunction()
