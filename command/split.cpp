// SPDX-License-Identifier: MIT
// Lists as the loader, the kernel and execvp read them: text cut at any of a set of separators; and paths,
// cut at their slashes; and a variable's value in an environment, as the loader finds it.

#include "ambrel.h"

#include <cstring>

namespace ambrel {

std::vector<std::string> split(const std::string& text, const char* separators)
{
    // A table of the separators, looked up once a character: find_first_of searches the set for each.
    bool separator[256] = {};
    for (const char* c = separators; *c != '\0'; ++c)
        separator[static_cast<unsigned char>(*c)] = true;
    std::vector<std::string> pieces;
    size_t at = 0;
    for (size_t i = 0; i < text.size(); ++i)
        if (separator[static_cast<unsigned char>(text[i])]) {
            pieces.push_back(text.substr(at, i - at));
            at = i + 1;
        }
    pieces.push_back(text.substr(at));
    return pieces;
}

const char* last_value(char* const* environment, const char* name)
{
    const size_t length = std::strlen(name);
    const char* value = nullptr;
    for (char* const* variable = environment; *variable != nullptr; ++variable)
        if (std::strncmp(*variable, name, length) == 0 && (*variable)[length] == '=')
            value = *variable + length + 1;
    return value;
}

std::string base_name(const std::string& path) { return split(path, "/").back(); }

}  // namespace ambrel
