# SPDX-License-Identifier: MIT
# Writes presets.json beside it: for each cross target's toolchain file here (one that sets AMBREL_TRIPLET),
# a configure, build, test and workflow preset, named as Debian names the target's architecture
# (dpkg-architecture) and shown by the toolchain file's first comment line. CMakePresets.json includes it;
# the suite's test `presets` checks that it is what this makes.
#   cmake -P cmake/toolchains/presets.cmake                   rewrite it
#   cmake -DOUTPUT=FILE -P cmake/toolchains/presets.cmake     write it to FILE instead
if(NOT DEFINED OUTPUT)
  set(OUTPUT ${CMAKE_CURRENT_LIST_DIR}/presets.json)
endif()

set(configure "")
set(build "")
set(test "")
set(workflow "")
file(GLOB toolchains RELATIVE ${CMAKE_CURRENT_LIST_DIR} ${CMAKE_CURRENT_LIST_DIR}/*.cmake)
foreach(toolchain IN LISTS toolchains)
  file(STRINGS ${CMAKE_CURRENT_LIST_DIR}/${toolchain} lines)
  set(triplet "")
  set(shown "")
  foreach(line IN LISTS lines)
    if(line MATCHES "^set\\(AMBREL_TRIPLET ([^ )]+)\\)$")
      set(triplet ${CMAKE_MATCH_1})
    elseif(NOT shown AND NOT line MATCHES "SPDX-License-Identifier" AND line MATCHES "^# (.+)$")
      string(REGEX REPLACE "\\.$" "" shown "${CMAKE_MATCH_1}")
    endif()
  endforeach()
  if(NOT triplet)
    continue()  # a toolchain file for this machine (debian-flags, ubuntu-flags), whose presets are written by hand
  endif()
  if(NOT shown OR shown MATCHES "[\"\\\\]")
    message(FATAL_ERROR "${toolchain}: its first comment line, which names the target, is missing or holds a quote or a backslash")
  endif()
  # -f: the triplet's, not that of a dpkg-buildpackage this runs under (its DEB_HOST_ARCH).
  execute_process(COMMAND dpkg-architecture -f -t${triplet} -qDEB_HOST_ARCH OUTPUT_VARIABLE name
                  OUTPUT_STRIP_TRAILING_WHITESPACE COMMAND_ERROR_IS_FATAL ANY)
  string(APPEND configure ",\n    {\"name\": \"${name}\", \"inherits\": \"base\", \"displayName\": \"${shown}\", "
         "\"toolchainFile\": \"\${sourceDir}/cmake/toolchains/${toolchain}\"}")
  string(APPEND build ",\n    {\"name\": \"${name}\", \"configurePreset\": \"${name}\"}")
  string(APPEND test ",\n    {\"name\": \"${name}\", \"inherits\": \"base\", \"configurePreset\": \"${name}\"}")
  string(APPEND workflow ",\n    {\"name\": \"${name}\", \"steps\": [{\"type\": \"configure\", \"name\": \"${name}\"}, "
         "{\"type\": \"build\", \"name\": \"${name}\"}, {\"type\": \"test\", \"name\": \"${name}\"}]}")
endforeach()
foreach(kind configure build test workflow)
  string(REGEX REPLACE "^," "" ${kind} "${${kind}}")
endforeach()

file(WRITE ${OUTPUT} "{
  \"version\": 6,
  \"vendor\": {\"ambrel\": \"Written by cmake/toolchains/presets.cmake from the toolchain files beside it: edit those, then run it.\"},
  \"include\": [\"../presets-base.json\"],
  \"configurePresets\": [${configure}
  ],
  \"buildPresets\": [${build}
  ],
  \"testPresets\": [${test}
  ],
  \"workflowPresets\": [${workflow}
  ]
}
")
