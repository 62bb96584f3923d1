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

      --check    say whether the library would be loaded into the program that
                 running COMMAND starts (whether it is served), and if not why,
                 running none of its code: the kernel starts it stopped before
                 its first instruction, and it is killed there
      --require  run COMMAND only where --check would say it is served;
                 otherwise print the findings on standard error and exit 125,
                 or 126 or 127 where COMMAND cannot be run
  -h, --help     display this help and exit
  -V, --version  output version information and exit

COMMAND is looked for as execvp does: in PATH, or in /bin:/usr/bin where PATH
is unset. --check given with --require checks, and runs nothing.

Exit status is COMMAND's, or:
  125  ambrel itself failed (no command, unknown option, library unusable)
  126  COMMAND was found but cannot be run
  127  COMMAND was not found
With --check: 0 if the library would be loaded, 1 if not, 2 if that cannot be
found out (a program this user may run but not read, say); 125, 126 or 127
where running COMMAND would fail so, without starting it.

Full documentation: man ambrel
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
// entries, and replaces them all. The library's entry goes first, but where a sanitizer's runtime must be
// the first library loaded: after LD_PRELOAD's leading runtimes, or after the one the program needs. The
// kernel's exec takes no string longer than 32 pages (MAX_ARG_STRLEN, counting its NUL): a value the
// library's entry would push past that is this program's failure, not COMMAND's.
constexpr size_t max_arg_pages = 32;
std::vector<char*> environment_for(const Library& library, const Ahead& ahead, std::string& storage,
                                   std::string& problem)
{
    static const char name[] = "LD_PRELOAD=";
    const size_t length = sizeof name - 1;
    const auto is_preload = [](const char* variable) { return variable[0] == 'L' && std::strncmp(variable, name, length) == 0; };
    const char* current = nullptr;
    size_t count = 0;
    for (char** variable = environ; *variable != nullptr; ++variable, ++count)
        if (is_preload(*variable))
            current = *variable + length;

    std::vector<char*> environment;
    environment.reserve(count + 2);
    const std::string value = current != nullptr ? current : "";
    const bool has = current != nullptr && listed(value, library.entry);
    if (has && (ahead.entry.empty() || ahead.preloaded)) {
        environment.assign(environ, environ + count);
    } else {
        if (ahead.preloaded)
            storage = value.substr(0, ahead.end) + ":" + library.entry + value.substr(ahead.end);
        else if (has)
            storage = ahead.entry + ":" + value;
        else
            storage = (ahead.entry.empty() ? "" : ahead.entry + ":") + library.entry + (value.empty() ? "" : ":" + value);
        storage.insert(0, name);
        const size_t limit = max_arg_pages * static_cast<size_t>(sysconf(_SC_PAGESIZE));
        if (storage.size() + 1 > limit) {
            problem = "LD_PRELOAD would be too long with the library added: " + std::to_string(storage.size() + 1) +
                      " bytes with its name and NUL, over exec's limit of " + std::to_string(limit) + " for one variable";
            return {};
        }
        bool placed = false;
        for (char** variable = environ; *variable != nullptr; ++variable) {
            if (!is_preload(*variable)) {
                environment.push_back(*variable);
            } else if (!placed) {
                environment.push_back(storage.data());
                placed = true;
            }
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

    std::string storage, problem;
    std::vector<char*> environment = environment_for(library, ahead_of_library(program_for(argv[first])), storage, problem);
    if (!problem.empty())
        fail(failed, problem);
    // execvp leaves errno as it found it where it tries no file at all (a PATH that is one entry too long for
    // a path): then nothing was found.
    errno = ENOENT;
    execvpe(argv[first], argv + first, environment.data());
    const int error = errno;
    // Arguments and environment too long for exec: ambrel's own failure where the library's entry made them
    // so, as exec with the environment as given shows.
    if (error == E2BIG) {
        const Found found = find_command(argv + first, environment.data(), environ);
        if (found.status == failed)
            fail(failed, found.failure);
    }
    fail(error == ENOENT ? not_found : cannot_run, shown(argv[first]) + ": " + std::strerror(error));
}
