// SPDX-License-Identifier: MIT
// Failures of fork, of any kind, reach the caller exactly as fork reported them, from exactly one fork call.
// Runs with the fakefork fixture preloaded behind the library.
#include "isolated.h"

#include <dlfcn.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

using isolated::require;

namespace {

// Looks the fixture's functions up by name at run time, so the tests link without it. If it is not
// loaded, both pointers are null, which fixture() turns into a failure before either is called.
struct FakeFork {
    int (*calls)() = reinterpret_cast<int (*)()>(dlsym(RTLD_DEFAULT, "fakefork_calls"));
    void (*fail_with)(int) = reinterpret_cast<void (*)(int)>(dlsym(RTLD_DEFAULT, "fakefork_fail_with"));
};

std::string name(int error)
{
    // Null for a number without a name, which is then shown in decimal.
    const char* known = strerrorname_np(error);
    return known != nullptr ? known : std::to_string(error);
}

FakeFork fixture()
{
    FakeFork fake;
    require(fake.calls != nullptr && fake.fail_with != nullptr, "needs libfakefork.so preloaded");
    return fake;
}

}  // namespace

ISOLATED_TEST(Faults, EachCallMakesExactlyOneForkCall)
{
    FakeFork fake = fixture();
    const int before = fake.calls();
    pid_t pid = vfork();
    // Worked out before the branch, so both processes check it: the fixture counts a call before
    // it forks, and the child's copy of the counter therefore includes it.
    const int made = fake.calls() - before;
    if (pid == 0)
        _exit(made == 1 ? 0 : 1);
    isolated::parent_path();
    require(pid > 0, std::string("vfork: ") + strerror(errno));
    require(made == 1, std::to_string(made) + " fork calls for one vfork");
    require(isolated::reap(pid) == 0, "the child saw another number of fork calls");
}

ISOLATED_TEST(Faults, EveryErrorPassesThroughUnchangedFromOneForkCall)
{
    FakeFork fake = fixture();
    // The last failure stays set at the end, but only in this helper process, which ends with the
    // check.
    for (int error : {EAGAIN, ENOMEM, ENOSYS}) {
        fake.fail_with(error);
        const int before = fake.calls();
        errno = 0;
        pid_t pid = vfork();
        // Read at once, before a later call can change errno.
        const int seen = errno;
        const int made = fake.calls() - before;
        if (pid == 0)
            isolated::fail("vfork returned 0 when fork failed with " + name(error));
        isolated::parent_path();
        require(pid == -1, "vfork returned " + std::to_string(pid) + " when fork failed");
        require(seen == error, "errno is " + name(seen) + ", fork set " + name(error));
        require(made == 1, std::to_string(made) + " fork calls after fork failed with " + name(error));
    }
}
