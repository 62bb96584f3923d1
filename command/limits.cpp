// SPDX-License-Identifier: MIT
// The limits of this process that a failure runs into (open files, processes, memory), so that a message names them rather than what the
// command was working on: short of open files or memory, a good library cannot be judged, and must not be
// called broken.

#include "ambrel.h"

#include <sys/resource.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace ambrel {

namespace {

// By the error they give, the limits behind it, each as a message names it: its value is scaled by `unit`.
// Where more than one is set, the first is named.
const struct {
    int error;
    int resource;  // -1: the system's, not this process's
    rlim_t unit;
    const char* name;  // a printf format for the value
} limits[] = {
    {EMFILE, RLIMIT_NOFILE, 1, "this process's limit of %llu open files (ulimit -n)"},
    {EAGAIN, RLIMIT_NPROC, 1, "this user's limit of %llu processes (ulimit -u)"},
    {ENFILE, -1, 1, "the system's limit on open files"},
    {ENOMEM, RLIMIT_AS, 1024, "this process's address-space limit of %llu KiB (ulimit -v)"},
    {ENOMEM, RLIMIT_DATA, 1024, "this process's data limit of %llu KiB (ulimit -d)"},
};

// Writes the limit behind `error` into `out`, allocating nothing; false where no limit is set.
bool name_limit(int error, char* out, size_t size)
{
    for (const auto& limit : limits) {
        rlimit value{};
        if (limit.error != error)
            continue;
        if (limit.resource < 0) {
            std::snprintf(out, size, "%s", limit.name);
            return true;
        }
        if (getrlimit(limit.resource, &value) == 0 && value.rlim_cur != RLIM_INFINITY) {
            std::snprintf(out, size, limit.name, static_cast<unsigned long long>(value.rlim_cur / limit.unit));
            return true;
        }
    }
    return false;
}

}  // namespace

std::string limit_behind(int error)
{
    char name[128];
    return name_limit(error, name, sizeof name) ? name : "";
}

[[noreturn]] void out_of_memory()
{
    char name[128];
    std::fflush(stdout);
    if (name_limit(ENOMEM, name, sizeof name))
        std::fprintf(stderr, "ambrel: out of memory within %s: %s\n", name, std::strerror(ENOMEM));
    else
        std::fprintf(stderr, "ambrel: out of memory: %s\n", std::strerror(ENOMEM));
    std::exit(failed);
}

}  // namespace ambrel
