// SPDX-License-Identifier: MIT
// Every check runs in a helper process of its own, in a process group of its own, under a deadline. Under the
// C library's real vfork most of these checks are undefined behaviour (a child that returns or writes memory
// corrupts its parent), so a crash, a hang or a runaway child must end as a clean failure of that one check.
#pragma once

#include <gtest/gtest.h>

#include <sys/types.h>

#include <functional>
#include <string>

namespace isolated {

// Ends the calling process (the helper, or a child it made) and fails the check with `why`.
[[noreturn]] void fail(const std::string& why);
// Ends the helper and reports the check as skipped, with the reason.
[[noreturn]] void skip(const std::string& why);
inline void require(bool ok, const std::string& why)
{
    if (!ok)
        fail(why);
}

// Call on the parent's path after vfork. A process there that is not the check's own is a child that was
// handed a non-zero result: it fails the check and ends at once, where it would otherwise run on as a
// second parent, and every check that calls vfork in a loop would become a fork bomb.
void parent_path();

// Waits for the child `pid` and returns the status it exited with; fails if it did not exit normally.
int reap(pid_t pid);

// The entries of a directory such as /proc/self/task, not counting . and ..; -1 if it cannot be read.
int count_entries(const char* directory);

// Runs body(0) to body(threads - 1) on threads of their own, released together once all have started,
// and waits for them all.
void run_together(int threads, const std::function<void(int)>& body);

// Runs `body` in a fresh helper process and turns what it reported into the current test's result. The
// first failure reported ends the check: the helper and whatever it started are killed at once.
void expect(void (*body)(), int deadline_seconds);

// Collects what this process writes on standard output and standard error until `text` is called.
class Capture {
public:
    Capture();
    ~Capture();
    std::string text();

private:
    int saved_[2];
    int file_;
};

}  // namespace isolated

// Defines a test whose body runs isolated. A deadline is in seconds of wall time, generous even under an emulator.
#define ISOLATED_TEST_WITHIN(suite, name, deadline) \
    static void suite##_##name##_body();            \
    TEST(suite, name) { isolated::expect(suite##_##name##_body, deadline); } \
    static void suite##_##name##_body()
#define ISOLATED_TEST(suite, name) ISOLATED_TEST_WITHIN(suite, name, 20)
