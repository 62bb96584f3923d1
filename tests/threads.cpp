// SPDX-License-Identifier: MIT
// vfork from a multithreaded parent: the child holds only the calling thread, and threads that call vfork at
// once each get a child of their own.
#include "isolated.h"

#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <thread>
#include <vector>

using isolated::fail;
using isolated::require;

namespace {

int thread_count() { return isolated::count_entries("/proc/self/task"); }

// Makes a child with `make` that reports its thread count as its exit status.
int threads_in_child_of(pid_t (*make)())
{
    pid_t pid = make();
    if (pid == 0)
        _exit(thread_count());
    isolated::parent_path();
    require(pid > 0, std::string("creating a child: ") + strerror(errno));
    return isolated::reap(pid);
}

}  // namespace

ISOLATED_TEST(Threads, ChildOfMultithreadedParentHoldsOnlyTheCallingThread)
{
    std::atomic<bool> stop{false};
    std::vector<std::thread> others;
    for (int i = 0; i < 4; ++i)
        others.emplace_back([&] {
            while (!stop)
                std::this_thread::yield();
        });
    // An emulator may run threads of its own in every process, so the measure is a plain fork child.
    const int with_fork = threads_in_child_of(fork);
    const int with_vfork = threads_in_child_of(vfork);
    const int in_parent = thread_count();
    stop = true;
    for (auto& t : others)
        t.join();
    require(with_fork > 0 && in_parent >= with_fork + 4, "cannot count threads in /proc/self/task");
    require(with_vfork == with_fork, "a vfork child holds " + std::to_string(with_vfork) +
                                         " threads, a fork child " + std::to_string(with_fork));
}

ISOLATED_TEST(Threads, ConcurrentCallersEachGetTheirOwnChild)
{
    constexpr int callers = 16;
    std::vector<pid_t> pids(callers);
    std::vector<int> statuses(callers, -1);
    isolated::run_together(callers, [&](int i) {
        pid_t pid = vfork();
        if (pid == 0)
            _exit(100 + i);
        isolated::parent_path();
        pids[i] = pid;
        int status;
        if (pid > 0 && waitpid(pid, &status, 0) == pid && WIFEXITED(status))
            statuses[i] = WEXITSTATUS(status);
    });
    for (int i = 0; i < callers; ++i) {
        require(pids[i] > 0, "caller " + std::to_string(i) + " got " + std::to_string(pids[i]));
        require(statuses[i] == 100 + i, "caller " + std::to_string(i) + " did not get its own child back");
        for (int j = 0; j < i; ++j)
            require(pids[i] != pids[j], "two callers got the same child");
    }
}
