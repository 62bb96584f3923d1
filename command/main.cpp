// SPDX-License-Identifier: MIT
// ambrel: run a command with libambrel.so.0 first in LD_PRELOAD, so that its calls of vfork, and those of
// the programs it starts, make their children with fork.
//
// Like env(1) it replaces itself with the command, which keeps the process ID, signals and exit status,
// and it finds the command the way execvp does. The environment reaches the command exactly as given, but
// for LD_PRELOAD (and ASAN_OPTIONS, for AddressSanitizer's shared runtime). It fails closed: if the
// loader could not load the library, the command is not run.
//
// The road is one way: the options, the library (library.cpp), the environment (environment.cpp), the
// search (search.cpp, asking the kernel), the judgement (check.cpp), the report.
//
// Built with AMBREL_VERSION.

#include "ambrel.h"

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

extern char** environ;

namespace {

using namespace ambrel;

void usage()
{
    std::printf(R"(Usage: ambrel [OPTION]... [--] COMMAND [ARG]...
  or:  ambrel --check --pid PID
Run COMMAND with libambrel.so.0 ahead of the C library: its calls of vfork, and
those of the programs it starts, create their children with fork.

      --check    say whether the library would be loaded into the program that
                 running COMMAND starts (whether it is served), and if not why,
                 running none of its code: the kernel starts it stopped before
                 its first instruction, and it is killed there
      --pid PID  with --check: say whether the running process PID is served,
                 from its own list of loaded objects
      --require  run COMMAND only where --check would say it is served;
                 otherwise print the findings on standard error and exit %d,
                 or %d or %d where COMMAND cannot be run
  -h, --help     display this help and exit
  -V, --version  output version information and exit

COMMAND is looked for as execvp does: in PATH, or in /bin:/usr/bin where PATH
is unset. --check given with --require checks, and runs nothing.

Exit status is COMMAND's, or:
  %d  ambrel itself failed (no command, unknown option, library unusable)
  %d  COMMAND was found but cannot be run
  %d  COMMAND was not found
With --check: %d if the library would be loaded, %d if not, %d if that cannot be
found out (a program this user may run but not read, say); %d, %d or %d
where running COMMAND would fail so, without starting it; 128+N where exec
would fail past replacing the process, which signal N then kills.

Full documentation: man ambrel
)",
                failed, cannot_run, not_found, failed, cannot_run, not_found, 0, not_served, unknown, failed,
                cannot_run, not_found);
}

// A process ID as --pid takes it: digits alone, greater than 0.
pid_t process_id(const char* text)
{
    char* end = nullptr;
    errno = 0;
    const long value = std::strtol(text, &end, 10);
    if (*text < '0' || *text > '9' || *end != '\0' || errno != 0 || value <= 0 || static_cast<pid_t>(value) != value)
        fail(failed, "not a process ID: '" + std::string(text) + "' (try 'ambrel --help')");
    return static_cast<pid_t>(value);
}

// Replaces this process with COMMAND, given the library's entry (and the sanitizer's flag, where the
// program the search finds needs one). The search reads the files: it asks the kernel only for --check.
[[noreturn]] void run(char* const* argv, const Library& library)
{
    Environment environment;
    environment_for(library, Sanitizer{}, environment);
    if (!environment.problem.empty())
        fail(failed, environment.problem);
    const Found found = find_command(argv, environment.variables.data(), nullptr, false);
    const Sanitizer sanitizer = insisting_runtime(found.program, found.facts.needed);
    if (!sanitizer.runtime.empty()) {
        environment_for(library, sanitizer, environment);
        if (!environment.problem.empty())
            fail(failed, environment.problem);
    }
    // execvp leaves errno as it found it where it tries no file at all (a PATH that is one entry too long for
    // a path): then nothing was found.
    errno = ENOENT;
    execvpe(argv[0], argv, environment.variables.data());
    const int error = errno;
    // Arguments and environment too long for exec: ambrel's own failure where the library's entry made them
    // so, as exec with the environment as given shows.
    if (error == E2BIG) {
        const Found again = find_command(argv, environment.variables.data(), environ, false);
        if (again.end == End::own_failure)
            fail(failed, again.failure);
    }
    fail(error == ENOENT ? not_found : cannot_run, shown(argv[0]) + ": " + std::strerror(error));
}

}  // namespace

int main(int argc, char** argv)
{
    bool checking = false;
    bool requiring = false;
    pid_t pid = 0;
    int first = 1;
    for (; first < argc; ++first) {
        const std::string option = argv[first];
        if (option == "-h" || option == "--help") {
            usage();
            finish(0);
        }
        if (option == "-V" || option == "--version") {
            std::puts("ambrel " AMBREL_VERSION);
            finish(0);
        }
        if (option == "--check") {
            checking = true;
        } else if (option == "--require") {
            requiring = true;
        } else if (option == "--pid") {
            if (first + 1 == argc)
                fail(failed, "option '--pid' needs a process ID (try 'ambrel --help')");
            pid = process_id(argv[++first]);
        } else if (option == "--") {
            ++first;
            break;
        } else if (option.size() > 1 && option[0] == '-') {
            fail(failed, "unknown option '" + option + "' (try 'ambrel --help')");
        } else {
            break;
        }
    }
    if (pid != 0 && (!checking || requiring || first != argc))
        fail(failed, "--pid goes with --check alone, and no command (try 'ambrel --help')");
    if (pid == 0 && first == argc)
        fail(failed, "no command given (try 'ambrel --help')");

    const Library library = find_library();
    if (pid != 0)
        finish(check_process(pid, stdout));
    if (checking) {
        const Verdict verdict = check(argv + first, library, stdout);
        if (!verdict.failure.empty())
            fail(verdict.status, verdict.failure);
        finish(verdict.status);
    }
    if (requiring) {
        // The findings matter only where they stop the command: then they come first, and the status is the
        // one running would give where COMMAND cannot be run, 125 where it would run unserved.
        char* findings = nullptr;
        size_t size = 0;
        FILE* out = open_memstream(&findings, &size);
        if (out == nullptr)
            fail(failed, std::string("cannot hold the findings: ") + std::strerror(errno));
        const Verdict verdict = check(argv + first, library, out);
        std::fclose(out);
        if (verdict.status != 0) {
            std::fputs(findings, stderr);
            if (!verdict.failure.empty())
                fail(verdict.status, verdict.failure);
            std::exit(verdict.status == not_served || verdict.status == unknown ? failed : verdict.status);
        }
        std::free(findings);
    }
    run(argv + first, library);
}
