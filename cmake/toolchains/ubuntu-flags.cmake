# SPDX-License-Identifier: MIT
# This machine, with the flags Ubuntu's compiler applies by default, passed explicitly.
set(CMAKE_CXX_FLAGS_INIT "-O2 -fstack-protector-strong -fstack-clash-protection -fcf-protection -D_FORTIFY_SOURCE=3")
foreach(kind EXE SHARED MODULE)
  set(CMAKE_${kind}_LINKER_FLAGS_INIT "-Wl,-Bsymbolic-functions -Wl,-z,relro -Wl,-z,now -Wl,--as-needed")
endforeach()
