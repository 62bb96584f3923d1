// SPDX-License-Identifier: MIT
// ambrel: run a command with libambrel.so.0 first in LD_PRELOAD, so that its calls of vfork, and those of
// the programs it starts, make their children with fork.
//
// Like env(1) it replaces itself with the command, which keeps the process ID, signals and exit status,
// and it finds the command the way execvp does. The environment reaches the command exactly as given, but
// for LD_PRELOAD (and ASAN_OPTIONS, for AddressSanitizer's shared runtime). It fails closed: if the
// loader could not load the library, the command is not run.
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
where running COMMAND would fail so, without starting it; 128+N where exec
would fail past replacing the process, which signal N then kills.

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

// Should LD_PRELOAD be there more than once, the loader reads the last: the new value keeps that one's
// entries, after the library's, and replaces them all. ASAN_OPTIONS the runtime reads first: that one gets
// the flag. The kernel's exec takes no string longer than 32 pages (MAX_ARG_STRLEN, counting its NUL): a
// value the library's entry would push past that is this program's failure, not COMMAND's.
constexpr size_t max_arg_pages = 32;
void environment_for(const Library& library, const Sanitizer& sanitizer, Environment& out)
{
    static const char preload[] = "LD_PRELOAD=", options[] = "ASAN_OPTIONS=";
    const auto is = [](const char* variable, const char* name) { return std::strncmp(variable, name, std::strlen(name)) == 0; };
    const char* current = value_of(environ, "LD_PRELOAD");
    const char* current_options = std::getenv("ASAN_OPTIONS");  // the first, as the runtime reads it

    const std::string value = current != nullptr ? current : "";
    if (current == nullptr || !listed(value, library.entry))
        out.preload = preload + library.entry + (value.empty() ? "" : ":" + value);
    if (!sanitizer.runtime.empty() && !sanitizer.caller_decides)
        out.options = options + std::string(current_options != nullptr && *current_options != '\0'
                                                ? std::string(current_options) + ":"
                                                : "") + link_order_flag + "=0";
    const size_t limit = max_arg_pages * static_cast<size_t>(sysconf(_SC_PAGESIZE));
    if (out.preload.size() + 1 > limit) {
        out.problem = "LD_PRELOAD would be too long with the library added: " + std::to_string(out.preload.size() + 1) +
                      " bytes with its name and NUL, over exec's limit of " + std::to_string(limit) + " for one variable";
        return;
    }
    if (out.options.size() + 1 > limit) {
        out.problem = "ASAN_OPTIONS would be too long with " + std::string(link_order_flag) + "=0 added: " +
                      std::to_string(out.options.size() + 1) + " bytes with its name and NUL, over exec's limit of " +
                      std::to_string(limit) + " for one variable";
        return;
    }
    // Each new value in the place of the first of its variable, the others dropped (LD_PRELOAD) or kept
    // (ASAN_OPTIONS, whose others the runtime does not read); where there was none, at the end.
    out.variables.clear();
    bool preload_placed = out.preload.empty(), options_placed = out.options.empty();
    for (char** variable = environ; *variable != nullptr; ++variable) {
        if (!out.preload.empty() && is(*variable, preload)) {
            if (!preload_placed)
                out.variables.push_back(out.preload.data());
            preload_placed = true;
        } else if (!options_placed && is(*variable, options)) {
            out.variables.push_back(out.options.data());
            options_placed = true;
        } else {
            out.variables.push_back(*variable);
        }
    }
    if (!preload_placed)
        out.variables.push_back(out.preload.data());
    if (!options_placed)
        out.variables.push_back(out.options.data());
    out.variables.push_back(nullptr);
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

    Environment environment;
    environment_for(library, insisting_runtime(program_for(argv[first])), environment);
    if (!environment.problem.empty())
        fail(failed, environment.problem);
    // execvp leaves errno as it found it where it tries no file at all (a PATH that is one entry too long for
    // a path): then nothing was found.
    errno = ENOENT;
    execvpe(argv[first], argv + first, environment.variables.data());
    const int error = errno;
    // Arguments and environment too long for exec: ambrel's own failure where the library's entry made them
    // so, as exec with the environment as given shows.
    if (error == E2BIG) {
        const Found found = find_command(argv + first, environment.variables.data(), environ);
        if (found.status == failed)
            fail(failed, found.failure);
    }
    fail(error == ENOENT ? not_found : cannot_run, shown(argv[first]) + ": " + std::strerror(error));
}
