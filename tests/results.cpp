// SPDX-License-Identifier: MIT
// What vfork returns, in each process, and what it leaves in errno: exactly fork's results.
#include "isolated.h"

#include <grp.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

using isolated::fail;
using isolated::require;

ISOLATED_TEST(Results, ParentGetsTheChildsIdAndCanWaitForItChildGetsZero)
{
    const pid_t parent = getpid();
    pid_t pid = vfork();
    if (pid == 0) {
        require(getppid() == parent, "the child's parent is not the caller");
        _exit(42);
    }
    isolated::parent_path();
    require(pid > 0, "vfork returned " + std::to_string(pid) + ": " + strerror(errno));
    require(isolated::reap(pid) == 42, "waiting for the returned ID did not give the child's status");
}

ISOLATED_TEST(Results, ErrnoIsUntouchedOnSuccessInBothProcesses)
{
    constexpr int sentinel = 12345;  // a value no call sets by itself
    errno = sentinel;
    pid_t pid = vfork();
    const int seen = errno;
    if (pid == 0) {
        require(seen == sentinel, "errno in the child became " + std::to_string(seen));
        _exit(0);
    }
    isolated::parent_path();
    require(pid > 0, std::string("vfork failed: ") + strerror(seen));
    require(seen == sentinel, "errno in the parent became " + std::to_string(seen));
    isolated::reap(pid);
}

// The limit does not bind root, so the helper first becomes an unprivileged user; nobody's ID needs no entry
// of its own, and a limit of 0 refuses every new process of that user.
static void become_unprivileged_with_no_processes_left()
{
    if (geteuid() == 0) {
        const gid_t gid = 65534;
        const uid_t uid = 65534;
        if (setgroups(0, nullptr) != 0 || setgid(gid) != 0 || setuid(uid) != 0)
            isolated::skip(std::string("cannot drop to an unprivileged user: ") + strerror(errno));
    }
    const rlimit none{0, 0};
    require(setrlimit(RLIMIT_NPROC, &none) == 0, std::string("setrlimit: ") + strerror(errno));
}

ISOLATED_TEST(Results, AtTheProcessLimitFailsWithEagainAndPrintsNothing)
{
    isolated::Capture output;
    become_unprivileged_with_no_processes_left();
    for (int call = 0; call < 1000; ++call) {
        errno = 0;
        pid_t pid = vfork();
        const int seen = errno;
        if (pid == 0)
            fail("vfork returned 0 at the process limit");  // a child, or a parent told a failure was a success
        isolated::parent_path();
        if (pid > 0)
            fail("a child was created beyond the process limit");
        require(pid == -1, "vfork returned " + std::to_string(pid));
        require(seen == EAGAIN, "call " + std::to_string(call) + ": errno is " + strerror(seen) + ", not EAGAIN");
    }
    require(waitpid(-1, nullptr, WNOHANG) == -1 && errno == ECHILD, "a child exists after the failed calls");
    require(output.text().empty(), "printed: " + output.text());
}
