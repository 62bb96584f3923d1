// SPDX-License-Identifier: MIT
// libambrel: vfork as fork.
//
// A program that loads this library ahead of the C library gets a full fork from every call of vfork: the
// child runs in its own copy of memory and the parent is never suspended, so a child that writes memory,
// returns or calls arbitrary functions is well defined, and tools that cannot follow a real vfork keep
// working.
//
// Deliberately nothing else: no state, no initialisation, no errno handling, no retry. fork's result,
// and errno as fork left it, reach the caller untouched.

#include <unistd.h>

extern "C" pid_t vfork() noexcept
{
    // An ordinary call of the imported symbol: whichever fork stands first in the process's lookup order
    // (normally the C library's) is the one that runs.
    return fork();
}
