// SPDX-License-Identifier: MIT
// What exec would start for COMMAND: execvp's search of PATH (glibc 2.36's), its fallback to /bin/sh, and
// the kernel's execve of each file it tries; env's own search for the NAME of a "#!/usr/bin/env NAME" line;
// and the program that glibc's loader, run as a program, loads.
//
// Each execve is asked of the kernel (trace.cpp), with the arguments and environment that running COMMAND
// would give it, while it may be; once it may not (tracing refused), every one is read from the files
// (files.cpp). Running COMMAND, which needs only the program found, reads the files.

#include "ambrel.h"
#include "exec_rules.h"

#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace ambrel {

namespace {

const char* const default_path = "/bin:/usr/bin";  // glibc's _CS_PATH, where PATH is unset
constexpr int env_hops = 16;  // scripts that run env, followed: no more, as a loop of them would never end

// How each execve is learnt: asked of the kernel, or read from the files where it cannot be asked.
struct Exec {
    std::vector<std::string> environment;  // what exec is given
    std::string refused;                   // why the kernel is not asked; empty while it is
    bool emulated = false;                 // ... for want of ptrace: what machines exec runs is unknown
    bool symbols = true;                   // the program's symbol tables are read: --check judges them
};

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
        found.end = End::killed;
        found.signal = started.died;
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
        const bool script = is_script(path);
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
                read_exec(path, exec.environment, exec.emulated, exec.symbols, read);
            take(started, path, read, found);
            return found;
        }
        exec.refused = started.refused;
        found.findings.push_back(shown(path) + ": the kernel cannot be asked what exec does (" + exec.refused +
                                 "): what follows is read from the files");
    }
    read_exec(path, exec.environment, exec.emulated, exec.symbols, found);
    return found;
}

// Where the environment sets `name` first, which glibc's getenv takes (the loader takes the last: last_value).
const std::string* first_value(const std::vector<std::string>& environment, const std::string& name)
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
        const std::string* path = first_value(exec.environment, "PATH");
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
            if (found.error == ENOEXEC && found.end == End::none) {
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
        if (found.error == 0 || found.end != End::none)
            return found;
        error = found.error;
        denied |= error == EACCES;
        const bool passed_over = error == EACCES || error == ENOENT || error == ENOTDIR || error == ESTALE ||
                                 error == ENODEV || error == ETIMEDOUT;
        if (!passed_over || tried + 1 == candidates.size()) {
            found.error = passed_over && denied ? EACCES : error;
            found.end = found.error == ENOENT ? End::not_found : End::cannot_run;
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
    found.end = End::not_found;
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
        found.end = End::not_followed;
        return;
    }
    const size_t at = run.program;
    const std::string& program = arguments[at];
    if (program.find('/') == std::string::npos) {
        found.findings.push_back(shown(loader) + ": glibc's loader, run as a program, looks for " + shown(program) +
                                 " as for a library: whether the library would be loaded cannot be found out");
        found.end = End::not_followed;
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
        found.end = End::not_found;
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

Found find_command(char* const* argv, char* const* envp, char* const* original, bool ask)
{
    const auto strings = [](char* const* list) {
        std::vector<std::string> out;
        for (; list != nullptr && *list != nullptr; ++list)
            out.emplace_back(*list);
        return out;
    };
    Exec exec{strings(envp), ask ? "" : "not asked: running reads the files", false, ask};
    std::vector<std::string> arguments = strings(argv);
    std::string env;  // the env that looks for arguments[0], after the first script that names one
    std::vector<std::string> findings;
    // "#!/usr/bin/env NAME" scripts: env finds NAME as execvp does and runs it in its own place; a script
    // found so may name env again, which a loop could do for ever.
    for (int hop = 0;; ++hop) {
        Found found = search(arguments, exec);
        // exec's E2BIG where the library's entry made the environment too long is ambrel's own failure.
        if (found.error == E2BIG && original != nullptr && env.empty()) {
            Exec before{strings(original), exec.refused, exec.emulated, exec.symbols};
            if (search(arguments, before).error != E2BIG) {
                found.end = End::own_failure;
                found.failure = "exec of " + shown(found.path) + " takes the arguments and environment as given, but not "
                                "with the library's entry in LD_PRELOAD (" + std::strerror(E2BIG) + ")";
                found.findings.push_back(shown(found.path) + ": exec fails (" + std::strerror(E2BIG) +
                                         ") only with the library's entry in LD_PRELOAD: running it fails (" +
                                         std::to_string(failed) + ")");
            }
        }
        found.started_fails = found.started_fails || !env.empty();
        if (!env.empty() && found.end == End::none)
            findings.push_back(shown(env) + ": env runs " + shown(arguments[0]) + ", found as execvp finds it");
        found.findings.insert(found.findings.begin(), findings.begin(), findings.end());
        if (found.end != End::none) {
            if (!env.empty())
                found.findings.push_back(shown(env) + ": env finds no " + shown(arguments[0]) + " as execvp finds it (" +
                                         std::strerror(found.error) + "): it exits " + std::to_string(exit_status(found.end, found.signal)));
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
            found.end = End::not_followed;
            return found;
        }
        env = found.program;
        findings = std::move(found.findings);
    }
}

}  // namespace ambrel
