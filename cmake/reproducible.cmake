# SPDX-License-Identifier: MIT
# ambrel_reproducible(TARGET): what is shipped is the same whichever directories it was built in: the build
# and source paths that the compiler records (in debug information, and so in the build ID) are mapped to ".".
include_guard(GLOBAL)

function(ambrel_reproducible target)
  target_compile_options(${target} PRIVATE
    -ffile-prefix-map=${PROJECT_SOURCE_DIR}=. -ffile-prefix-map=${PROJECT_BINARY_DIR}=.)
endfunction()
