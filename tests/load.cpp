// SPDX-License-Identifier: MIT
// vfork under load: many threads calling it at once, many times, beside threads that allocate and print.
#include "isolated.h"

#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <set>
#include <string>
#include <thread>
#include <vector>

using isolated::require;

namespace {

// Under an emulator every child is a copy of the whole emulator, whose fork costs a hundred times a native
// one, so there the load is a sixteenth of the native one.
#ifdef AMBREL_EMULATED
constexpr int callers = 16;
constexpr int calls_each = 25;
#else
constexpr int callers = 64;
constexpr int calls_each = 100;
#endif

int status_for(int caller, int call) { return 1 + (caller * calls_each + call) % 250; }

// A child of the multithreaded parent: allocates, prints one line, and ends with the status it chose.
[[noreturn]] void child(int caller, int call)
{
    char* line = static_cast<char*>(std::malloc(64));
    if (line == nullptr)
        _exit(255);
    std::snprintf(line, 64, "child %d %d\n", caller, call);
    std::fputs(line, stdout);
    std::fflush(stdout);
    _exit(status_for(caller, call));
}

// One call: whether its own child came back with the status it chose.
bool child_comes_back(int caller, int call)
{
    pid_t pid = vfork();
    if (pid == 0)
        child(caller, call);
    isolated::parent_path();
    int status;
    return pid > 0 && waitpid(pid, &status, 0) == pid && WIFEXITED(status) &&
           WEXITSTATUS(status) == status_for(caller, call);
}

}  // namespace

ISOLATED_TEST_WITHIN(Load, ManyThreadsCallingAtOnceEachReapExactlyTheirChildren, 600)
{
    isolated::Capture output;  // the children's lines; the noise goes elsewhere
    std::FILE* noise = std::fopen("/dev/null", "w");
    require(noise != nullptr, "fopen /dev/null");
    std::atomic<bool> done{false};
    std::vector<std::thread> busy;
    for (int i = 0; i < 4; ++i)
        busy.emplace_back([&] {
            for (size_t n = 1; !done; n = n % 4096 + 1) {
                std::string text(n, 'x');
                std::fprintf(noise, "%s\n", text.c_str());
            }
        });

    // The first call that goes wrong ends the calls: a child that its parent cannot reap stays a zombie,
    // and thousands of them would hold as many process IDs until the check ends.
    std::atomic<int> wrong{0};
    isolated::run_together(callers, [&](int caller) {
        for (int call = 0; call < calls_each && wrong == 0; ++call)
            wrong += !child_comes_back(caller, call);
    });
    done = true;
    for (auto& t : busy)
        t.join();
    std::fclose(noise);

    require(wrong == 0, std::to_string(wrong) + " calls did not reap their own child with the status it chose");
    require(waitpid(-1, nullptr, WNOHANG) == -1 && errno == ECHILD, "a child was left behind");
    std::set<std::string> lines;
    const std::string text = output.text();
    size_t count = 0;
    for (size_t at = 0, end; (end = text.find('\n', at)) != std::string::npos; at = end + 1, ++count)
        lines.insert(text.substr(at, end - at));
    require(count == callers * calls_each && lines.size() == count,
            std::to_string(count) + " lines, " + std::to_string(lines.size()) + " distinct, from " +
                std::to_string(callers * calls_each) + " children");
}
