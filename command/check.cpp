// SPDX-License-Identifier: MIT
// --check: whether the library would be loaded into what running COMMAND starts, and if not why not,
// without running anything.

#include "ambrel.h"
#include "elf_reader.h"

#include <fcntl.h>
#include <limits.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace ambrel {

namespace {

// The interpreter that a "#!" line names, as the kernel reads it; empty if the file has none.
std::string interpreter_line(const std::string& path)
{
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return {};
    char head[256];
    const ssize_t got = read(fd, head, sizeof head);
    close(fd);
    if (got < 2 || head[0] != '#' || head[1] != '!')
        return {};
    const std::string line(head + 2, static_cast<size_t>(got - 2));
    const size_t start = line.find_first_not_of(" \t");
    if (start == std::string::npos || line[start] == '\n')
        return {};
    return line.substr(start, line.find_first_of(" \t\n", start) - start);
}

// What the loader makes of $LIB for a program: the directory its loader lives in, relative to the root,
// which on Debian is lib/<multiarch>, or lib32 for libc6-i386.
std::string loader_lib_of(const std::string& interpreter)
{
    char real[PATH_MAX];
    if (realpath(interpreter.c_str(), real) == nullptr)
        return {};
    std::string directory = real;
    directory.erase(directory.rfind('/'));
    for (const char* root : {"/usr/", "/"})
        if (directory.rfind(root, 0) == 0)
            return directory.substr(std::strlen(root));
    return {};
}

// Whether exec makes the program run with more privileges than the caller: the loader then ignores every
// LD_PRELOAD entry that holds a slash, as ours does. Empty if it does not, otherwise why.
std::string secure_execution(const std::string& path, const struct stat& status)
{
    struct statvfs mount;
    const bool bits_ignored = (statvfs(path.c_str(), &mount) == 0 && (mount.f_flag & ST_NOSUID)) ||
                              prctl(PR_GET_NO_NEW_PRIVS, 0, 0, 0, 0) == 1;
    if (!bits_ignored) {
        const uid_t uid = (status.st_mode & S_ISUID) ? status.st_uid : geteuid();
        const gid_t gid = (status.st_mode & S_ISGID) ? status.st_gid : getegid();
        if (uid != getuid())
            return "set-user-ID user " + std::to_string(status.st_uid);
        if (gid != getgid())
            return "set-group-ID group " + std::to_string(status.st_gid);
    }
    if (getuid() != 0 && getxattr(path.c_str(), "security.capability", nullptr, 0) >= 0)
        return "has file capabilities";
    return {};
}

void say(const std::string& path, const std::string& finding) { std::printf("%s: %s\n", path.c_str(), finding.c_str()); }

}  // namespace

int check(const std::string& name, const Library& library)
{
    Found found = find_command(name);
    if (found.status != 0)
        fail(found.status, name + ": " + std::strerror(found.error));
    std::string path = found.path;
    // Scripts name their interpreter, which may be a script too; the kernel follows four levels.
    for (int level = 0;; ++level) {
        const std::string interpreter = interpreter_line(path);
        if (interpreter.empty())
            break;
        if (level == 4)
            fail(cannot_run, path + ": " + std::strerror(ELOOP));
        if (const int why = runnable(interpreter))
            fail(why == ENOENT ? not_found : cannot_run, path + ": interpreter " + interpreter + ": " + std::strerror(why));
        say(path, "a script, run by " + interpreter);
        path = interpreter;
    }

    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    struct stat status;
    if (fd < 0 || fstat(fd, &status) != 0)
        fail(cannot_run, path + ": " + std::strerror(errno));
    const elf::Facts facts = elf::read(elf::File(fd, static_cast<uint64_t>(status.st_size)));
    close(fd);
    if (!facts.elf || (facts.type != ET_EXEC && facts.type != ET_DYN)) {
        // exec refuses it, and execvp hands it to the shell as a script
        say(path, "neither a program nor a #! script: run by /bin/sh");
        return check("/bin/sh", library);
    }
    const std::string kind = describe(facts.elf_class, facts.machine) + " program";
    if (!facts.headers_inside) {
        say(path, kind + ", malformed: its program headers or segments lie beyond the end of the file");
        say(path, "not served");
        return not_served;
    }
    if (!facts.has_interpreter) {
        say(path, kind + ", statically linked: no loader reads LD_PRELOAD");
        say(path, "not served");
        return not_served;
    }
    const auto own = __ehdr_start.e_ident;
    const bool foreign = facts.elf_class != own[EI_CLASS] || facts.byte_order != own[EI_DATA] ||
                         facts.machine != __ehdr_start.e_machine;
    // Where the loader of a program of another kind lives (under an emulator, perhaps elsewhere) is not
    // for this program to judge.
    if (!foreign && (facts.interpreter.empty() || runnable(facts.interpreter) != 0))
        fail(not_found, path + ": its loader " + (facts.interpreter.empty() ? "(malformed)" : facts.interpreter) +
                            ": " + std::strerror(ENOENT));
    say(path, kind + ", started by " + (facts.interpreter.empty() ? "a loader of a malformed name" : facts.interpreter));

    bool served = true;
    const std::string secure = secure_execution(path, status);
    if (!secure.empty()) {
        say(path, secure + ": for this user the loader ignores LD_PRELOAD entries with a slash");
        served = false;
    }

    // A program of another kind needs a copy of its own, which only an entry with $LIB can name.
    std::string copy = library.path;
    if (foreign) {
        std::string why;
        std::string lib;
        if (library.prefix.empty()) {
            why = library.entry + " is for " + describe(own[EI_CLASS], __ehdr_start.e_machine) + " programs alone";
        } else if ((lib = loader_lib_of(facts.interpreter)).empty()) {
            why = "its loader, which says where $LIB leads, is not on this system";
        } else {
            copy = library.prefix + "/" + lib + "/libambrel.so.0";
            why = unusable(copy, facts.elf_class, facts.byte_order, facts.machine);
            if (!why.empty())
                why = copy + ": " + why;
        }
        if (!why.empty()) {
            say(path, "no copy of the library for it: " + why);
            served = false;
        }
    }

    if (facts.vfork == elf::Vfork::imported)
        say(path, served ? "imports vfork: its own calls of vfork would be served" : "imports vfork");
    else if (facts.vfork == elf::Vfork::not_imported)
        say(path, "does not import vfork: only the libraries it loads and the programs it starts can call it");
    else
        say(path, "has no readable dynamic symbol table: whether it imports vfork is unknown");

    say(path, served ? "served: the loader would load " + copy : "not served");
    return served ? 0 : not_served;
}

}  // namespace ambrel
