// SPDX-License-Identifier: MIT
// ambrel: run a command with libambrel.so.0 first in LD_PRELOAD, so that its calls of vfork, and those of
// the programs it starts, make their children with fork.
//
// Like env(1) it replaces itself with the command, which keeps the process ID, signals and exit status,
// and it finds the command the way execvp does. The environment reaches the command exactly as given, but
// for LD_PRELOAD. It fails closed: if the loader could not load the library, the command is not run.
//
// Built with:
//   AMBREL_LIBRARY_DIR  the library's directory: absolute, or relative to the directory holding this program
//   AMBREL_LOADER_LIB   what the loader expands $LIB to for programs like this one, when the library
//                       directory ends in it (empty otherwise): the LD_PRELOAD entry then says $LIB there,
//                       so that programs of the other ELF class each load a copy of their own
//   AMBREL_VERSION

#include "elf_reader.h"

#include <fcntl.h>
#include <limits.h>
#include <link.h>
#include <sys/auxv.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

extern char** environ;
extern "C" const ElfW(Ehdr) __ehdr_start;  // the linker's name for this program's own ELF header

namespace {

constexpr int failed = 125;         // ambrel itself failed
constexpr int cannot_run = 126;     // COMMAND was found but cannot be run
constexpr int not_found = 127;      // COMMAND was not found
constexpr int not_served = 1;       // --check: the library would not be loaded

const char usage[] = R"(Usage: ambrel [OPTION]... [--] COMMAND [ARG]...
Run COMMAND with libambrel.so.0 ahead of the C library: its calls of vfork, and
those of the programs it starts, create their children with fork.

      --check    say whether the library would be loaded into COMMAND, and if
                 not why, without running anything
  -h, --help     display this help and exit
  -V, --version  output version information and exit

Exit status is COMMAND's, or:
  125  ambrel itself failed (no command, unknown option, library unusable)
  126  COMMAND was found but cannot be run
  127  COMMAND was not found
With --check: 0 if the library would be loaded, 1 if not.
)";

[[noreturn]] void fail(int status, const std::string& message)
{
    std::fprintf(stderr, "ambrel: %s\n", message.c_str());
    std::exit(status);
}

// Ends after writing to standard output, as env does: output that could not be written is a failure.
[[noreturn]] void finish(int status)
{
    if (std::fclose(stdout) != 0)
        fail(failed, std::string("write error: ") + std::strerror(errno));
    std::exit(status);
}

std::string describe(unsigned char elf_class, uint16_t machine)
{
    return std::string(elf_class == ELFCLASS32 ? "32-bit " : "64-bit ") + elf::machine_name(machine);
}

// ---- The library

// The lexical form of an absolute path, without ".", ".." or repeated slashes. Only for paths whose
// directories are real (no symbolic links), where ".." means the parent.
std::string normal(const std::string& path)
{
    std::vector<std::string> parts;
    for (size_t at = 0; at < path.size();) {
        size_t end = path.find('/', at);
        if (end == std::string::npos)
            end = path.size();
        const std::string part = path.substr(at, end - at);
        if (part == "..") {
            if (!parts.empty())
                parts.pop_back();
        } else if (!part.empty() && part != ".") {
            parts.push_back(part);
        }
        at = end + 1;
    }
    std::string out;
    for (const auto& part : parts)
        out += "/" + part;
    return out.empty() ? "/" : out;
}

// The library's directory: as built in, or found from where this program really is. That is what
// /proc/self/exe says, or where /proc is not mounted (in a bare chroot, say) the path it was started by.
std::string library_directory()
{
    const std::string built_in = AMBREL_LIBRARY_DIR;
    if (built_in.front() == '/')
        return built_in;
    char self[PATH_MAX];
    const ssize_t length = readlink("/proc/self/exe", self, sizeof self - 1);
    std::string directory;
    if (length > 0) {
        directory.assign(self, static_cast<size_t>(length));
    } else {
        const auto* started = reinterpret_cast<const char*>(getauxval(AT_EXECFN));
        if (started == nullptr || realpath(started, self) == nullptr)
            fail(failed, std::string("cannot find where ambrel is: /proc/self/exe: ") + std::strerror(errno));
        directory = self;
    }
    directory.erase(directory.rfind('/'));
    return normal(directory + "/" + built_in);
}

// Why the loader could not load `path` into a program of the given kind; empty if it could.
std::string unusable(const std::string& path, unsigned char elf_class, unsigned char byte_order, uint16_t machine)
{
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return std::strerror(errno);
    struct stat status;
    elf::Facts facts;
    const bool regular = fstat(fd, &status) == 0 && S_ISREG(status.st_mode);
    if (regular)
        facts = elf::read(elf::File(fd, static_cast<uint64_t>(status.st_size)));
    close(fd);
    if (!regular)
        return "not a regular file";
    if (!facts.elf)
        return status.st_size == 0 ? "an empty file" : "not an ELF file";
    if (facts.elf_class != elf_class || facts.machine != machine || facts.byte_order != byte_order)
        return "built for " + describe(facts.elf_class, facts.machine) +
               (facts.byte_order == ELFDATA2MSB ? " (big-endian)" : " (little-endian)") + ", not for " +
               describe(elf_class, machine) + (byte_order == ELFDATA2MSB ? " (big-endian)" : " (little-endian)");
    if (facts.type != ET_DYN || facts.executable_flag)
        return "not a shared object";
    if (!facts.headers_inside)
        return "truncated: its program headers or segments lie beyond the end of the file";
    return {};
}

// The library, as this program finds it and as LD_PRELOAD names it.
struct Library {
    std::string path;
    std::string entry;
    std::string prefix;  // where the entry says $LIB, what stands before it; empty otherwise
};

Library find_library()
{
    Library library;
    const std::string directory = library_directory();
    library.path = directory + "/libambrel.so.0";
    library.entry = library.path;
    const std::string loader_lib = AMBREL_LOADER_LIB;
    const size_t tail = loader_lib.size() + 1;
    if (!loader_lib.empty() && directory.size() > tail &&
        directory.compare(directory.size() - tail, tail, "/" + loader_lib) == 0) {
        library.prefix = directory.substr(0, directory.size() - tail);
        library.entry = library.prefix + "/$LIB/libambrel.so.0";
    }
    // The loader splits LD_PRELOAD at spaces and colons, and expands $ORIGIN, $LIB and $PLATFORM in it:
    // such a path would name another file, or none.
    if (directory.find_first_of(" :$") != std::string::npos)
        fail(failed, "cannot use " + library.path + ": LD_PRELOAD cannot hold a path with a space, a colon or a $");
    const std::string why = unusable(library.path, __ehdr_start.e_ident[EI_CLASS], __ehdr_start.e_ident[EI_DATA],
                                     __ehdr_start.e_machine);
    if (!why.empty())
        fail(failed, "cannot use " + library.path + ": " + why);
    return library;
}

// ---- Finding the command, as execvp does

struct Found {
    std::string path;  // where it is, when it is runnable
    int status = 0;    // otherwise cannot_run or not_found
    int error = 0;     // and why
};

// Whether exec could run the file: a regular file this user may execute.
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

// ---- --check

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

// Says whether the library would be loaded into the program that running `name` starts, and returns the
// exit status.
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

// ---- Running the command

// Whether LD_PRELOAD's value holds `entry` as one of its entries, split the loader's way.
bool listed(const std::string& list, const std::string& entry)
{
    for (size_t at = 0; at <= list.size();) {
        size_t end = list.find_first_of(" :", at);
        if (end == std::string::npos)
            end = list.size();
        if (list.compare(at, end - at, entry) == 0)
            return true;
        at = end + 1;
    }
    return false;
}

// The environment for the command: this one, with the library first in LD_PRELOAD. Should LD_PRELOAD be
// there more than once, the loader reads the last; the new value keeps that one's entries, and replaces
// them all.
std::vector<char*> environment_for(const Library& library, std::string& storage)
{
    static const char name[] = "LD_PRELOAD=";
    const size_t length = sizeof name - 1;
    const char* current = nullptr;
    for (char** variable = environ; *variable != nullptr; ++variable)
        if (std::strncmp(*variable, name, length) == 0)
            current = *variable + length;

    std::vector<char*> environment;
    if (current != nullptr && listed(current, library.entry)) {
        for (char** variable = environ; *variable != nullptr; ++variable)
            environment.push_back(*variable);
    } else {
        storage = name + library.entry;
        if (current != nullptr && *current != '\0')
            storage += std::string(":") + current;
        bool placed = false;
        for (char** variable = environ; *variable != nullptr; ++variable) {
            if (std::strncmp(*variable, name, length) != 0)
                environment.push_back(*variable);
            else if (!placed)
                environment.push_back(storage.data());
            placed |= std::strncmp(*variable, name, length) == 0;
        }
        if (!placed)
            environment.push_back(storage.data());
    }
    environment.push_back(nullptr);
    return environment;
}

}  // namespace

int main(int argc, char** argv)
{
    bool checking = false;
    int first = 1;
    for (; first < argc; ++first) {
        const std::string option = argv[first];
        if (option == "-h" || option == "--help") {
            std::fputs(usage, stdout);
            finish(0);
        }
        if (option == "-V" || option == "--version") {
            std::puts("ambrel " AMBREL_VERSION);
            finish(0);
        }
        if (option == "--check") {
            checking = true;
        } else if (option == "--") {
            ++first;
            break;
        } else if (option.size() > 1 && option[0] == '-') {
            fail(failed, "unknown option '" + option + "' (try 'ambrel --help')");
        } else {
            break;
        }
    }
    if (first == argc)
        fail(failed, "no command given (try 'ambrel --help')");

    const Library library = find_library();
    if (checking)
        finish(check(argv[first], library));

    std::string storage;
    std::vector<char*> environment = environment_for(library, storage);
    execvpe(argv[first], argv + first, environment.data());
    const int error = errno;
    fail(error == ENOENT ? not_found : cannot_run, std::string(argv[first]) + ": " + std::strerror(error));
}
