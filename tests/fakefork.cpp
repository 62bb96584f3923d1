// SPDX-License-Identifier: MIT
// A stand-in for the C library's fork, preloaded behind libambrel.so.0 so that the library's call reaches it
// by the ordinary lookup. It counts the calls it gets, and fails them on request with a chosen errno;
// otherwise it passes them on to the next fork in the lookup order, normally the C library's.
#include <dlfcn.h>
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>

namespace {

int calls;
int failure;

// Each call is also noted in the file FAKEFORK_REPORT names, if set, so that a test can count the calls of
// a program it does not control.
void note_call()
{
    const char* path = std::getenv("FAKEFORK_REPORT");
    if (path == nullptr)
        return;
    int fd = open(path, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
    if (fd >= 0) {
        dprintf(fd, "fork\n");
        close(fd);
    }
}

}  // namespace

extern "C" {

int fakefork_calls() { return __atomic_load_n(&calls, __ATOMIC_SEQ_CST); }

// 0 passes calls on again.
void fakefork_fail_with(int error) { __atomic_store_n(&failure, error, __ATOMIC_SEQ_CST); }

pid_t fork() noexcept
{
    __atomic_add_fetch(&calls, 1, __ATOMIC_SEQ_CST);
    note_call();
    if (int error = __atomic_load_n(&failure, __ATOMIC_SEQ_CST)) {
        errno = error;
        return -1;
    }
    auto next = reinterpret_cast<pid_t (*)()>(dlsym(RTLD_NEXT, "fork"));
    return next();
}
}
