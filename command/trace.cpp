// SPDX-License-Identifier: MIT
// Asking the kernel what one execve does, without running any of what it starts: a child of this process
// is traced from before its exec (PTRACE_SEIZE, with PTRACE_O_TRACEEXEC), so the kernel stops it once exec
// has replaced its image and before its first instruction. There the kernel's own answers can be read:
// the program it started (/proc/PID/exe, after #! lines and binfmt_misc handlers), the arguments it passed
// it, the loader it mapped for it (AT_BASE), and whether that loader is to run in secure-execution mode
// (AT_SECURE, which set-user-ID bits and file capabilities set as this kernel applies them: nosuid mounts,
// user namespaces, tracing and no_new_privs included). Then the child is killed.
//
// Asking glibc's loader what it loads is the same exec with LD_TRACE_LOADED_OBJECTS=1 added: stopped in the
// same place, the child is let go only where the kernel has mapped the loader the caller trusts, outside
// secure-execution mode; that loader then lists the objects and exits, running none of their code.
//
// Nothing of the program runs: the child is killed in that stop; should this process die first,
// PTRACE_O_EXITKILL kills it, and until it is traced it waits, and dies with this process
// (PR_SET_PDEATHSIG).
//
// Where exec fails, its error comes back through a pipe that a successful exec closes (O_CLOEXEC); a byte
// written just before the exec tells a child killed in exec from one killed before it got there.

#include "ambrel.h"
#include "link_map.h"

#include <fcntl.h>
#include <limits.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/ptrace.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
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

// One line of /proc/PROCESS/maps: "START-END PERMS OFFSET MAJOR:MINOR INODE   PATH", numbers in hexadecimal
// but the inode. The path is the link of /proc/PROCESS/map_files/START-END, exactly; in maps a newline in it
// is written \012.
struct Mapping {
    uint64_t start = 0, end = 0;
    dev_t device = 0;
    ino_t inode = 0;
    std::string range, file;
};
bool mapping_at(const std::string& process, uint64_t address, Mapping& out)
{
    std::string maps;
    if (!read_proc(process, "maps", maps))
        return false;
    for (size_t at = 0, next; at < maps.size(); at = next + 1) {
        next = maps.find('\n', at);
        if (next == std::string::npos)
            next = maps.size();
        const std::string line = maps.substr(at, next - at);
        char* end = nullptr;
        out.start = std::strtoull(line.c_str(), &end, 16);
        if (*end != '-')
            continue;
        out.end = std::strtoull(end + 1, &end, 16);
        if (address < out.start || address >= out.end)
            continue;
        unsigned major_number = 0, minor_number = 0;
        unsigned long long inode = 0;
        int path_at = 0;
        if (std::sscanf(end, " %*s %*s %x:%x %llu %n", &major_number, &minor_number, &inode, &path_at) < 3)
            return false;
        out.device = makedev(major_number, minor_number);
        out.inode = static_cast<ino_t>(inode);
        out.range = line.substr(0, line.find(' '));
        // Copied a character at a time: gcc 12 at -O3 takes std::string::replace here for an overlapping
        // copy, a false -Wrestrict that stops a build with warnings as errors.
        out.file.clear();
        for (size_t i = static_cast<size_t>(end - line.c_str() + path_at); i < line.size();) {
            const bool newline = line.compare(i, 4, "\\012") == 0;
            out.file += newline ? '\n' : line[i];
            i += newline ? 4 : 1;
        }
        return true;
    }
    return false;
}

// What the kernel says of the process stopped after its exec.
void read_stopped(pid_t pid, Started& started)
{
    const std::string process = std::to_string(pid);
    char exe[PATH_MAX];
    const std::string link = "/proc/" + process + "/exe";
    const ssize_t length = readlink(link.c_str(), exe, sizeof exe - 1);
    std::string text;
    if (read_proc(process, "cmdline", text))  // each argument ended by a NUL
        for (size_t at = 0; at < text.size(); at = text.find('\0', at) + 1)
            started.arguments.emplace_back(text.c_str() + at);
    // A program this user may run but not read starts a process it may not look into; without /proc,
    // nothing can be looked into, and the kernel's answer is lost.
    if (length < 0 || !read_proc(process, "auxv", text)) {
        if (errno != EACCES && errno != EPERM)
            started.refused = link + ": " + std::strerror(errno);
        return;
    }
    started.exe.assign(exe, static_cast<size_t>(length));
    const Auxv auxv = auxv_entries(text);  // in the word size of the program started
    if (auxv.word == 0)
        return;
    uint64_t base = 0;
    for (const auto& [type, value] : auxv.entries) {
        if (type == AT_SECURE)
            started.secure = value != 0;
        if (type == AT_BASE)
            base = value;
    }
    // The loader the kernel mapped for the program; where it mapped none, the program is its own (the
    // loader run as a program, or a static program).
    Mapping loader;
    struct stat own;
    if (base != 0 && mapping_at(process, base, loader)) {
        started.interpreter = loader.file;
        started.interpreter_device = loader.device;
        started.interpreter_inode = loader.inode;
    } else if (base == 0 && stat(link.c_str(), &own) == 0) {
        started.interpreter = started.exe;
        started.interpreter_device = own.st_dev;
        started.interpreter_inode = own.st_ino;
    }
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

// What a child told through its report pipe: whether it came to its exec, and exec's error.
void read_report(int fd, bool& reached, int& error)
{
    char buffer[1 + sizeof(int)];
    size_t have = 0;
    for (ssize_t got; have < sizeof buffer && ((got = read(fd, buffer + have, sizeof buffer - have)) > 0 || (got < 0 && errno == EINTR));)
        if (got > 0)
            have += static_cast<size_t>(got);
    reached = have >= 1;
    if (have == sizeof buffer)
        std::memcpy(&error, buffer + 1, sizeof error);
}

// Reads what the loader writes on its standard output and error until both are closed, as much as a listing
// can hold; false where it has not finished within the deadline (an object it opens may be a FIFO).
constexpr size_t listing_limit = 1 << 20;
constexpr int listing_deadline_ms = 30000;
bool read_listing(int out, int err, std::string& listed, std::string& said)
{
    pollfd fds[] = {{out, POLLIN, 0}, {err, POLLIN, 0}};
    std::string* texts[] = {&listed, &said};
    for (int open_ends = 2; open_ends > 0;) {
        const int ready = poll(fds, 2, listing_deadline_ms);
        if (ready < 0 && errno == EINTR)
            continue;
        if (ready <= 0)
            return false;
        for (int i = 0; i < 2; ++i) {
            if (fds[i].fd < 0 || fds[i].revents == 0)
                continue;
            char buffer[4096];
            const ssize_t got = read(fds[i].fd, buffer, sizeof buffer);
            if (got < 0 && errno == EINTR)
                continue;
            if (got <= 0) {
                fds[i].fd = -1;
                --open_ends;
            } else if (texts[i]->size() < listing_limit) {
                texts[i]->append(buffer, static_cast<size_t>(got));
            }
        }
    }
    return true;
}

// SIGCHLD as the caller set it, which COMMAND inherits: ignored, children would be reaped unseen, and
// waitpid would fail. It is the default while a child is asked about, and as it was after.
struct DefaultChildSignal {
    struct sigaction old {};
    DefaultChildSignal()
    {
        struct sigaction plain {};
        plain.sa_handler = SIG_DFL;
        sigaction(SIGCHLD, &plain, &old);
    }
    ~DefaultChildSignal() { sigaction(SIGCHLD, &old, nullptr); }
};

// Tells the child to go on, where it may have ended: a closed pipe is an error here, not SIGPIPE.
bool tell(int fd)
{
    struct sigaction ignore {}, old {};
    ignore.sa_handler = SIG_IGN;
    sigaction(SIGPIPE, &ignore, &old);
    const bool told = write(fd, "x", 1) == 1;
    const int error = errno;
    sigaction(SIGPIPE, &old, nullptr);
    errno = error;
    return told;
}

// A pipe, or why not as the limit behind it.
bool make_pipe(int fds[2], Started& started)
{
    if (pipe2(fds, O_CLOEXEC) == 0)
        return true;
    const int error = errno;
    const std::string limit = limit_behind(error);
    started.limit = std::string("cannot make a pipe") + (limit.empty() ? "" : " within " + limit) + ": " + std::strerror(error);
    return false;
}

void close_all(std::initializer_list<int> fds)
{
    for (const int fd : fds)
        if (fd >= 0)
            close(fd);
}

// The same file, by identity: a path, and what the kernel mapped.
bool same_identity(const std::string& path, dev_t device, ino_t inode)
{
    struct stat status;
    return stat(path.c_str(), &status) == 0 && status.st_dev == device && status.st_ino == inode;
}

// The traced exec; with `trusted_loader` given, the listing run: the child goes on, with its standard output
// and error read, only where the kernel mapped that very loader and no secure-execution mode.
Started traced(const std::string& path, char* const* argv, char* const* envp, const std::string* trusted_loader,
               Listing* listing)
{
    Started started;
    DefaultChildSignal child_signal;
    int go[2] = {-1, -1}, report[2] = {-1, -1}, out[2] = {-1, -1}, err[2] = {-1, -1};
    if (!make_pipe(go, started) || !make_pipe(report, started) ||
        (listing != nullptr && (!make_pipe(out, started) || !make_pipe(err, started)))) {
        close_all({go[0], go[1], report[0], report[1], out[0], out[1], err[0], err[1]});
        return started;
    }
    const pid_t parent = getpid();
    const pid_t pid = fork();
    if (pid == 0) {
        // Until it is traced it waits; it goes on only when told to, and never outlives this process.
        char word = 0;
        if (prctl(PR_SET_PDEATHSIG, SIGKILL) != 0 || getppid() != parent || read(go[0], &word, 1) != 1 || word != 'x')
            _exit(0);
        // The loader listing reads nothing: its standard input is the pipe it was told on, at its end (a
        // root of a container may have no /dev/null).
        if (listing != nullptr && (dup2(go[0], 0) < 0 || dup2(out[1], 1) < 0 || dup2(err[1], 2) < 0))
            _exit(0);
        ssize_t written;
        do
            written = write(report[1], "e", 1);
        while (written < 0 && errno == EINTR);
        execve(path.c_str(), argv, envp);
        const int error = errno;
        do
            written = write(report[1], &error, sizeof error);
        while (written < 0 && errno == EINTR);
        _exit(0);
    }
    const int fork_error = errno;
    close_all({go[0], report[1], out[1], err[1]});
    if (pid < 0) {
        const std::string limit = limit_behind(fork_error);
        started.limit = std::string("cannot start a process") + (limit.empty() ? "" : " within " + limit) + ": " +
                        std::strerror(fork_error);
        close_all({go[1], report[0], out[0], err[0]});
        return started;
    }
    if (ptrace(PTRACE_SEIZE, pid, nullptr, PTRACE_O_EXITKILL | PTRACE_O_TRACEEXEC) != 0) {
        started.emulated = errno == ENOSYS;
        started.refused = std::string("ptrace: ") + std::strerror(errno);
        close_all({go[1], report[0], out[0], err[0]});
        end(pid, false);
        return started;
    }
    const bool told = tell(go[1]);
    const int tell_error = errno;
    close(go[1]);
    bool gone = false, let_go = false;
    for (int status; told;) {
        if (waitpid(pid, &status, __WALL) != pid) {
            if (errno == EINTR)
                continue;
            started.limit = std::string("cannot wait for the process it started: ") + std::strerror(errno);
            break;
        }
        if (WIFEXITED(status) || WIFSIGNALED(status)) {
            gone = true;
            bool reached = false;
            int error = 0;
            read_report(report[0], reached, error);
            if (!reached)  // it never came to its exec
                started.limit = WIFSIGNALED(status)
                                    ? std::string("the process it started was killed before its exec (") +
                                          strsignal(WTERMSIG(status)) + ")"
                                    : "the process it started ended before its exec";
            else if (WIFSIGNALED(status))  // exec failed after it had replaced the image
                started.died = WTERMSIG(status);
            else if (error != 0)
                started.error = error;
            else
                started.limit = "the process it started ended without saying why its exec failed";
            break;
        }
        if (status >> 8 == (SIGTRAP | (PTRACE_EVENT_EXEC << 8))) {
            read_stopped(pid, started);
            if (listing != nullptr && started.readable && !started.secure && trusted_loader != nullptr &&
                !started.interpreter.empty() &&
                same_identity(*trusted_loader, started.interpreter_device, started.interpreter_inode)) {
                let_go = ptrace(PTRACE_DETACH, pid, nullptr, nullptr) == 0;
            }
            break;
        }
        // A signal sent to the child before its exec: delivered as it would be untraced, but for those that
        // stop it, which would leave it stopped here for ever.
        const int signal = WSTOPSIG(status);
        const bool stops = signal == SIGSTOP || signal == SIGTSTP || signal == SIGTTIN || signal == SIGTTOU;
        ptrace(PTRACE_CONT, pid, nullptr, status >> 16 != 0 || stops ? 0 : signal);
    }
    close(report[0]);
    if (let_go) {
        listing->finished = read_listing(out[0], err[0], listing->listed, listing->said);
        if (!listing->finished)
            kill(pid, SIGKILL);
        int status;
        while (waitpid(pid, &status, __WALL) < 0 && errno == EINTR) {
        }
        listing->status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        listing->asked = true;
        gone = true;
    }
    close_all({out[0], err[0]});
    end(pid, gone);
    if (!told && started.refused.empty() && started.limit.empty())
        started.limit = std::string("cannot tell the process it started to go on: ") + std::strerror(tell_error);
    return started;
}

}  // namespace

bool mapped_identity(const std::string& process, uint64_t address, dev_t& device, ino_t& inode)
{
    Mapping mapping;
    if (!mapping_at(process, address, mapping))
        return false;
    device = mapping.device;
    inode = mapping.inode;
    return true;
}

std::string mapped_file(const std::string& process, uint64_t address)
{
    Mapping mapping;
    if (!mapping_at(process, address, mapping))
        return {};
    char path[PATH_MAX];
    const ssize_t length = readlink(("/proc/" + process + "/map_files/" + mapping.range).c_str(), path, sizeof path - 1);
    return length > 0 ? std::string(path, static_cast<size_t>(length)) : mapping.file;
}

Started start_stopped(const std::string& path, char* const* argv, char* const* envp)
{
    return traced(path, argv, envp, nullptr, nullptr);
}

Started list_loaded(const std::string& path, char* const* argv, char* const* envp, const std::string& loader,
                    Listing& listing)
{
    return traced(path, argv, envp, &loader, &listing);
}

}  // namespace ambrel
