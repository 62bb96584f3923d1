// SPDX-License-Identifier: MIT
// libambrel: vfork as fork.
//
// A program that loads this library ahead of the C library gets a full fork from every call of vfork: the
// child runs in its own copy of memory and the parent is never suspended, so a child that writes memory,
// returns or calls arbitrary functions (an interposer's hooks among them) is well defined, and a debugger
// holding the child stopped can still resume the parent.
//
// Deliberately nothing else: no state, no initialisation, no errno handling, no retry. fork's result,
// and errno as fork left it, reach the caller untouched.

#include <unistd.h>

extern "C" pid_t vfork() noexcept
{
    // An ordinary call of the imported symbol: whichever fork stands first in the process's lookup order
    // (normally the C library's) is the one that runs.
#ifdef AMBREL_FORK_FROM_GOT
    // Where the loader writes fork's PLT entry as code, which must then stay writable and executable, the
    // build asks for fork's address from the GOT instead, which RELRO makes read-only after start-up. The
    // empty asm keeps the compiler from turning the call back into one through the PLT.
    auto from_got = &fork;
    asm("" : "+r"(from_got));
    return from_got();
#else
    return fork();
#endif
}
