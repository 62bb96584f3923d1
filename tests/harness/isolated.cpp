// SPDX-License-Identifier: MIT
#include "isolated.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <thread>
#include <vector>

namespace isolated {
namespace {

// While it is -1, report() writes nothing.
int report_fd = -1;       // the helper's end of the report pipe; every child it makes inherits it
pid_t check_process = 0;  // the helper, which runs the check

void report(const std::string& line)
{
    std::string text = line + "\n";
    // One write, so that lines from a parent and its child never interleave. Should even that fail, the
    // process's exit status still tells.
    if (report_fd >= 0)
        [[maybe_unused]] ssize_t written = write(report_fd, text.data(), text.size());
}

std::string describe(int status)
{
    if (WIFEXITED(status))
        return "exited with status " + std::to_string(WEXITSTATUS(status));
    if (WIFSIGNALED(status))
        return std::string("killed by signal ") + strsignal(WTERMSIG(status));
    return "stopped";
}

}  // namespace

// Uses _exit, so a child neither runs the exit handlers it inherited nor flushes a copy of its
// parent's buffered output.
void fail(const std::string& why)
{
    report("fail: " + why + " (in process " + std::to_string(getpid()) + ")");
    _exit(1);
}

// The status must be 0, because expect() looks at a bad status before it looks for a skip.
void skip(const std::string& why)
{
    report("skip: " + why);
    _exit(0);
}

// A forked child inherits check_process but has an ID of its own, so the comparison tells the two
// apart.
void parent_path()
{
    if (getpid() != check_process)
        fail("vfork handed a child a non-zero result: it ran on as a parent");
}

int reap(pid_t pid)
{
    int status = 0;
    pid_t got;
    // A signal handler may interrupt the wait, which is then simply started again.
    while ((got = waitpid(pid, &status, 0)) < 0 && errno == EINTR) {
    }
    require(got == pid, "waitpid(" + std::to_string(pid) + ") returned " + std::to_string(got) + ": " +
                            strerror(errno));
    require(WIFEXITED(status), "child " + std::to_string(pid) + " " + describe(status));
    return WEXITSTATUS(status);
}

int count_entries(const char* directory)
{
    DIR* dir = opendir(directory);
    if (dir == nullptr)
        return -1;
    int n = 0;
    // Leaves out every name that starts with a dot. For /proc/self/fd the count would include the
    // descriptor opendir itself holds.
    while (dirent* entry = readdir(dir))
        n += entry->d_name[0] != '.';
    closedir(dir);
    return n;
}

void run_together(int threads, const std::function<void(int)>& body)
{
    // The threads spin until the count is full: with 3 threads, the third increment lets all of
    // them go. The lambda refers to locals here, which the joins below keep alive long enough.
    std::atomic<int> ready{0};
    std::vector<std::thread> running;
    for (int i = 0; i < threads; ++i)
        running.emplace_back([&, i] {
            ++ready;
            while (ready < threads)
                std::this_thread::yield();
            body(i);
        });
    for (auto& t : running)
        t.join();
}

void expect(void (*body)(), int deadline_seconds)
{
    int fds[2];
    ASSERT_EQ(pipe2(fds, O_CLOEXEC), 0) << strerror(errno);
    fflush(nullptr);  // so that nothing buffered here is written again by the helper
    pid_t helper = fork();
    ASSERT_GE(helper, 0) << strerror(errno);
    if (helper == 0) {
        // Done before the body runs, so that the processes it starts inherit the new group.
        setpgid(0, 0);
        close(fds[0]);
        report_fd = fds[1];
        check_process = getpid();
        body();
        _exit(0);
    }
    setpgid(helper, helper);  // also here, so that the group exists before any kill below
    // With this copy closed, the pipe hangs up once the last process holding the write end is
    // gone, and that wakes the poll below.
    close(fds[1]);
    // Lets drain() stop at an empty pipe instead of waiting for more.
    fcntl(fds[0], F_SETFL, O_NONBLOCK);

    std::string reported;
    auto drain = [&] {
        char buf[4096];
        ssize_t n;
        while ((n = read(fds[0], buf, sizeof buf)) > 0)
            reported.append(buf, static_cast<size_t>(n));
    };
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(deadline_seconds);
    int status = 0;
    bool finished = false;
    bool failed = false;
    while (!finished && !failed && std::chrono::steady_clock::now() < deadline) {
        pollfd p{fds[0], POLLIN, 0};
        // Wakes for a report or a hangup, and after 20 ms at the latest, so that the deadline is
        // still checked when the helper is silent.
        poll(&p, 1, 20);
        drain();
        finished = waitpid(helper, &status, WNOHANG) == helper;
        failed = reported.find("fail: ") != std::string::npos;
    }
    // Whatever the helper left behind (a runaway or forgotten child) ends with it.
    kill(-helper, SIGKILL);
    // The kill has just ended the helper, so this only collects it.
    if (!finished)
        waitpid(helper, &status, 0);
    // Picks up what was written between the last drain and the end of the helper.
    drain();
    close(fds[0]);

    // Reported failures come first, since a child may fail while the helper itself exits with 0.
    if (reported.find("fail: ") != std::string::npos)
        FAIL() << reported;
    if (!finished)
        FAIL() << "did not finish within " << deadline_seconds << " s\n" << reported;
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
        FAIL() << "the check's process " << describe(status) << "\n" << reported;
    // Matches only at the very start of the report; substr(6) then drops the prefix.
    if (reported.rfind("skip: ", 0) == 0)
        GTEST_SKIP() << reported.substr(6);
}

Capture::Capture()
{
    // Text buffered earlier still goes to the old output, not into the capture.
    fflush(nullptr);
    char name[] = "/tmp/ambrel-capture-XXXXXX";
    file_ = mkostemp(name, O_APPEND);  // children that share the file never write over each other
    require(file_ >= 0, std::string("mkostemp: ") + strerror(errno));
    // The file lives on without a name until its last descriptor is closed, so nothing is left
    // behind even if the process is killed.
    unlink(name);
    for (int fd : {1, 2}) {
        saved_[fd - 1] = dup(fd);
        dup2(file_, fd);
    }
}

Capture::~Capture()
{
    // Buffered text must reach the file before the old descriptors return.
    fflush(nullptr);
    for (int fd : {1, 2}) {
        dup2(saved_[fd - 1], fd);
        close(saved_[fd - 1]);
    }
    close(file_);
}

std::string Capture::text()
{
    fflush(nullptr);
    std::string out;
    char buf[4096];
    ssize_t n;
    off_t at = 0;
    // Reads from offset 0 by position, so each call gives everything captured so far, including
    // what children wrote.
    while ((n = pread(file_, buf, sizeof buf, at)) > 0) {
        out.append(buf, static_cast<size_t>(n));
        at += n;
    }
    return out;
}

}  // namespace isolated
