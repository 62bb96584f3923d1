// SPDX-License-Identifier: MIT
// What a user pays for the library, measured side by side in one run:
//   call/...   the cost of one call (vfork, _exit in the child, waitpid) through the C library's vfork, the
//              library's vfork, fork itself and posix_spawn of /bin/true, against the memory the parent
//              has touched;
//   paired     the library's vfork against fork, in turn in one loop, for their ratio;
//   start      the cost of starting /bin/true with nothing preloaded, with an empty shared object, with
//              libambrel.so.0 and with the same source built with the toolchain's defaults, interleaved
//              so that the machine's drift falls on all alike;
//   command    the cost of starting /bin/true through the ambrel command against env(1) with LD_PRELOAD
//              naming the library, in turn in one loop, for their ratio.
// Ratio tables follow Google Benchmark's own, from the medians where runs are repeated. Options of its own:
//   --smoke        1 MiB only, for a quick run that shows the tables work
//   --data=FILE    write the call costs as columns for bench/plot.gp
#include <benchmark/benchmark.h>

#include <dlfcn.h>
#include <spawn.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <vector>

extern char** environ;

namespace {

enum Method { c_library_vfork, ambrel_vfork, plain_fork, posix_spawn_true, methods };
const char* const method_names[methods] = {"C library vfork", "libambrel vfork", "fork", "posix_spawn"};

pid_t (*library_vfork)();  // the library's vfork, from dlopen: this program's own vfork stays the C library's
pid_t benchmark_process;    // this process: a child that the library's vfork told it was the parent is not

char true_name[] = "true";
char* true_argv[] = {true_name, nullptr};

// Memory the parent has written to, so that each page is mapped and fork has it to copy.
struct Touched {
    explicit Touched(size_t size) : size(size)
    {
        data = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (data == MAP_FAILED) {
            std::perror("mmap");
            std::exit(1);
        }
        std::memset(data, 1, size);
    }
    ~Touched() { munmap(data, size); }
    size_t size;
    void* data;
};

pid_t start_child(Method method)
{
    pid_t pid = -1;
    switch (method) {
    case c_library_vfork:
        if ((pid = vfork()) == 0)
            _exit(0);
        break;
    case ambrel_vfork:
        if ((pid = library_vfork()) == 0 || getpid() != benchmark_process)
            _exit(pid == 0 ? 0 : 1);  // a child, whatever result it was handed
        break;
    case plain_fork:
        if ((pid = fork()) == 0)
            _exit(0);
        break;
    default:
        if (posix_spawn(&pid, "/bin/true", nullptr, nullptr, true_argv, environ) != 0)
            pid = -1;
    }
    return pid;
}

// Whether a child was made, ended with status 0 and was reaped.
bool made_and_reaped(Method method)
{
    int status = 0;
    const pid_t pid = start_child(method);
    return pid > 0 && waitpid(pid, &status, 0) == pid && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

void call_cost(benchmark::State& state, Method method)
{
    Touched memory(static_cast<size_t>(state.range(0)) << 20);
    for (auto _ : state) {
        if (!made_and_reaped(method)) {
            state.SkipWithError("could not make or reap a child that exits 0");
            break;
        }
    }
}

// The library's vfork and fork in turn, each going first in every other iteration, so that the machine's
// drift falls on both alike: their ratio, which should be 1, is then steady where separate runs are not.
void paired_cost(benchmark::State& state)
{
    Touched memory(static_cast<size_t>(state.range(0)) << 20);
    double seconds[2] = {0, 0};
    const Method pair[2] = {ambrel_vfork, plain_fork};
    size_t round = 0;
    for (auto _ : state) {
        for (size_t i = 0; i < 2; ++i) {
            const size_t which = (round + i) % 2;
            const auto start = std::chrono::steady_clock::now();
            if (!made_and_reaped(pair[which])) {
                state.SkipWithError("could not make or reap a child that exits 0");
                return;
            }
            seconds[which] += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        }
        ++round;
    }
    state.counters["libambrel vfork"] = benchmark::Counter(seconds[0] * 1e6, benchmark::Counter::kAvgIterations);
    state.counters["fork"] = benchmark::Counter(seconds[1] * 1e6, benchmark::Counter::kAvgIterations);
    state.counters["ratio"] = seconds[0] / seconds[1];
}

// The environments /bin/true starts with: this one, plus LD_PRELOAD naming each object in turn.
struct Preload {
    const char* name;
    const char* object;
    std::vector<std::string> strings;
    std::vector<char*> env;
};

std::vector<Preload> preloads()
{
    std::vector<Preload> all = {{"nothing", nullptr, {}, {}},
                                {"empty object", EMPTY_OBJECT, {}, {}},
                                {"libambrel.so.0", AMBREL_LIBRARY, {}, {}},
                                {"plain build", PLAIN_BUILD, {}, {}}};
    for (auto& p : all) {
        for (char** e = environ; *e != nullptr; ++e)
            if (std::strncmp(*e, "LD_PRELOAD=", 11) != 0)
                p.strings.push_back(*e);
        if (p.object != nullptr)
            p.strings.push_back(std::string("LD_PRELOAD=") + p.object);
        for (auto& s : p.strings)
            p.env.push_back(s.data());
        p.env.push_back(nullptr);
    }
    return all;
}

void start_cost(benchmark::State& state)
{
    std::vector<Preload> all = preloads();
    std::vector<double> seconds(all.size());
    size_t round = 0;
    for (auto _ : state) {
        for (size_t i = 0; i < all.size(); ++i) {
            const size_t which = (round + i) % all.size();  // each goes first in turn
            const auto start = std::chrono::steady_clock::now();
            pid_t pid;
            if (posix_spawn(&pid, "/bin/true", nullptr, nullptr, true_argv, all[which].env.data()) != 0 ||
                waitpid(pid, nullptr, 0) != pid) {
                state.SkipWithError("could not start /bin/true");
                return;
            }
            seconds[which] += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        }
        ++round;
    }
    for (size_t i = 0; i < all.size(); ++i)
        state.counters[all[i].name] = benchmark::Counter(seconds[i] * 1e6, benchmark::Counter::kAvgIterations);
}

// The command and env, each starting /bin/true with the library preloaded: the command also judges the
// library before it runs anything. Each goes first in every other iteration. env's start is mostly its
// setlocale, whose cost is the locale's: both run under LC_ALL=C (argument 0) or C.UTF-8 (1).
const char* const command_locales[] = {"LC_ALL=C", "LC_ALL=C.UTF-8"};
void command_cost(benchmark::State& state)
{
    char ambrel[] = AMBREL_COMMAND, env[] = "/usr/bin/env", preload[] = "LD_PRELOAD=" AMBREL_LIBRARY,
         true_path[] = "/bin/true";
    char* const argvs[2][4] = {{ambrel, true_path, nullptr, nullptr}, {env, preload, true_path, nullptr}};
    std::string locale = command_locales[state.range(0)];
    std::vector<char*> environment;  // this one without LD_PRELOAD, which each sets in its own way
    for (char** e = environ; *e != nullptr; ++e)
        if (std::strncmp(*e, "LD_PRELOAD=", 11) != 0 && std::strncmp(*e, "LC_ALL=", 7) != 0)
            environment.push_back(*e);
    environment.push_back(locale.data());
    environment.push_back(nullptr);
    double seconds[2] = {0, 0};
    size_t round = 0;
    for (auto _ : state) {
        for (size_t i = 0; i < 2; ++i) {
            const size_t which = (round + i) % 2;
            const auto start = std::chrono::steady_clock::now();
            pid_t pid;
            int status = 0;
            if (posix_spawn(&pid, argvs[which][0], nullptr, nullptr, argvs[which], environment.data()) != 0 ||
                waitpid(pid, &status, 0) != pid || status != 0) {
                state.SkipWithError("could not run /bin/true through the command or env");
                return;
            }
            seconds[which] += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        }
        ++round;
    }
    state.counters["ambrel"] = benchmark::Counter(seconds[0] * 1e6, benchmark::Counter::kAvgIterations);
    state.counters["env"] = benchmark::Counter(seconds[1] * 1e6, benchmark::Counter::kAvgIterations);
    state.counters["ratio"] = seconds[0] / seconds[1];
}

// Keeps what the runs measured, for the tables printed after Google Benchmark's own.
class Collector : public benchmark::ConsoleReporter {
public:
    Collector() : ConsoleReporter(isatty(STDOUT_FILENO) ? OO_ColorTabular : OO_Tabular) {}
    void ReportRuns(const std::vector<Run>& runs) override
    {
        ConsoleReporter::ReportRuns(runs);
        for (const Run& run : runs) {
            // With --benchmark_repetitions the median of the repetitions stands for them all.
            const bool median = run.run_type == Run::RT_Aggregate && run.aggregate_name == "median";
            if (run.error_occurred || !(median || run.run_type == Run::RT_Iteration))
                continue;
            if (run.run_name.function_name == "start")
                for (const auto& [counter, value] : run.counters)
                    start[counter] = value;
            else if (run.run_name.function_name == "command")
                for (const auto& [counter, value] : run.counters)
                    command[run.run_name.args + "/" + counter] = value;
            else if (run.run_name.function_name == "paired")
                paired[run.run_name.args] = run.counters.at("ratio");
            else
                call[run.run_name.function_name + "/" + run.run_name.args] = run.GetAdjustedRealTime();
        }
    }
    // A run that failed or was filtered out leaves its place empty: its table then cannot be printed.
    double measured(const std::map<std::string, double>& of, const std::string& name)
    {
        auto found = of.find(name);
        if (found == of.end() || !(found->second > 0)) {
            std::fprintf(stderr, "bench: no measurement of %s\n", name.c_str());
            missing = true;
            return 0;
        }
        return found->second;
    }
    std::map<std::string, double> call;   // "call/<method>/<MiB>" to µs per call
    std::map<std::string, double> paired; // "<MiB>" to libambrel vfork's cost over fork's
    std::map<std::string, double> start;  // preload to µs per start
    std::map<std::string, double> command;  // "<locale>/ambrel", ".../env" to µs per start; ".../ratio"
    bool missing = false;
};

}  // namespace

int main(int argc, char** argv)
{
    benchmark::Initialize(&argc, argv);
    bool smoke = false;
    const char* data = nullptr;
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--smoke") == 0)
            smoke = true;
        else if (std::strncmp(argv[i], "--data=", 7) == 0)
            data = argv[i] + 7;
        else {
            std::fprintf(stderr, "bench: unknown option %s\n", argv[i]);
            return 2;
        }
    }
    Dl_info own{};
    if (dladdr(reinterpret_cast<void*>(&vfork), &own) == 0 || std::strstr(own.dli_fname, "libambrel") != nullptr) {
        std::fprintf(stderr, "bench: run it without libambrel.so.0 preloaded: it compares the two vforks\n");
        return 2;
    }
    benchmark_process = getpid();
    void* handle = dlopen(AMBREL_LIBRARY, RTLD_NOW | RTLD_LOCAL);
    if (handle == nullptr || (library_vfork = reinterpret_cast<pid_t (*)()>(dlsym(handle, "vfork"))) == nullptr) {
        std::fprintf(stderr, "bench: cannot load %s: %s\n", AMBREL_LIBRARY, dlerror());
        return 2;
    }

    const std::vector<long> sizes = smoke ? std::vector<long>{1} : std::vector<long>{1, 64, 1024};  // MiB
    for (int m = 0; m < methods; ++m) {
        auto* b = benchmark::RegisterBenchmark((std::string("call/") + method_names[m]).c_str(), call_cost,
                                               static_cast<Method>(m));
        for (long size : sizes)
            b->Arg(size);
        b->UseRealTime()->Unit(benchmark::kMicrosecond);
    }
    auto* paired = benchmark::RegisterBenchmark("paired", paired_cost);
    for (long size : sizes)
        paired->Arg(size);
    paired->UseRealTime()->Unit(benchmark::kMicrosecond);
    benchmark::RegisterBenchmark("start", start_cost)->UseRealTime()->Unit(benchmark::kMicrosecond);
    benchmark::RegisterBenchmark("command", command_cost)->Arg(0)->Arg(1)->UseRealTime()->Unit(benchmark::kMicrosecond);

    Collector collector;
    benchmark::RunSpecifiedBenchmarks(&collector);
    benchmark::Shutdown();

    std::printf("\nCall cost, µs per call (vfork or fork, _exit, waitpid; posix_spawn of /bin/true), by memory "
                "touched in the parent\n");
    std::printf("%-9s %16s %16s %10s %12s %15s\n", "memory", method_names[0], method_names[1], method_names[2],
                method_names[3], "libambrel/fork");  // the ratio from the paired runs
    std::FILE* out = data != nullptr ? std::fopen(data, "w") : nullptr;
    if (out != nullptr)
        std::fprintf(out, "# MiB \"C library vfork\" \"libambrel vfork\" fork posix_spawn\n");
    for (long size : sizes) {
        double cost[methods];
        for (int m = 0; m < methods; ++m)
            cost[m] = collector.measured(collector.call, std::string("call/") + method_names[m] + "/" + std::to_string(size));
        std::printf("%5ld MiB %16.1f %16.1f %10.1f %12.1f %15.3f\n", size, cost[0], cost[1], cost[2], cost[3],
                    collector.measured(collector.paired, std::to_string(size)));
        if (out != nullptr)
            std::fprintf(out, "%ld %.2f %.2f %.2f %.2f\n", size, cost[0], cost[1], cost[2], cost[3]);
    }
    if (out != nullptr)
        std::fclose(out);

    std::printf("\nStart of /bin/true, µs per start (spawn and wait), interleaved\n");
    const double floor = collector.measured(collector.start, "nothing");
    std::printf("%-16s %10s %14s\n", "preloaded", "µs", "over nothing");
    for (const char* name : {"nothing", "empty object", "libambrel.so.0", "plain build"}) {
        const double cost = collector.measured(collector.start, name);
        std::printf("%-16s %10.1f %14.1f\n", name, cost, cost - floor);
    }

    std::printf("\nStart of /bin/true through the command and through env LD_PRELOAD=LIBRARY, µs per start, paired\n");
    std::printf("%-16s %10s %10s %10s\n", "", "ambrel", "env", "ratio");
    for (int i = 0; i < 2; ++i) {
        const std::string at = std::to_string(i) + "/";
        std::printf("%-16s %10.1f %10.1f %10.3f\n", command_locales[i], collector.measured(collector.command, at + "ambrel"),
                    collector.measured(collector.command, at + "env"), collector.measured(collector.command, at + "ratio"));
    }
    return collector.missing ? 1 : 0;
}
