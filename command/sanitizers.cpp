// SPDX-License-Identifier: MIT
// Sanitizer runtimes that must be the first library the loader loads: where LD_PRELOAD begins with one, or
// the program needs one, the library's entry goes after it, so that the program runs, and is served.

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

// Runtimes that refuse to run unless they are the first library loaded after the program: AddressSanitizer's
// shared runtimes ("ASan runtime does not come first in initial library list"), which look for these in
// the first library's name, as the loader names it. Tried with gcc 12 and clang 14: no other runtime of
// theirs insists (ThreadSanitizer's, LeakSanitizer's, UndefinedBehaviorSanitizer's, HWAddressSanitizer's),
// and a runtime linked into the program (clang's default, gcc's -static-libasan) is no library at all.
const struct {
    const char* name;
    const char* sanitizer;
} first_place[] = {
    {"libasan.so", "AddressSanitizer"},        // gcc's, libasan.so.8
    {"libclang_rt.asan", "AddressSanitizer"},  // clang's, libclang_rt.asan-x86_64.so
};

const char* first_place_sanitizer(const std::string& name)
{
    for (const auto& runtime : first_place)
        if (name.find(runtime.name) != std::string::npos)
            return runtime.sanitizer;
    return nullptr;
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

Ahead ahead_of_library(const std::string& program)
{
    Ahead ahead;
    ahead.program = program;
    // LD_PRELOAD's own entries (the loader reads its last LD_PRELOAD), split as the loader splits them:
    // those it begins with that are such runtimes.
    static const char variable[] = "LD_PRELOAD=";
    const char* preload = "";
    for (char** entry = environ; *entry != nullptr; ++entry)
        if (**entry == 'L' && std::strncmp(*entry, variable, sizeof variable - 1) == 0)
            preload = *entry + sizeof variable - 1;
    const std::string list = preload;
    for (size_t at = 0; at < list.size();) {
        size_t end = list.find_first_of(" :", at);
        if (end == std::string::npos)
            end = list.size();
        const std::string entry = list.substr(at, end - at);
        at = end + 1;
        if (entry.empty())
            continue;
        const char* sanitizer = first_place_sanitizer(entry);
        if (sanitizer == nullptr)
            break;
        if (ahead.sanitizer == nullptr)
            ahead.entry = entry, ahead.sanitizer = sanitizer;
        ahead.preloaded = true;
        ahead.end = end;
    }
    if (ahead.preloaded || program.empty())
        return ahead;
    // Else the program's: the first of its needed libraries that is one, by the name it gives it, which the
    // loader then finds in LD_PRELOAD as it would find it for the program.
    const int fd = open(program.c_str(), O_RDONLY | O_CLOEXEC);
    struct stat status;
    if (fd >= 0 && fstat(fd, &status) == 0 && S_ISREG(status.st_mode)) {
        for (const auto& name : elf::needed(elf::File(fd, static_cast<uint64_t>(status.st_size)))) {
            const char* sanitizer = first_place_sanitizer(name);
            if (sanitizer != nullptr && name.find_first_of(" :") == std::string::npos) {
                ahead.entry = name, ahead.sanitizer = sanitizer;
                break;
            }
        }
    }
    if (fd >= 0)
        close(fd);
    return ahead;
}

}  // namespace ambrel
