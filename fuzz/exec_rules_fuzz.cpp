// SPDX-License-Identifier: MIT
// libFuzzer target for the command's rules of exec and the loaders. Each reader takes the input as the
// bytes it would be given, and what it gives must hold together: a #! line read from the bytes as read the
// same as from them padded as the kernel pads them, and as plainly as any line where the file is short and
// holds no NUL, its parts free of what ends them; env's words and variables the argument's own characters;
// the loader's program after its options; the preload lists free of their separators, and split as plainly
// as any list where no comment or NUL intervenes; a loader's listing of objects read as no more files than
// it has lines. Crashes, leaks, undefined behaviour and reads outside the input (AddressSanitizer) are
// failures too.
#include "exec_rules.h"

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

namespace {

namespace rules = ambrel::rules;

void require(bool ok)
{
    if (!ok)
        std::abort();
}

bool spacetab(char c) { return c == ' ' || c == '\t'; }
bool holds(std::string_view text, const char* characters, size_t count)
{
    return text.find_first_of(std::string_view(characters, count)) != std::string_view::npos;
}

// The #! line of a file shorter than what the kernel reads and free of NULs, read plainly: the rest of the
// line without the spaces and tabs that start it; the name up to a space or tab, and what follows that,
// without those that start it, the argument. Where a newline ends the line, or the file ends a byte short
// of what the kernel reads, the spaces and tabs that end it go too, and an empty line or argument is none.
// Where the file ends sooner, the kernel reads the padding that follows as the name's or the argument's
// end, and as an empty name or argument.
rules::Line plain_line(std::string_view file)
{
    rules::Line line;
    if (file.substr(0, 2) != "#!")
        return line;
    line.script = true;
    const bool padded = file.find('\n') == std::string_view::npos && file.size() < rules::head_size - 1;
    std::string_view text = file.substr(2, file.find('\n') - 2);
    const auto trim = [padded](std::string_view& t) {
        t.remove_prefix(std::min(t.find_first_not_of(" \t"), t.size()));
        if (!padded)
            t.remove_suffix(t.size() - std::min(t.find_last_not_of(" \t") + 1, t.size()));
    };
    trim(text);
    if (text.empty()) {
        line.error = padded ? 0 : ENOEXEC;
        return line;
    }
    const size_t space = std::min(text.find_first_of(" \t"), text.size());
    line.interpreter = text.substr(0, space);
    std::string_view argument = text.substr(space);
    line.has_argument = !argument.empty();
    trim(argument);
    line.has_argument = line.has_argument && (padded || !argument.empty());
    line.argument = argument;
    return line;
}

void script_line(std::string_view input)
{
    const rules::Line line = rules::script_line(input);
    require(line.script == (input.substr(0, 2) == "#!"));
    if (!line.script)
        require(line == rules::Line());
    if (line.error != 0)
        require(line.error == ENOEXEC && line.interpreter.empty() && !line.has_argument);
    require(!holds(line.interpreter, " \t\n\0", 4));
    require(line.has_argument || line.argument.empty());
    require(!holds(line.argument, "\n\0", 2) && (line.argument.empty() || !spacetab(line.argument[0])));
    require(line.interpreter.size() + line.argument.size() <= rules::head_size - 3);
    // An empty name is one that starts with a NUL.
    if (line.script && line.error == 0 && line.interpreter.empty()) {
        const size_t name = input.find_first_not_of(" \t", 2);
        require(name == std::string_view::npos || input[name] == '\0');
    }
    // The kernel reads no more than head_size bytes, and pads a shorter file with zeros.
    const std::string_view head = input.substr(0, rules::head_size);
    require(rules::script_line(head) == line);
    std::string padded(head);
    padded.resize(rules::head_size, '\0');
    require(rules::script_line(padded) == line);
    if (input.size() < rules::head_size && input.find('\0') == std::string_view::npos)
        require(plain_line(input) == line);
}

void env_command(std::string_view argument)
{
    const rules::EnvCommand env = rules::env_command(argument);
    const std::string message = rules::env_refusal_message(env, [](const std::string& word) { return word; });
    require(message.empty() == (env.refusal == rules::EnvRefusal::none));
    if (env.refusal != rules::EnvRefusal::none) {
        require(env.words.empty() && env.variables.empty());
        return;
    }
    require(!env.words.empty());
    if (argument.substr(0, 2) != "-S") {
        require(env.words == std::vector<std::string>{std::string(argument)} && env.variables.empty());
        return;
    }
    // -S: the words and variables, in order, are the argument's characters but its white space.
    std::string all, characters;
    for (const auto& variable : env.variables) {
        require(variable.find('=') != std::string::npos && variable.compare(0, 11, "LD_PRELOAD=") != 0);
        all += variable;
    }
    for (const auto& word : env.words) {
        require(!word.empty() && word.find_first_of(rules::env_separators) == std::string::npos);
        all += word;
    }
    for (const char c : argument.substr(2))
        if (std::strchr(rules::env_separators, c) == nullptr || c == '\0')
            characters += c;
    require(all == characters);
    // The command is the first word that is no assignment, and no option unless an assignment came first.
    require(env.words[0].find('=') == std::string::npos && (env.words[0][0] != '-' || !env.variables.empty()));
}

void loader_run(std::string_view input)
{
    std::vector<std::string> arguments = {"ld.so"};
    for (size_t at = 0; at <= input.size();) {
        const size_t end = std::min(input.find('\0', at), input.size());
        arguments.emplace_back(input.substr(at, end - at));
        at = end + 1;
    }
    const rules::LoaderRun run = rules::loader_run(arguments);
    require(run.program < arguments.size());
    require(run.program == 0 || arguments[run.program].compare(0, 2, "--") != 0);
    require(run.stopped_at.empty() || (run.program == 0 && run.stopped_at.compare(0, 2, "--") == 0));
    require(run.has_preload || run.preload.empty());
    require(run.has_library_path || run.library_path.empty());
    for (size_t at = 1; at < run.program; ++at)
        require(arguments[at].compare(0, 2, "--") == 0 || arguments[at - 1].compare(0, 2, "--") == 0);
}

void preload_lists(std::string_view input)
{
    for (const auto& entry : rules::glibc_preload_entries(input))
        require(!entry.empty() && entry.size() < 4096 && entry.find_first_of(rules::glibc_preload_separators) == std::string::npos);
    for (const auto& entry : rules::musl_preload_entries(input))
        require(!entry.empty() && entry.find_first_of(rules::musl_preload_separators) == std::string::npos);
    const std::vector<std::string> entries = rules::preload_file_entries(input);
    for (const auto& entry : entries)
        require(!entry.empty() && entry.find('\0') == std::string::npos &&
                entry.find_first_of(rules::preload_file_separators) == std::string::npos);
    // Without a comment or a NUL, the file's list is split as any list is.
    if (input.find('#') == std::string_view::npos && input.find('\0') == std::string_view::npos) {
        std::string separators = rules::preload_file_separators;
        std::vector<std::string> plain;
        for (size_t at = 0; (at = input.find_first_not_of(separators, at)) != std::string_view::npos;) {
            const size_t end = std::min(input.find_first_of(separators, at), input.size());
            plain.emplace_back(input.substr(at, end - at));
            at = end;
        }
        require(entries == plain);
    }
}

void expand_lib(std::string_view input)
{
    const std::string expanded = rules::expand_lib(input, "lib/x");
    if (input.find('$') == std::string_view::npos)
        require(expanded == input && !rules::has_lib(input));
    require(rules::has_lib(input) == (rules::expand_lib(input, "") != input));
    // Every $LIB, braced or not, expands the same: to one that then expands as the first did.
    require(rules::expand_lib(rules::expand_lib(input, "${LIB}"), "lib/x") == expanded);
}

void loaded_objects(std::string_view input)
{
    std::vector<std::string> files, missing;
    rules::loaded_objects(input, files, missing);
    size_t objects = input.substr(0, 1) == "\t" ? 1 : 0;
    for (size_t at = 0; (at = input.find("\n\t", at)) != std::string_view::npos; ++at)
        ++objects;
    require(files.size() + missing.size() <= objects);  // one line each, at most
    for (const auto& file : files)
        require(file.find('/') != std::string::npos);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const std::string_view input(reinterpret_cast<const char*>(data), size);
    script_line(input);
    const rules::Line line = rules::script_line(input);
    if (line.has_argument)
        env_command(line.argument);  // as a #! line gives it
    env_command(input.substr(0, input.find_first_of(std::string_view("\n\0", 2))));
    loader_run(input);
    preload_lists(input);
    expand_lib(input);
    loaded_objects(input);
    return 0;
}
