// SPDX-License-Identifier: MIT
// Broken builds of the library, one per MUTANT_* macro. Each breaks one promise, and the suite must reject
// every one of them; a mutant that passes shows a check that cannot fail.
#include <dlfcn.h>
#include <unistd.h>

#include <cerrno>

#if defined(MUTANT_WRONG_RESULT)  // hands the parent an ID it cannot wait for
extern "C" pid_t vfork() noexcept
{
    pid_t pid = fork();
    return pid > 0 ? pid + 1 : pid;
}
#elif defined(MUTANT_NONZERO_IN_CHILD)  // hands the child an ID too, so that it runs on as a parent
extern "C" pid_t vfork() noexcept
{
    pid_t pid = fork();
    return pid == 0 ? getppid() : pid;
}
#elif defined(MUTANT_NEEDS_RUNTIME)  // needs the C++ runtime, without naming it as a library it needs
extern "C" char* __cxa_demangle(const char*, char*, size_t*, int*);
extern "C" pid_t vfork() noexcept
{
    return __cxa_demangle(nullptr, nullptr, nullptr, nullptr) == nullptr ? fork() : -1;
}
#elif defined(MUTANT_CLEARS_ERRNO)  // "tidies" errno after a success
extern "C" pid_t vfork() noexcept
{
    pid_t pid = fork();
    if (pid >= 0)
        errno = 0;
    return pid;
}
#elif defined(MUTANT_HIDES_FAILURE)  // reports a failure as a success
extern "C" pid_t vfork() noexcept
{
    pid_t pid = fork();
    return pid < 0 ? 0 : pid;
}
#elif defined(MUTANT_RETRIES)  // retries a failed fork a few times
extern "C" pid_t vfork() noexcept
{
    pid_t pid = fork();
    for (int tries = 0; pid < 0 && errno == EAGAIN && tries < 3; ++tries)
        pid = fork();
    return pid;
}
#elif defined(MUTANT_CALLS_REAL_VFORK)  // passes the call on to the C library's vfork
extern "C" pid_t vfork() noexcept
{
    auto real = reinterpret_cast<pid_t (*)()>(dlsym(RTLD_NEXT, "vfork"));
    return real();
}
#elif defined(MUTANT_BLOCKS_SIGNALS)  // keeps signals away from the call, and forgets the child
#include <csignal>
extern "C" pid_t vfork() noexcept
{
    sigset_t all;
    sigset_t old;
    sigfillset(&all);
    sigprocmask(SIG_SETMASK, &all, &old);
    pid_t pid = fork();
    if (pid != 0)
        sigprocmask(SIG_SETMASK, &old, nullptr);
    return pid;
}
#elif defined(MUTANT_NEEDS_INIT)  // looks fork up when loaded, and has none before that
static pid_t (*found_fork)();
[[gnu::constructor]] static void find_fork() { found_fork = reinterpret_cast<pid_t (*)()>(dlsym(RTLD_NEXT, "fork")); }
extern "C" pid_t vfork() noexcept
{
    if (found_fork == nullptr) {
        errno = ENOSYS;
        return -1;
    }
    return found_fork();
}
#elif defined(MUTANT_WEAK)
extern "C" [[gnu::weak]] pid_t vfork() noexcept { return fork(); }
#elif defined(MUTANT_EXTRA_EXPORT)
extern "C" pid_t vfork() noexcept { return fork(); }
extern "C" int ambrel_version() { return 0; }
#elif defined(MUTANT_LOAD_TIME_CODE)  // announces itself when loaded
extern "C" pid_t vfork() noexcept { return fork(); }
[[gnu::constructor]] static void announce() { [[maybe_unused]] ssize_t written = write(2, "ambrel loaded\n", 14); }
#elif defined(MUTANT_WRITABLE_DATA)  // counts its calls
static int calls;
extern "C" pid_t vfork() noexcept
{
    ++calls;
    return fork();
}
#else
#error "build with one MUTANT_* macro"
#endif
