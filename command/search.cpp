// SPDX-License-Identifier: MIT
// What exec would start for COMMAND: execvp's search of PATH (glibc 2.36's), its fallback to /bin/sh, and
// the kernel's execve of each file it tries; env's own search for the NAME of a "#!/usr/bin/env NAME" line;
// and the program that glibc's loader, run as a program, loads.
//
// Each execve is asked of the kernel (trace.cpp), with the arguments and environment that running COMMAND
// would give it. Where the kernel cannot be asked (tracing refused), it is read from the files instead, by
// the kernel's rules as this Linux applies them (measured: tests/check.sh checks them against exec):
//   - it reads the first 256 bytes (BINPRM_BUF_SIZE); a #! line whose interpreter name is not ended by a
//     newline, space, tab or NUL within them is refused with ENOEXEC;
//   - what follows the name, up to the end of the line and trimmed, is one argument to the interpreter;
//   - an interpreter may be a script too, five scripts deep; a sixth is refused with ELOOP;
//   - a program whose loader is missing is refused with ENOENT;
//   - the arguments and environment, with a pointer for each, may fill a quarter of the stack's limit, no
//     more than 6 MiB and no less than 32 pages; no one string may be longer than 32 pages (E2BIG).
// The files cannot show what binfmt_misc handlers, mounts, namespaces or limits other than these change.

#include "ambrel.h"
#include "exec_rules.h"
#include "machines.h"

#include <dirent.h>
#include <fcntl.h>
#include <limits.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace ambrel {

namespace {

constexpr size_t head_size = rules::head_size;
constexpr int script_depth = 5;  // scripts the kernel follows, one interpreter after another
const char* const default_path = "/bin:/usr/bin";  // glibc's _CS_PATH, where PATH is unset
constexpr int env_hops = 16;  // scripts that run env, followed: no more, as a loop of them would never end

// A #! line's argument, in quotes: shown()'s where it holds a control character (a carriage return, say).
std::string quoted(const std::string& argument)
{
    const std::string name = shown(argument);
    return name != argument ? name : "'" + argument + "'";
}

// Opens the file for reading and gives its first bytes, as exec reads them; false, with errno, if it cannot
// be read.
bool read_head(const std::string& path, std::string& head)
{
    // Without waiting: a FIFO put in the file's place would block until a writer came.
    const int fd = open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0)
        return false;
    struct stat status;
    if (fstat(fd, &status) != 0 || !S_ISREG(status.st_mode)) {
        close(fd);
        errno = EACCES;
        return false;
    }
    char buffer[head_size];
    const ssize_t got = read(fd, buffer, head_size);
    const int error = errno;
    close(fd);
    errno = error;
    if (got < 0)
        return false;
    head.assign(buffer, static_cast<size_t>(got));
    return true;
}

// Whether the kernel would take these strings for exec (read from the files: the kernel, asked, says E2BIG).
// It counts a pointer of its own for each: 8 bytes on a 64-bit kernel, which runs 32-bit programs too.
bool fits(const std::string& path, const std::vector<std::string>& arguments, const std::vector<std::string>& environment)
{
    struct rlimit stack;
    const uint64_t limit = getrlimit(RLIMIT_STACK, &stack) == 0 ? stack.rlim_cur : RLIM_INFINITY;
    struct utsname kernel;
    const bool wide = sizeof(void*) == 8 || (uname(&kernel) == 0 && (std::strstr(kernel.machine, "64") != nullptr ||
                                                                     std::strcmp(kernel.machine, "s390x") == 0));
    const rules::Room room{static_cast<uint64_t>(sysconf(_SC_PAGESIZE)), limit, wide ? 8u : 4u};
    return rules::fits(room, path, arguments, environment);
}

// Whether the kernel of this machine starts programs of that machine (and so looks for their loader): this
// program knows its own machine, not its kernel's, which may be the 64-bit partner.
bool kernel_runs(uint16_t machine)
{
    return rules::kernel_runs(machines::widest(__ehdr_start.e_machine), ELFCLASS64, machine);
}

// How each execve is learnt: asked of the kernel, or read from the files where it cannot be asked.
struct Exec {
    std::vector<std::string> environment;  // what exec is given
    std::string refused;                   // why the kernel is not asked; empty while it is
    bool emulated = false;                 // ... for want of ptrace: what machines exec runs is unknown
};

// Whether binfmt_misc handlers are registered, as the kernel lists them: one may start a program of another
// machine.
bool binfmt_handlers()
{
    FILE* status = std::fopen("/proc/sys/fs/binfmt_misc/status", "re");
    char word[16] = "";
    const bool enabled = status != nullptr && std::fscanf(status, "%15s", word) == 1 && std::strcmp(word, "enabled") == 0;
    if (status != nullptr)
        std::fclose(status);
    DIR* handlers = enabled ? opendir("/proc/sys/fs/binfmt_misc") : nullptr;
    bool any = false;
    for (dirent* entry; handlers != nullptr && !any && (entry = readdir(handlers)) != nullptr;)
        any = entry->d_name[0] != '.' && std::strcmp(entry->d_name, "register") != 0 && std::strcmp(entry->d_name, "status") != 0;
    if (handlers != nullptr)
        closedir(handlers);
    return any;
}

// The kernel's execve of `path`, read from the files: the scripts it passes through to the program it
// starts, with the arguments it gives it, or its error.
void read_exec(const std::string& path, const Exec& exec, Found& found)
{
    std::string file = path;
    if (!fits(path, found.arguments, exec.environment)) {
        found.error = E2BIG;
        return;
    }
    for (int scripts = 0;; ++scripts) {
        if ((found.error = runnable(file)) != 0)
            return;
        std::string head;
        if (!read_head(file, head)) {
            found.error = errno;
            if (found.error == EACCES) {  // the kernel may read it, this user may not
                found.unreadable = true;
                found.program = file;
                found.error = 0;
            }
            return;
        }
        const rules::Line line = rules::script_line(head);
        if (!line.script) {
            found.program = file;
            found.facts = read_program(file);
            if (found.facts.elf && !kernel_runs(found.facts.machine) && (exec.emulated || binfmt_handlers())) {
                // Under an emulator this kernel's own machine is not known; a handler may start it.
                found.findings.push_back(shown(file) + ": a " + elf::kind(found.facts.elf_class, found.facts.machine) +
                                         " program, which an emulator or a binfmt_misc handler may start: what exec "
                                         "does with it cannot be found out from the files");
                found.status = unknown;
            } else if (!found.facts.elf || (found.facts.type != ET_EXEC && found.facts.type != ET_DYN) ||
                       !kernel_runs(found.facts.machine)) {
                found.error = ENOEXEC;
            }
            else if (found.facts.has_interpreter &&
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
        // The interpreter takes the script's place: its name, its argument, the script, the rest.
        std::vector<std::string> arguments = {line.interpreter};
        if (line.has_argument)
            arguments.push_back(line.argument);
        arguments.push_back(file);
        arguments.insert(arguments.end(), found.arguments.begin() + (found.arguments.empty() ? 0 : 1), found.arguments.end());
        found.arguments = arguments;
        found.has_argument = line.has_argument;
        file = line.interpreter;
    }
}


// The binfmt_misc handler that has `interpreter` started, as the kernel lists its handlers: its name and
// flags; empty where none is listed there.
std::string handler_of(const std::string& interpreter)
{
    static const char* const directory = "/proc/sys/fs/binfmt_misc";
    DIR* handlers = opendir(directory);
    std::string found;
    for (dirent* entry; handlers != nullptr && found.empty() && (entry = readdir(handlers)) != nullptr;) {
        const std::string name = entry->d_name;
        FILE* file = name == "register" || name == "status" || name[0] == '.'
                         ? nullptr
                         : std::fopen((std::string(directory) + "/" + name).c_str(), "re");
        std::string path, flags;
        bool enabled = false;
        for (char line[PATH_MAX + 64]; file != nullptr && std::fgets(line, sizeof line, file) != nullptr;) {
            std::string text = line;
            if (!text.empty() && text.back() == '\n')
                text.pop_back();
            enabled |= text == "enabled";
            if (text.rfind("interpreter ", 0) == 0)
                path = text.substr(std::strlen("interpreter "));
            if (text.rfind("flags: ", 0) == 0)
                flags = text.substr(std::strlen("flags: "));
        }
        if (file != nullptr)
            std::fclose(file);
        if (enabled && !path.empty() && (path == interpreter || same_file(path, interpreter)))
            found = "binfmt_misc's handler " + shown(name) + (flags.empty() ? ", no flags" : ", flags " + flags);
    }
    if (handlers != nullptr)
        closedir(handlers);
    return found;
}

std::vector<char*> pointers(const std::vector<std::string>& strings)
{
    std::vector<char*> out;
    for (const auto& string : strings)
        out.push_back(const_cast<char*>(string.c_str()));
    out.push_back(nullptr);
    return out;
}

// What the kernel said of one execve. The files are read only to put words to it, where it went through
// scripts or failed (`read`, which is their account, or empty where it was not needed).
void take(const Started& started, const std::string& path, const Found& read, Found& found)
{
    found.asked = true;
    if (started.died != 0) {
        found.findings.push_back(shown(path) + ": exec fails after it has replaced the process, which the kernel kills (" +
                                 strsignal(started.died) + ")");
        found.error = EINVAL;
        found.status = 128 + started.died;
        found.started_fails = true;
        return;
    }
    if (started.error != 0) {
        if (read.error == started.error)
            found.findings.insert(found.findings.end(), read.findings.begin(), read.findings.end());
        else
            found.findings.push_back(shown(path) + ": exec fails (" + std::string(std::strerror(started.error)) +
                                     "), as the kernel says");
        found.error = started.error;
        return;
    }
    found.arguments = started.arguments;
    if (!started.readable) {  // nothing more can be learnt of it
        found.unreadable = true;
        found.program = !read.program.empty() ? read.program : path;
        found.findings.insert(found.findings.end(), read.findings.begin(), read.findings.end());
        return;
    }
    if (same_file(path, started.exe)) {
        found.program = path;
    } else if (read.error == 0 && !read.program.empty() && same_file(read.program, started.exe)) {
        found.program = read.program;
        found.has_argument = read.has_argument;
        found.findings.insert(found.findings.end(), read.findings.begin(), read.findings.end());
    } else {
        found.program = started.exe;
        std::string head;
        const bool script = read_head(path, head) && rules::script_line(head).script;
        const std::string handler = script ? std::string() : handler_of(started.exe);
        found.findings.push_back(shown(path) + ": the kernel starts " + shown(started.exe) + " for it" +
                                 (!script ? ", " + (handler.empty() ? "a binfmt_misc handler's interpreter" : handler) : ""));
    }
    found.facts = read_program(found.program);
    found.secure = started.secure;
    found.interpreter = started.interpreter;
    found.interpreter_device = started.interpreter_device;
    found.interpreter_inode = started.interpreter_inode;
}

// One execve of `path`, with these arguments: asked of the kernel while it may be, read from the files once
// it may not (tracing refused). A limit that keeps it from asking is ambrel's own failure.
Found attempt(const std::string& path, const std::vector<std::string>& arguments, Exec& exec)
{
    Found found;
    found.arguments = arguments;
    found.executed = path;
    found.given = arguments;
    found.environment = exec.environment;
    if (exec.refused.empty()) {
        const auto argv = pointers(arguments), envp = pointers(exec.environment);
        const Started started = start_stopped(path, argv.data(), envp.data());
        if (!started.limit.empty())
            fail(failed, "cannot ask the kernel what exec of " + shown(path) + " does: " + started.limit);
        exec.emulated = started.emulated;
        if (started.refused.empty()) {
            Found read;
            read.arguments = arguments;
            if (started.error != 0 || started.died != 0 || !started.readable || !same_file(path, started.exe))
                read_exec(path, exec, read);
            take(started, path, read, found);
            return found;
        }
        exec.refused = started.refused;
        found.findings.push_back(shown(path) + ": the kernel cannot be asked what exec does (" + exec.refused +
                                 "): what follows is read from the files");
    }
    read_exec(path, exec, found);
    return found;
}

// Where the environment sets `name`: glibc's getenv takes the first.
const std::string* variable(const std::vector<std::string>& environment, const std::string& name)
{
    for (const auto& entry : environment)
        if (entry.compare(0, name.size() + 1, name + "=") == 0)
            return &entry;
    return nullptr;
}

// A name with a slash is a path; any other is looked up in each PATH entry in turn, an empty entry being
// the current directory, and /bin:/usr/bin where PATH is unset. Each file is exec'd as the kernel would, and
// one it refuses as not a program (ENOEXEC) is handed to /bin/sh, once. As in execvp, an entry where exec
// fails because a file is missing (the file, its interpreter or its loader) is passed over, and so is one
// it may not run, which is reported only if no later entry has one that can; any other error ends the
// search.
Found search(const std::vector<std::string>& arguments, Exec& exec)
{
    const std::string& name = arguments[0];
    std::vector<std::string> candidates;
    const bool searched = name.find('/') == std::string::npos && !name.empty();
    if (!searched) {
        candidates.push_back(name);
    } else {
        const std::string* path = variable(exec.environment, "PATH");
        const auto directories = split(path != nullptr ? path->substr(std::strlen("PATH=")) : default_path, ":");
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
            found = attempt(candidate, arguments, exec);
            if (found.error == ENOEXEC && found.status == 0) {
                std::vector<std::string> shell_arguments = {shell, candidate};
                shell_arguments.insert(shell_arguments.end(), arguments.begin() + 1, arguments.end());
                Found by_shell = attempt(shell, shell_arguments, exec);
                found.findings.push_back(shown(candidate) + ": not a program exec can start: execvp runs it with " + shell);
                by_shell.findings.insert(by_shell.findings.begin(), found.findings.begin(), found.findings.end());
                found = by_shell;
                if (found.error == ENOEXEC)  // not handed on again
                    found.findings.push_back(std::string(shell) + ": not a program exec can start either");
            }
        }
        found.findings.insert(found.findings.begin(), passed.begin(), passed.end());
        found.path = candidate;
        if (found.error == 0 || found.status != 0)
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
    found.findings = passed;
    found.error = error;
    found.status = not_found;
    return found;
}

// What a "#!/usr/bin/env ..." line makes env run: the arguments env passes execvp in `arguments`, and its
// environment changed in `environment` where the line sets variables; or why this command does not follow
// it. `given` is what exec passed env: its name, the line's argument, the script and the script's own.
std::string env_command(const std::vector<std::string>& given, std::vector<std::string>& arguments,
                        std::vector<std::string>& environment)
{
    const rules::EnvCommand env = rules::env_command(given[1]);
    if (env.refusal != rules::EnvRefusal::none)
        return rules::env_refusal_message(env, shown);
    rules::set_variables(environment, env.variables);
    arguments = env.words;
    arguments.insert(arguments.end(), given.begin() + 2, given.end());
    return {};
}

// glibc's loader run as a program: "ld.so [OPTION]... PROGRAM [ARG]...". It loads PROGRAM itself, in its
// own process, as it loads any program it starts: reading LD_PRELOAD for it.
void follow_loader(Found& found)
{
    const std::string loader = found.program;
    const auto& arguments = found.arguments;
    const rules::LoaderRun run = rules::loader_run(arguments);
    if (run.program == 0) {
        found.findings.push_back(shown(loader) + ": glibc's loader, run as a program, with arguments that make it run "
                                                 "none: whether the library would be loaded cannot be found out");
        found.status = unknown;
        return;
    }
    const size_t at = run.program;
    const std::string& program = arguments[at];
    if (program.find('/') == std::string::npos) {
        found.findings.push_back(shown(loader) + ": glibc's loader, run as a program, looks for " + shown(program) +
                                 " as for a library: whether the library would be loaded cannot be found out");
        found.status = unknown;
        return;
    }
    const elf::Facts loader_facts = found.facts;
    elf::Facts facts = read_program(program);
    std::string why;
    if (runnable(program) == ENOENT || access(program.c_str(), R_OK) != 0)
        why = std::strerror(errno);
    else if (!facts.elf)
        why = "not an ELF file";
    else if (facts.elf_class != loader_facts.elf_class || facts.machine != loader_facts.machine ||
             facts.byte_order != loader_facts.byte_order)
        why = "built for " + elf::kind(facts.elf_class, facts.machine) + " programs";
    if (!why.empty()) {
        found.findings.push_back(shown(loader) + ": glibc's loader, run as a program, cannot load " + shown(program) +
                                 " (" + why + "): it exits " + std::to_string(not_found));
        found.status = not_found;
        found.error = ENOEXEC;
        found.started_fails = true;
        return;
    }
    found.findings.push_back(shown(loader) + ": glibc's loader, run as a program: it loads " + shown(program) +
                             " itself, and reads LD_PRELOAD for it as for any program it starts");
    if (facts.has_dynamic) {  // what the loader does with a program's own PT_INTERP: nothing
        facts.has_interpreter = true;
        facts.interpreter = loader;
    }
    found.facts = facts;
}

}  // namespace

bool same_file(const std::string& one, const std::string& other)
{
    struct stat first, second;
    return stat(one.c_str(), &first) == 0 && stat(other.c_str(), &second) == 0 && first.st_dev == second.st_dev &&
           first.st_ino == second.st_ino;
}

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
    const int fd = open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    struct stat status;
    if (fd >= 0 && fstat(fd, &status) == 0 && S_ISREG(status.st_mode))
        facts = elf::read(elf::File(fd, static_cast<uint64_t>(status.st_size)));
    if (fd >= 0)
        close(fd);
    return facts;
}

Found find_command(char* const* argv, char* const* envp, char* const* original, bool ask)
{
    const auto strings = [](char* const* list) {
        std::vector<std::string> out;
        for (; list != nullptr && *list != nullptr; ++list)
            out.emplace_back(*list);
        return out;
    };
    Exec exec{strings(envp), ask ? "" : "not asked: running reads the files"};
    std::vector<std::string> arguments = strings(argv);
    std::string env;  // the env that looks for arguments[0], after the first script that names one
    std::vector<std::string> findings;
    // "#!/usr/bin/env NAME" scripts: env finds NAME as execvp does and runs it in its own place; a script
    // found so may name env again, which a loop could do for ever.
    for (int hop = 0;; ++hop) {
        Found found = search(arguments, exec);
        // exec's E2BIG where the library's entry made the environment too long is ambrel's own failure.
        if (found.error == E2BIG && original != nullptr && env.empty()) {
            Exec before{strings(original), exec.refused};
            if (search(arguments, before).error != E2BIG) {
                found.status = failed;
                found.failure = "exec of " + shown(found.path) + " takes the arguments and environment as given, but not "
                                "with the library's entry in LD_PRELOAD (" + std::strerror(E2BIG) + ")";
                found.findings.push_back(shown(found.path) + ": exec fails (" + std::strerror(E2BIG) +
                                         ") only with the library's entry in LD_PRELOAD: running it fails (" +
                                         std::to_string(failed) + ")");
            }
        }
        found.started_fails = found.started_fails || !env.empty();
        if (!env.empty() && found.status == 0)
            findings.push_back(shown(env) + ": env runs " + shown(arguments[0]) + ", found as execvp finds it");
        found.findings.insert(found.findings.begin(), findings.begin(), findings.end());
        if (found.status != 0) {
            if (!env.empty())
                found.findings.push_back(shown(env) + ": env finds no " + shown(arguments[0]) + " as execvp finds it (" +
                                         std::strerror(found.error) + "): it exits " + std::to_string(found.status));
            return found;
        }
        if (found.unreadable)
            return found;
        if (!found.facts.has_interpreter && found.facts.glibc_loader) {
            follow_loader(found);
            return found;
        }
        if (base_name(found.program) != "env" || !found.has_argument || found.arguments.size() < 2)
            return found;
        std::string why = env_command(found.arguments, arguments, exec.environment);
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
