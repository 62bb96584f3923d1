// SPDX-License-Identifier: MIT
// The rules the command imitates, as functions of bytes and numbers alone: how the kernel's exec reads a
// #! line and what strings it takes, which machines a kernel starts, what env(1) makes of a #! line's
// argument, how glibc's loader run as a program reads its options, and how the loaders split LD_PRELOAD and
// /etc/ld.so.preload and expand $LIB. Nothing here makes a system call, reads a file or reads a global:
// the page size, the stack's limit and the like are the caller's to give.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace ambrel::rules {

// ---- The kernel's exec (Linux 6.x: fs/binfmt_script.c, fs/exec.c)

constexpr size_t head_size = 256;  // BINPRM_BUF_SIZE: what exec reads of a file to tell what it is

struct Line {
    bool script = false;        // the file starts with #!
    int error = 0;              // ENOEXEC where the kernel reads no interpreter from it
    std::string interpreter;    // empty only where the name starts with a NUL: exec then fails (EACCES)
    bool has_argument = false;  // what follows the name is one argument to the interpreter ...
    std::string argument;       // ... trimmed, up to the line's end or a NUL; it may be empty
    bool operator==(const Line&) const = default;
};
// The #! line at the start of a file, read as the kernel reads it: `head` is what a read of head_size
// bytes gave (shorter where the file ended; any more is not looked at).
Line script_line(std::string_view head);

// What bounds exec's strings: the page size, the stack's soft limit (RLIM_INFINITY, or any limit of 24 MiB
// or more, gives the largest room), and the size of a pointer in the kernel (8 on a 64-bit kernel, also
// for a 32-bit program), which exec counts for each string.
struct Room {
    uint64_t page_size;
    uint64_t stack_limit;
    uint64_t pointer_size;
};
// MAX_ARG_STRLEN: the longest string exec takes, its NUL counted.
uint64_t longest_string(uint64_t page_size);
// How many bytes of strings and pointers exec takes: a quarter of the stack's limit, at most 3/4 of
// _STK_LIM (6 MiB), at least ARG_MAX (128 KiB, whatever the page size).
uint64_t string_room(const Room& room);
// Whether exec takes these strings, or fails with E2BIG: the path, the arguments and the environment, each
// string with its NUL, and a pointer for each argument and variable (an empty argv gets "" in its place).
bool fits(const Room& room, std::string_view path, const std::vector<std::string>& arguments,
          const std::vector<std::string>& environment);

// Whether a kernel built for `kernel_machine` (EM_*), of `kernel_class` (ELFCLASS64 or ELFCLASS32), starts
// programs of `machine` itself, and so looks for their loader: its own, and on a 64-bit kernel its 32-bit
// partner's (machines.h). A program that knows only its own machine, not its kernel's, passes
// machines::widest(own) with ELFCLASS64: the kernel may be the 64-bit one.
bool kernel_runs(uint16_t kernel_machine, unsigned char kernel_class, uint16_t machine);

// ---- env(1) (coreutils 9.1), as a "#!/usr/bin/env ARGUMENT" line runs it

enum class EnvRefusal {
    none,              // the command follows it
    option,            // an option other than -S (`subject`), which changes what env does
    assignment,        // an assignment without -S (`subject`): env sets it and runs the script again
    split_syntax,      // -S with quotes, escapes, variables or comments, which env would read
    split_option,      // -S with an option among its words (`subject`)
    split_preload,     // -S sets LD_PRELOAD (`subject` the word)
    split_no_command,  // -S names no command: env runs the script again
};
struct EnvCommand {
    EnvRefusal refusal = EnvRefusal::none;
    std::string subject;                 // the word refused, for the message
    std::vector<std::string> words;      // what env passes execvp ahead of the script and its arguments
    std::vector<std::string> variables;  // the NAME=VALUE words it sets, in order
    bool operator==(const EnvCommand&) const = default;
};
// What env does with the one argument a #! line gives it (without -S, the whole of it is the command's
// name, spaces and all).
EnvCommand env_command(std::string_view argument);
// Why the command does not follow it, as --check says it; `show` shows a word (ambrel::shown); empty where
// it follows it.
std::string env_refusal_message(const EnvCommand& env, std::string (*show)(const std::string&));
// The environment env gives the command: each variable replaces the first entry of its name, or is added.
void set_variables(std::vector<std::string>& environment, const std::vector<std::string>& variables);
constexpr const char* env_separators = " \t\n\v\f\r";  // where -S splits its words (isspace)

// ---- glibc 2.36's loader, run as a program: "ld.so [OPTION]... PROGRAM [ARG]..."

struct LoaderRun {
    size_t program = 0;      // PROGRAM's index in the arguments (the loader's own name first); 0 for none
    std::string stopped_at;  // where there is none: the option it stopped at, empty if the arguments ran out
    bool has_preload = false, has_library_path = false;
    std::string preload;       // --preload's value (the last given), read as LD_PRELOAD is
    std::string library_path;  // --library-path's, which takes LD_LIBRARY_PATH's place
    bool operator==(const LoaderRun&) const = default;
};
LoaderRun loader_run(const std::vector<std::string>& arguments);

// ---- The loaders' lists of libraries to preload

constexpr const char* glibc_preload_separators = " :";               // LD_PRELOAD and --preload, glibc's
constexpr const char* musl_preload_separators = " \t\n\v\f\r:";      // musl's: isspace() and the colon
constexpr const char* preload_file_separators = " \t\n:";            // /etc/ld.so.preload, glibc's
// LD_PRELOAD's entries (or those of the loader's --preload) as glibc's loader takes them: split at its
// separators, those empty or of PATH_MAX bytes or more passed over.
std::vector<std::string> glibc_preload_entries(std::string_view value);
// LD_PRELOAD's entries as musl's loader takes them: split at its separators, empty ones passed over.
std::vector<std::string> musl_preload_entries(std::string_view value);
// /etc/ld.so.preload's entries, as glibc's loader reads the file's text: a # starts a comment that runs to
// the end of the line, entries are separated by spaces, tabs, newlines and colons, and a NUL ends the list
// (but for a last entry that no separator follows).
std::vector<std::string> preload_file_entries(std::string_view text);
// A path with glibc's $LIB and ${LIB} replaced by `lib`; "$LIBX" is no $LIB, and other $ words stay as
// they are.
std::string expand_lib(std::string_view entry, std::string_view lib);
bool has_lib(std::string_view entry);

// What glibc's loader lists, asked to (LD_TRACE_LOADED_OBJECTS=1): a line an object, "\tNAME => PATH
// (0xADDRESS)" for a name it searched for, "\tPATH (0xADDRESS)" for a path, "\tNAME => not found" for one it
// found nowhere; the vDSO, which has no file, shows no path. A path may hold a newline: a line that does not
// start with a tab goes on the one before. The files in its order, and the names not found.
void loaded_objects(std::string_view listed, std::vector<std::string>& files, std::vector<std::string>& missing);

}  // namespace ambrel::rules
