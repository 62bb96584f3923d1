// SPDX-License-Identifier: MIT
// The rules of exec_rules.h, each written as that component applies it, in its own order of steps,
// so that the two can be read side by side.

#include "exec_rules.h"

#include "machines.h"

#include <elf.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace ambrel::rules {

namespace {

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
// The kernel's strnchr: the first `c` among the first `count` characters, which a NUL ends.
const char* strnchr(const char* text, size_t count, char c)
{
    for (; count-- > 0; ++text) {
        if (*text == c)
            return text;
        if (*text == '\0')
            break;
    }
    return nullptr;
}

// The pieces of a text between any of the separators, empty ones left out.
std::vector<std::string> split(std::string_view text, const char* separators)
{
    std::vector<std::string> pieces;
    for (size_t at = 0; (at = text.find_first_not_of(separators, at)) != std::string_view::npos;) {
        const size_t end = std::min(text.find_first_of(separators, at), text.size());
        pieces.emplace_back(text.substr(at, end - at));
        at = end;
    }
    return pieces;
}

// The characters from `first` up to the first NUL, which ends the kernel's copy of them.
std::string c_string(const char* first) { return first; }

}  // namespace

Line script_line(std::string_view head)
{
    // The kernel's buffer: what the read gave, then zeros; its last byte is overwritten where no newline
    // comes first, so that it never belongs to the line.
    char buffer[head_size + 1] = {};
    std::memcpy(buffer, head.data(), std::min(head.size(), head_size));
    Line line;
    if (buffer[0] != '#' || buffer[1] != '!')
        return line;
    line.script = true;
    const char* const last = buffer + head_size - 1;
    const char* end = strnchr(buffer, head_size, '\n');
    if (end == nullptr) {
        const char* name = non_spacetab(buffer + 2, last);
        if (name == nullptr || terminator(name, last) == nullptr) {
            line.error = ENOEXEC;  // the interpreter's name may go on beyond what the kernel read
            return line;
        }
        end = last;
    }
    while (spacetab(end[-1]))
        --end;
    const char* name = non_spacetab(buffer + 2, end);
    if (name == nullptr || name == end) {
        line.error = ENOEXEC;
        return line;
    }
    const char* separator = terminator(name, end);
    const char* argument = separator != nullptr && *separator != '\0' ? non_spacetab(separator, end) : nullptr;
    buffer[end - buffer] = '\0';
    if (argument != nullptr) {
        buffer[separator - buffer] = '\0';
        line.has_argument = true;
        line.argument = c_string(argument);
    }
    line.interpreter = c_string(name);
    return line;
}

uint64_t longest_string(uint64_t page_size) { return 32 * page_size; }

uint64_t string_room(const Room& room)
{
    constexpr uint64_t stack_default = 8 << 20;  // _STK_LIM
    constexpr uint64_t least = 128 << 10;        // ARG_MAX
    return std::max(std::min(stack_default / 4 * 3, room.stack_limit / 4), least);
}

bool fits(const Room& room, std::string_view path, const std::vector<std::string>& arguments,
          const std::vector<std::string>& environment)
{
    const uint64_t limit = string_room(room);
    const uint64_t pointers = (std::max<uint64_t>(arguments.size(), 1) + environment.size()) * room.pointer_size;
    if (limit <= pointers)
        return false;
    uint64_t strings = 0;
    const auto take = [&strings, &room](size_t length) {
        strings += length + 1;
        return length + 1 <= longest_string(room.page_size);
    };
    if (!take(path.size()))
        return false;
    for (const auto* list : {&environment, &arguments})
        for (const auto& string : *list)
            if (!take(string.size()))
                return false;
    if (arguments.empty())
        take(0);
    return strings <= limit - pointers;
}

bool kernel_runs(uint16_t kernel_machine, unsigned char kernel_class, uint16_t machine)
{
    if (machine == kernel_machine)
        return true;
    const machines::Machine* row = machines::find(kernel_machine);
    return kernel_class == ELFCLASS64 && row != nullptr && row->partner == machine;
}

EnvCommand env_command(std::string_view argument)
{
    EnvCommand env;
    const auto refuse = [&env](EnvRefusal why, std::string_view subject) {
        env.refusal = why;
        env.subject = subject;
        env.words.clear();
        env.variables.clear();
        return env;
    };
    if (argument.substr(0, 2) != "-S") {
        if (argument.substr(0, 1) == "-")
            return refuse(EnvRefusal::option, argument);
        // env takes an argument with a = anywhere in it for an assignment.
        if (argument.find('=') != std::string_view::npos)
            return refuse(EnvRefusal::assignment, argument);
        env.words.emplace_back(argument);  // all of it, spaces too: without -S, env looks for a program of that name
        return env;
    }
    const std::string_view words = argument.substr(2);
    if (words.find_first_of("\"'\\$#") != std::string_view::npos)
        return refuse(EnvRefusal::split_syntax, {});
    // The words take the place of -S in env's arguments: options, then assignments, then the command.
    for (const auto& word : split(words, env_separators)) {
        const size_t equals = word.find('=');
        if (env.words.empty() && env.variables.empty() && word[0] == '-')
            return refuse(EnvRefusal::split_option, word);
        if (!env.words.empty() || equals == std::string::npos) {
            env.words.push_back(word);
            continue;
        }
        if (word.compare(0, equals, "LD_PRELOAD") == 0)
            return refuse(EnvRefusal::split_preload, word);
        env.variables.push_back(word);
    }
    if (env.words.empty())
        return refuse(EnvRefusal::split_no_command, {});
    return env;
}

std::string env_refusal_message(const EnvCommand& env, std::string (*show)(const std::string&))
{
    const std::string not_followed = ", which --check does not follow";
    switch (env.refusal) {
    case EnvRefusal::none:
        break;
    case EnvRefusal::option:
        return "env is given the option " + show(env.subject) + not_followed;
    case EnvRefusal::assignment:
        return "env is given the assignment " + show(env.subject) + not_followed;
    case EnvRefusal::split_syntax:
        return "env -S is given quotes, escapes, variables or comments" + not_followed;
    case EnvRefusal::split_option:
        return "env -S is given the option " + show(env.subject) + not_followed;
    case EnvRefusal::split_preload:
        return "env -S sets LD_PRELOAD";
    case EnvRefusal::split_no_command:
        return "env -S is given no command";
    }
    return {};
}

void set_variables(std::vector<std::string>& environment, const std::vector<std::string>& variables)
{
    for (const auto& variable : variables) {
        const size_t name = variable.find('=') + 1;
        const auto same = std::find_if(environment.begin(), environment.end(), [&variable, name](const std::string& entry) {
            return entry.compare(0, name, variable, 0, name) == 0;
        });
        if (same != environment.end())
            *same = variable;
        else
            environment.push_back(variable);
    }
}

LoaderRun loader_run(const std::vector<std::string>& arguments)
{
    // Those that take a value, each the next argument; the one that takes none. Any other option (--list,
    // --verify, --help, --version, one it does not know, -- too) makes it run no program.
    static const char* const with_value[] = {"--library-path", "--inhibit-rpath", "--audit", "--preload",
                                             "--argv0", "--glibc-hwcaps-prepend", "--glibc-hwcaps-mask"};
    static const char* const alone[] = {"--inhibit-cache"};
    LoaderRun run;
    size_t at = 1;
    while (at < arguments.size() && arguments[at].rfind("--", 0) == 0) {
        const auto is = [&arguments, at](const char* option) { return arguments[at] == option; };
        if (std::any_of(std::begin(alone), std::end(alone), is)) {
            at += 1;
        } else if (at + 1 < arguments.size() && std::any_of(std::begin(with_value), std::end(with_value), is)) {
            if (is("--preload")) {
                run.has_preload = true;
                run.preload = arguments[at + 1];
            } else if (is("--library-path")) {
                run.has_library_path = true;
                run.library_path = arguments[at + 1];
            }
            at += 2;
        } else {
            run.stopped_at = arguments[at];
            break;
        }
    }
    if (run.stopped_at.empty() && at < arguments.size())
        run.program = at;
    return run;
}

std::vector<std::string> glibc_preload_entries(std::string_view value)
{
    constexpr size_t path_max = 4096;  // the loader copies each entry into a buffer of PATH_MAX bytes, or drops it
    // A loop, not erase_if with a lambda: clang names that lambda in the debugging information by the
    // source's absolute path, whatever the prefix map, which would make the build depend on where it is.
    std::vector<std::string> entries;
    for (auto& entry : split(value, glibc_preload_separators))
        if (entry.size() < path_max)
            entries.push_back(std::move(entry));
    return entries;
}

std::vector<std::string> musl_preload_entries(std::string_view value) { return split(value, musl_preload_separators); }

std::vector<std::string> preload_file_entries(std::string_view text)
{
    // As rtld.c reads the file: comments blanked in place, then the entries split off one by one (strsep),
    // a C string's way, up to a NUL put in place of the last separator; a last entry that no separator
    // follows is taken apart.
    std::string file(text);
    std::vector<std::string> entries;
    if (file.empty())
        return entries;  // the loader maps no empty file
    const auto separator = [](char c) { return std::strchr(preload_file_separators, c) != nullptr && c != '\0'; };
    // The loader searches for each comment from the file's start, over as many bytes as it has left to
    // blank after the last one: not from where that one ended.
    for (size_t rest = file.size(); rest > 0;) {
        const size_t comment = file.find('#');
        if (comment == std::string::npos || comment >= rest)
            break;
        rest -= comment;
        size_t at = comment;
        do
            file[at] = ' ';
        while (--rest > 0 && file[++at] != '\n');
    }
    size_t problem = std::string::npos;  // where a last entry that no separator follows starts
    if (!separator(file.back())) {
        problem = file.size();
        while (problem > 0 && !separator(file[problem - 1]))
            --problem;
        if (problem > 0)
            file[problem - 1] = '\0';
    } else {
        file.back() = '\0';
    }
    if (problem != 0) {
        const std::string_view list(file.c_str());
        entries = split(list, preload_file_separators);
    }
    // An empty one, up to a NUL, names the program, as the loader names it, which it has loaded already.
    if (problem != std::string::npos && file[problem] != '\0')
        entries.emplace_back(file.c_str() + problem);
    return entries;
}

std::string expand_lib(std::string_view entry, std::string_view lib)
{
    // glibc's is_dst: "$LIB" followed by no letter, digit or underscore, or "${LIB}".
    const auto word = [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_'; };
    std::string out;
    for (size_t at = 0; at < entry.size();) {
        const std::string_view rest = entry.substr(at);
        if (rest.substr(0, 6) == "${LIB}") {
            out += lib;
            at += 6;
        } else if (rest.substr(0, 4) == "$LIB" && (rest.size() == 4 || !word(rest[4]))) {
            out += lib;
            at += 4;
        } else {
            out += entry[at++];
        }
    }
    return out;
}

bool has_lib(std::string_view entry) { return expand_lib(entry, "") != entry; }

void loaded_objects(std::string_view listed, std::vector<std::string>& files, std::vector<std::string>& missing)
{
    std::vector<std::string> lines;
    for (size_t at = 0; at < listed.size();) {
        size_t end = listed.find('\n', at);
        if (end == std::string_view::npos)
            end = listed.size();
        const std::string_view line = listed.substr(at, end - at);
        if (!line.empty() && line[0] == '\t')
            lines.emplace_back(line.substr(1));
        else if (!line.empty() && !lines.empty())
            lines.back().append("\n").append(line);
        at = end + 1;
    }
    constexpr std::string_view arrow = " => ", not_found = "not found", address = " (0x";
    for (const auto& line : lines) {
        const size_t arrow_at = line.find(arrow);
        if (arrow_at != std::string::npos && line.compare(arrow_at + arrow.size(), std::string::npos, not_found) == 0) {
            missing.push_back(line.substr(0, arrow_at));
            continue;
        }
        std::string path = arrow_at == std::string::npos ? line : line.substr(arrow_at + arrow.size());
        const size_t address_at = path.rfind(address);
        if (address_at != std::string::npos)
            path.erase(address_at);
        if (path.find('/') != std::string::npos)
            files.push_back(path);
    }
}

}  // namespace ambrel::rules
