// SPDX-License-Identifier: MIT
// What the files say exec would do with one execve: the kernel's rules as this Linux applies them
// (measured: tests/check.sh and tests/reality.sh check them against exec). The search reads them where the
// kernel cannot be asked (tracing refused), and where it was asked, only to put words to an answer that
// went through scripts or failed:
//   - it reads the first 256 bytes (BINPRM_BUF_SIZE); a #! line whose interpreter name is not ended by a
//     newline, space, tab or NUL within them is refused with ENOEXEC;
//   - what follows the name, up to the end of the line and trimmed, is one argument to the interpreter;
//   - an interpreter may be a script too, five scripts deep; a sixth is refused with ELOOP;
//   - a program whose loader is missing is refused with ENOENT;
//   - the arguments and environment, with a pointer for each, may fill a quarter of the stack's limit, no
//     more than 6 MiB and no less than 32 pages; no one string may be longer than 32 pages (E2BIG).
//   - set-user-ID and set-group-ID bits give the program privileges, so that the loader runs in
//     secure-execution mode, where the mount allows them, no_new_privs does not forbid them and this user
//     namespace maps the owner; file capabilities too, where the mount allows them, for a caller not root.
// The files cannot show what binfmt_misc handlers, mounts, namespaces or limits other than these change.

#include "ambrel.h"
#include "exec_rules.h"
#include "machines.h"

#include <dirent.h>
#include <endian.h>
#include <fcntl.h>
#include <limits.h>
#include <linux/capability.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/utsname.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace ambrel {

namespace {

constexpr size_t head_size = rules::head_size;
constexpr int script_depth = 5;  // scripts the kernel follows, one interpreter after another

// A #! line's argument, in quotes: shown()'s where it holds a control character (a carriage return, say).
std::string quoted(const std::string& argument)
{
    const std::string name = shown(argument);
    return name != argument ? name : "'" + argument + "'";
}

// Opens the file for reading and gives its first bytes, as exec reads them; false, with errno, if it cannot
// be read.
bool read_head(const std::string& path, std::string& head)
{
    // Without waiting: a FIFO put in the file's place would block until a writer came.
    const int fd = open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0)
        return false;
    struct stat status;
    if (fstat(fd, &status) != 0 || !S_ISREG(status.st_mode)) {
        close(fd);
        errno = EACCES;
        return false;
    }
    char buffer[head_size];
    const ssize_t got = read(fd, buffer, head_size);
    const int error = errno;
    close(fd);
    errno = error;
    if (got < 0)
        return false;
    head.assign(buffer, static_cast<size_t>(got));
    return true;
}

// Whether the kernel would take these strings for exec (read from the files: the kernel, asked, says E2BIG).
// It counts a pointer of its own for each: 8 bytes on a 64-bit kernel, which runs 32-bit programs too.
bool fits(const std::string& path, const std::vector<std::string>& arguments, const std::vector<std::string>& environment)
{
    struct rlimit stack;
    const uint64_t limit = getrlimit(RLIMIT_STACK, &stack) == 0 ? stack.rlim_cur : RLIM_INFINITY;
    struct utsname kernel;
    const bool wide = sizeof(void*) == 8 || (uname(&kernel) == 0 && (std::strstr(kernel.machine, "64") != nullptr ||
                                                                     std::strcmp(kernel.machine, "s390x") == 0));
    const rules::Room room{static_cast<uint64_t>(sysconf(_SC_PAGESIZE)), limit, wide ? 8u : 4u};
    return rules::fits(room, path, arguments, environment);
}

// Whether the kernel of this machine starts programs of that machine (and so looks for their loader): this
// program knows its own machine, not its kernel's, which may be the 64-bit partner.
bool kernel_runs(uint16_t machine)
{
    return rules::kernel_runs(machines::widest(__ehdr_start.e_machine), ELFCLASS64, machine);
}

// Whether binfmt_misc handlers are registered, as the kernel lists them: one may start a program of another
// machine.
bool binfmt_handlers()
{
    FILE* status = std::fopen("/proc/sys/fs/binfmt_misc/status", "re");
    char word[16] = "";
    const bool enabled = status != nullptr && std::fscanf(status, "%15s", word) == 1 && std::strcmp(word, "enabled") == 0;
    if (status != nullptr)
        std::fclose(status);
    DIR* handlers = enabled ? opendir("/proc/sys/fs/binfmt_misc") : nullptr;
    bool any = false;
    for (dirent* entry; handlers != nullptr && !any && (entry = readdir(handlers)) != nullptr;)
        any = entry->d_name[0] != '.' && std::strcmp(entry->d_name, "register") != 0 && std::strcmp(entry->d_name, "status") != 0;
    if (handlers != nullptr)
        closedir(handlers);
    return any;
}

// The kernel's execve of `path`, read from the files: the scripts it passes through to the program it
// starts, with the arguments it gives it, or its error.
// Whether this user namespace maps an ID that stat() gave: one it does not map shows as the overflow ID,
// which it does not map either. Where the map cannot be read, it is taken as mapped.
bool mapped(const char* map, unsigned long id)
{
    FILE* file = std::fopen(map, "re");
    bool found = file == nullptr;
    for (unsigned long inside, outside, count; file != nullptr && !found &&
                                               std::fscanf(file, "%lu %lu %lu", &inside, &outside, &count) == 3;)
        found = id >= inside && id - inside < count;
    if (file != nullptr)
        std::fclose(file);
    return found;
}

// A capability set in /proc/self/status ("CapInh:", "CapBnd:"), or 0.
uint64_t own_capabilities(const char* name)
{
    FILE* file = std::fopen("/proc/self/status", "re");
    uint64_t set = 0;
    for (char line[256]; file != nullptr && std::fgets(line, sizeof line, file) != nullptr;)
        if (std::strncmp(line, name, std::strlen(name)) == 0)
            set = std::strtoull(line + std::strlen(name), nullptr, 16);
    if (file != nullptr)
        std::fclose(file);
    return set;
}

// Whether a file's capabilities (security.capability, little-endian: its flags, then permitted and
// inheritable sets, their high halves from revision 2 on) give an unprivileged caller something: the
// effective flag, or a permitted set that the bounding set lets through, or an inheritable one the caller has.
bool capabilities_grant(const std::string& path)
{
    vfs_ns_cap_data data{};  // the largest revision's form
    const ssize_t length = getxattr(path.c_str(), "security.capability", &data, sizeof data);
    if (length < static_cast<ssize_t>(XATTR_CAPS_SZ_1))
        return length >= 0;
    const bool wide = length >= static_cast<ssize_t>(XATTR_CAPS_SZ_2);
    const auto set = [wide](uint32_t low, uint32_t high) {
        return le32toh(low) | (wide ? uint64_t{le32toh(high)} << 32 : 0);
    };
    const uint64_t permitted = set(data.data[0].permitted, data.data[1].permitted);
    const uint64_t inheritable = set(data.data[0].inheritable, data.data[1].inheritable);
    return (le32toh(data.magic_etc) & VFS_CAP_FLAGS_EFFECTIVE) != 0 ||
           ((permitted & own_capabilities("CapBnd:")) | (inheritable & own_capabilities("CapInh:"))) != 0;
}

// Whether exec makes the program run with more privileges than the caller, as the files say: the loader
// then ignores every LD_PRELOAD entry that holds a slash, as ours does. Empty if it does not, otherwise why.
// Where the kernel is asked, it says whether it does (AT_SECURE): this says why. Set-ID bits count where the
// mount allows them, no_new_privs does not forbid them and this user namespace maps the owner or group;
// file capabilities where the mount allows them, for a caller other than root.
std::string privileges_of(const std::string& path, const struct stat& status)
{
    struct statvfs mount;
    const bool nosuid = statvfs(path.c_str(), &mount) == 0 && (mount.f_flag & ST_NOSUID);
    if (!nosuid && prctl(PR_GET_NO_NEW_PRIVS, 0, 0, 0, 0) != 1) {
        const bool uid_bit = (status.st_mode & S_ISUID) && mapped("/proc/self/uid_map", status.st_uid);
        const bool gid_bit = (status.st_mode & S_ISGID) && mapped("/proc/self/gid_map", status.st_gid);
        if ((uid_bit ? status.st_uid : geteuid()) != getuid())
            return "set-user-ID user " + std::to_string(status.st_uid);
        if ((gid_bit ? status.st_gid : getegid()) != getgid())
            return "set-group-ID group " + std::to_string(status.st_gid);
    }
    if (!nosuid && getuid() != 0 && capabilities_grant(path))
        return "has file capabilities";
    return {};
}

}  // namespace

void read_exec(const std::string& path, const std::vector<std::string>& environment, bool emulated, bool symbols,
               Found& found)
{
    std::string file = path;
    if (!fits(path, found.arguments, environment)) {
        found.error = E2BIG;
        return;
    }
    for (int scripts = 0;; ++scripts) {
        if ((found.error = runnable(file)) != 0)
            return;
        std::string head;
        if (!read_head(file, head)) {
            found.error = errno;
            if (found.error == EACCES) {  // the kernel may read it, this user may not
                found.unreadable = true;
                found.program = file;
                found.error = 0;
            }
            return;
        }
        const rules::Line line = rules::script_line(head);
        if (!line.script) {
            found.program = file;
            found.facts = read_program(file, symbols);
            if (found.facts.elf && !kernel_runs(found.facts.machine) && (emulated || binfmt_handlers())) {
                // Under an emulator this kernel's own machine is not known; a handler may start it.
                found.findings.push_back(shown(file) + ": a " + elf::kind(found.facts.elf_class, found.facts.machine) +
                                         " program, which an emulator or a binfmt_misc handler may start: what exec "
                                         "does with it cannot be found out from the files");
                found.end = End::not_followed;
            } else if (!found.facts.elf || (found.facts.type != ET_EXEC && found.facts.type != ET_DYN) ||
                       !kernel_runs(found.facts.machine)) {
                found.error = ENOEXEC;
            }
            else if (found.facts.has_interpreter &&
                     (found.facts.interpreter.empty() || runnable(found.facts.interpreter) != 0)) {
                found.findings.push_back(shown(file) + ": its loader " +
                                         (found.facts.interpreter.empty() ? "(malformed)" : shown(found.facts.interpreter)) +
                                         ": " + std::strerror(ENOENT));
                found.error = ENOENT;
            }
            return;
        }
        if (line.error != 0) {
            found.findings.push_back(shown(file) + ": its #! line is longer than the " + std::to_string(head_size) +
                                     " bytes the kernel reads: exec refuses it");
            found.error = line.error;
            return;
        }
        if (scripts == script_depth) {
            found.findings.push_back(shown(file) + ": the kernel follows " + std::to_string(script_depth) +
                                     " scripts, no more: exec refuses a " + std::to_string(script_depth + 1) + "th");
            found.error = ELOOP;
            return;
        }
        // An interpreter's name that starts with a NUL is empty, which exec refuses to open (EACCES).
        if (const int why = line.interpreter.empty() ? EACCES : runnable(line.interpreter)) {
            found.findings.push_back(shown(file) + ": its interpreter " + shown(line.interpreter) + ": " + std::strerror(why));
            found.error = why;
            return;
        }
        found.findings.push_back(shown(file) + ": a script, run by " + shown(line.interpreter) +
                                 (line.has_argument ? " with the argument " + quoted(line.argument) : ""));
        // The interpreter takes the script's place: its name, its argument, the script, the rest.
        std::vector<std::string> arguments = {line.interpreter};
        if (line.has_argument)
            arguments.push_back(line.argument);
        arguments.push_back(file);
        arguments.insert(arguments.end(), found.arguments.begin() + (found.arguments.empty() ? 0 : 1), found.arguments.end());
        found.arguments = arguments;
        found.has_argument = line.has_argument;
        file = line.interpreter;
    }
}


// The binfmt_misc handler that has `interpreter` started, as the kernel lists its handlers: its name and
// flags; empty where none is listed there.
std::string handler_of(const std::string& interpreter)
{
    static const char* const directory = "/proc/sys/fs/binfmt_misc";
    DIR* handlers = opendir(directory);
    std::string found;
    for (dirent* entry; handlers != nullptr && found.empty() && (entry = readdir(handlers)) != nullptr;) {
        const std::string name = entry->d_name;
        FILE* file = name == "register" || name == "status" || name[0] == '.'
                         ? nullptr
                         : std::fopen((std::string(directory) + "/" + name).c_str(), "re");
        std::string path, flags;
        bool enabled = false;
        for (char line[PATH_MAX + 64]; file != nullptr && std::fgets(line, sizeof line, file) != nullptr;) {
            std::string text = line;
            if (!text.empty() && text.back() == '\n')
                text.pop_back();
            enabled |= text == "enabled";
            if (text.rfind("interpreter ", 0) == 0)
                path = text.substr(std::strlen("interpreter "));
            if (text.rfind("flags: ", 0) == 0)
                flags = text.substr(std::strlen("flags: "));
        }
        if (file != nullptr)
            std::fclose(file);
        if (enabled && !path.empty() && (path == interpreter || same_file(path, interpreter)))
            found = "binfmt_misc's handler " + shown(name) + (flags.empty() ? ", no flags" : ", flags " + flags);
    }
    if (handlers != nullptr)
        closedir(handlers);
    return found;
}

bool same_file(const std::string& one, const std::string& other)
{
    struct stat first, second;
    return stat(one.c_str(), &first) == 0 && stat(other.c_str(), &second) == 0 && first.st_dev == second.st_dev &&
           first.st_ino == second.st_ino;
}

int runnable(const std::string& path)
{
    struct stat status;
    if (stat(path.c_str(), &status) != 0)
        return errno;
    if (!S_ISREG(status.st_mode) || access(path.c_str(), X_OK) != 0)
        return EACCES;
    return 0;
}

bool native(const elf::Facts& facts)
{
    const auto own = __ehdr_start.e_ident;
    return facts.elf_class == own[EI_CLASS] && facts.byte_order == own[EI_DATA] && facts.machine == __ehdr_start.e_machine;
}

elf::Facts read_program(const std::string& path, bool symbols)
{
    elf::Facts facts;
    const int fd = open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    struct stat status;
    if (fd >= 0 && fstat(fd, &status) == 0 && S_ISREG(status.st_mode)) {
        const elf::File file(fd, static_cast<uint64_t>(status.st_size));
        facts = symbols ? elf::read(file) : elf::read_headers(file);
    }
    if (fd >= 0)
        close(fd);
    return facts;
}

std::string secure_execution(const std::string& path)
{
    struct stat status;
    return stat(path.c_str(), &status) == 0 ? privileges_of(path, status) : std::string();
}

bool is_script(const std::string& path)
{
    std::string head;
    return read_head(path, head) && rules::script_line(head).script;
}

}  // namespace ambrel
