# SPDX-License-Identifier: MIT
# ambrel_reproducible(TARGET): what is shipped is the same whichever directories it was built in: the build
# and source paths that the compiler records (in debug information, and so in the build ID) are mapped to ".".
# The link is given the maps too: with link-time optimization the compiler runs again there, and records
# the directory it runs in.
include_guard(GLOBAL)

function(ambrel_reproducible target)
  set(maps -ffile-prefix-map=${PROJECT_SOURCE_DIR}=. -ffile-prefix-map=${PROJECT_BINARY_DIR}=.)
  target_compile_options(${target} PRIVATE ${maps})
  target_link_options(${target} PRIVATE ${maps})
endfunction()
