// SPDX-License-Identifier: MIT
// What a running process has loaded, read from its own link map: the list the loader keeps for debuggers
// (<link.h>'s r_debug and link_map), found as a debugger finds it and read through /proc/PID/mem, which the
// kernel lets this user read only where it could trace the process.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace ambrel {

// A process's auxiliary vector (/proc/PID/auxv), read in that process's word size, which may not be this
// one's.
struct Auxv {
    unsigned word = 0;  // 8 or 4 bytes; 0 where the bytes read in neither as a vector ended by AT_NULL
    std::vector<std::pair<uint64_t, uint64_t>> entries;  // (type, value), up to and including AT_NULL
};
Auxv auxv_entries(const std::string& bytes);

// The objects loaded into process `pid`, in the order of its link map: the program first, as
// /proc/PID/exe names it (where the loader was run as a program, `ld.so PROG`, the program as the loader
// was given it); then each object by the path the loader opened it by, as its l_name holds it, which may be
// relative to the process's working directory; the vDSO, which has no file, left out. Otherwise false, with
// why not in `why` and the errno that goes with it in `error`: ESRCH, the process is gone; EACCES or EPERM,
// this user may not trace it; ENOENT, statically linked, or no link map the loader keeps for debuggers;
// EAGAIN, its loader has not set the link map up yet; another (EIO, ELOOP, ENAMETOOLONG, EINVAL), what
// was read of it is unreadable or malformed.
bool linked_objects(pid_t pid, std::vector<std::string>& objects, std::string& why, int& error);

}  // namespace ambrel
