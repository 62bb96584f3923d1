// SPDX-License-Identifier: MIT
// What the library costs real programs that call vfork: each workload runs plain and with libambrel.so.0
// preloaded, the two in turn (which goes first alternates), and the table gives the medians and their
// ratio. The cost depends on the parent: every call under the library copies the caller's page tables,
// so a small shell pays little and an interpreter holding a gigabyte pays for all of it.
//
//   programs [--smoke] [--rounds=N] LIBRARY [FAKEFORK]
//     --smoke   one round of smaller workloads, to show that the table comes out
//     FAKEFORK  the suite's counting fork: given, each workload is run once more through it, to show how
//               many of its children went through the library
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/utsname.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <vector>

extern char** environ;

namespace {

struct Workload {
    std::string name;
    std::vector<std::string> argv;
    size_t processes;  // how many it makes in all, itself included: no more than that
};

[[noreturn]] void die(const std::string& message)
{
    std::fprintf(stderr, "programs: %s\n", message.c_str());
    std::exit(1);
}

// This environment without LD_PRELOAD, and with the given entries.
std::vector<std::string> environment(const std::vector<std::string>& extra)
{
    std::vector<std::string> out;
    for (char** variable = environ; *variable != nullptr; ++variable)
        if (std::strncmp(*variable, "LD_PRELOAD=", 11) != 0)
            out.push_back(*variable);
    out.insert(out.end(), extra.begin(), extra.end());
    return out;
}

// The processes in the process group `group`, as /proc shows them.
std::vector<pid_t> group_members(pid_t group)
{
    std::vector<pid_t> members;
    for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
        std::ifstream stat(entry.path() / "stat");
        std::string line;
        if (!std::getline(stat, line) || line.rfind(") ") == std::string::npos)
            continue;
        char state = 0;
        long parent = 0, pgrp = 0;
        if (std::sscanf(line.c_str() + line.rfind(") ") + 2, "%c %ld %ld", &state, &parent, &pgrp) == 3 &&
            pgrp == group && state != 'Z')
            members.push_back(static_cast<pid_t>(std::atol(entry.path().filename().c_str())));
    }
    return members;
}

// Runs the workload to its end, with its output discarded, and returns the wall time in milliseconds. It
// runs in a process group of its own, under a deadline, which with the library under test it might not keep:
// under a vfork whose child runs on as a parent every command a shell starts becomes a second shell. A
// workload fails at once that outlives the deadline, or is seen to make twice as many processes as it should
// (however many a look every 20 ms misses); whatever it leaves behind is killed with its group.
double run(const Workload& workload, const std::vector<std::string>& env, const std::string& directory)
{
    constexpr auto deadline = std::chrono::minutes(5);
    const size_t most = 2 * workload.processes + 16;
    std::vector<char*> argv;
    for (const auto& arg : workload.argv)
        argv.push_back(const_cast<char*>(arg.c_str()));
    argv.push_back(nullptr);
    std::vector<char*> envp;
    for (const auto& variable : env)
        envp.push_back(const_cast<char*>(variable.c_str()));
    envp.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addchdir_np(&actions, directory.c_str());
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK);
    posix_spawnattr_setpgroup(&attributes, 0);
    sigset_t child_signal, none;
    sigemptyset(&child_signal);
    sigaddset(&child_signal, SIGCHLD);
    sigemptyset(&none);
    posix_spawnattr_setsigmask(&attributes, &none);
    sigprocmask(SIG_BLOCK, &child_signal, nullptr);  // so that sigtimedwait sees the workload end
    const auto start = std::chrono::steady_clock::now();
    pid_t pid;
    if (posix_spawnp(&pid, argv[0], &actions, &attributes, argv.data(), envp.data()) != 0)
        die("cannot start " + workload.argv[0]);
    int status = 0;
    std::string runaway;
    std::set<pid_t> seen;
    for (;;) {
        const timespec wait{0, 20 * 1000 * 1000};
        sigtimedwait(&child_signal, nullptr, &wait);
        if (waitpid(pid, &status, WNOHANG) == pid)
            break;
        const std::vector<pid_t> members = group_members(pid);
        seen.insert(members.begin(), members.end());
        if (seen.size() > most)
            runaway = "more than " + std::to_string(most) + " processes, of the " + std::to_string(workload.processes) +
                      " it makes";
        else if (std::chrono::steady_clock::now() - start > deadline)
            runaway = "not ended within " + std::to_string(deadline.count()) + " minutes";
        if (!runaway.empty()) {
            kill(-pid, SIGKILL);
            waitpid(pid, &status, 0);
            die(workload.name + ": " + runaway + ": killed");
        }
    }
    const auto stop = std::chrono::steady_clock::now();
    kill(-pid, SIGKILL);
    posix_spawnattr_destroy(&attributes);
    posix_spawn_file_actions_destroy(&actions);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
        die(workload.name + " failed");
    return std::chrono::duration<double, std::milli>(stop - start).count();
}

double median(std::vector<double> values)
{
    std::sort(values.begin(), values.end());
    const size_t n = values.size();
    return n % 2 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

std::string machine()
{
    std::ifstream cpuinfo("/proc/cpuinfo");
    std::string line, model = "unknown processor";
    while (std::getline(cpuinfo, line))
        if (line.rfind("model name", 0) == 0) {
            model = line.substr(line.find(':') + 2);
            break;
        }
    utsname system{};
    uname(&system);
    return model + ", " + std::to_string(sysconf(_SC_NPROCESSORS_ONLN)) + " cores, Linux " + system.release;
}

// A handful of C files that make one program, for the compiler driver to compile and link.
void write_sources(const std::string& directory, int files)
{
    for (int i = 0; i < files; ++i) {
        std::ofstream source(directory + "/part" + std::to_string(i) + ".c");
        source << "#include <stdio.h>\n";
        if (i == 0) {
            for (int j = 1; j < files; ++j)
                source << "int part" << j << "(int);\n";
            source << "int main(void) { int n = 0;";
            for (int j = 1; j < files; ++j)
                source << " n += part" << j << "(n);";
            source << " printf(\"%d\\n\", n); return 0; }\n";
        } else {
            source << "int part" << i << "(int n) { int s = 0; for (int k = 0; k < n + " << i
                   << "; ++k) s += k * k; return s; }\n";
        }
    }
}

}  // namespace

int main(int argc, char** argv)
{
    bool smoke = false;
    int rounds = 11;
    std::vector<std::string> paths;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "--smoke")
            smoke = true;
        else if (arg.rfind("--rounds=", 0) == 0)
            rounds = std::max(1, std::atoi(arg.c_str() + 9));
        else
            paths.push_back(arg);
    }
    if (paths.empty() || paths.size() > 2)
        die("usage: programs [--smoke] [--rounds=N] LIBRARY [FAKEFORK]");
    if (smoke)
        rounds = 1;
    const std::string library = paths[0];

    char scratch[] = "/tmp/ambrel-programs-XXXXXX";
    if (mkdtemp(scratch) == nullptr)
        die("mkdtemp failed");
    const std::string directory = scratch;
    const int files = 5;
    write_sources(directory, files);
    std::vector<std::string> compile = {"gcc", "-O0", "-o", "program"};
    for (int i = 0; i < files; ++i)
        compile.push_back("part" + std::to_string(i) + ".c");

    const int commands = smoke ? 30 : 300;
    const int children = smoke ? 10 : 100;
    // The Python parent writes to every page of its memory first, so that fork has it all to copy.
    const std::string python = "import subprocess, sys\n"
                               "memory = bytearray(int(sys.argv[1]) << 20)\n"
                               "memory[::4096] = b'\\1' * (len(memory) // 4096)\n"
                               "for _ in range(" + std::to_string(children) + "):\n"
                               "    subprocess.run(['/bin/true'], check=True)\n";
    std::vector<Workload> workloads = {
        {"dash, " + std::to_string(commands) + " external commands",
         {"dash", "-c", "i=0; while [ $i -lt " + std::to_string(commands) + " ]; do /bin/true; i=$((i + 1)); done"},
         static_cast<size_t>(commands) + 1},
        // The driver, then for each file the compiler and the assembler, then collect2 and the linker.
        {"gcc, compile and link " + std::to_string(files) + " C files", compile, 2 * files + 3},
    };
    for (const char* mebibytes : smoke ? std::vector<const char*>{"0"} : std::vector<const char*>{"0", "256", "1024"})
        workloads.push_back({"python3, " + std::to_string(children) + " subprocesses, " + mebibytes + " MiB touched",
                             {"/usr/bin/python3", "-c", python, mebibytes}, static_cast<size_t>(children) + 1});

    const std::vector<std::string> plain = environment({});
    const std::vector<std::string> preloaded = environment({"LD_PRELOAD=" + library});
    std::vector<std::vector<double>> plain_ms(workloads.size()), preloaded_ms(workloads.size());
    for (int round = 0; round < rounds; ++round)
        for (size_t w = 0; w < workloads.size(); ++w) {
            const bool plain_first = (round + w) % 2 == 0;
            for (bool is_plain : {plain_first, !plain_first})
                (is_plain ? plain_ms : preloaded_ms)[w].push_back(
                    run(workloads[w], is_plain ? plain : preloaded, directory));
        }

    std::printf("Real programs, plain and with %s preloaded: medians of %d interleaved runs each\n",
                library.c_str(), rounds);
    std::printf("on %s\n\n", machine().c_str());
    std::printf("%-45s %12s %14s %8s\n", "program", "plain ms", "preloaded ms", "ratio");
    for (size_t w = 0; w < workloads.size(); ++w) {
        const double a = median(plain_ms[w]), b = median(preloaded_ms[w]);
        std::printf("%-45s %12.1f %14.1f %8.3f\n", workloads[w].name.c_str(), a, b, b / a);
    }

    if (paths.size() == 2) {
        // The counting fork sees the program's own fork calls, and with the library also its vfork calls.
        std::printf("\n%-45s %12s %14s\n", "fork calls per run", "plain", "preloaded");
        const std::string report = directory + "/forks";
        auto forks = [&](const Workload& workload, const std::string& preload) {
            unlink(report.c_str());
            run(workload, environment({"LD_PRELOAD=" + preload, "FAKEFORK_REPORT=" + report}), directory);
            std::ifstream in(report);
            return static_cast<long>(
                std::count(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>(), '\n'));
        };
        for (const auto& workload : workloads)
            std::printf("%-45s %12ld %14ld\n", workload.name.c_str(), forks(workload, paths[1]),
                        forks(workload, library + ":" + paths[1]));
    }
    std::filesystem::remove_all(directory);
    return 0;
}
