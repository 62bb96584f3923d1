// SPDX-License-Identifier: MIT
// ambrel: run a command with libambrel.so.0 first in LD_PRELOAD, so that its calls of vfork, and those of
// the programs it starts, make their children with fork.
//
// Like env(1) it replaces itself with the command, which keeps the process ID, signals and exit status,
// and it finds the command the way execvp does. The environment reaches the command exactly as given, but
// for LD_PRELOAD. It fails closed: if the loader could not load the library, the command is not run.
//
// Built with AMBREL_VERSION.

#include "ambrel.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

extern char** environ;

namespace {

using namespace ambrel;

const char usage[] = R"(Usage: ambrel [OPTION]... [--] COMMAND [ARG]...
Run COMMAND with libambrel.so.0 ahead of the C library: its calls of vfork, and
those of the programs it starts, create their children with fork.

      --check    say whether the library would be loaded into COMMAND, and if
                 not why, without running anything
      --require  run COMMAND only where --check would say it is served;
                 otherwise print the findings on standard error and exit 125
  -h, --help     display this help and exit
  -V, --version  output version information and exit

Exit status is COMMAND's, or:
  125  ambrel itself failed (no command, unknown option, library unusable)
  126  COMMAND was found but cannot be run
  127  COMMAND was not found
With --check: 0 if the library would be loaded, 1 if not, 2 if that cannot be
found out (a program this user may run but not read, say).
)";

// Whether LD_PRELOAD's value holds `entry` as one of its entries, split the loader's way.
bool listed(const std::string& list, const std::string& entry)
{
    const auto entries = split(list, " :");
    return std::find(entries.begin(), entries.end(), entry) != entries.end();
}

}  // namespace

namespace ambrel {

// Should LD_PRELOAD be there more than once, the loader reads the last; the new value keeps that one's
// entries, and replaces them all. The kernel's exec takes no string longer than 32 pages (MAX_ARG_STRLEN,
// counting its NUL): a value the library's entry would push past that is this program's failure, not
// COMMAND's.
constexpr size_t max_arg_pages = 32;
std::vector<char*> environment_for(const Library& library, std::string& storage, std::string& problem)
{
    static const char name[] = "LD_PRELOAD=";
    const size_t length = sizeof name - 1;
    const char* current = nullptr;
    for (char** variable = environ; *variable != nullptr; ++variable)
        if (std::strncmp(*variable, name, length) == 0)
            current = *variable + length;

    std::vector<char*> environment;
    if (current != nullptr && listed(current, library.entry)) {
        for (char** variable = environ; *variable != nullptr; ++variable)
            environment.push_back(*variable);
    } else {
        storage = name + library.entry;
        if (current != nullptr && *current != '\0')
            storage += std::string(":") + current;
        const size_t limit = max_arg_pages * static_cast<size_t>(sysconf(_SC_PAGESIZE));
        if (storage.size() + 1 > limit) {
            problem = "LD_PRELOAD would be too long with the library added: " + std::to_string(storage.size() + 1) +
                      " bytes with its name and NUL, over exec's limit of " + std::to_string(limit) + " for one variable";
            return {};
        }
        bool placed = false;
        for (char** variable = environ; *variable != nullptr; ++variable) {
            if (std::strncmp(*variable, name, length) != 0)
                environment.push_back(*variable);
            else if (!placed)
                environment.push_back(storage.data());
            placed |= std::strncmp(*variable, name, length) == 0;
        }
        if (!placed)
            environment.push_back(storage.data());
    }
    environment.push_back(nullptr);
    return environment;
}

}  // namespace ambrel

int main(int argc, char** argv)
{
    bool checking = false;
    bool requiring = false;
    int first = 1;
    for (; first < argc; ++first) {
        const std::string option = argv[first];
        if (option == "-h" || option == "--help") {
            std::fputs(usage, stdout);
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
        } else if (option == "--") {
            ++first;
            break;
        } else if (option.size() > 1 && option[0] == '-') {
            fail(failed, "unknown option '" + option + "' (try 'ambrel --help')");
        } else {
            break;
        }
    }
    if (first == argc)
        fail(failed, "no command given (try 'ambrel --help')");

    const Library library = find_library();
    if (checking) {
        const Verdict verdict = check(argv[first], library, stdout);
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
        const Verdict verdict = check(argv[first], library, out);
        std::fclose(out);
        if (verdict.status != 0) {
            std::fputs(findings, stderr);
            if (!verdict.failure.empty())
                fail(verdict.status, verdict.failure);
            std::exit(verdict.status == not_served || verdict.status == unknown ? failed : verdict.status);
        }
        std::free(findings);
    }

    std::string storage, problem;
    std::vector<char*> environment = environment_for(library, storage, problem);
    if (!problem.empty())
        fail(failed, problem);
    // execvp leaves errno as it found it where it tries no file at all (a PATH that is one entry too long for
    // a path): then nothing was found.
    errno = ENOENT;
    execvpe(argv[first], argv + first, environment.data());
    const int error = errno;
    fail(error == ENOENT ? not_found : cannot_run, shown(argv[first]) + ": " + std::strerror(error));
}
