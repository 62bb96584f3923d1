// SPDX-License-Identifier: MIT
// Asking the kernel what one execve does, without running any of what it starts: a child of this process
// is traced from before its exec (PTRACE_SEIZE, with PTRACE_O_TRACEEXEC), so the kernel stops it once exec
// has replaced its image and before its first instruction. There the kernel's own answers can be read:
// the program it started (/proc/PID/exe, after #! lines and binfmt_misc handlers), the arguments it passed
// it, and whether the loader is to run in secure-execution mode
// (AT_SECURE, which set-user-ID bits and file capabilities set as this kernel applies them: nosuid mounts,
// user namespaces, tracing and no_new_privs included). Then the child is killed.
//
// Nothing of the program runs: the child is killed in that stop; should this process die first,
// PTRACE_O_EXITKILL kills it, and until it is traced it waits, and dies with this process
// (PR_SET_PDEATHSIG).
//
// Where exec fails, its error comes back through a pipe that a successful exec closes (O_CLOEXEC).

#include "ambrel.h"

#include <fcntl.h>
#include <limits.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/ptrace.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace ambrel {

namespace {

// A file of /proc/PID, whole; false, with errno, if it cannot be read.
bool read_proc(const std::string& process, const char* name, std::string& text)
{
    const std::string path = "/proc/" + process + "/" + name;
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return false;
    text.clear();
    char buffer[4096];
    ssize_t got;
    while ((got = read(fd, buffer, sizeof buffer)) > 0 || (got < 0 && errno == EINTR))
        if (got > 0)
            text.append(buffer, static_cast<size_t>(got));
    const int error = errno;
    close(fd);
    errno = error;
    return got == 0;
}

// The auxiliary vector, in the word size of the program started, which may not be this one's: read in each,
// the right one is the one whose entry types are all small up to AT_NULL. (For a 32-bit program the kernel
// may give more than the vector: it measures it in its own words.)
constexpr uint64_t largest_type = 1024;  // AT_* values are below 64 today
template <class Word>
bool auxv_entries(const std::string& text, std::vector<std::pair<uint64_t, uint64_t>>& entries)
{
    entries.clear();
    const size_t pair = 2 * sizeof(Word);
    for (size_t at = 0; at + pair <= text.size(); at += pair) {
        Word type, value;
        std::memcpy(&type, text.data() + at, sizeof type);
        std::memcpy(&value, text.data() + at + sizeof type, sizeof value);
        if (type >= largest_type)
            return false;
        entries.emplace_back(type, value);
        if (type == AT_NULL)
            return true;
    }
    return false;
}

// What the kernel says of the process stopped after its exec.
void read_stopped(pid_t pid, Started& started)
{
    char exe[PATH_MAX];
    const std::string link = "/proc/" + std::to_string(pid) + "/exe";
    const ssize_t length = readlink(link.c_str(), exe, sizeof exe - 1);
    std::string text;
    if (read_proc(std::to_string(pid), "cmdline", text))  // each argument ended by a NUL
        for (size_t at = 0; at < text.size(); at = text.find('\0', at) + 1)
            started.arguments.emplace_back(text.c_str() + at);
    // A program this user may run but not read starts a process it may not look into; without /proc,
    // nothing can be looked into, and the kernel's answer is lost.
    if (length < 0 || !read_proc(std::to_string(pid), "auxv", text)) {
        if (errno != EACCES && errno != EPERM)
            started.refused = link + ": " + std::strerror(errno);
        return;
    }
    started.exe.assign(exe, static_cast<size_t>(length));
    std::vector<std::pair<uint64_t, uint64_t>> entries;
    if (!auxv_entries<uint64_t>(text, entries) && !auxv_entries<uint32_t>(text, entries))
        return;
    for (const auto& [type, value] : entries)
        if (type == AT_SECURE)
            started.secure = value != 0;
    started.readable = true;
}

// Kills the child, unless it is gone already (its process ID may be another's then), and waits until it is.
void end(pid_t pid, bool gone)
{
    if (gone)
        return;
    kill(pid, SIGKILL);
    int status;
    while (waitpid(pid, &status, __WALL) == pid ? !WIFEXITED(status) && !WIFSIGNALED(status) : errno == EINTR) {
    }
}

}  // namespace

std::string mapped_file(const std::string& process, uint64_t address)
{
    std::string maps;
    if (!read_proc(process, "maps", maps))
        return {};
    // "START-END PERMS OFFSET DEVICE INODE   PATH", the addresses in hexadecimal. The path is the link of
    // /proc/PROCESS/map_files/START-END, exactly; in maps a newline in it is written \012.
    for (const auto& line : split(maps, "\n")) {
        char* end = nullptr;
        const uint64_t start = std::strtoull(line.c_str(), &end, 16);
        if (*end != '-' || address < start || address >= std::strtoull(end + 1, nullptr, 16))
            continue;
        const std::string range = line.substr(0, line.find(' '));
        char path[PATH_MAX];
        const ssize_t length = readlink(("/proc/" + process + "/map_files/" + range).c_str(), path, sizeof path - 1);
        if (length > 0)
            return std::string(path, static_cast<size_t>(length));
        size_t at = 0;
        for (int field = 0; field < 5 && at != std::string::npos; ++field) {
            at = line.find_first_not_of(' ', at);
            at = at == std::string::npos ? at : line.find(' ', at);
        }
        at = at == std::string::npos ? at : line.find_first_not_of(' ', at);
        // Copied a character at a time: gcc 12 at -O3 takes std::string::replace here for an overlapping
        // copy, a false -Wrestrict that stops a build with warnings as errors.
        std::string file;
        for (size_t i = at; i < line.size();) {
            const bool newline = line.compare(i, 4, "\\012") == 0;
            file += newline ? '\n' : line[i];
            i += newline ? 4 : 1;
        }
        return file;
    }
    return {};
}

Started start_stopped(const std::string& path, char* const* argv, char* const* envp)
{
    Started started;
    int go[2], report[2];
    if (pipe2(go, O_CLOEXEC) != 0) {
        started.refused = std::string("pipe: ") + std::strerror(errno);
        return started;
    }
    if (pipe2(report, O_CLOEXEC) != 0) {
        started.refused = std::string("pipe: ") + std::strerror(errno);
        close(go[0]);
        close(go[1]);
        return started;
    }
    const pid_t parent = getpid();
    const pid_t pid = fork();
    if (pid == 0) {
        // Until it is traced it waits; it goes on only when told to, and never outlives this process.
        close(go[1]);
        close(report[0]);
        char word = 0;
        if (prctl(PR_SET_PDEATHSIG, SIGKILL) != 0 || getppid() != parent || read(go[0], &word, 1) != 1 || word != 'x')
            _exit(0);
        execve(path.c_str(), argv, envp);
        const int error = errno;
        ssize_t written;
        do
            written = write(report[1], &error, sizeof error);
        while (written < 0 && errno == EINTR);
        _exit(0);
    }
    close(go[0]);
    close(report[1]);
    if (pid < 0) {
        started.refused = std::string("fork: ") + std::strerror(errno);
        close(go[1]);
        close(report[0]);
        return started;
    }
    if (ptrace(PTRACE_SEIZE, pid, nullptr, PTRACE_O_EXITKILL | PTRACE_O_TRACEEXEC) != 0) {
        started.emulated = errno == ENOSYS;
        started.refused = std::string("ptrace: ") + std::strerror(errno);
        close(go[1]);
        close(report[0]);
        end(pid, false);
        return started;
    }
    const bool told = write(go[1], "x", 1) == 1;
    close(go[1]);
    bool gone = false;
    for (int status; told;) {
        if (waitpid(pid, &status, __WALL) != pid) {
            if (errno == EINTR)
                continue;
            started.refused = std::string("waitpid: ") + std::strerror(errno);
            break;
        }
        if (WIFEXITED(status)) {  // exec failed, and said why
            gone = true;
            int error = 0;
            ssize_t got;
            do
                got = read(report[0], &error, sizeof error);
            while (got < 0 && errno == EINTR);
            if (got == sizeof error)
                started.error = error;
            else
                started.refused = "the child ended without exec";
            break;
        }
        if (WIFSIGNALED(status)) {  // exec failed after it had replaced the image
            gone = true;
            started.died = WTERMSIG(status);
            break;
        }
        if (status >> 8 == (SIGTRAP | (PTRACE_EVENT_EXEC << 8))) {
            read_stopped(pid, started);
            break;
        }
        // A signal sent to the child before its exec: delivered as it would be untraced, but for those that
        // stop it, which would leave it stopped here for ever.
        const int signal = WSTOPSIG(status);
        const bool stops = signal == SIGSTOP || signal == SIGTSTP || signal == SIGTTIN || signal == SIGTTOU;
        ptrace(PTRACE_CONT, pid, nullptr, status >> 16 != 0 || stops ? 0 : signal);
    }
    close(report[0]);
    end(pid, gone);
    if (!told && started.refused.empty())
        started.refused = std::string("cannot tell the child to go on: ") + std::strerror(errno);
    return started;
}

}  // namespace ambrel
