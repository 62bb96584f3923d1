// SPDX-License-Identifier: MIT
// Finding COMMAND as execvp does.

#include "ambrel.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <vector>

namespace ambrel {

int runnable(const std::string& path)
{
    struct stat status;
    if (stat(path.c_str(), &status) != 0)
        return errno;
    if (!S_ISREG(status.st_mode) || access(path.c_str(), X_OK) != 0)
        return EACCES;
    return 0;
}

// A name with a slash is a path; any other is looked up in each PATH entry in turn, an empty entry being
// the current directory, and /bin:/usr/bin where PATH is unset. As in execvp, an entry where the file is
// missing is passed over, and so is one where it cannot be run, which is reported only if no later entry
// has one that can; any other error ends the search.
Found find_command(const std::string& name)
{
    Found found;
    std::vector<std::string> candidates;
    if (name.find('/') != std::string::npos || name.empty()) {
        candidates.push_back(name);
    } else {
        const char* path = std::getenv("PATH");
        const std::string list = path != nullptr ? path : "/bin:/usr/bin";
        for (size_t at = 0; at <= list.size();) {
            size_t end = list.find(':', at);
            if (end == std::string::npos)
                end = list.size();
            const std::string directory = list.substr(at, end - at);
            candidates.push_back(directory.empty() ? name : directory + "/" + name);
            at = end + 1;
        }
    }
    const auto give_up = [&found](int error) {
        found.status = error == ENOENT ? not_found : cannot_run;
        found.error = error;
        return found;
    };
    int error = ENOENT;
    bool denied = false;
    for (const auto& candidate : candidates) {
        error = candidate.empty() ? ENOENT : runnable(candidate);
        if (error == 0) {
            found.path = candidate;
            return found;
        }
        denied |= error == EACCES;
        if (error != EACCES && error != ENOENT && error != ENOTDIR && error != ESTALE && error != ENODEV &&
            error != ETIMEDOUT)
            return give_up(error);
    }
    return give_up(denied ? EACCES : error);
}

}  // namespace ambrel
