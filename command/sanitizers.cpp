// SPDX-License-Identifier: MIT
// AddressSanitizer's shared runtimes, which refuse to run unless they are the first library the loader
// loads ("ASan runtime does not come first in initial library list"). The library's entry stays first in
// LD_PRELOAD, where it decides which vfork calls bind to; the runtime is told not to insist, with
// verify_asan_link_order=0 in ASAN_OPTIONS, unless the caller's ASAN_OPTIONS already says what to do.

#include "ambrel.h"
#include "exec_rules.h"
#include "elf_reader.h"

#include <cstdlib>
#include <cstring>

extern char** environ;

namespace ambrel {

namespace {

// The runtimes that insist, by what their file names hold. Tried with gcc 12 and clang 14: no other runtime
// of theirs insists (ThreadSanitizer's, LeakSanitizer's, UndefinedBehaviorSanitizer's, HWAddressSanitizer's),
// and a runtime linked into the program (clang's default, gcc's -static-libasan) is no library at all.
const char* const insisting[] = {
    "libasan.so",        // gcc's, libasan.so.8
    "libclang_rt.asan",  // clang's with -shared-libsan, libclang_rt.asan-x86_64.so
};

bool is_insisting(const std::string& name)
{
    for (const char* runtime : insisting)
        if (name.find(runtime) != std::string::npos)
            return true;
    return false;
}

}  // namespace

Sanitizer insisting_runtime(const std::string& program, const std::vector<std::string>& needed)
{
    Sanitizer sanitizer;
    sanitizer.program = program;
    const char* preload = last_value(environ, "LD_PRELOAD");
    for (const auto& entry : rules::glibc_preload_entries(preload != nullptr ? preload : ""))
        if (is_insisting(entry)) {
            sanitizer.runtime = entry, sanitizer.preloaded = true;
            break;
        }
    for (const auto& name : needed)
        if (!sanitizer.preloaded && is_insisting(name)) {
            sanitizer.runtime = name;
            break;
        }
    // The runtime reads the first ASAN_OPTIONS; its flags are separated by white space, commas or colons.
    const char* options = std::getenv("ASAN_OPTIONS");
    for (const auto& flag : split(options != nullptr ? options : "", " \t\n\r,:"))
        if (flag.rfind(link_order_flag, 0) == 0 && flag[std::strlen(link_order_flag)] == '=')
            sanitizer.caller_decides = true;
    return sanitizer;
}

}  // namespace ambrel
