// SPDX-License-Identifier: MIT
// The rules the command imitates (exec_rules.h) and its machines table (machines.h), each a table of rows
// (name, input, what comes of it), and each compared with the component whose judgement it stands in for,
// asked on the same rows: the kernel's exec, env(1), glibc's loader and musl's. Those are asked only where
// this machine runs them itself, not under an emulator, and a component that cannot be asked here is a skip.
// The test program is its own fixture: with AMBREL_RULES_ECHO set, it prints its arguments and exits.
#include "exec_rules.h"
#include "machines.h"

#include <gtest/gtest.h>

#include <elf.h>
#include <fcntl.h>
#include <glob.h>
#include <link.h>
#include <poll.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/utsname.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

extern "C" const ElfW(Ehdr) __ehdr_start;

namespace {

using ambrel::rules::EnvRefusal;
using ambrel::rules::Line;
using Strings = std::vector<std::string>;
namespace rules = ambrel::rules;
namespace machines = ambrel::machines;

const char* const echo_variable = "AMBREL_RULES_ECHO";
const char* const echo_mark = "echoed";  // what the echo prints first

// Where the components are this machine's own, and so can be asked.
bool emulated()
{
#ifdef AMBREL_EMULATED
    return true;
#else
    return false;
#endif
}
#define SKIP_UNDER_EMULATOR() \
    if (emulated())           \
    GTEST_SKIP() << "the component asked would be this machine's, not the emulated one's"

std::string own_path()
{
    char path[4096];
    const ssize_t length = readlink("/proc/self/exe", path, sizeof path - 1);
    return length > 0 ? std::string(path, static_cast<size_t>(length)) : std::string();
}

// A directory of the test's own, removed with what it holds.
struct Directory {
    std::string path;
    Directory()
    {
        const char* tmp = std::getenv("TMPDIR");
        std::string name = std::string(tmp != nullptr && *tmp == '/' ? tmp : "/tmp") + "/exec_rules.XXXXXX";
        if (mkdtemp(name.data()) != nullptr)
            path = name;
    }
    ~Directory()
    {
        std::error_code ignored;
        if (!path.empty())
            std::filesystem::remove_all(path, ignored);
    }
    std::string write(const std::string& name, const std::string& bytes, mode_t mode = 0644) const
    {
        const std::string file = path + "/" + name;
        std::ofstream(file, std::ios::binary) << bytes;
        chmod(file.c_str(), mode);
        return file;
    }
};

// What a program run did: exec's error if exec failed, else its exit status (or 128 + the signal), and what
// it wrote.
struct Ran {
    int exec_error = 0;
    int status = -1;
    std::string out, err;
};
Ran run(const std::string& path, const Strings& arguments, const Strings& environment,
        const std::function<bool()>& in_child = {})
{
    Ran ran;
    int out[2], err[2], failed[2];
    if (pipe2(out, O_CLOEXEC) != 0 || pipe2(err, O_CLOEXEC) != 0 || pipe2(failed, O_CLOEXEC) != 0)
        return ran;
    std::vector<char*> argv, envp;
    for (const auto& argument : arguments)
        argv.push_back(const_cast<char*>(argument.c_str()));
    argv.push_back(nullptr);
    for (const auto& variable : environment)
        envp.push_back(const_cast<char*>(variable.c_str()));
    envp.push_back(nullptr);
    const pid_t child = fork();
    if (child == 0) {
        dup2(out[1], 1);
        dup2(err[1], 2);
        int error = EINVAL;  // what in_child refused
        if (!in_child || in_child()) {
            execve(path.c_str(), argv.data(), envp.data());
            error = errno;
        }
        (void)!write(failed[1], &error, sizeof error);
        _exit(127);
    }
    close(out[1]);
    close(err[1]);
    close(failed[1]);
    pollfd fds[] = {{out[0], POLLIN, 0}, {err[0], POLLIN, 0}};
    std::string* texts[] = {&ran.out, &ran.err};
    for (int open = 2; open > 0 && poll(fds, 2, -1) > 0;)
        for (int i = 0; i < 2; ++i) {
            if (fds[i].fd < 0 || fds[i].revents == 0)
                continue;
            char buffer[65536];
            const ssize_t got = read(fds[i].fd, buffer, sizeof buffer);
            if (got > 0) {
                texts[i]->append(buffer, static_cast<size_t>(got));
            } else {
                close(fds[i].fd);
                fds[i].fd = -1;
                --open;
            }
        }
    if (read(failed[0], &ran.exec_error, sizeof ran.exec_error) != sizeof ran.exec_error)
        ran.exec_error = 0;
    close(failed[0]);
    int status = 0;
    waitpid(child, &status, 0);
    ran.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    return ran;
}

Strings fields(const std::string& text)  // NUL-ended
{
    Strings out;
    for (size_t at = 0, end; (end = text.find('\0', at)) != std::string::npos; at = end + 1)
        out.push_back(text.substr(at, end - at));
    return out;
}

// The test program's echo: what it was given after its name.
Strings echoed(const Ran& ran)
{
    Strings out = fields(ran.out);
    if (out.empty() || out[0] != echo_mark)
        return {"(not echoed)"};
    out.erase(out.begin());
    return out;
}

std::string bytes(const char* text, size_t size) { return std::string(text, size); }
#define BYTES(literal) bytes(literal, sizeof literal - 1)

// ---- The #! line

Line not_script() { return {}; }
Line refused() { return {true, ENOEXEC, "", false, ""}; }
Line runs(const std::string& interpreter) { return {true, 0, interpreter, false, ""}; }
Line runs(const std::string& interpreter, const std::string& argument) { return {true, 0, interpreter, true, argument}; }

struct ScriptRow {
    const char* name;
    std::string file;  // the whole file: the kernel reads its first head_size bytes
    Line line;
};
std::ostream& operator<<(std::ostream& out, const ScriptRow& row) { return out << row.name; }
const std::string a253(253, 'a'), a254(254, 'a');
const ScriptRow script_rows[] = {
    {"not_a_script", "echo hi\n", not_script()},
    {"empty_file", "", not_script()},
    {"hash_alone", "#", not_script()},
    {"space_first", " #!sh\n", not_script()},
    {"plain", "#!sh\n", runs("sh")},
    {"spaces_and_tabs_before_name", "#! \t sh\n", runs("sh")},
    {"argument", "#!sh -e\n", runs("sh", "-e")},
    {"argument_after_tab", "#!sh\t-e\n", runs("sh", "-e")},
    {"argument_keeps_inner_spaces", "#!sh -e  -x\tz\n", runs("sh", "-e  -x\tz")},
    {"argument_trimmed", "#!sh \t -e \t \n", runs("sh", "-e")},
    {"spaces_after_name_no_argument", "#!sh \t \n", runs("sh")},
    {"empty_line", "#!\n", refused()},
    {"spaces_only_line", "#!  \t \n", refused()},
    {"hash_bang_then_end_of_file", "#!", runs("")},  // the NUL padding names "", which exec cannot run
    {"spaces_then_end_of_file", "#!   ", runs("")},
    {"carriage_return_in_name", "#!sh\r\n", runs("sh\r")},
    {"carriage_return_in_argument", "#!sh -e\r\n", runs("sh", "-e\r")},
    {"no_newline_file_ends", "#!sh -e", runs("sh", "-e")},
    // Where the file ends, the kernel's padding ends the line, and no spaces are trimmed before it.
    {"space_then_end_of_file_empty_argument", "#!sh ", runs("sh", "")},
    {"argument_space_then_end_of_file", "#!sh -e \t", runs("sh", "-e \t")},
    {"argument_then_spaces_to_byte_254_trimmed", "#!sh -e" + std::string(248, ' '), runs("sh", "-e")},
    {"nul_ends_name", BYTES("#!sh\0x y\n"), runs("sh")},
    {"nul_ends_argument", BYTES("#!sh a\0b\n"), runs("sh", "a")},
    {"nul_after_space_empty_argument", BYTES("#!sh \0b\n"), runs("sh", "")},
    {"nul_before_name", BYTES("#! \0sh\n"), runs("")},
    {"nul_before_newline_trailing_tab", BYTES("#!sh\0\t\n"), runs("sh")},
    // At the end of the 256 bytes. The kernel overwrites the last one where no newline comes first.
    {"newline_is_byte_255", "#!" + a253 + "\n", runs(a253)},
    {"name_to_byte_254_then_space", "#!" + a253 + " ", runs(a253)},
    {"name_to_byte_254_file_ends", "#!" + a253, runs(a253)},
    {"name_to_byte_255_file_ends", "#!" + a254, refused()},
    {"name_beyond_the_buffer", "#!" + a254 + "b\n", refused()},
    {"name_to_byte_253_argument_in_255", "#!" + std::string(252, 'a') + " b", runs(std::string(252, 'a'))},
    {"name_to_byte_252_argument_in_254", "#!" + std::string(251, 'a') + " b", runs(std::string(251, 'a'), "b")},
    {"argument_to_byte_255_loses_it", "#!sh " + std::string(250, 'x') + "y", runs("sh", std::string(250, 'x'))},
    {"argument_beyond_the_buffer_cut", "#!sh " + std::string(300, 'x') + "\n", runs("sh", std::string(250, 'x'))},
    {"spaces_fill_the_buffer", "#!" + std::string(254, ' ') + "sh\n", refused()},
    {"newline_beyond_the_buffer", "#!sh" + std::string(252, ' ') + "\n", runs("sh")},
};

class ScriptLine : public testing::TestWithParam<ScriptRow> {};
INSTANTIATE_TEST_SUITE_P(Rows, ScriptLine, testing::ValuesIn(script_rows),
                         [](const testing::TestParamInfo<ScriptRow>& row) { return std::string(row.param.name); });

std::string head(const std::string& file) { return file.substr(0, rules::head_size); }

TEST_P(ScriptLine, Parsed)
{
    const ScriptRow& row = GetParam();
    const Line line = rules::script_line(head(row.file));
    EXPECT_EQ(line.script, row.line.script);
    EXPECT_EQ(line.error, row.line.error);
    EXPECT_EQ(line.interpreter, row.line.interpreter);
    EXPECT_EQ(line.has_argument, row.line.has_argument);
    EXPECT_EQ(line.argument, row.line.argument);
    // The bytes read padded with zeros to head_size are what the kernel's buffer holds for a file that
    // ended: the same line.
    if (row.file.size() < rules::head_size) {
        EXPECT_EQ(rules::script_line(row.file + std::string(rules::head_size - row.file.size(), '\0')), line);
    }
}

// The kernel asked: the file run, with a program under the interpreter's name (as parsed) that prints what
// it was given. exec fails with ENOEXEC where the line is refused, with EACCES where the name is empty (as
// it is for the kernel, which looks it up as the current directory), and with ENOENT where the name is not
// what the parser read.
void expect_as_the_kernel_reads(const std::string& file)
{
    const Line line = rules::script_line(head(file));
    Directory directory;
    ASSERT_FALSE(directory.path.empty());
    directory.write("script.file", file, 0755);
    if (line.script && line.error == 0 && !line.interpreter.empty())
        directory.write(line.interpreter, "#!/bin/sh\nprintf '%s\\0' \"$0\" \"$@\"\n", 0755);
    const Ran ran = run("./script.file", {"./script.file"}, {"PATH=/usr/bin:/bin"}, [&directory] { return chdir(directory.path.c_str()) == 0; });
    if (!line.script || line.error != 0) {
        EXPECT_EQ(ran.exec_error, ENOEXEC) << strerror(ran.exec_error);
    } else if (line.interpreter.empty()) {
        EXPECT_EQ(ran.exec_error, EACCES) << strerror(ran.exec_error);
    } else {
        ASSERT_EQ(ran.exec_error, 0) << strerror(ran.exec_error);
        Strings expected = {line.interpreter};
        if (line.has_argument)
            expected.push_back(line.argument);
        expected.push_back("./script.file");
        EXPECT_EQ(fields(ran.out), expected);
    }
}

TEST_P(ScriptLine, AsTheKernelReadsIt)
{
    SKIP_UNDER_EMULATOR();
    expect_as_the_kernel_reads(GetParam().file);
}

// Every prefix of a few lines, as a file of its own, read as the kernel reads it: cut in the name, in the
// spaces, in the argument, before and after the newline, and about the end of the 256 bytes.
TEST(ScriptLine, EveryPrefixAsTheKernelReadsIt)
{
    SKIP_UNDER_EMULATOR();
    for (const std::string& whole : {std::string("#! \tsh \t-e \t x\t \nrest"),
                                     "#!sh " + std::string(245, 'x') + " \t y z\n", "#!" + std::string(250, 's') + " \t\n"})
        for (size_t length = 0; length <= whole.size(); ++length) {
            SCOPED_TRACE("the first " + std::to_string(length) + " bytes of a line of " + std::to_string(whole.size()));
            expect_as_the_kernel_reads(whole.substr(0, length));
        }
}

// ---- The room for exec's strings

struct RoomRow {
    const char* name;
    rules::Room room;
    uint64_t expected;
};
std::ostream& operator<<(std::ostream& out, const RoomRow& row) { return out << row.name; }
constexpr uint64_t KiB = 1024, MiB = 1024 * KiB, unlimited = ~uint64_t{0};
const RoomRow room_rows[] = {
    {"default_stack_8_MiB", {4096, 8 * MiB, 8}, 2 * MiB},
    {"unlimited_stack", {4096, unlimited, 8}, 6 * MiB},
    {"rlim_infinity_of_32_bit_mips", {4096, 0x7fffffff, 8}, 6 * MiB},
    {"24_MiB_stack_the_cap", {4096, 24 * MiB, 8}, 6 * MiB},
    {"just_under_the_cap", {4096, 24 * MiB - 4, 8}, 6 * MiB - 1},
    {"1_MiB_stack", {4096, 1 * MiB, 8}, 256 * KiB},
    {"small_stack_arg_max", {4096, 256 * KiB, 8}, 128 * KiB},
    {"no_stack_arg_max", {4096, 0, 8}, 128 * KiB},
    {"64_KiB_pages_arg_max_in_bytes", {65536, 256 * KiB, 8}, 128 * KiB},
};
class StringRoom : public testing::TestWithParam<RoomRow> {};
INSTANTIATE_TEST_SUITE_P(Rows, StringRoom, testing::ValuesIn(room_rows),
                         [](const testing::TestParamInfo<RoomRow>& row) { return std::string(row.param.name); });
TEST_P(StringRoom, Size) { EXPECT_EQ(rules::string_room(GetParam().room), GetParam().expected); }

TEST(StringRoom, LongestString)
{
    EXPECT_EQ(rules::longest_string(4096), 128 * KiB);
    EXPECT_EQ(rules::longest_string(16384), 512 * KiB);
    EXPECT_EQ(rules::longest_string(65536), 2 * MiB);
}

// An environment of `size` bytes of strings (NULs counted), in pieces no longer than the kernel takes.
Strings environment_of(uint64_t size)
{
    Strings out;
    for (; size > 0;) {
        const uint64_t piece = std::min<uint64_t>(size, 60000);
        out.push_back(std::string(piece - 1, 'e'));
        size -= piece;
    }
    return out;
}

struct FitRow {
    const char* name;
    rules::Room room;
    std::string path;
    Strings arguments;
    Strings environment;
    bool fits;
};
std::ostream& operator<<(std::ostream& out, const FitRow& row) { return out << row.name; }
const rules::Room small = {4096, 0, 8};  // 128 KiB: 131072 bytes
Strings one_string(size_t size) { return {std::string(size - 1, 'e')}; }  // its NUL counted
const FitRow fit_rows[] = {
    {"nothing", small, "/p", {}, {}, true},
    // "/p" and "a" with NULs (5), two pointers (16): 131051 bytes left for one string of the environment.
    {"exactly_full", small, "/p", {"a"}, one_string(131051), true},
    {"one_byte_over", small, "/p", {"a"}, one_string(131052), false},
    {"one_pointer_more_over", small, "/p", {"a", ""}, one_string(131051 - 8), false},
    {"empty_argv_takes_a_pointer_and_a_string", small, "/p", {}, one_string(131051 + 2 - 1), true},
    {"empty_argv_one_byte_over", small, "/p", {}, one_string(131051 + 2), false},
    {"pointers_of_4_bytes", {4096, 0, 4}, "/p", {"a"}, one_string(131051 + 8), true},
    // 13 bytes for "/p", "a" and their pointers, 9 for each empty string: 14562 of them fill 131071.
    {"many_strings_each_a_pointer", small, "/p", {"a"}, Strings(14562, ""), true},
    {"many_strings_one_more", small, "/p", {"a"}, Strings(14563, ""), false},
    {"longest_string_fits", {4096, 8 * MiB, 8}, "/p", {std::string(128 * KiB - 1, 'x')}, {}, true},
    {"string_a_byte_too_long", {4096, 8 * MiB, 8}, "/p", {std::string(128 * KiB, 'x')}, {}, false},
    {"environment_string_too_long", {4096, 8 * MiB, 8}, "/p", {"a"}, {std::string(128 * KiB, 'x')}, false},
    {"path_too_long", {4096, 8 * MiB, 8}, std::string(128 * KiB, '/'), {"a"}, {}, false},
    {"longer_strings_on_larger_pages", {65536, 8 * MiB, 8}, "/p", {std::string(128 * KiB, 'x')}, {}, true},
};
class Fits : public testing::TestWithParam<FitRow> {};
INSTANTIATE_TEST_SUITE_P(Rows, Fits, testing::ValuesIn(fit_rows),
                         [](const testing::TestParamInfo<FitRow>& row) { return std::string(row.param.name); });
TEST_P(Fits, Judged)
{
    const FitRow& row = GetParam();
    EXPECT_EQ(rules::fits(row.room, row.path, row.arguments, row.environment), row.fits);
}

// The size of a pointer in this kernel, from what it calls its machine.
uint64_t kernel_pointer_size()
{
    utsname name;
    uname(&name);
    const std::string machine = name.machine;
    for (const char* wide : {"x86_64", "aarch64", "ppc64", "ppc64le", "s390x", "mips64", "riscv64", "sparc64", "alpha", "parisc64"})
        if (machine == wide)
            return 8;
    return 4;
}

// The kernel asked, under each stack limit: the largest environment that fits by the rules starts a
// program, and one byte more is refused with E2BIG; so is a string one byte longer than the longest.
struct StackRow {
    const char* name;
    uint64_t stack_limit;
};
std::ostream& operator<<(std::ostream& out, const StackRow& row) { return out << row.name; }
const StackRow stack_rows[] = {
    {"unlimited", RLIM_INFINITY}, {"100_MiB", 100 * MiB}, {"8_MiB", 8 * MiB}, {"1_MiB", 1 * MiB}, {"300_KiB", 300 * KiB},
};
class StringRoomKernel : public testing::TestWithParam<StackRow> {};
INSTANTIATE_TEST_SUITE_P(Rows, StringRoomKernel, testing::ValuesIn(stack_rows),
                         [](const testing::TestParamInfo<StackRow>& row) { return std::string(row.param.name); });
TEST_P(StringRoomKernel, AsTheKernelTakesThem)
{
    SKIP_UNDER_EMULATOR();  // the emulator keeps the stack limit that the program sets to itself
    const uint64_t limit = GetParam().stack_limit;
    rlimit stack;
    ASSERT_EQ(getrlimit(RLIMIT_STACK, &stack), 0);
    if (stack.rlim_max != RLIM_INFINITY && (limit == RLIM_INFINITY || limit > stack.rlim_max) && geteuid() != 0)
        GTEST_SKIP() << "the stack's hard limit is below " << limit;
    const rules::Room room = {static_cast<uint64_t>(sysconf(_SC_PAGESIZE)),
                              limit == RLIM_INFINITY ? unlimited : limit, kernel_pointer_size()};
    const std::string program = "/bin/true";
    const Strings arguments = {program};
    uint64_t low = 0, high = 8 * MiB;  // fits with low bytes of environment, not with high
    while (high - low > 1) {
        const uint64_t middle = (low + high) / 2;
        (rules::fits(room, program, arguments, environment_of(middle)) ? low : high) = middle;
    }
    const auto exec_error = [&](const Strings& args, const Strings& environment) {
        return run(program, args, environment, [limit] {
                   const rlimit set = {static_cast<rlim_t>(limit), RLIM_INFINITY};
                   const rlimit soft = {static_cast<rlim_t>(limit), static_cast<rlim_t>(-1)};
                   return setrlimit(RLIMIT_STACK, &set) == 0 || setrlimit(RLIMIT_STACK, &soft) == 0;
               }).exec_error;
    };
    EXPECT_EQ(exec_error(arguments, environment_of(low)), 0) << "the largest environment that fits: " << low << " bytes";
    EXPECT_EQ(exec_error(arguments, environment_of(high)), E2BIG) << "a byte more: " << high << " bytes";
    if (rules::string_room(room) > 2 * rules::longest_string(room.page_size)) {
        const uint64_t longest = rules::longest_string(room.page_size);
        EXPECT_EQ(exec_error({program, std::string(longest - 1, 'x')}, {}), 0);
        EXPECT_EQ(exec_error({program, std::string(longest, 'x')}, {}), E2BIG);
    }
}

// ---- The machines a kernel runs

struct KernelRow {
    const char* name;
    uint16_t kernel;
    unsigned char kernel_class;
    uint16_t machine;
    bool runs;
};
std::ostream& operator<<(std::ostream& out, const KernelRow& row) { return out << row.name; }
const KernelRow kernel_rows[] = {
    {"x86_64_own", EM_X86_64, ELFCLASS64, EM_X86_64, true},
    {"x86_64_runs_x86", EM_X86_64, ELFCLASS64, EM_386, true},
    {"x86_64_not_aarch64", EM_X86_64, ELFCLASS64, EM_AARCH64, false},
    {"x86_own", EM_386, ELFCLASS32, EM_386, true},
    {"x86_not_x86_64", EM_386, ELFCLASS32, EM_X86_64, false},
    {"aarch64_runs_arm", EM_AARCH64, ELFCLASS64, EM_ARM, true},
    {"arm_not_aarch64", EM_ARM, ELFCLASS32, EM_AARCH64, false},
    {"ppc64_runs_ppc", EM_PPC64, ELFCLASS64, EM_PPC, true},
    {"sparc_v9_runs_sparc", EM_SPARCV9, ELFCLASS64, EM_SPARC, true},
    {"s390_one_number", EM_S390, ELFCLASS64, EM_S390, true},
    {"mips_one_number", EM_MIPS, ELFCLASS32, EM_MIPS, true},
    {"riscv_no_partner", EM_RISCV, ELFCLASS64, EM_386, false},
    {"x32_kernel_class_32_no_partner", EM_X86_64, ELFCLASS32, EM_386, false},
    {"unknown_machine_own", 0x1234, ELFCLASS64, 0x1234, true},
    {"unknown_machine_other", 0x1234, ELFCLASS64, EM_386, false},
};
class KernelRuns : public testing::TestWithParam<KernelRow> {};
INSTANTIATE_TEST_SUITE_P(Rows, KernelRuns, testing::ValuesIn(kernel_rows),
                         [](const testing::TestParamInfo<KernelRow>& row) { return std::string(row.param.name); });
TEST_P(KernelRuns, Judged)
{
    const KernelRow& row = GetParam();
    EXPECT_EQ(rules::kernel_runs(row.kernel, row.kernel_class, row.machine), row.runs);
}

// A program of each machine, class and byte order (the forms Debian's programs take) that names a loader
// that is not there: a kernel that runs it looks for the loader (ENOENT), one that does not refuses it
// (ENOEXEC). A binfmt_misc handler that takes it would start it instead, and then the kernel's own answer
// is not known.
struct Form {
    uint16_t machine;
    unsigned char elf_class, byte_order;
};
const Form forms[] = {
    {EM_X86_64, ELFCLASS64, ELFDATA2LSB}, {EM_386, ELFCLASS32, ELFDATA2LSB},    {EM_AARCH64, ELFCLASS64, ELFDATA2LSB},
    {EM_ARM, ELFCLASS32, ELFDATA2LSB},    {EM_PPC64, ELFCLASS64, ELFDATA2LSB},  {EM_PPC64, ELFCLASS64, ELFDATA2MSB},
    {EM_PPC, ELFCLASS32, ELFDATA2MSB},    {EM_MIPS, ELFCLASS32, ELFDATA2LSB},   {EM_MIPS, ELFCLASS64, ELFDATA2MSB},
    {EM_RISCV, ELFCLASS64, ELFDATA2LSB},  {EM_S390, ELFCLASS64, ELFDATA2MSB},   {EM_SPARCV9, ELFCLASS64, ELFDATA2MSB},
    {EM_ALPHA, ELFCLASS64, ELFDATA2LSB},  {EM_PARISC, ELFCLASS32, ELFDATA2MSB}, {EM_68K, ELFCLASS32, ELFDATA2MSB},
    {EM_SH, ELFCLASS32, ELFDATA2LSB},     {EM_ARCV2, ELFCLASS32, ELFDATA2LSB},
};

// An ELF header, one PT_INTERP program header and the loader's name.
std::string program_of(const Form& form, const std::string& loader)
{
    const bool wide = form.elf_class == ELFCLASS64, big = form.byte_order == ELFDATA2MSB;
    const size_t ehdr = wide ? sizeof(Elf64_Ehdr) : sizeof(Elf32_Ehdr), phdr = wide ? sizeof(Elf64_Phdr) : sizeof(Elf32_Phdr);
    std::string out(ehdr + phdr, '\0');
    const auto put = [&out, big](size_t at, uint64_t value, int width) {
        for (int i = 0; i < width; ++i)
            out[at + (big ? width - 1 - i : i)] = static_cast<char>(value >> (8 * i));
    };
    std::memcpy(&out[0], ELFMAG, SELFMAG);
    out[EI_CLASS] = static_cast<char>(form.elf_class);
    out[EI_DATA] = static_cast<char>(form.byte_order);
    out[EI_VERSION] = EV_CURRENT;
    put(16, ET_EXEC, 2);
    put(18, form.machine, 2);
    put(20, EV_CURRENT, 4);
    if (wide) {
        put(32, ehdr, 8);       // e_phoff
        put(52, ehdr, 2);       // e_ehsize
        put(54, phdr, 2);       // e_phentsize
        put(56, 1, 2);          // e_phnum
        put(ehdr + 0, PT_INTERP, 4);
        put(ehdr + 8, ehdr + phdr, 8);          // p_offset
        put(ehdr + 32, loader.size() + 1, 8);   // p_filesz
        put(ehdr + 40, loader.size() + 1, 8);   // p_memsz
    } else {
        put(28, ehdr, 4);
        put(40, ehdr, 2);
        put(42, phdr, 2);
        put(44, 1, 2);
        put(ehdr + 0, PT_INTERP, 4);
        put(ehdr + 4, ehdr + phdr, 4);
        put(ehdr + 16, loader.size() + 1, 4);
        put(ehdr + 20, loader.size() + 1, 4);
    }
    return out + loader + '\0';
}

TEST(KernelRuns, AsTheKernelStartsThem)
{
    SKIP_UNDER_EMULATOR();
    utsname name;
    uname(&name);
    const struct {
        const char* name;
        uint16_t machine;
        unsigned char elf_class;
    } kernels[] = {{"x86_64", EM_X86_64, ELFCLASS64}, {"aarch64", EM_AARCH64, ELFCLASS64}, {"i686", EM_386, ELFCLASS32},
                   {"ppc64le", EM_PPC64, ELFCLASS64},  {"s390x", EM_S390, ELFCLASS64},      {"riscv64", EM_RISCV, ELFCLASS64}};
    const auto kernel = std::find_if(std::begin(kernels), std::end(kernels),
                                     [&name](const auto& k) { return std::strcmp(k.name, name.machine) == 0; });
    if (kernel == std::end(kernels))
        GTEST_SKIP() << "a kernel for " << name.machine << ", which this test does not know";
    Directory directory;
    int asked = 0;
    for (const Form& form : forms) {
        const std::string path = directory.write("program", program_of(form, directory.path + "/missing-loader"), 0755);
        const Ran ran = run(path, {path}, {});
        const std::string what = machines::name(form.machine) + (form.elf_class == ELFCLASS64 ? " 64-bit" : " 32-bit");
        if (ran.exec_error != ENOENT && ran.exec_error != ENOEXEC) {
            std::printf("%s: started by a binfmt_misc handler (exec: %s): not asked\n", what.c_str(), strerror(ran.exec_error));
            continue;
        }
        ++asked;
        EXPECT_EQ(rules::kernel_runs(kernel->machine, kernel->elf_class, form.machine), ran.exec_error == ENOENT)
            << what << ": exec gave " << strerror(ran.exec_error);
    }
    EXPECT_GT(asked, 0);
}

// ---- env(1) given a #! line's argument

struct EnvRow {
    const char* name;
    const char* argument;
    Strings words, variables;
    EnvRefusal refusal;
    const char* message;  // with words shown as <word>
};
std::ostream& operator<<(std::ostream& out, const EnvRow& row) { return out << row.name; }
const EnvRefusal follows = EnvRefusal::none;
const EnvRow env_rows[] = {
    {"name", "p", {"p"}, {}, follows, ""},
    {"name_with_spaces_is_one_name", "p -u", {"p -u"}, {}, follows, ""},
    {"empty_name", "", {""}, {}, follows, ""},
    {"option", "-i", {}, {}, EnvRefusal::option, "env is given the option <-i>, which --check does not follow"},
    {"long_option", "--ignore-environment p", {}, {}, EnvRefusal::option,
     "env is given the option <--ignore-environment p>, which --check does not follow"},
    {"dash_alone", "-", {}, {}, EnvRefusal::option, "env is given the option <->, which --check does not follow"},
    {"assignment", "A=1", {}, {}, EnvRefusal::assignment, "env is given the assignment <A=1>, which --check does not follow"},
    {"assignment_after_a_space", "p A=1", {}, {}, EnvRefusal::assignment,
     "env is given the assignment <p A=1>, which --check does not follow"},
    {"split", "-S p -u", {"p", "-u"}, {}, follows, ""},
    {"split_without_space", "-Sp", {"p"}, {}, follows, ""},
    {"split_at_any_white_space", "-S\tp\v-u\f-v\r", {"p", "-u", "-v"}, {}, follows, ""},
    {"split_many_spaces", "-S   p    -u  ", {"p", "-u"}, {}, follows, ""},
    {"split_assignments", "-S A=1 B= p C=3", {"p", "C=3"}, {"A=1", "B="}, follows, ""},
    {"split_dash_after_assignment_is_the_command", "-S A=1 -i", {"-i"}, {"A=1"}, follows, ""},
    {"split_dash_after_command", "-S p -i", {"p", "-i"}, {}, follows, ""},
    {"split_variable_like_ld_preload", "-S LD_PRELOADS=1 p", {"p"}, {"LD_PRELOADS=1"}, follows, ""},
    {"split_option", "-S -i p", {}, {}, EnvRefusal::split_option, "env -S is given the option <-i>, which --check does not follow"},
    {"split_option_joined", "-S-v p", {}, {}, EnvRefusal::split_option,
     "env -S is given the option <-v>, which --check does not follow"},
    {"split_single_quote", "-S p 'a b'", {}, {}, EnvRefusal::split_syntax,
     "env -S is given quotes, escapes, variables or comments, which --check does not follow"},
    {"split_double_quote", "-S p \"a\"", {}, {}, EnvRefusal::split_syntax,
     "env -S is given quotes, escapes, variables or comments, which --check does not follow"},
    {"split_escape", "-S p a\\_b", {}, {}, EnvRefusal::split_syntax,
     "env -S is given quotes, escapes, variables or comments, which --check does not follow"},
    {"split_variable", "-S p ${HOME}", {}, {}, EnvRefusal::split_syntax,
     "env -S is given quotes, escapes, variables or comments, which --check does not follow"},
    {"split_comment", "-S p #c", {}, {}, EnvRefusal::split_syntax,
     "env -S is given quotes, escapes, variables or comments, which --check does not follow"},
    {"split_sets_ld_preload", "-S LD_PRELOAD=/x.so p", {}, {}, EnvRefusal::split_preload, "env -S sets LD_PRELOAD"},
    {"split_sets_ld_preload_empty", "-S A=1 LD_PRELOAD= p", {}, {}, EnvRefusal::split_preload, "env -S sets LD_PRELOAD"},
    {"split_nothing", "-S", {}, {}, EnvRefusal::split_no_command, "env -S is given no command"},
    {"split_spaces_only", "-S  \t ", {}, {}, EnvRefusal::split_no_command, "env -S is given no command"},
    {"split_assignments_only", "-S A=1", {}, {}, EnvRefusal::split_no_command, "env -S is given no command"},
};
class Env : public testing::TestWithParam<EnvRow> {};
INSTANTIATE_TEST_SUITE_P(Rows, Env, testing::ValuesIn(env_rows),
                         [](const testing::TestParamInfo<EnvRow>& row) { return std::string(row.param.name); });

std::string angled(const std::string& word) { return "<" + word + ">"; }

TEST_P(Env, Read)
{
    const EnvRow& row = GetParam();
    const rules::EnvCommand env = rules::env_command(row.argument);
    EXPECT_EQ(env.refusal, row.refusal);
    EXPECT_EQ(env.words, row.words);
    EXPECT_EQ(env.variables, row.variables);
    EXPECT_EQ(rules::env_refusal_message(env, angled), row.message);
}

// The rows env can be asked about: those the command follows, and those where env runs the script again.
std::vector<EnvRow> asked_env_rows()
{
    std::vector<EnvRow> rows;
    for (const EnvRow& row : env_rows)
        if (row.refusal == EnvRefusal::none || row.refusal == EnvRefusal::assignment ||
            row.refusal == EnvRefusal::split_no_command)
            rows.push_back(row);
    return rows;
}
class EnvAsked : public testing::TestWithParam<EnvRow> {};
INSTANTIATE_TEST_SUITE_P(Rows, EnvAsked, testing::ValuesIn(asked_env_rows()),
                         [](const testing::TestParamInfo<EnvRow>& row) { return std::string(row.param.name); });

// env asked: run as exec runs it for "#!/usr/bin/env ARGUMENT" in a script s, with a program under the
// command's name in PATH that prints what it was given and its environment. Where the command follows
// it, env runs that program with the words and the variables; where env is given an assignment or no
// command, it runs the script in the command's place (which would run env again). The other refusals are
// of what --check does not judge.
TEST_P(EnvAsked, AsEnvRunsIt)
{
    SKIP_UNDER_EMULATOR();
    const EnvRow& row = GetParam();
    const rules::EnvCommand env = rules::env_command(row.argument);
    const bool runs_script = env.refusal != EnvRefusal::none;
    Directory directory;
    const char* printer = "#!/bin/sh\nprintf '%s\\0' echoed \"$@\"\nprintf '\\1'\n/usr/bin/env -0\n";
    const std::string command = runs_script ? "s" : env.words[0];
    if (!command.empty())
        directory.write(command, printer, 0755);
    const std::string path_variable = "PATH=" + directory.path;
    const Ran ran = run("/usr/bin/env", {"/usr/bin/env", row.argument, "s", "x"}, {path_variable, "A=0"});
    const size_t split = ran.out.find('\1');
    if (command.empty()) {
        EXPECT_EQ(ran.status, 127) << "execvp of an empty name fails (ENOENT)";
        return;
    }
    ASSERT_NE(split, std::string::npos) << "env did not run " << command << ": " << ran.err;
    Strings expected = runs_script ? Strings{"x"} : Strings(env.words.begin() + 1, env.words.end());
    if (!runs_script)
        expected.insert(expected.end(), {"s", "x"});
    Ran printed;
    printed.out = ran.out.substr(0, split);
    EXPECT_EQ(echoed(printed), expected);
    if (runs_script)
        return;
    Strings environment = {path_variable, "A=0"};
    rules::set_variables(environment, env.variables);
    Strings given = fields(ran.out.substr(split + 1));
    for (const auto& variable : environment)
        EXPECT_NE(std::find(given.begin(), given.end(), variable), given.end()) << variable << " is not in env's environment";
}

TEST(Env, SetVariables)
{
    Strings environment = {"A=0", "B=0", "A=dup"};
    rules::set_variables(environment, {"A=1", "C=3", "C=4", "AB=5"});
    EXPECT_EQ(environment, (Strings{"A=1", "B=0", "A=dup", "C=4", "AB=5"}));  // the first of a name, as putenv
}

// ---- glibc's loader run as a program

const char* const program_mark = "PROGRAM";  // replaced by the test program, which echoes its arguments
struct LoaderRow {
    const char* name;
    Strings arguments;  // after the loader's own name
    size_t program;
    const char* stopped_at;
    const char* preload;       // nullptr where not given
    const char* library_path;  // nullptr where not given
};
std::ostream& operator<<(std::ostream& out, const LoaderRow& row) { return out << row.name; }
const LoaderRow loader_rows[] = {
    {"program", {"PROGRAM", "a"}, 1, "", nullptr, nullptr},
    {"inhibit_cache_takes_no_value", {"--inhibit-cache", "PROGRAM", "a"}, 2, "", nullptr, nullptr},
    {"values", {"--library-path", "/nx/l", "--preload", "/nx/p", "--argv0", "n", "PROGRAM", "a"}, 7, "", "/nx/p", "/nx/l"},
    {"other_values",
     {"--audit", "/nx/a", "--inhibit-rpath", "x", "--glibc-hwcaps-prepend", "y", "--glibc-hwcaps-mask", "z", "PROGRAM"},
     9, "", nullptr, nullptr},
    {"hwcaps_prefer_is_no_option", {"--glibc-hwcaps-prefer", "y", "PROGRAM"}, 0, "--glibc-hwcaps-prefer", nullptr, nullptr},
    {"last_preload_counts", {"--preload", "/nx/a", "--preload", "/nx/b", "PROGRAM"}, 5, "", "/nx/b", nullptr},
    {"value_that_looks_like_an_option", {"--argv0", "--inhibit-cache", "PROGRAM", "a"}, 3, "", nullptr, nullptr},
    {"empty_preload", {"--preload", "", "PROGRAM"}, 3, "", "", nullptr},
    {"option_after_program_is_its_own", {"PROGRAM", "--preload", "a"}, 1, "", nullptr, nullptr},
    {"value_missing", {"--preload"}, 0, "--preload", nullptr, nullptr},
    {"list", {"--list", "PROGRAM"}, 0, "--list", nullptr, nullptr},
    {"verify", {"--verify", "PROGRAM"}, 0, "--verify", nullptr, nullptr},
    {"help", {"--help", "PROGRAM"}, 0, "--help", nullptr, nullptr},
    {"version", {"--version", "PROGRAM"}, 0, "--version", nullptr, nullptr},
    {"list_tunables", {"--list-tunables", "PROGRAM"}, 0, "--list-tunables", nullptr, nullptr},
    {"list_diagnostics", {"--list-diagnostics", "PROGRAM"}, 0, "--list-diagnostics", nullptr, nullptr},
    {"unknown_option", {"--frobnicate", "PROGRAM"}, 0, "--frobnicate", nullptr, nullptr},
    {"double_dash", {"--", "PROGRAM"}, 0, "--", nullptr, nullptr},
    {"single_dash_word_is_a_program", {"-x", "PROGRAM"}, 1, "", nullptr, nullptr},
    {"no_arguments", {}, 0, "", nullptr, nullptr},
    {"options_only", {"--inhibit-cache", "--argv0", "n"}, 0, "", nullptr, nullptr},
};
class Loader : public testing::TestWithParam<LoaderRow> {};
INSTANTIATE_TEST_SUITE_P(Rows, Loader, testing::ValuesIn(loader_rows),
                         [](const testing::TestParamInfo<LoaderRow>& row) { return std::string(row.param.name); });

Strings loader_arguments(const LoaderRow& row, const std::string& loader, const std::string& program)
{
    Strings arguments = {loader};
    for (const auto& argument : row.arguments)
        arguments.push_back(argument == program_mark ? program : argument);
    return arguments;
}

TEST_P(Loader, Read)
{
    const LoaderRow& row = GetParam();
    const rules::LoaderRun run = rules::loader_run(loader_arguments(row, "ld.so", program_mark));
    EXPECT_EQ(run.program, row.program);
    EXPECT_EQ(run.stopped_at, row.stopped_at);
    EXPECT_EQ(run.has_preload, row.preload != nullptr);
    EXPECT_EQ(run.preload, row.preload != nullptr ? row.preload : "");
    EXPECT_EQ(run.has_library_path, row.library_path != nullptr);
    EXPECT_EQ(run.library_path, row.library_path != nullptr ? row.library_path : "");
}

// The test program's own loader, as its PT_INTERP names it, and its e_machine.
std::string own_interpreter()
{
    std::string interpreter;
    dl_iterate_phdr(
        [](dl_phdr_info* info, size_t, void* out) {
            for (int i = 0; i < info->dlpi_phnum; ++i)
                if (info->dlpi_phdr[i].p_type == PT_INTERP)
                    *static_cast<std::string*>(out) = reinterpret_cast<const char*>(info->dlpi_addr + info->dlpi_phdr[i].p_vaddr);
            return 1;  // the program comes first
        },
        &interpreter);
    return interpreter;
}

// The loader asked: run with the arguments, the test program in PROGRAM's place. Where the rules find a
// program at PROGRAM's place, it runs with what follows; where they find none, or another word there, the
// test program does not run.
TEST_P(Loader, AsTheLoaderRunsIt)
{
    SKIP_UNDER_EMULATOR();
    const LoaderRow& row = GetParam();
    const std::string loader = own_interpreter(), program = own_path();
    ASSERT_FALSE(loader.empty());
    const Strings arguments = loader_arguments(row, loader, program);
    const rules::LoaderRun read = rules::loader_run(arguments);
    const Ran ran = run(loader, arguments, {std::string(echo_variable) + "=1"});
    if (read.program != 0 && arguments[read.program] == program) {
        EXPECT_EQ(ran.status, 0) << ran.err;
        EXPECT_EQ(echoed(ran), Strings(arguments.begin() + static_cast<long>(read.program) + 1, arguments.end()));
    } else {
        EXPECT_EQ(ran.out.find(echo_mark), std::string::npos) << "the loader ran the test program";
    }
}

// ---- The loaders' preload lists

struct PreloadRow {
    const char* name;
    std::string value;
    Strings glibc, musl;
};
std::ostream& operator<<(std::ostream& out, const PreloadRow& row) { return out << row.name; }
const std::string long_entry = "/nx/" + std::string(4092, 'l');  // PATH_MAX bytes
const PreloadRow preload_rows[] = {
    {"one", "/nx/a", {"/nx/a"}, {"/nx/a"}},
    {"colons_and_spaces", "/nx/a:/nx/b /nx/c", {"/nx/a", "/nx/b", "/nx/c"}, {"/nx/a", "/nx/b", "/nx/c"}},
    {"empty_entries", "::/nx/a  : /nx/b:", {"/nx/a", "/nx/b"}, {"/nx/a", "/nx/b"}},
    {"tab_newline_musl_alone", "/nx/a\t/nx/b\n/nx/c", {"/nx/a\t/nx/b\n/nx/c"}, {"/nx/a", "/nx/b", "/nx/c"}},
    {"vertical_tab_form_feed_return", "/nx/a\v/nx/b\f/nx/c\r/nx/d", {"/nx/a\v/nx/b\f/nx/c\r/nx/d"},
     {"/nx/a", "/nx/b", "/nx/c", "/nx/d"}},
    {"empty", "", {}, {}},
    {"separators_only", " : ", {}, {}},
    {"entry_of_path_max_bytes_dropped_by_glibc", "/nx/a:" + long_entry + ":/nx/b", {"/nx/a", "/nx/b"},
     {"/nx/a", long_entry, "/nx/b"}},
    {"entry_a_byte_shorter_kept", long_entry.substr(0, 4095), {long_entry.substr(0, 4095)}, {long_entry.substr(0, 4095)}},
};
class Preload : public testing::TestWithParam<PreloadRow> {};
INSTANTIATE_TEST_SUITE_P(Rows, Preload, testing::ValuesIn(preload_rows),
                         [](const testing::TestParamInfo<PreloadRow>& row) { return std::string(row.param.name); });
TEST_P(Preload, Split)
{
    EXPECT_EQ(rules::glibc_preload_entries(GetParam().value), GetParam().glibc);
    EXPECT_EQ(rules::musl_preload_entries(GetParam().value), GetParam().musl);
}

// The names in glibc's loader's "object 'NAME' from WHERE cannot be preloaded" errors, in order.
Strings not_preloaded(const std::string& err, const std::string& where)
{
    Strings names;
    const std::string start = "ERROR: ld.so: object '", end = "' from " + where + " cannot be preloaded";
    for (size_t at = 0; (at = err.find(start, at)) != std::string::npos;) {
        at += start.size();
        const size_t stop = err.find(end, at);
        if (stop == std::string::npos)
            break;
        names.push_back(err.substr(at, stop - at));
        at = stop;
    }
    return names;
}

// glibc's loader asked: it reports each entry it tries, none of which is there.
TEST_P(Preload, AsGlibcSplitsIt)
{
    SKIP_UNDER_EMULATOR();
    const Ran ran = run(own_path(), {"echo"}, {std::string(echo_variable) + "=1", "LD_PRELOAD=" + GetParam().value});
    EXPECT_EQ(echoed(ran), Strings{});
    EXPECT_EQ(not_preloaded(ran.err, "LD_PRELOAD"), GetParam().glibc);
}

// The paths a traced program opened that start with `prefix`, from strace's record, where they are quoted
// as C strings (the rows need no escapes but those of white space).
Strings opened(const std::string& record, const std::string& prefix)
{
    Strings paths;
    std::istringstream lines(record);
    for (std::string line; std::getline(lines, line);) {
        const size_t at = line.find("\"" + prefix);
        if (at == std::string::npos || (line.find("open(") == std::string::npos && line.find("openat(") == std::string::npos))
            continue;
        std::string path;
        for (size_t i = at + 1; i < line.size() && line[i] != '"'; ++i) {
            const char* escape = line[i] == '\\' && i + 1 < line.size() ? std::strchr("t\tn\nv\vf\fr\r", line[i + 1]) : nullptr;
            path += escape != nullptr ? escape[1] : line[i];
            i += escape != nullptr ? 1 : 0;
        }
        paths.push_back(path);
    }
    return paths;
}

std::string found(const char* pattern)
{
    glob_t matches;
    std::string first;
    if (glob(pattern, 0, nullptr, &matches) == 0 && matches.gl_pathc > 0)
        first = matches.gl_pathv[0];
    globfree(&matches);
    return first;
}

// musl's loader asked, run as a program under strace: it opens each entry it tries (before it turns to
// the program, which it may not be able to run); strace shows which.
TEST_P(Preload, AsMuslSplitsIt)
{
    SKIP_UNDER_EMULATOR();
    const std::string musl = found("/lib/ld-musl-*.so.1"), strace = found("/usr/bin/strace");
    if (musl.empty() || strace.empty())
        GTEST_SKIP() << "needs musl's loader (/lib/ld-musl-*.so.1) and strace";
    if (GetParam().value.find(long_entry) != std::string::npos)
        GTEST_SKIP() << "strace shows no path of PATH_MAX bytes whole";
    Directory directory;
    const std::string record = directory.path + "/record";
    const Ran ran = run(strace, {strace, "-qq", "-s", "8192", "-e", "trace=open,openat", "-o", record, musl, "/bin/true"},
                        {"LD_PRELOAD=" + GetParam().value});
    std::ifstream in(record);
    const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (text.empty())
        GTEST_SKIP() << "strace cannot trace here: " << ran.err;
    EXPECT_EQ(opened(text, "/nx/"), GetParam().musl);
}

struct PreloadFileRow {
    const char* name;
    std::string text;
    Strings entries;
};
std::ostream& operator<<(std::ostream& out, const PreloadFileRow& row) { return out << row.name; }
const PreloadFileRow preload_file_rows[] = {
    {"lines", "/nx/a\n/nx/b\n", {"/nx/a", "/nx/b"}},
    {"separators", "/nx/a:/nx/b /nx/c\t/nx/d\n/nx/e", {"/nx/a", "/nx/b", "/nx/c", "/nx/d", "/nx/e"}},
    {"other_white_space_is_no_separator", "/nx/a\v/nx/b\r\n", {"/nx/a\v/nx/b\r"}},
    {"empty", "", {}},
    {"separators_only", " \n:\t\n", {}},
    {"comment_line", "# /nx/x\n/nx/a\n", {"/nx/a"}},
    {"comment_after_entry", "/nx/a # /nx/x\n/nx/b\n", {"/nx/a", "/nx/b"}},
    {"comment_without_newline", "/nx/a #/nx/x", {"/nx/a"}},
    {"comment_alone", "#/nx/x", {}},
    // The loader looks for each further comment from the file's start, over as many bytes as the file
    // holds after the last comment's end, and blanks as many bytes of it as it has left to look at: the
    // rest of a comment it does not reach, or blanks only in part, is read as entries.
    {"second_comment_blanked_in_part", "# one\n/nx/a\n# comment two that is long\n", {"/nx/a", "long"}},
    {"late_comment_blanked_in_part", "# 1\n/nx/a\n#/nx/x\n", {"/nx/a", "/x"}},
    {"short_comment_then_entries", "#\n/nx/a\n/nx/b #c\n", {"/nx/a", "/nx/b"}},
    {"late_comment_reached", "#\n/nx/a /nx/b /nx/c\n#/nx/x\n", {"/nx/a", "/nx/b", "/nx/c"}},
    {"late_comment_not_reached", "# a long first comment\n/nx/a\n#/nx/x\n", {"/nx/a", "#/nx/x"}},
    {"last_entry_without_separator", "/nx/a /nx/b", {"/nx/a", "/nx/b"}},
    {"one_entry_alone", "/nx/a", {"/nx/a"}},
    {"nul_ends_the_list", BYTES("/nx/a\0/nx/b /nx/c\n"), {"/nx/a"}},
    {"nul_but_the_last_entry", BYTES("/nx/a\0/nx/b /nx/c"), {"/nx/a", "/nx/c"}},
    {"nul_in_the_last_entry", BYTES("/nx/a /nx/c\0d"), {"/nx/a", "/nx/c"}},
    {"nul_alone", BYTES("\0"), {}},  // an empty last entry names the program itself, which is loaded already
    {"nul_last_after_separator", BYTES("/nx/a \0"), {"/nx/a"}},
};
class PreloadFile : public testing::TestWithParam<PreloadFileRow> {};
INSTANTIATE_TEST_SUITE_P(Rows, PreloadFile, testing::ValuesIn(preload_file_rows),
                         [](const testing::TestParamInfo<PreloadFileRow>& row) { return std::string(row.param.name); });
TEST_P(PreloadFile, Split) { EXPECT_EQ(rules::preload_file_entries(GetParam().text), GetParam().entries); }

// glibc's loader asked, in a mount namespace of the test's own where a directory holding only the row's
// ld.so.preload (and the loader's cache) is mounted on /etc: it reports each entry it tries.
TEST_P(PreloadFile, AsGlibcReadsIt)
{
    SKIP_UNDER_EMULATOR();
    if (geteuid() != 0)
        GTEST_SKIP() << "needs root, to mount a file of the test's own on /etc/ld.so.preload";
    Directory directory;
    const std::string etc = directory.path + "/etc";
    mkdir(etc.c_str(), 0755);
    directory.write("etc/ld.so.preload", GetParam().text);
    {
        std::ifstream cache("/etc/ld.so.cache", std::ios::binary);
        directory.write("etc/ld.so.cache", std::string((std::istreambuf_iterator<char>(cache)), std::istreambuf_iterator<char>()));
    }
    const Ran ran = run(own_path(), {"echo"}, {std::string(echo_variable) + "=1"}, [&etc] {
        return unshare(CLONE_NEWNS) == 0 && mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0 &&
               mount(etc.c_str(), "/etc", nullptr, MS_BIND, nullptr) == 0;
    });
    if (ran.exec_error == EINVAL)
        GTEST_SKIP() << "cannot mount a directory on /etc in a mount namespace of the test's own";
    EXPECT_EQ(echoed(ran), Strings{}) << ran.err;
    EXPECT_EQ(not_preloaded(ran.err, "/etc/ld.so.preload"), GetParam().entries);
}

struct LibRow {
    const char* name;
    const char* entry;
    const char* expanded;  // with $LIB as "L"
};
std::ostream& operator<<(std::ostream& out, const LibRow& row) { return out << row.name; }
const LibRow lib_rows[] = {
    {"none", "/nx/a.so", "/nx/a.so"},
    {"plain", "/nx/$LIB/a.so", "/nx/L/a.so"},
    {"braced", "/nx/${LIB}/a.so", "/nx/L/a.so"},
    {"braced_then_word", "/nx/${LIB}x/a.so", "/nx/Lx/a.so"},
    {"at_the_end", "/nx/$LIB", "/nx/L"},
    {"twice", "/nx/$LIB/$LIB.so", "/nx/L/L.so"},
    {"then_dot", "/nx/$LIB.so", "/nx/L.so"},
    {"then_dash", "/nx/$LIB-a.so", "/nx/L-a.so"},
    {"then_letter_is_another_word", "/nx/$LIBX/a.so", "/nx/$LIBX/a.so"},
    {"then_digit", "/nx/$LIB2/a.so", "/nx/$LIB2/a.so"},
    {"then_underscore", "/nx/$LIB_/a.so", "/nx/$LIB_/a.so"},
    {"brace_unclosed", "/nx/${LIB/a.so", "/nx/${LIB/a.so"},
    {"lower_case", "/nx/$lib/a.so", "/nx/$lib/a.so"},
    {"dollar_alone", "/nx/$/a.so", "/nx/$/a.so"},
    {"dollar_dollar", "/nx/$$LIB/a.so", "/nx/$L/a.so"},
};
class ExpandLib : public testing::TestWithParam<LibRow> {};
INSTANTIATE_TEST_SUITE_P(Rows, ExpandLib, testing::ValuesIn(lib_rows),
                         [](const testing::TestParamInfo<LibRow>& row) { return std::string(row.param.name); });
TEST_P(ExpandLib, Expanded)
{
    EXPECT_EQ(rules::expand_lib(GetParam().entry, "L"), GetParam().expanded);
    EXPECT_EQ(rules::has_lib(GetParam().entry), std::string(GetParam().entry) != GetParam().expanded);
}

// glibc's loader asked, under strace: the file it opens for the entry in LD_PRELOAD is the one expand_lib
// gives with what the loader expands $LIB to (learnt from "${LIB}" alone).
TEST_P(ExpandLib, AsGlibcExpandsIt)
{
    SKIP_UNDER_EMULATOR();
    const std::string strace = found("/usr/bin/strace");
    if (strace.empty())
        GTEST_SKIP() << "needs strace";
    Directory directory;
    const auto opens = [&](const std::string& entry) {
        const std::string record = directory.path + "/record";
        unlink(record.c_str());
        const Ran ran = run(strace, {strace, "-qq", "-e", "trace=open,openat", "-o", record, own_path()},
                            {std::string(echo_variable) + "=1", "LD_PRELOAD=" + entry});
        std::ifstream in(record);
        return opened(std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>()), "/nx/");
    };
    const Strings lib = opens("/nx/${LIB}");
    if (lib.empty())
        GTEST_SKIP() << "strace cannot trace here";
    ASSERT_EQ(lib.size(), 1u);
    EXPECT_EQ(opens(GetParam().entry), Strings{rules::expand_lib(GetParam().entry, lib[0].substr(4))});
}

// ---- What glibc's loader lists, asked to

struct ListingRow {
    const char* name;
    std::string listed;
    Strings files, missing;
};
std::ostream& operator<<(std::ostream& out, const ListingRow& row) { return out << row.name; }
const ListingRow listing_rows[] = {
    {"program",
     "\tlinux-vdso.so.1 (0x00007ffc1e7f2000)\n\tlibc.so.6 => /lib/x86_64-linux-gnu/libc.so.6 (0x00007f0d1c000000)\n"
     "\t/lib64/ld-linux-x86-64.so.2 (0x00007f0d1c2a0000)\n",
     {"/lib/x86_64-linux-gnu/libc.so.6", "/lib64/ld-linux-x86-64.so.2"},
     {}},
    {"not_found", "\tlibnx.so.1 => not found\n\tlibc.so.6 => /lib/libc.so.6 (0x1)\n", {"/lib/libc.so.6"}, {"libnx.so.1"}},
    {"path_without_address", "\t/lib/x.so\n", {"/lib/x.so"}, {}},
    {"path_with_a_newline", "\tx.so => /nx/a\nb/x.so (0x1)\n\t/lib/y.so (0x2)\n", {"/nx/a\nb/x.so", "/lib/y.so"}, {}},
    {"path_with_an_arrow", "\tx.so => /nx/a => b/x.so (0x1)\n", {"/nx/a => b/x.so"}, {}},
    {"path_with_an_address_in_it", "\t/nx/a (0x1)/x.so (0x2)\n", {"/nx/a (0x1)/x.so"}, {}},
    {"name_found_nowhere_and_no_file", "\tlinux-gate.so.1 (0x1)\n", {}, {}},
    {"statically_linked", "\tstatically linked\n", {}, {}},
    {"text_before_the_first_object", "not a listing\n\t/lib/x.so (0x1)\n", {"/lib/x.so"}, {}},
    {"empty", "", {}, {}},
};
class Listing : public testing::TestWithParam<ListingRow> {};
INSTANTIATE_TEST_SUITE_P(Rows, Listing, testing::ValuesIn(listing_rows),
                         [](const testing::TestParamInfo<ListingRow>& row) { return std::string(row.param.name); });
TEST_P(Listing, Read)
{
    Strings files, missing;
    rules::loaded_objects(GetParam().listed, files, missing);
    EXPECT_EQ(files, GetParam().files);
    EXPECT_EQ(missing, GetParam().missing);
}

// The loader asked to list the test program's objects: the files read from its listing are those this
// process has loaded, in the loader's order (its link map, as dl_iterate_phdr walks it).
TEST(Listing, AsTheLoaderListsThem)
{
    SKIP_UNDER_EMULATOR();
    Strings loaded;
    dl_iterate_phdr(
        [](dl_phdr_info* info, size_t, void* out) {
            if (std::strchr(info->dlpi_name, '/') != nullptr)
                static_cast<Strings*>(out)->push_back(info->dlpi_name);
            return 0;
        },
        &loaded);
    const std::string loader = own_interpreter(), program = own_path();
    const Ran ran = run(loader, {loader, program}, {"LD_TRACE_LOADED_OBJECTS=1"});
    ASSERT_EQ(ran.status, 0) << ran.err;
    Strings files, missing;
    rules::loaded_objects(ran.out, files, missing);
    EXPECT_EQ(files, loaded) << ran.out;
    EXPECT_EQ(missing, Strings{});
}

// ---- The machines table

TEST(Machines, Table)
{
    for (const auto& row : machines::all()) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(machines::find(row.machine), &row) << "one row per machine";
        EXPECT_EQ(machines::name(row.machine), row.name);
        EXPECT_FALSE(row.loaders.empty());
        for (const char* loader : row.loaders) {
            EXPECT_EQ(loader[0], '/');
            EXPECT_TRUE(machines::is_loader(row.machine, loader));
            EXPECT_TRUE(machines::is_loader(loader));
        }
        EXPECT_TRUE(machines::partners(row.machine, row.machine));
        if (row.partner != EM_NONE) {
            EXPECT_TRUE(machines::partners(row.machine, row.partner));
            EXPECT_TRUE(machines::partners(row.partner, row.machine));
            EXPECT_EQ(machines::widest(row.partner), row.machine);
        }
    }
    EXPECT_EQ(machines::name(0x1234), "machine 4660");
    EXPECT_EQ(machines::find(0x1234), nullptr);
    EXPECT_TRUE(machines::loaders(0x1234).empty());
    EXPECT_FALSE(machines::is_loader("/lib/ld-musl-x86_64.so.1"));
    EXPECT_FALSE(machines::is_loader(EM_386, "/lib64/ld-linux-x86-64.so.2"));
    EXPECT_FALSE(machines::partners(EM_X86_64, EM_ARM));
    EXPECT_FALSE(machines::partners(EM_386, EM_ARM));
    EXPECT_EQ(machines::widest(EM_X86_64), EM_X86_64);
    EXPECT_EQ(machines::widest(EM_RISCV), EM_RISCV);
}

// This build's own loader, as its programs name it, is in the table for its machine: in every preset.
TEST(Machines, OwnLoaderListed)
{
    const std::string interpreter = own_interpreter();
    ASSERT_FALSE(interpreter.empty()) << "the test program names no loader";
    EXPECT_TRUE(machines::is_loader(__ehdr_start.e_machine, interpreter))
        << interpreter << " is not listed for " << machines::name(__ehdr_start.e_machine);
    EXPECT_TRUE(rules::kernel_runs(machines::widest(__ehdr_start.e_machine), ELFCLASS64, __ehdr_start.e_machine));
}

}  // namespace

int main(int argc, char** argv)
{
    if (std::getenv(echo_variable) != nullptr) {
        std::printf("%s%c", echo_mark, '\0');
        for (int i = 1; i < argc; ++i)
            std::printf("%s%c", argv[i], '\0');
        return 0;
    }
    testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
