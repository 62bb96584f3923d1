# SPDX-License-Identifier: MIT
# ambrel_sanitized(TARGET): with AMBREL_SANITIZE, TARGET is built with AddressSanitizer and
# UndefinedBehaviorSanitizer. Only the command and the test programs that read ELF files or environments
# are: never the library or the objects built like it, whose shape is the point, nor the programs whose
# vfork is under test, since ASan's runtime defines its own.
include_guard(GLOBAL)

function(ambrel_sanitized target)
  if(AMBREL_SANITIZE)
    set(sanitizers -fsanitize=address,undefined -fno-sanitize-recover=all)
    target_compile_options(${target} PRIVATE ${sanitizers} -fno-omit-frame-pointer)
    target_link_options(${target} PRIVATE ${sanitizers})
  endif()
endfunction()
