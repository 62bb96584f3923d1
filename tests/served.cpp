// SPDX-License-Identifier: MIT
// served [FILE]: exits 0 if its call of vfork made the child with fork, 1 if not; creates FILE, if named, to
// show that it ran. It calls vfork as most programs
// do, through the procedure linkage table, and never takes its address, which the loader may bind
// otherwise. The child writes a variable: with fork the parent's copy is untouched. (With the C library's
// vfork that write is undefined behaviour, seen in practice in the parent; the test runs this in a process
// of its own.)
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {
volatile int written_by_child = 0;
}

int main(int argc, char** argv)
{
    if (argc > 1)
        close(open(argv[1], O_WRONLY | O_CREAT | O_CLOEXEC, 0644));
    const pid_t pid = vfork();
    if (pid == 0) {
        written_by_child = 1;
        _exit(0);
    }
    int status = 0;
    return pid > 0 && waitpid(pid, &status, 0) == pid && WIFEXITED(status) && written_by_child == 0 ? 0 : 1;
}
