// SPDX-License-Identifier: MIT
// What a caller sees because the child is made by fork: its own memory, a parent that runs on, a child free
// to return and call anything, and the fork handlers.
#include "isolated.h"

#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

using isolated::fail;
using isolated::require;

namespace {

int global_value = 1;

// Waits at most `ms` for a byte on `fd`.
bool byte_arrives(int fd, int ms)
{
    pollfd p{fd, POLLIN, 0};
    char c;
    return poll(&p, 1, ms) == 1 && read(fd, &c, 1) == 1;
}

}  // namespace

// This is also why programs that read what a vfork child wrote miss it under the library: BusyBox's xargs,
// find -exec and tar -z learn that way that the child's exec failed (the README's Limits).
ISOLATED_TEST(Memory, ChildWritesDoNotShowInTheParent)
{
    volatile int on_stack = 1;
    auto* on_heap = static_cast<volatile int*>(std::malloc(sizeof(int)));
    *on_heap = 1;
    pid_t pid = vfork();
    if (pid == 0) {
        global_value = on_stack = *on_heap = 2;
        _exit(0);
    }
    isolated::parent_path();
    require(pid > 0, std::string("vfork: ") + strerror(errno));
    isolated::reap(pid);
    require(global_value == 1, "the child's write to a global shows in the parent");
    require(on_stack == 1, "the child's write to the stack shows in the parent");
    require(*on_heap == 1, "the child's write to the heap shows in the parent");
}

// The child waits for a byte that only a running parent can send; a suspended parent sends it too late.
ISOLATED_TEST(ParentRuns, WhileTheChildIsAliveAndHasNeitherExitedNorExeced)
{
    int to_child[2];
    require(pipe(to_child) == 0, "pipe");
    pid_t pid = vfork();
    if (pid == 0)
        _exit(byte_arrives(to_child[0], 3000) ? 0 : 1);
    isolated::parent_path();
    require(pid > 0, std::string("vfork: ") + strerror(errno));
    int status;
    require(waitpid(pid, &status, WNOHANG) == 0, "the child ended before the parent ran on");
    require(write(to_child[1], "x", 1) == 1, "write to the child");
    require(isolated::reap(pid) == 0, "the parent was suspended: the child never heard from it");
}

namespace {

// Overwrites the stack below the caller, where the frame of a function that has returned used to be.
[[gnu::noinline]] void scribble_on_stack()
{
    volatile char junk[4096];
    for (auto& c : junk)
        c = 0x5a;
}

// Calls vfork and returns in both processes, as a helper that starts commands might.
[[gnu::noinline]] pid_t start_child(int* seen_by_parent)
{
    volatile int canary = 0x600d;
    pid_t pid = vfork();
    if (pid != 0) {
        isolated::parent_path();
        *seen_by_parent = canary;
    }
    return pid;
}

}  // namespace

ISOLATED_TEST(ChildFreedom, ChildReturnsCallsFunctionsAndEndsWithExit)
{
    int canary = 0;
    pid_t pid = start_child(&canary);
    if (pid == 0) {
        scribble_on_stack();
        std::exit(7);  // runs the exit handlers in the child, which owns its copy of everything
    }
    require(pid > 0, std::string("vfork: ") + strerror(errno));
    require(canary == 0x600d, "the child's stack use damaged the parent's frame");
    require(isolated::reap(pid) == 7, "the child's exit status was lost");
}

namespace {

// One record per handler call, in memory that parent and child share whatever vfork does.
struct HandlerLog {
    int count;
    struct {
        char handler;
        pid_t pid;
    } calls[8];
};
HandlerLog* handler_log;

void log_handler(char which)
{
    int at = __atomic_fetch_add(&handler_log->count, 1, __ATOMIC_SEQ_CST);
    if (at < 8)
        handler_log->calls[at] = {which, getpid()};
}

}  // namespace

ISOLATED_TEST(AtFork, PrepareBeforeParentInParentChildInChild)
{
    void* shared = mmap(nullptr, sizeof(HandlerLog), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
    require(shared != MAP_FAILED, "mmap");
    handler_log = static_cast<HandlerLog*>(shared);
    require(pthread_atfork([] { log_handler('P'); }, [] { log_handler('p'); }, [] { log_handler('c'); }) == 0,
            "pthread_atfork");
    const pid_t parent = getpid();
    pid_t pid = vfork();
    if (pid == 0)
        _exit(0);
    isolated::parent_path();
    require(pid > 0, std::string("vfork: ") + strerror(errno));
    isolated::reap(pid);

    const HandlerLog& log = *handler_log;
    require(log.count == 3, std::to_string(log.count) + " handler calls, not 3");
    require(log.calls[0].handler == 'P' && log.calls[0].pid == parent, "prepare did not run first, in the parent");
    bool parent_ran = false;
    bool child_ran = false;
    for (int i = 1; i < 3; ++i) {
        parent_ran |= log.calls[i].handler == 'p' && log.calls[i].pid == parent;
        child_ran |= log.calls[i].handler == 'c' && log.calls[i].pid == pid;
    }
    require(parent_ran, "the parent handler did not run in the parent");
    require(child_ran, "the child handler did not run in the child");
}

namespace {

// The signals whose disposition the check sets, one of each kind.
void on_signal(int) {}
const struct {
    int signal;
    void (*handler)(int);
} dispositions[] = {{SIGTERM, SIG_IGN}, {SIGHUP, on_signal}, {SIGUSR2, SIG_DFL}};

std::string name(int signal)
{
    const char* abbreviation = sigabbrev_np(signal);  // none for real-time signals
    return abbreviation != nullptr ? std::string("SIG") + abbreviation : "signal " + std::to_string(signal);
}

std::string differences_from(const sigset_t& mask)
{
    sigset_t now;
    pthread_sigmask(SIG_BLOCK, nullptr, &now);
    std::string found;
    for (int s = 1; s < NSIG; ++s)
        if (sigismember(&now, s) != sigismember(&mask, s))
            found += std::string(sigismember(&now, s) ? " +" : " -") + name(s);
    for (const auto& d : dispositions) {
        struct sigaction now_action{};
        sigaction(d.signal, nullptr, &now_action);
        if (now_action.sa_handler != d.handler)
            found += " disposition of " + name(d.signal);
    }
    return found;
}

}  // namespace

// With nothing blocked and with signals blocked, the child starts with the parent's mask and dispositions,
// and the parent's mask is as it was.
ISOLATED_TEST(Signals, ChildStartsWithTheParentsMaskAndDispositionsAndNothingIsBlocked)
{
    for (const auto& d : dispositions)
        require(signal(d.signal, d.handler) != SIG_ERR, "signal");
    sigset_t none;
    sigset_t some;
    sigemptyset(&none);
    sigemptyset(&some);
    sigaddset(&some, SIGUSR1);
    sigaddset(&some, SIGINT);
    sigaddset(&some, SIGRTMIN);
    for (const sigset_t* mask : {&none, &some}) {
        require(pthread_sigmask(SIG_SETMASK, mask, nullptr) == 0, "pthread_sigmask");
        pid_t pid = vfork();
        if (pid == 0) {
            const std::string found = differences_from(*mask);
            if (!found.empty())
                fail("the child's signals differ from the parent's:" + found);
            _exit(0);
        }
        isolated::parent_path();
        require(pid > 0, std::string("vfork: ") + strerror(errno));
        const std::string found = differences_from(*mask);
        require(found.empty(), "the parent's signals changed:" + found);
        isolated::reap(pid);
    }
}
