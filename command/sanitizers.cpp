// SPDX-License-Identifier: MIT
// AddressSanitizer's shared runtimes, which refuse to run unless they are the first library the loader
// loads ("ASan runtime does not come first in initial library list"). The library's entry stays first in
// LD_PRELOAD, where it decides which vfork calls bind to; the runtime is told not to insist, with
// verify_asan_link_order=0 in ASAN_OPTIONS, unless the caller's ASAN_OPTIONS already says what to do.

#include "ambrel.h"
#include "elf_reader.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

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

std::string program_for(const std::string& name)
{
    std::string path = name;
    if (name.find('/') == std::string::npos) {
        const char* list = std::getenv("PATH");
        path.clear();
        for (const auto& directory : split(list != nullptr ? list : "/bin:/usr/bin", ":")) {
            const std::string candidate = directory.empty() ? name : directory + "/" + name;
            if (runnable(candidate) == 0) {
                path = candidate;
                break;
            }
        }
    }
    // A script: the program its #! line names, which exec starts in its place.
    char head[256] = {};
    const int fd = path.empty() ? -1 : open(path.c_str(), O_RDONLY | O_CLOEXEC);
    const ssize_t got = fd >= 0 ? pread(fd, head, sizeof head - 1, 0) : -1;
    if (fd >= 0)
        close(fd);
    if (got < 2 || head[0] != '#' || head[1] != '!')
        return path;
    const char* start = head + 2 + std::strspn(head + 2, " \t");
    return std::string(start, std::strcspn(start, " \t\n"));
}

Sanitizer insisting_runtime(const std::string& program)
{
    Sanitizer sanitizer;
    sanitizer.program = program;
    const char* preload = value_of(environ, "LD_PRELOAD");
    for (const auto& entry : split(preload != nullptr ? preload : "", " :"))
        if (is_insisting(entry)) {
            sanitizer.runtime = entry, sanitizer.preloaded = true;
            break;
        }
    const int fd = sanitizer.preloaded || program.empty() ? -1 : open(program.c_str(), O_RDONLY | O_CLOEXEC);
    struct stat status;
    if (fd >= 0 && fstat(fd, &status) == 0 && S_ISREG(status.st_mode)) {
        for (const auto& name : elf::needed(elf::File(fd, static_cast<uint64_t>(status.st_size))))
            if (is_insisting(name)) {
                sanitizer.runtime = name;
                break;
            }
    }
    if (fd >= 0)
        close(fd);
    // The runtime reads the first ASAN_OPTIONS; its flags are separated by white space, commas or colons.
    const char* options = std::getenv("ASAN_OPTIONS");
    for (const auto& flag : split(options != nullptr ? options : "", " \t\n\r,:"))
        if (flag.rfind(link_order_flag, 0) == 0 && flag[std::strlen(link_order_flag)] == '=')
            sanitizer.caller_decides = true;
    return sanitizer;
}

}  // namespace ambrel
