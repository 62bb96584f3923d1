// SPDX-License-Identifier: MIT
// A library whose constructor calls vfork before main runs, as a program's early start-up code might. It
// records what it saw, for a test to read once main runs.
#include "early.h"

#include <dlfcn.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

EarlyReport early{"?", -1, -1, -1};
int written_by_child;

[[gnu::constructor]] void call_vfork_before_main()
{
    Dl_info info{};
    if (dladdr(reinterpret_cast<void*>(&vfork), &info) && info.dli_fname != nullptr)
        early.vfork_from = info.dli_fname;
    const pid_t self = getpid();
    early.result = vfork();
    if (early.result == 0) {
        written_by_child = 1;
        _exit(5);
    }
    if (getpid() != self)  // a child handed a non-zero result: its parent sees it end with another status
        _exit(6);
    int status;
    if (early.result > 0 && waitpid(early.result, &status, 0) == early.result && WIFEXITED(status))
        early.child_status = WEXITSTATUS(status);
    early.seen_after_child = written_by_child;
}

}  // namespace

const EarlyReport* early_report() { return &early; }
