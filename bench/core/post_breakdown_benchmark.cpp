// Where the caller's time goes in one post of a task due at once. The core's
// own parts are called directly, one more of them in each step, so that each
// step's figure less the one before it is that part's cost on the caller's
// thread:
//
//   copy        the record's bytes into an allocation of their own (memcpy)
//   share       the record copy-constructed instead: its payload share taken
//   job         the pool's job built around it (pool::MakeTaskJob)
//   monitor     the job queued under a lock like the core's, into a pool with
//               no workers: the pool's monitor and queue, no wake-up
//   wake-up     the same into a pool of 10 workers, which run the jobs: the
//               wake-ups of parked workers
//   whole       TaskManagerImp::ScheduleTask with due time 0 (what the export
//               calls), into the core's own pool
//
// A task due at once takes neither the node store nor the task table: those
// are the timed path's (task_registration.cpp), and they are not in these
// steps. Anchors: asio::post to one asio::thread_pool(10) of an empty job and
// of a job carrying a 1,232-byte record.
//
// Each round runs every step and both anchors, 100,000 posts each, one after
// the other; the table shows the medians of 10 rounds, the caller's time per
// post, the process's CPU per post (across the posts and, where the jobs
// run, until the last has run) and the voluntary context switches of the
// process per post (threads that blocked: workers parking, a poster waiting
// for a held lock). The pools and the core are built once.
#include <benchmark/benchmark.h>
#include <stdio.h>
#include <string.h>
#include <sys/resource.h>
#include <time.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>
#include <chrono>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "../clocks.h"
#include "broker/records.h"
#include "framework/core/broker/core/task_job.h"
#include "framework/core/broker/core/task_manager_imp.h"
#include "framework/core/broker/entry/module_state.h"
#include "framework/core/broker/pool/pool.h"
#include "framework/core/broker/pool/pool_core.h"
#include "platform/mutex.h"
#include "platform/mutex_lock.h"
#include "refhost/reference_host.h"

namespace broker {
namespace {

constexpr uint32_t kCommand = 900;
constexpr int64_t kPosts = 100000;
constexpr int kRounds = 10;

using bench::CpuNs;
using bench::SteadyNs;

// Runs counted by the subscriber and by the anchors' jobs.
std::atomic<uint64_t> g_runs{0};

void WaitForRuns(uint64_t count) {
    while (g_runs.load(std::memory_order_acquire) < count) std::this_thread::yield();
}

// The bytes of a record, copied as plain memory.
struct RecordBytes {
    unsigned char bytes[sizeof(KIVO_Task)];
};

// A 1,232-byte record carried by value by the anchor's jobs.
struct Record {
    std::array<unsigned char, 1232> bytes;
};

struct Figures {
    double callerNs = 0;
    double cpuNs = 0;
    double switches = 0;  // voluntary context switches of the process, per post
};

// Voluntary context switches of every thread of the process so far: each is
// a thread that blocked (a worker parking, a poster waiting for a lock).
long VoluntarySwitches() {
    rusage usage;
    getrusage(RUSAGE_SELF, &usage);
    return usage.ru_nvcsw;
}

// Times `post` kPosts times; `drain` runs after the posts inside the CPU
// window (waiting for runs, or nothing).
template <class Post, class Drain>
Figures Time(Post post, Drain drain) {
    const long switches0 = VoluntarySwitches();
    const int64_t cpu0 = CpuNs();
    const int64_t t0 = SteadyNs();
    for (int64_t i = 0; i < kPosts; ++i) post(i);
    const int64_t t1 = SteadyNs();
    drain();
    const int64_t cpu1 = CpuNs();
    const long switches1 = VoluntarySwitches();
    return {static_cast<double>(t1 - t0) / kPosts, static_cast<double>(cpu1 - cpu0) / kPosts,
            static_cast<double>(switches1 - switches0) / kPosts};
}

double Median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

int Run() {
    refhost::ReferenceHost host;
    g_module.hostTable.store(host.Table());
    std::unique_ptr<TaskManagerImp> core(new TaskManagerImp(g_module.hostPort));
    host.RegisterInterface(30, 1, [](uint32_t, void*, void*) -> uint32_t {
        g_runs.fetch_add(1, std::memory_order_acq_rel);
        return 0;
    });
    const InterfacePair pair(30, 1);
    core->Subscribe(kCommand, 1, &pair);

    pool::pool_handle workers(10);
    boost::asio::thread_pool anchor(10);
    platform::Mutex postLock;  // as the core's lock around its pool

    KIVO_Task task;
    task.commandId = kCommand;
    const RecordBytes bytes = [&] {
        RecordBytes b;
        memcpy(b.bytes, static_cast<const void*>(&task), sizeof(b.bytes));
        return b;
    }();
    Record record{};

    std::map<std::string, std::vector<double>> caller, cpu, switches;
    // The pool's parked workers woken, per post, in the steps that post to it.
    std::map<std::string, std::vector<double>> wakeUps;
    auto woken = [&] { return workers.core()->job_wake_up_count(); };
    auto keep = [&](const std::string& step, Figures f) {
        caller[step].push_back(f.callerNs);
        cpu[step].push_back(f.cpuNs);
        switches[step].push_back(f.switches);
    };
    auto nothing = [] {};
    uint64_t expected = 0;
    auto drained = [&] { WaitForRuns(expected); };

    for (int round = 0; round < kRounds; ++round) {
        {
            std::vector<std::unique_ptr<RecordBytes>> made;
            made.reserve(kPosts);
            keep("copy",
                 Time([&](int64_t) { made.emplace_back(new RecordBytes(bytes)); }, nothing));
        }
        {
            std::vector<std::unique_ptr<KIVO_Task>> made;
            made.reserve(kPosts);
            keep("share", Time([&](int64_t) { made.emplace_back(new KIVO_Task(task)); }, nothing));
        }
        {
            std::vector<pool::job_type> made;
            made.reserve(kPosts);
            keep("job",
                 Time([&](int64_t) { made.push_back(MakeTaskJob(core.get(), task, 0)); }, nothing));
        }
        {
            // No workers: the jobs stay queued and go unrun with the pool.
            pool::pool_handle idle(0);
            keep("monitor", Time(
                                [&](int64_t) {
                                    pool::job_type job = MakeTaskJob(core.get(), task, 0);
                                    platform::MutexLock hold(postLock);
                                    idle.schedule(std::move(job));
                                },
                                nothing));
        }
        expected += kPosts;
        uint32_t woken0 = woken();
        keep("wake-up", Time(
                            [&](int64_t) {
                                pool::job_type job = MakeTaskJob(core.get(), task, 0);
                                platform::MutexLock hold(postLock);
                                workers.schedule(std::move(job));
                            },
                            drained));
        wakeUps["wake-up"].push_back(static_cast<double>(woken() - woken0) / kPosts);
        expected += kPosts;
        keep("whole", Time(
                          [&](int64_t) {
                              KIVO_Task posted(task);
                              core->ScheduleTask(&posted, 0);
                          },
                          drained));
        expected += kPosts;
        woken0 = woken();
        keep("pool empty", Time(
                               [&](int64_t) {
                                   workers.schedule(pool::job_type(
                                       [] { g_runs.fetch_add(1, std::memory_order_acq_rel); }));
                               },
                               drained));
        wakeUps["pool empty"].push_back(static_cast<double>(woken() - woken0) / kPosts);
        expected += kPosts;
        keep("asio empty", Time(
                               [&](int64_t) {
                                   boost::asio::post(anchor, [] {
                                       g_runs.fetch_add(1, std::memory_order_acq_rel);
                                   });
                               },
                               drained));
        expected += kPosts;
        keep("asio record", Time(
                                [&](int64_t i) {
                                    record.bytes[0] = static_cast<unsigned char>(i);
                                    boost::asio::post(anchor, [record] {
                                        benchmark::DoNotOptimize(record.bytes[0]);
                                        g_runs.fetch_add(1, std::memory_order_acq_rel);
                                    });
                                },
                                drained));
    }
    anchor.join();

    printf(
        "| Step of a post due at once | Caller, per post | Its part | CPU per post | "
        "Threads blocking, per post | Workers woken, per post | "
        "Caller / pool's post of the record |\n"
        "|---|---|---|---|---|---|---|\n");
    const double recordPost = Median(caller["asio record"]);
    double before = 0;
    const std::pair<const char*, const char*> steps[] = {
        {"copy", "the record's bytes copied (an allocation, memcpy)"},
        {"share", "+ its payload share (the record's copy constructor)"},
        {"job", "+ the pool's job around it (MakeTaskJob)"},
        {"monitor", "+ queued under the two locks, no worker to wake"},
        {"wake-up", "+ 10 workers to wake, which run the jobs"},
        {"whole", "ScheduleTask, due at once (the export's call)"},
        {"pool empty", "the pool's post of an empty job (no lock, no record)"},
        {"asio empty", "anchor: asio::post of an empty job to thread_pool(10)"},
        {"asio record", "anchor: asio::post of a 1,232-byte record to thread_pool(10)"},
    };
    for (const auto& step : steps) {
        const double c = Median(caller[step.first]);
        const bool chained = strcmp(step.first, "whole") != 0 &&
                             strncmp(step.first, "asio", 4) != 0 &&
                             strcmp(step.first, "pool empty") != 0;
        char part[32] = "-";
        if (chained) snprintf(part, sizeof(part), "%.0f ns", c - before);
        if (chained) before = c;
        char wokenText[32] = "-";
        if (wakeUps.count(step.first) != 0) {
            snprintf(wokenText, sizeof(wokenText), "%.3f", Median(wakeUps[step.first]));
        }
        printf("| %s | %.0f ns | %s | %.0f ns | %.2f | %s | %.2f× |\n", step.second, c, part,
               Median(cpu[step.first]), Median(switches[step.first]), wokenText, c / recordPost);
    }
    core.reset();
    g_module.hostTable.store(nullptr);
    return 0;
}

}  // namespace
}  // namespace broker

int main() {
    return broker::Run();
}
