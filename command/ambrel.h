// SPDX-License-Identifier: MIT
// What the parts of the ambrel command share: its exit statuses and its way of reporting (report.cpp), the
// library as it finds and judges it (library.cpp), asking the kernel what exec does (trace.cpp), finding
// COMMAND as execvp does (search.cpp), --check (check.cpp), the limits of this process that a failure runs
// into (limits.cpp), what the command takes from the C++ runtime linked into it (runtime.cpp), and
// AddressSanitizer's runtimes, which insist on coming first (sanitizers.cpp).
#pragma once

#include <link.h>
#include <sys/types.h>

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "elf_reader.h"

extern "C" const ElfW(Ehdr) __ehdr_start;  // the linker's name for this program's own ELF header

namespace ambrel {

constexpr int failed = 125;         // ambrel itself failed
constexpr int cannot_run = 126;     // COMMAND was found but cannot be run
constexpr int not_found = 127;      // COMMAND was not found
constexpr int not_served = 1;       // --check: the library would not be loaded
constexpr int unknown = 2;          // --check: the verdict cannot be reached

// How the way to COMMAND ends, short of a program to judge; and its exit status, the one mapping of ends to
// numbers: 127, 126, 2, 125, and 128+N for a process that signal N kills.
enum class End { none, not_found, cannot_run, not_followed, own_failure, killed };
int exit_status(End end, int signal);

// ---- report.cpp

// Says "ambrel: MESSAGE" on standard error, after what standard output holds, and exits with `status`.
[[noreturn]] void fail(int status, const std::string& message);
// A name as env(1) shows it in a message if it holds a control character, so that the message stays one
// line: quoted, with C escapes (coreutils' quote() in the C locale); otherwise as it is.
std::string shown(const std::string& name);
// Writes "PATH: FINDING" on `out`, one line: the path shown().
void say(std::FILE* out, const std::string& path, const std::string& finding);
// Ends after writing to standard output, as env does: output that could not be written is a failure.
[[noreturn]] void finish(int status);

// ---- split.cpp

// The pieces of `text` between any of the `separators`, empty ones included: "a::b" at ":" is a, "", b.
std::vector<std::string> split(const std::string& text, const char* separators);
// The value of the variable `name` in an environment, the last where it is there more than once, as the
// loader reads LD_PRELOAD (getenv, as the C library and AddressSanitizer's runtime read theirs, takes the
// first); null where it is unset.
const char* last_value(char* const* environment, const char* name);
// The file name a path ends in: what follows its last slash.
std::string base_name(const std::string& path);

// ---- library.cpp

// The library, as this program finds it and as LD_PRELOAD names it.
struct Library {
    std::string path;
    std::string entry;
    std::string prefix;  // where the entry says $LIB, what stands before it; empty otherwise
};

// Finds the library and makes sure the loader could load it; fails otherwise.
Library find_library();
// Why the loader could not load `path` into a program of the given kind; empty if it could.
std::string unusable(const std::string& path, unsigned char elf_class, unsigned char byte_order, uint16_t machine);

// ---- sanitizers.cpp

// AddressSanitizer's shared runtime, where the program needs it or LD_PRELOAD holds it: it refuses to run
// unless it is the first library loaded, which the library's entry is, unless ASAN_OPTIONS says
// verify_asan_link_order=0.
inline constexpr char link_order_flag[] = "verify_asan_link_order";
struct Sanitizer {
    std::string program;          // the program looked into
    std::string runtime;          // the runtime, as LD_PRELOAD or the program names it; empty for none
    bool preloaded = false;       // LD_PRELOAD holds it
    bool caller_decides = false;  // ASAN_OPTIONS sets verify_asan_link_order already: it is left as it is
};
// The runtime LD_PRELOAD holds, else the one among the libraries that `program`, the program exec starts in
// the end (as the search finds it), needs.
Sanitizer insisting_runtime(const std::string& program, const std::vector<std::string>& needed);

// ---- main.cpp

// The environment for COMMAND: this one, with the library first in LD_PRELOAD, and where an insisting
// runtime is loaded, verify_asan_link_order=0 added to ASAN_OPTIONS. `variables` is empty, with why in
// `problem`, where exec could not take it.
struct Environment {
    std::string preload;  // the new values, which `variables` points to
    std::string options;
    std::vector<char*> variables;
    std::string problem;
};
void environment_for(const Library& library, const Sanitizer& sanitizer, Environment& out);

// ---- limits.cpp

// The limit of this process (or of the system) that a failure with the errno value `error` ran into, as a
// message names it: "this process's limit of 4 open files (ulimit -n)"; empty where none is set.
std::string limit_behind(int error);
// Ends the command where memory ran out: "ambrel: out of memory ...: Cannot allocate memory", naming the
// limit where one is set, exit 125. It allocates nothing.
[[noreturn]] void out_of_memory();

// ---- trace.cpp

// What the kernel did with one execve, stopped before the first instruction of what it started.
struct Started {
    std::string refused;                 // why the kernel could not be asked (tracing refused); empty if it was
    bool emulated = false;               // ... for want of ptrace: a kernel has it, an emulator may not
    std::string limit;                   // a limit of this process's, or a fault, that kept it from asking:
                                         // ambrel's own failure
    int error = 0;                       // exec's own error, where it started nothing
    int died = 0;                        // the signal that ended the process, where exec failed past replacing it
    bool readable = false;               // what it started could be looked into (not a program this user may
                                         // run but not read)
    std::string exe;                     // the program it started: /proc/PID/exe
    std::vector<std::string> arguments;  // the arguments it passed that program (after #! lines, binfmt_misc)
    bool secure = false;                 // AT_SECURE: the loader is to run in secure-execution mode
    std::string interpreter;             // the loader the kernel mapped for it (AT_BASE), as maps names it, and
    dev_t interpreter_device = 0;        // its identity; where it mapped none, the program itself (the loader
                                         // run as a program, or a static program)
    ino_t interpreter_inode = 0;
};
// What glibc's loader said, asked to list what it loads (LD_TRACE_LOADED_OBJECTS).
struct Listing {
    bool asked = false;     // it was let run
    bool finished = false;  // ... and ended within the deadline
    int status = 0;         // its exit status, 128+N where signal N ended it
    std::string listed;     // its standard output: the objects
    std::string said;       // its standard error: the objects it could not load
};
// The file mapped at `address` in a process ("self", or a process ID), as /proc/PROCESS/maps says; empty if
// none is, or that cannot be read.
std::string mapped_file(const std::string& process, uint64_t address);
// The identity of that file (its device and inode, as maps gives them); false where none is mapped there.
bool mapped_identity(const std::string& process, uint64_t address, dev_t& device, ino_t& inode);
// Asks the kernel to execve `path` in a child of this process, stopped before its first instruction, which
// is then killed: nothing of what it starts runs.
Started start_stopped(const std::string& path, char* const* argv, char* const* envp);
// The same, but where the kernel mapped `loader` (by identity) outside secure-execution mode, the child is
// let go: with LD_TRACE_LOADED_OBJECTS=1 in `envp`, glibc's loader lists what it loads and exits.
Started list_loaded(const std::string& path, char* const* argv, char* const* envp, const std::string& loader,
                    Listing& listing);

// ---- files.cpp, search.cpp

// What exec would start, in three parts: where it leads (the file found, the scripts on the way, the program
// at the end of them), what the kernel said of the exec that started that program, and how the way ended
// where it led to no program to judge.
struct Way {
    std::string path;                   // the file execvp would run
    std::string program;                // the program exec would start in the end
    elf::Facts facts;                   // and what its ELF headers say (for the glibc loader run as a program,
                                        // those of the program it loads, started by the loader itself)
    bool unreadable = false;            // the program is one this user may run but not read: facts unknown
    std::vector<std::string> arguments; // what exec passes the program, after #! lines
    bool has_argument = false;          // the last #! line passes it an argument: arguments[1]
    std::vector<std::string> findings;  // "FILE: FINDING" lines about the way there, names shown()
};
struct Answer {
    bool asked = false;                 // the kernel was asked: what follows is its answer
    bool secure = false;                // AT_SECURE
    std::string executed;               // the exec that started the program, as given, for asking its
    std::vector<std::string> given;     // loader the same
    std::vector<std::string> environment;
    std::string interpreter;            // the loader the kernel mapped for it, and that file's identity
    dev_t interpreter_device = 0;
    ino_t interpreter_inode = 0;
};
struct Ending {
    End end = End::none;                // how the way ends where no program is to be judged
    int signal = 0;                     // for End::killed
    int error = 0;                      // and why
    std::string failure;                // for End::own_failure, what ambrel says
    bool started_fails = false;         // the failure is that of a program exec started (env's search, the
                                        // loader's), which says why itself
};
struct Found : Way, Answer, Ending {};

// The shell execvp hands a file to that exec refuses as not a program.
inline constexpr char shell[] = "/bin/sh";

// Whether exec could run the file: 0 for a regular file this user may execute, otherwise an errno value.
int runnable(const std::string& path);
// Whether two paths name the same file.
bool same_file(const std::string& one, const std::string& other);
// Whether the program is of this program's own ELF class, byte order and machine.
bool native(const elf::Facts& facts);
// What the ELF headers of the file at `path` say; facts.elf is false if it cannot be read as ELF.
// (Without `symbols`, all but what the symbol tables say, which cost the most to read.)
elf::Facts read_program(const std::string& path, bool symbols = true);
// The kernel's execve of `path` with `found.arguments` and this environment, read from the files: the
// scripts it passes through to the program it starts, with the arguments it gives it, or its error, in
// `found`. `emulated`: an emulator runs this program, so the machines exec starts are not known; without
// `symbols`, the program's facts are its headers' alone.
void read_exec(const std::string& path, const std::vector<std::string>& environment, bool emulated, bool symbols,
               Found& found);
// Why exec makes the program run with more privileges than the caller, as the files say: empty if it does
// not. Where the kernel is asked, it says whether it does (AT_SECURE): this says why.
std::string secure_execution(const std::string& path);
// Whether the file starts with a #! line.
bool is_script(const std::string& path);
// The binfmt_misc handler that has `interpreter` started, as the kernel lists its handlers: its name and
// flags; empty where none is listed there.
std::string handler_of(const std::string& interpreter);
// Finds argv[0] as execvp does, and follows it through exec with these arguments and environment, asking
// the kernel where it may; through "#!/usr/bin/env NAME" to NAME, as env finds it; through the glibc
// loader run as a program to the program it loads. `original` is the environment before ambrel changed it,
// where exec's failure may be ambrel's own. Without `ask`, the files are read: running COMMAND needs no more.
Found find_command(char* const* argv, char* const* envp, char* const* original, bool ask);

// ---- loader.cpp

// The name the library gives itself, by which it is known under any file name.
inline constexpr char library_soname[] = "libambrel.so.0";
// The file glibc's loader reads for libraries to load into every program, secure-execution ones too.
inline constexpr char preload_file[] = "/etc/ld.so.preload";

// One object of the loader's lookup scope, the program first: where it came from, the file, and why the
// loader leaves it out (empty where it loads it).
struct Object {
    std::string origin;  // "LD_PRELOAD's entry 'X'", "/etc/ld.so.preload's entry 'X'", "needed"; "" for others
    std::string entry;
    std::string file;
    std::string left_out;
};
// What the loader loads for a program, in its lookup order, and whose vfork the calls bind to.
struct Scope {
    std::vector<Object> objects;        // the program first
    std::vector<elf::Facts> facts;      // what each one's ELF headers and symbols say
    std::string asked;                  // the loader that listed them; empty where its rules made the scope
    std::vector<std::string> missing;   // needed libraries the loader found nowhere: it starts no program
    std::vector<std::string> said;      // its own words on preloaded objects it could not load
    size_t library = 0;                 // where the library is among them; objects.size() for nowhere
    size_t bound = 0;                   // whose vfork every call binds to; objects.size() for none, or no one
};
// What the loader of the program found loads, asked of it or by its rules (`secure`: in secure-execution
// mode), with the environment the exec that started it had.
Scope scope_of(const Found& found, const Library& library, bool secure);
// Reads the objects' facts, and finds the library and the object the calls bind to.
void judge_scope(Scope& scope, const elf::Facts& program);
// Why the library's own entry gives the program no copy of the library; empty where it gives one.
std::string library_copy_problem(const Found& found, const Library& library, bool musl);
// Whether a program is started by musl's loader.
bool musl_program(const elf::Facts& facts);
// A finding about another file than the program: "PATH: FINDING".
struct Note {
    std::string path, finding;
};
// Each glibc loader on the machine that finds no copy of the library where an entry with $LIB, or an
// /etc/ld.so.preload entry naming the library, leads it; `broken` where that entry is /etc/ld.so.preload's,
// of which that loader then complains in every program it starts.
std::vector<Note> machine_notes(const Library& library, const Found& found, bool& broken);

// ---- check.cpp

// What --check finds: its exit status, and where running COMMAND would fail without starting it (126, 127,
// or 125 for a failure of ambrel's own), what running would say: "ambrel: MESSAGE".
struct Verdict {
    int status = 0;
    std::string failure;  // MESSAGE, or empty
};
// Says on `out` whether the library would be loaded into the program that running `argv` starts.
Verdict check(char* const* argv, const Library& library, std::FILE* out);
// Says on `out` whether the running process `pid` is served, from its own link map; the exit status.
int check_process(pid_t pid, std::FILE* out);

}  // namespace ambrel
