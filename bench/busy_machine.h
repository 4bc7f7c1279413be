// BusyMachine: the benchmarks' --busy mode, one busy process per core beside
// the benchmark. They are processes of their own (fork()ed before the
// benchmark starts threads), so their CPU time is not counted in the
// benchmark process's; each dies with its parent. Created and destroyed by
// the benchmark's main thread.
#ifndef BENCH_BUSY_MACHINE_H_
#define BENCH_BUSY_MACHINE_H_

#include <benchmark/benchmark.h>
#include <signal.h>
#include <stdio.h>
#include <sys/prctl.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <memory>
#include <string>
#include <vector>

namespace bench {

class BusyMachine {
  public:
    explicit BusyMachine(int processes) {
        for (int i = 0; i < processes; ++i) {
            const pid_t child = fork();
            if (child == 0) {
                prctl(PR_SET_PDEATHSIG, SIGKILL);
                volatile unsigned long spin = 0;
                for (;;) spin = spin + 1;
            }
            if (child > 0) children_.push_back(child);
        }
    }
    ~BusyMachine() {
        for (pid_t child : children_) kill(child, SIGKILL);
        for (pid_t child : children_) waitpid(child, nullptr, 0);
    }
    BusyMachine(const BusyMachine&) = delete;
    BusyMachine& operator=(const BusyMachine&) = delete;

  private:
    std::vector<pid_t> children_;  // main thread only
};

// The command line without --busy, for benchmark::Initialize. With --busy
// and no filter of its own, `busyFilter` (a --benchmark_filter= argument)
// is added. argv() stays valid while this object lives.
class BenchArguments {
  public:
    BenchArguments(int argc, char** argv, const char* busyFilter) : filter_(busyFilter) {
        bool filtered = false;
        for (int i = 0; i < argc; ++i) {
            if (std::string(argv[i]) == "--busy") {
                busy_ = true;
                continue;
            }
            if (std::string(argv[i]).rfind("--benchmark_filter", 0) == 0) filtered = true;
            args_.push_back(argv[i]);
        }
        if (busy_ && !filtered) args_.push_back(&filter_[0]);
        count_ = static_cast<int>(args_.size());
        args_.push_back(nullptr);
    }
    bool busy() const { return busy_; }
    int* argc() { return &count_; }
    char** argv() { return args_.data(); }

  private:
    bool busy_ = false;
    std::string filter_;
    std::vector<char*> args_;
    int count_ = 0;
};

// The first line of /proc/loadavg, "?" when it cannot be read.
inline std::string LoadAverage() {
    char text[128] = "?";
    if (FILE* file = fopen("/proc/loadavg", "r")) {
        if (fgets(text, sizeof(text), file) == nullptr) snprintf(text, sizeof(text), "?");
        fclose(file);
    }
    std::string load(text);
    while (!load.empty() && load.back() == '\n') load.pop_back();
    return load;
}

// The line that says which machine a table comes from.
inline std::string MachineState(bool busy, int cores, const std::string& loadBefore,
                                const std::string& loadAfter) {
    return (busy ? "busy (" + std::to_string(cores) + " busy processes beside the benchmark)"
                 : std::string("quiet (no load of its own)")) +
           ", " + std::to_string(cores) + " cores; /proc/loadavg before: " + loadBefore +
           ", after: " + loadAfter;
}

// The main of a benchmark program with --busy: initialises the library with
// the arguments, runs `run()` (the benchmarks, beside the busy processes in
// --busy mode), then `report(machine)` with the line that says which
// machine state the figures come from. Returns the program's exit code.
template <class Run, class Report>
int BenchMain(int argc, char** argv, const char* busyFilter, Run run, Report report) {
    BenchArguments args(argc, argv, busyFilter);
    benchmark::Initialize(args.argc(), args.argv());
    if (benchmark::ReportUnrecognizedArguments(*args.argc(), args.argv())) return 1;
    const int cores = static_cast<int>(sysconf(_SC_NPROCESSORS_ONLN));
    const std::string loadBefore = LoadAverage();
    std::unique_ptr<BusyMachine> machine;
    if (args.busy()) machine = std::make_unique<BusyMachine>(cores);
    run();
    benchmark::Shutdown();
    const std::string loadAfter = LoadAverage();
    machine.reset();
    report(MachineState(args.busy(), cores, loadBefore, loadAfter));
    return 0;
}

}  // namespace bench

#endif  // BENCH_BUSY_MACHINE_H_
