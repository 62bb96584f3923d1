// SPDX-License-Identifier: MIT
// crossclass [PROGRAM [ARG]...]: shows that this program's vfork is the library's and makes a child with
// fork: the child writes memory, then runs PROGRAM (of either ELF class) or ends. Prints the object its
// vfork comes from; exits with PROGRAM's status, or 1 if anything is amiss.
#include <dlfcn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>

namespace {
int written_by_child = 0;
}

int main(int, char** argv)
{
    Dl_info info{};
    const char* from = dladdr(reinterpret_cast<void*>(&vfork), &info) && info.dli_fname ? info.dli_fname : "?";
    std::printf("%zu-bit: vfork from %s\n", 8 * sizeof(void*), from);
    std::fflush(stdout);
    const char* tail = std::strrchr(from, '/');
    if (tail == nullptr || std::strcmp(tail, "/libambrel.so.0") != 0)
        return 1;
    pid_t pid = vfork();
    if (pid == 0) {
        written_by_child = 1;
        if (argv[1] != nullptr)
            execv(argv[1], argv + 1);
        _exit(argv[1] != nullptr ? 127 : 0);
    }
    int status = 0;
    if (pid < 0 || waitpid(pid, &status, 0) != pid || written_by_child != 0 || !WIFEXITED(status))
        return 1;
    return WEXITSTATUS(status);
}
