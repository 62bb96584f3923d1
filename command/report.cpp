// SPDX-License-Identifier: MIT
// How every part of the command reports: names shown as env(1) shows them, findings one line each, its own
// failures as "ambrel: MESSAGE", and output that could not be written a failure of its own.

#include "ambrel.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace ambrel {

[[noreturn]] void fail(int status, const std::string& message)
{
    std::fflush(stdout);
    std::fprintf(stderr, "ambrel: %s\n", message.c_str());
    std::exit(status);
}

std::string shown(const std::string& name)
{
    const auto control = [](unsigned char c) { return c < 0x20 || c == 0x7f; };
    if (std::none_of(name.begin(), name.end(), control))
        return name;
    static const char escaped[] = "\a\b\f\n\r\t\v", letters[] = "abfnrtv";
    std::string out = "'";
    for (const unsigned char c : name) {
        const char* escape = c != '\0' ? std::strchr(escaped, c) : nullptr;
        if (c == '\\' || c == '\'') {
            out += '\\';
            out += static_cast<char>(c);
        } else if (escape != nullptr) {
            out += '\\';
            out += letters[escape - escaped];
        } else if (control(c) || c >= 0x80) {
            const char octal[] = {'\\', static_cast<char>('0' + (c >> 6)), static_cast<char>('0' + ((c >> 3) & 7)),
                                  static_cast<char>('0' + (c & 7)), '\0'};
            out += octal;
        } else {
            out += static_cast<char>(c);
        }
    }
    return out + "'";
}

void say(std::FILE* out, const std::string& path, const std::string& finding)
{
    std::fprintf(out, "%s: %s\n", shown(path).c_str(), finding.c_str());
}

int exit_status(End end, int signal)
{
    switch (end) {
    case End::none:
        break;
    case End::not_found:
        return not_found;
    case End::cannot_run:
        return cannot_run;
    case End::not_followed:
        return unknown;
    case End::own_failure:
        return failed;
    case End::killed:
        return 128 + signal;
    }
    return 0;
}

[[noreturn]] void finish(int status)
{
    if (std::fclose(stdout) != 0)
        fail(failed, std::string("write error: ") + std::strerror(errno));
    std::exit(status);
}

}  // namespace ambrel
