// SPDX-License-Identifier: MIT
// What COMMAND is given: the environment as it is, with the library's entry first in LD_PRELOAD, and where an
// insisting sanitizer runtime is loaded, verify_asan_link_order=0 added to ASAN_OPTIONS.

#include "ambrel.h"
#include "exec_rules.h"

#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <string>

extern char** environ;

namespace ambrel {

namespace {

// Whether LD_PRELOAD's value holds `entry` as one of its entries, split the loader's way.
bool listed(const std::string& list, const std::string& entry)
{
    const auto entries = rules::glibc_preload_entries(list);
    return std::find(entries.begin(), entries.end(), entry) != entries.end();
}

}  // namespace

// Should LD_PRELOAD be there more than once, the loader reads the last: the new value keeps that one's
// entries, after the library's, and replaces them all. ASAN_OPTIONS the runtime reads first: that one gets
// the flag. The kernel's exec takes no string longer than 32 pages (MAX_ARG_STRLEN, counting its NUL): a
// value the library's entry would push past that is this program's failure, not COMMAND's.
constexpr size_t max_arg_pages = 32;
void environment_for(const Library& library, const Sanitizer& sanitizer, Environment& out)
{
    static const char preload[] = "LD_PRELOAD=", options[] = "ASAN_OPTIONS=";
    const auto is = [](const char* variable, const char* name) { return std::strncmp(variable, name, std::strlen(name)) == 0; };
    const char* current = last_value(environ, "LD_PRELOAD");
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
