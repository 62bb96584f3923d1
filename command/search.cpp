// SPDX-License-Identifier: MIT
// What exec would start for COMMAND: execvp's search of PATH, its fallback to /bin/sh, and the kernel's
// execve of each file it tries, #! lines and all.
//
// The kernel's rules, as this Linux applies them (measured: tests/check.sh checks them against exec):
//   - it reads the first 256 bytes (BINPRM_BUF_SIZE); a #! line whose interpreter name is not ended by a
//     newline, space, tab or NUL within them is refused with ENOEXEC;
//   - what follows the name, up to the end of the line and trimmed, is one argument to the interpreter;
//   - an interpreter may be a script too, five scripts deep; a sixth is refused with ELOOP.

#include "ambrel.h"

#include <fcntl.h>
#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace ambrel {

namespace {

constexpr size_t head_size = 256;  // BINPRM_BUF_SIZE
constexpr int script_depth = 5;
const char* const default_path = "/bin:/usr/bin";
constexpr int env_hops = 16;  // scripts that run env, followed: no more, as a loop of them would never end

// A #! line's argument, in quotes: shown()'s where it holds a control character (a carriage return, say).
std::string quoted(const std::string& argument)
{
    const std::string name = shown(argument);
    return name != argument ? name : "'" + argument + "'";
}

bool spacetab(char c) { return c == ' ' || c == '\t'; }
// The first character in [first, last] that is not a space or tab, or nullptr; inclusive, as the kernel's.
const char* non_spacetab(const char* first, const char* last)
{
    for (; first <= last; ++first)
        if (!spacetab(*first))
            return first;
    return nullptr;
}
const char* terminator(const char* first, const char* last)
{
    for (; first <= last; ++first)
        if (spacetab(*first) || *first == '\0')
            return first;
    return nullptr;
}

// The characters in [first, last) up to the first NUL, where the kernel's copy of them would end.
std::string text(const char* first, const char* last)
{
    std::string out(first, last);
    return out.substr(0, out.find('\0'));
}

struct Line {
    bool script = false;  // the file starts with #!
    int error = 0;        // ENOEXEC where the kernel cannot read an interpreter from it
    std::string interpreter;
    std::string argument;
    bool has_argument = false;
};

// The #! line in the first bytes of a file (zero-padded to head_size), read as the kernel reads it.
Line parse(const char* head)
{
    Line line;
    if (head[0] != '#' || head[1] != '!')
        return line;
    line.script = true;
    const char* last = head + head_size - 1;
    const char* end = static_cast<const char*>(std::memchr(head, '\n', head_size));
    if (end == nullptr) {
        const char* name = non_spacetab(head + 2, last);
        if (name == nullptr || terminator(name, last) == nullptr) {
            line.error = ENOEXEC;  // the interpreter's name may go on beyond what the kernel read
            return line;
        }
        end = last;
    }
    while (spacetab(end[-1]))
        --end;
    const char* name = non_spacetab(head + 2, end);
    if (name == nullptr || name == end) {
        line.error = ENOEXEC;
        return line;
    }
    const char* separator = terminator(name, end);
    const char* name_end = separator != nullptr && separator < end ? separator : end;
    line.interpreter = text(name, name_end);
    if (separator != nullptr && *separator != '\0') {
        if (const char* argument = non_spacetab(separator, end); argument != nullptr && argument < end) {
            line.has_argument = true;
            line.argument = text(argument, end);
        }
    }
    return line;
}

// Opens the file for reading and gives its first bytes; false, with errno, if it cannot be read.
bool read_head(const std::string& path, char* head)
{
    std::memset(head, 0, head_size);
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return false;
    const ssize_t got = read(fd, head, head_size);
    const int error = errno;
    close(fd);
    errno = error;
    return got >= 0;
}

// The kernel's execve of `path`: the scripts it passes through to the program it starts, or its error.
void kernel_exec(const std::string& path, Found& found)
{
    std::string file = path;
    for (int scripts = 0;; ++scripts) {
        if ((found.error = runnable(file)) != 0)
            return;
        char head[head_size];
        if (!read_head(file, head)) {
            found.error = errno;
            if (found.error == EACCES) {  // the kernel may read it, this user may not
                found.unreadable = true;
                found.program = file;
                found.error = 0;
            }
            return;
        }
        const Line line = parse(head);
        if (!line.script) {
            found.program = file;
            found.facts = read_program(file);
            if (!found.facts.elf || (found.facts.type != ET_EXEC && found.facts.type != ET_DYN))
                found.error = ENOEXEC;
            else if (native(found.facts) && found.facts.has_interpreter &&
                     (found.facts.interpreter.empty() || runnable(found.facts.interpreter) != 0)) {
                found.findings.push_back(shown(file) + ": its loader " +
                                         (found.facts.interpreter.empty() ? "(malformed)" : shown(found.facts.interpreter)) +
                                         ": " + std::strerror(ENOENT));
                found.error = ENOENT;
            }
            return;
        }
        if (line.error != 0) {
            found.findings.push_back(shown(file) + ": its #! line is longer than the " + std::to_string(head_size) +
                                     " bytes the kernel reads: exec refuses it");
            found.error = line.error;
            return;
        }
        if (scripts == script_depth) {
            found.findings.push_back(shown(file) + ": the kernel follows " + std::to_string(script_depth) +
                                     " scripts, no more: exec refuses a " + std::to_string(script_depth + 1) + "th");
            found.error = ELOOP;
            return;
        }
        if (const int why = runnable(line.interpreter)) {
            found.findings.push_back(shown(file) + ": its interpreter " + shown(line.interpreter) + ": " + std::strerror(why));
            found.error = why;
            return;
        }
        found.findings.push_back(shown(file) + ": a script, run by " + shown(line.interpreter) +
                                 (line.has_argument ? " with the argument " + quoted(line.argument) : ""));
        found.argument = line.argument;
        found.has_argument = line.has_argument;
        file = line.interpreter;
    }
}

}  // namespace

int runnable(const std::string& path)
{
    struct stat status;
    if (stat(path.c_str(), &status) != 0)
        return errno;
    if (!S_ISREG(status.st_mode) || access(path.c_str(), X_OK) != 0)
        return EACCES;
    return 0;
}

bool native(const elf::Facts& facts)
{
    const auto own = __ehdr_start.e_ident;
    return facts.elf_class == own[EI_CLASS] && facts.byte_order == own[EI_DATA] && facts.machine == __ehdr_start.e_machine;
}

elf::Facts read_program(const std::string& path)
{
    elf::Facts facts;
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    struct stat status;
    if (fd >= 0 && fstat(fd, &status) == 0)
        facts = elf::read(elf::File(fd, static_cast<uint64_t>(status.st_size)));
    if (fd >= 0)
        close(fd);
    return facts;
}

namespace {

// A name with a slash is a path; any other is looked up in each PATH entry in turn, an empty entry being
// the current directory, and /bin:/usr/bin where PATH is unset. Each file is exec'd as the kernel would, and
// one it refuses as not a program (ENOEXEC) is handed to /bin/sh, once. As in execvp, an entry where exec
// fails because a file is missing (the file, its interpreter or its loader) is passed over, and so is one
// it may not run, which is reported only if no later entry has one that can; any other error ends the
// search.
Found search(const std::string& name, const std::string& path_list)
{
    std::vector<std::string> candidates;
    const bool searched = name.find('/') == std::string::npos && !name.empty();
    if (!searched) {
        candidates.push_back(name);
    } else {
        const auto directories = split(path_list, ":");
        for (size_t at = 0; at < directories.size(); ++at) {
            std::string directory = directories[at];
            // glibc's execvp does not try an entry as long as PATH_MAX or longer: where it is the last, the
            // search ends; elsewhere it goes on as if the entry were empty, in the current directory.
            if (directory.size() >= PATH_MAX) {
                if (at + 1 == directories.size())
                    break;
                directory.clear();
            }
            candidates.push_back(directory.empty() ? name : directory + "/" + name);
        }
    }
    std::vector<std::string> passed;
    bool denied = false;
    int error = ENOENT;
    for (size_t tried = 0; tried < candidates.size(); ++tried) {
        const std::string& candidate = candidates[tried];
        Found found;
        if (candidate.empty()) {
            found.error = ENOENT;
        } else {
            kernel_exec(candidate, found);
            if (found.error == ENOEXEC) {
                found.findings.push_back(shown(candidate) + ": not a program exec can start: execvp runs it with " + shell);
                found.program.clear();
                kernel_exec(shell, found);
                if (found.error == ENOEXEC)  // not handed on again
                    found.findings.push_back(shell + ": not a program exec can start either");
            }
        }
        found.findings.insert(found.findings.begin(), passed.begin(), passed.end());
        found.path = candidate;
        if (found.error == 0)
            return found;
        error = found.error;
        denied |= error == EACCES;
        const bool passed_over = error == EACCES || error == ENOENT || error == ENOTDIR || error == ESTALE ||
                                 error == ENODEV || error == ETIMEDOUT;
        if (!passed_over || tried + 1 == candidates.size()) {
            found.error = passed_over && denied ? EACCES : error;
            found.status = found.error == ENOENT ? not_found : cannot_run;
            return found;
        }
        // Where the file itself is there, say why exec failed and the search went on.
        struct stat status;
        if (stat(candidate.c_str(), &status) == 0) {
            passed.insert(passed.end(), found.findings.begin() + static_cast<long>(passed.size()), found.findings.end());
            passed.push_back(shown(candidate) + ": exec fails (" + std::strerror(error) + "): execvp tries the next PATH entry");
        }
    }
    Found found;  // every entry passed over: the name is not found
    found.error = error;
    found.status = not_found;
    return found;
}

// What the argument of a "#!/usr/bin/env ..." line makes env run, put in `name`, with PATH changed in
// `path_list` where the line sets it; or why this command does not follow it.
std::string env_command(const std::string& argument, std::string& name, std::string& path_list)
{
    if (argument.rfind("-S", 0) != 0) {
        if (argument[0] == '-')
            return "env is given the option " + shown(argument) + ", which --check does not follow";
        if (argument.substr(0, argument.find_first_of(" \t")).find('=') != std::string::npos)
            return "env is given the assignment " + shown(argument) + ", which --check does not follow";
        name = argument;  // all of it, spaces too: without -S, env looks for a program of that name
        return {};
    }
    const std::string words = argument.substr(2);
    if (words.find_first_of("\"'\\$#") != std::string::npos)
        return "env -S is given quotes, escapes, variables or comments, which --check does not follow";
    for (const auto& word : split(words, " \t")) {
        if (word.empty())
            continue;
        const size_t equals = word.find('=');
        if (word[0] == '-')
            return "env -S is given the option " + shown(word) + ", which --check does not follow";
        if (equals == std::string::npos) {
            name = word;
            return {};
        }
        if (word.compare(0, equals, "LD_PRELOAD") == 0)
            return "env -S sets LD_PRELOAD";
        if (word.compare(0, equals, "PATH") == 0)
            path_list = word.substr(equals + 1);
    }
    return "env -S is given no command";
}

}  // namespace

Found find_command(const std::string& name)
{
    // Where PATH is unset, glibc's execvp searches its default path (confstr's _CS_PATH).
    const char* path = std::getenv("PATH");
    std::string path_list = path != nullptr ? path : default_path;
    std::string command = name;
    std::string env;  // the env that looks for `command`, after the first script that names one
    std::vector<std::string> findings;
    // "#!/usr/bin/env NAME" scripts: env finds NAME as execvp does and runs it in its own place; a script
    // found so may name env again, which a loop could do for ever.
    for (int hop = 0;; ++hop) {
        Found found = search(command, path_list);
        found.by_env = !env.empty();
        if (found.by_env && found.status == 0)
            findings.push_back(shown(env) + ": env runs " + shown(command) + ", found as execvp finds it");
        found.findings.insert(found.findings.begin(), findings.begin(), findings.end());
        if (found.status != 0) {
            if (found.by_env)
                found.findings.push_back(shown(env) + ": env finds no " + shown(command) + " as execvp finds it (" +
                                         std::strerror(found.error) + "): it exits " + std::to_string(found.status));
            return found;
        }
        if (found.unreadable || base_name(found.program) != "env" || !found.has_argument)
            return found;
        std::string why = env_command(found.argument, command, path_list);
        if (why.empty() && hop == env_hops)
            why = "env runs a script that runs env, " + std::to_string(hop) + " times over";
        if (!why.empty()) {
            found.findings.push_back(shown(found.program) + ": " + why + ": whether the library would be loaded cannot be found out");
            found.status = unknown;
            return found;
        }
        env = found.program;
        findings = std::move(found.findings);
    }
}

}  // namespace ambrel
