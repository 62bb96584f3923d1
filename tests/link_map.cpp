// SPDX-License-Identifier: MIT
// The link map of a running process, read from outside it (link_map.cpp), against what the process itself
// lists with dl_iterate_phdr: the fixture `linked` says what it has loaded, then waits while the test reads
// it. It runs plainly, with libraries preloaded, started by the loader run as a program, and built for the
// other ELF class; and the reader's refusals: a process that is gone, one statically linked, one of another
// user, one whose loader has not run yet, one whose link map is damaged. The fixtures of the other class
// and the static one are built here, with the compilers the build names, and the cases that need them are
// skipped where they cannot be built.
//
// Arguments after GoogleTest's: the fixture, this build's library, a second library to preload, the
// fixture's source, the build's C++ compiler, and a C compiler for the other ELF class.
#include "elf_reader.h"
#include "link_map.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <grp.h>
#include <signal.h>
#include <sys/auxv.h>
#include <sys/ptrace.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

extern char** environ;

namespace {

std::string fixture, library, second_library, fixture_source, compiler, other_class_compiler;

// A scratch directory for what a test builds, removed with the files named in it when the test ends.
class Scratch {
public:
    Scratch()
    {
        const char* base = std::getenv("TMPDIR");
        std::string pattern = std::string(base != nullptr && *base != '\0' ? base : "/tmp") + "/link_map.XXXXXX";
        if (mkdtemp(pattern.data()) != nullptr)
            path_ = pattern;
    }
    ~Scratch()
    {
        for (const auto& file : files_)
            unlink(file.c_str());
        if (!path_.empty())
            rmdir(path_.c_str());
    }
    bool made() const { return !path_.empty(); }
    std::string file(const std::string& name)
    {
        files_.push_back(path_ + "/" + name);
        return files_.back();
    }

private:
    std::string path_;
    std::vector<std::string> files_;
};

// Runs `command` with its output in `log`; true where it exits 0.
bool run(const std::vector<std::string>& command, const std::string& log)
{
    const pid_t pid = fork();
    if (pid == 0) {
        const int fd = open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        if (fd < 0 || dup2(fd, 1) < 0 || dup2(fd, 2) < 0)
            _exit(127);
        std::vector<char*> argv;
        for (const auto& argument : command)
            argv.push_back(const_cast<char*>(argument.c_str()));
        argv.push_back(nullptr);
        execvp(argv[0], argv.data());
        _exit(127);
    }
    int status = 0;
    return pid > 0 && waitpid(pid, &status, 0) == pid && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

std::string contents(const std::string& path)
{
    std::string text;
    if (FILE* file = std::fopen(path.c_str(), "r")) {
        char buffer[4096];
        for (size_t got; (got = std::fread(buffer, 1, sizeof buffer, file)) > 0;)
            text.append(buffer, got);
        std::fclose(file);
    }
    return text;
}

// The fixture built for the other ELF class, or static, in `scratch`; empty, with why in `why`, where that
// cannot be done here.
std::string build(Scratch& scratch, const std::string& with, const std::vector<std::string>& options,
                  const std::string& name, std::string& why)
{
    const std::string out = scratch.file(name), log = scratch.file(name + ".log");
    std::vector<std::string> command = {with};
    command.insert(command.end(), options.begin(), options.end());
    command.insert(command.end(), {"-o", out, fixture_source});
    if (!scratch.made() || !run(command, log)) {
        why = with + " cannot build the fixture: " + contents(log);
        return {};
    }
    return out;
}

// The loader that a program names (PT_INTERP), as the ELF reader reads it; empty where it names none.
std::string interpreter_of(const std::string& program)
{
    const int fd = open(program.c_str(), O_RDONLY | O_CLOEXEC);
    struct stat status;
    std::string interpreter;
    if (fd >= 0 && fstat(fd, &status) == 0)
        interpreter = elf::read(elf::File(fd, static_cast<uint64_t>(status.st_size))).interpreter;
    if (fd >= 0)
        close(fd);
    return interpreter;
}

// The fixture running, with what it said of itself; its standard input is `input`: closing it ends it.
struct Child {
    pid_t pid = -1;
    int input = -1;
    std::vector<std::string> listed;

    ~Child() { end(); }
    // Closes its input and waits for it; its exit status, or -1 where it did not exit.
    int end()
    {
        if (input >= 0)
            close(input);
        input = -1;
        int status = 0;
        const bool waited = pid > 0 && waitpid(pid, &status, 0) == pid;
        pid = -1;
        return waited && WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }
};

// Starts `command` with `preload` as its LD_PRELOAD (none where empty) and reads the list it gives.
void start(const std::vector<std::string>& command, const std::string& preload, Child& child)
{
    int to[2], from[2];
    ASSERT_EQ(pipe2(to, O_CLOEXEC), 0);
    ASSERT_EQ(pipe2(from, O_CLOEXEC), 0);
    child.pid = fork();
    ASSERT_GE(child.pid, 0);
    if (child.pid == 0) {
        if (dup2(to[0], 0) < 0 || dup2(from[1], 1) < 0)
            _exit(127);
        std::vector<char*> argv, envp;
        for (const auto& argument : command)
            argv.push_back(const_cast<char*>(argument.c_str()));
        argv.push_back(nullptr);
        for (char** variable = environ; *variable != nullptr; ++variable)
            if (std::strncmp(*variable, "LD_PRELOAD=", 11) != 0)
                envp.push_back(*variable);
        std::string entry = "LD_PRELOAD=" + preload;
        if (!preload.empty())
            envp.push_back(entry.data());
        envp.push_back(nullptr);
        execve(argv[0], argv.data(), envp.data());
        _exit(127);
    }
    close(to[0]);
    close(from[1]);
    child.input = to[1];
    std::string text;
    char buffer[4096];
    for (ssize_t got; text.find("\n\n") == std::string::npos && (got = read(from[0], buffer, sizeof buffer)) != 0;)
        if (got > 0)
            text.append(buffer, static_cast<size_t>(got));
        else if (errno != EINTR)
            break;
    close(from[0]);
    ASSERT_NE(text.find("\n\n"), std::string::npos) << "the fixture listed nothing: " << text;
    for (size_t at = 0, end; (end = text.find('\n', at)) != at; at = end + 1)
        child.listed.push_back(text.substr(at, end - at));
}

// ---- The list, against the process's own

struct Way {
    const char* name;
    bool other_class;  // the fixture built for the other ELF class
    bool loader;       // started as `LOADER FIXTURE`, the loader that its PT_INTERP names run as a program
    bool ours;         // preloading this build's library and the second one; otherwise the C library's libm
};
const Way ways[] = {
    {"Libm", false, false, false},
    {"Library", false, false, true},
    {"LoaderAsProgram", false, true, true},
    {"OtherClass", true, false, false},
    {"OtherClassLoaderAsProgram", true, true, false},
};

void PrintTo(const Way& way, std::ostream* out)
{
    *out << way.name;
}

class Listed : public testing::TestWithParam<Way> {};

TEST_P(Listed, AsTheProcessListsItself)
{
    const Way& way = GetParam();
    Scratch scratch;
    std::string program = fixture, why;
    if (way.other_class) {
        program = build(scratch, other_class_compiler, {}, "linked", why);
        if (program.empty())
            GTEST_SKIP() << why;
    }
    const std::string loader = interpreter_of(program);
    ASSERT_FALSE(loader.empty()) << program << " names no loader";
    if (access(loader.c_str(), X_OK) != 0)
        GTEST_SKIP() << "no loader " << loader << " for " << program;
    std::vector<std::string> command = {program};
    if (way.loader)
        command.insert(command.begin(), loader);
    // libm by name, as the loader finds it for either class.
    const std::string preload = way.ours ? library + ":" + second_library : "libm.so.6";
    Child child;
    ASSERT_NO_FATAL_FAILURE(start(command, preload, child));

    std::vector<std::string> objects;
    int error = -1;
    ASSERT_TRUE(ambrel::linked_objects(child.pid, objects, why, error)) << why;
    EXPECT_EQ(why, "");
    EXPECT_EQ(error, 0);
    std::vector<std::string> expected = child.listed;
    ASSERT_FALSE(expected.empty());
    if (way.loader) {  // the process's program is the loader; the list's, what it was given
        char* real = realpath(loader.c_str(), nullptr);
        EXPECT_EQ(expected[0], real != nullptr ? real : loader);
        std::free(real);
        expected[0] = program;
    }
    EXPECT_EQ(objects, expected);
    // What was preloaded comes right after the program: the list is read in the loader's order.
    ASSERT_GE(objects.size(), 3u);
    if (way.ours) {
        EXPECT_EQ(objects[1], library);
        EXPECT_EQ(objects[2], second_library);
    } else {
        EXPECT_NE(objects[1].find("/libm.so.6"), std::string::npos) << objects[1];
    }
    EXPECT_EQ(child.end(), 0);
}

INSTANTIATE_TEST_SUITE_P(Ways, Listed, testing::ValuesIn(ways),
                         [](const testing::TestParamInfo<Way>& info) { return std::string(info.param.name); });

// ---- Refusals

void expect_refused(pid_t pid, const std::string& why_holds, std::vector<int> errors)
{
    std::vector<std::string> objects = {"left over"};
    std::string why;
    int error = 0;
    EXPECT_FALSE(ambrel::linked_objects(pid, objects, why, error));
    EXPECT_TRUE(objects.empty());
    EXPECT_NE(why.find(why_holds), std::string::npos) << why;
    EXPECT_NE(std::find(errors.begin(), errors.end(), error), errors.end()) << std::strerror(error) << ": " << why;
}

// Ended and reaped, its process ID free; ended and not yet reaped (a zombie, whose memory is gone).
TEST(Refused, Gone)
{
    for (const bool reaped : {true, false}) {
        SCOPED_TRACE(reaped ? "reaped" : "zombie");
        Child child;
        ASSERT_NO_FATAL_FAILURE(start({fixture}, "", child));
        const pid_t pid = child.pid;
        close(child.input);
        child.input = -1;
        if (reaped) {
            ASSERT_EQ(child.end(), 0);
        } else {
            siginfo_t info;
            ASSERT_EQ(waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOWAIT), 0);
        }
        expect_refused(pid, "no such process", {ESRCH});
    }
}

TEST(Refused, StaticallyLinked)
{
    Scratch scratch;
    std::string why;
    const std::string program = build(scratch, compiler, {"-static"}, "static", why);
    if (program.empty())
        GTEST_SKIP() << why;
    ASSERT_EQ(interpreter_of(program), "") << program << " is not static";
    Child child;
    ASSERT_NO_FATAL_FAILURE(start({program}, "", child));
    expect_refused(child.pid, "statically linked: no loader", {ENOENT});
    EXPECT_EQ(child.end(), 0);
}

// Read by a user who may not trace it: as root, the fixture runs as root and the reader as nobody; otherwise,
// process 1, where another user's.
TEST(Refused, AnotherUsers)
{
    Child child;
    pid_t pid = 1;
    if (geteuid() == 0) {
        ASSERT_NO_FATAL_FAILURE(start({fixture}, "", child));
        pid = child.pid;
        // Setting the IDs affects this process alone: the test is a process of its own.
        const gid_t nobody = 65534;
        if (setgroups(0, nullptr) != 0 || setresgid(nobody, nobody, nobody) != 0 ||
            setresuid(nobody, nobody, nobody) != 0)
            GTEST_SKIP() << "root here cannot become nobody: " << std::strerror(errno);
    } else {
        struct stat status;
        if (stat("/proc/1", &status) != 0 || status.st_uid == geteuid())
            GTEST_SKIP() << "not root, and process 1 is not another user's";
    }
    expect_refused(pid, "this user may not trace it", {EACCES, EPERM});
    if (child.pid > 0) {
        EXPECT_EQ(child.end(), 0);
    }
}

// A link map that the process damaged after it listed itself, as a reader may find one being rewritten.
TEST(Refused, Damaged)
{
    const struct {
        const char* how;
        const char* why;
        int error;
    } cases[] = {
        {"loop", "does not end", ELOOP},
        {"long-name", "an object's name is longer than PATH_MAX", ENAMETOOLONG},
        {"unreadable-name", "cannot read an object's name", EIO},
    };
    for (const auto& row : cases) {
        SCOPED_TRACE(row.how);
        Child child;
        ASSERT_NO_FATAL_FAILURE(start({fixture, row.how}, "", child));
        expect_refused(child.pid, row.why, {row.error});
        EXPECT_EQ(child.end(), 0);
    }
}

// Stopped as exec ends, before the loader's first instruction: its link map is not there yet.
TEST(Refused, BeforeTheLoader)
{
    for (const bool loader : {false, true}) {
        SCOPED_TRACE(loader ? "the loader as a program" : "the program");
        std::vector<std::string> command = {fixture};
        if (loader)
            command.insert(command.begin(), interpreter_of(fixture));
        std::vector<char*> argv;
        for (const auto& argument : command)
            argv.push_back(const_cast<char*>(argument.c_str()));
        argv.push_back(nullptr);
        const pid_t pid = fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            if (ptrace(PTRACE_TRACEME, 0, nullptr, nullptr) != 0)
                _exit(126);
            execv(argv[0], argv.data());
            _exit(127);
        }
        int status = 0;
        ASSERT_EQ(waitpid(pid, &status, 0), pid);
        if (WIFEXITED(status) && WEXITSTATUS(status) == 126)
            GTEST_SKIP() << "ptrace is refused here: no process can be stopped before its loader";
        const bool stopped = WIFSTOPPED(status) && WSTOPSIG(status) == SIGTRAP;
        if (stopped)
            expect_refused(pid, "not yet set up", {EAGAIN});
        kill(pid, SIGKILL);
        waitpid(pid, &status, 0);
        ASSERT_TRUE(stopped) << "the child did not stop at its exec";
    }
}

// ---- The auxiliary vector, in either word size

template <class Word>
std::string vector_of(const std::vector<std::pair<uint64_t, uint64_t>>& entries, size_t padding = 0)
{
    std::string bytes;
    for (const auto& [type, value] : entries)
        for (const Word word : {static_cast<Word>(type), static_cast<Word>(value)})
            bytes.append(reinterpret_cast<const char*>(&word), sizeof word);
    return bytes + std::string(padding, '\0');
}

TEST(Auxv, WordSizes)
{
    const std::vector<std::pair<uint64_t, uint64_t>> entries = {
        {AT_SYSINFO_EHDR, 0xf7f00000}, {AT_PHDR, 0x8048034}, {AT_PHENT, 32}, {AT_PHNUM, 9}, {AT_NULL, 0}};
    struct Case {
        const char* name;
        std::string bytes;
        unsigned word;
        size_t entries;
    } cases[] = {
        {"64-bit", vector_of<uint64_t>(entries), 8, entries.size()},
        {"32-bit", vector_of<uint32_t>(entries), 4, entries.size()},
        // The kernel sizes a 32-bit process's vector in its own words: zeros follow.
        {"32-bit, padded", vector_of<uint32_t>(entries, 8 * entries.size()), 4, entries.size()},
        {"64-bit, read up to AT_NULL", vector_of<uint64_t>(entries) + "garbage!", 8, entries.size()},
        {"no AT_NULL", vector_of<uint64_t>({entries.begin(), entries.end() - 1}), 0, 0},
        {"cut in AT_NULL", vector_of<uint64_t>(entries).substr(0, 16 * entries.size() - 4), 0, 0},
        {"a type too large in both", vector_of<uint64_t>({{1 << 20, 1}, {AT_NULL, 0}}), 0, 0},
        {"empty", "", 0, 0},
    };
    for (const auto& row : cases) {
        SCOPED_TRACE(row.name);
        const ambrel::Auxv auxv = ambrel::auxv_entries(row.bytes);
        EXPECT_EQ(auxv.word, row.word);
        EXPECT_EQ(auxv.entries.size(), row.entries);
        if (row.word != 0) {
            EXPECT_EQ(auxv.entries, entries);
        }
    }
}

// This process's own vector, as the C library reads it: the entries it hands on unchanged (not AT_HWCAP,
// which it may adjust).
TEST(Auxv, AsTheCLibraryReadsIt)
{
    const ambrel::Auxv auxv = ambrel::auxv_entries(contents("/proc/self/auxv"));
    ASSERT_EQ(auxv.word, sizeof(void*));
    for (const unsigned long type : {AT_PHDR, AT_PHENT, AT_PHNUM, AT_PAGESZ, AT_BASE, AT_ENTRY, AT_UID, AT_EUID,
                                     AT_GID, AT_EGID, AT_SECURE, AT_RANDOM, AT_EXECFN}) {
        const auto entry = std::find_if(auxv.entries.begin(), auxv.entries.end(),
                                        [&](const auto& entry) { return entry.first == type; });
        ASSERT_NE(entry, auxv.entries.end()) << "type " << type;
        EXPECT_EQ(entry->second, getauxval(type)) << "type " << type;
    }
    EXPECT_EQ(auxv.entries.back(), std::make_pair(uint64_t{AT_NULL}, uint64_t{0}));
}

}  // namespace

int main(int argc, char** argv)
{
    testing::InitGoogleTest(&argc, argv);
    if (argc != 7)  // listing the checks needs none of them
        return RUN_ALL_TESTS();
    fixture = argv[1];
    library = argv[2];
    second_library = argv[3];
    fixture_source = argv[4];
    compiler = argv[5];
    other_class_compiler = argv[6];
    return RUN_ALL_TESTS();
}
