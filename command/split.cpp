// SPDX-License-Identifier: MIT
// Lists as the loader, the kernel and execvp read them: text cut at any of a set of separators; and paths,
// cut at their slashes; and a variable's value in an environment, as the loader finds it.

#include "ambrel.h"

#include <cstring>

namespace ambrel {

std::vector<std::string> split(const std::string& text, const char* separators)
{
    std::vector<std::string> pieces;
    for (size_t at = 0;;) {
        const size_t end = text.find_first_of(separators, at);
        pieces.push_back(text.substr(at, end == std::string::npos ? std::string::npos : end - at));
        if (end == std::string::npos)
            return pieces;
        at = end + 1;
    }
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
