// The recorder alone: what a recording writes, its cap, its settings, and
// what it does when its file cannot be had.
#include "framework/core/broker/trace/trace.h"

#include <errno.h>
#include <gtest/gtest.h>
#include <stdio.h>

#include <atomic>
#include <chrono>
#include <climits>
#include <filesystem>
#include <fstream>
#include <random>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "framework/core/broker/trace/slice_chain.h"
#include "framework/core/broker/trace/test_hooks.h"
#include "framework/core/broker/trace/trace_buffer.h"
#include "framework/core/broker/trace/trace_span.h"
#include "framework/core/broker/trace/trace_writer.h"
#include "tests/support/trace_check.h"

namespace broker {
namespace trace {
namespace {

namespace fs = std::filesystem;
using test_support::TraceCheck;

class TraceTest : public ::testing::Test {
  protected:
    void SetUp() override {
        dir_ = fs::temp_directory_path() /
               ("broker_trace_test_" +
                std::string(::testing::UnitTest::GetInstance()->current_test_info()->name()) + "_" +
                std::to_string(std::random_device()()));
        fs::create_directories(dir_);
        path_ = (dir_ / "trace.json").string();
    }
    void TearDown() override {
        std::string error;
        StopAndWrite(&error);
        testing::SetFileWriteForTesting(nullptr);
        testing::LimitSlotsForTesting(0);
        std::error_code ignored;
        fs::remove_all(dir_, ignored);
    }

    void StartRecording(uint64_t maxEvents = TraceSettings::kDefaultMaxEvents,
                        bool payload = false) {
        TraceSettings settings;
        settings.path = path_;
        settings.maxEvents = maxEvents;
        settings.payload = payload;
        std::string error;
        ASSERT_TRUE(StartWith(settings, &error)) << error;
        ASSERT_TRUE(Recording());
    }
    void StopAndLoad(TraceCheck* check) {
        std::string error;
        ASSERT_TRUE(StopAndWrite(&error)) << error;
        ASSERT_FALSE(Recording());
        ASSERT_TRUE(check->Load(path_));
        EXPECT_EQ(check->problems(), std::vector<std::string>()) << check->text();
    }
    // Files in the folder but the trace.
    std::vector<std::string> Strays() const {
        std::vector<std::string> found;
        for (const auto& entry : fs::directory_iterator(dir_)) {
            if (entry.path().filename() != "trace.json") found.push_back(entry.path().string());
        }
        return found;
    }

    fs::path dir_;
    std::string path_;
};

TEST_F(TraceTest, WritesTracksSlicesArrowsAndCountersOfSeveralThreads) {
    StartRecording();
    const Ids subscriber{7, 71, 5000};
    uint64_t arrow = 0;
    {
        Span outer("deliver async", Ids{kNoId, kNoId, 5000});
        arrow = NewFlowId();
        ASSERT_NE(arrow, 0u);
        outer.Flow(EventKind::FlowStart, "delivery", arrow);
        // Slices within a microsecond of each other keep their nesting.
        for (int i = 0; i < 3; ++i) {
            Span inner("step");
            Span innermost("part");
        }
        RecordCounter("queue length", 1);
        RecordCounter("queue length", 0);
    }
    std::thread worker([&] {
        SetThreadRole(ThreadRole::Worker);
        Span run("delivery");
        run.Flow(EventKind::FlowEnd, "delivery", arrow);
        Span call("call", subscriber);
        call.SetValue(ValueKind::LatenessUs, 12);
    });
    worker.join();
    std::thread delivery([] {
        SetThreadRole(ThreadRole::Delivery);
        Span alone("delivery");
    });
    delivery.join();

    TraceCheck check;
    StopAndLoad(&check);
    EXPECT_EQ(check.ThreadNames(), (std::vector<std::string>{"main", "worker 1", "delivery 1"}));
    ASSERT_EQ(check.arrows().size(), 1u);
    EXPECT_EQ(check.arrows()[0].from, "deliver async (command 5000)");
    EXPECT_EQ(check.arrows()[0].to, "delivery");
    EXPECT_EQ(check.ThreadName(check.arrows()[0].toTid), "worker 1");
    EXPECT_EQ(check.SlicesNamed("step").size(), 3u);
    EXPECT_EQ(check.SlicesNamed("part").size(), 3u);
    const auto calls = check.SlicesNamed("call 7:71 (command 5000)");
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].numbers.at("module"), 7);
    EXPECT_EQ(calls[0].numbers.at("lateness_us"), 12);
    EXPECT_EQ(check.Counter("queue length"), (std::vector<int64_t>{1, 0}));
    EXPECT_EQ(check.Other("dropped_events"), 0);
    EXPECT_EQ(check.Other("recorded_events"), static_cast<int64_t>(check.slices().size() + 4));
    EXPECT_EQ(Strays(), std::vector<std::string>());
}

TEST_F(TraceTest, ArrowsWithAnEndOutsideEverySliceAreLeftOut) {
    StartRecording();
    const uint64_t lost = NewFlowId();
    const uint64_t kept = NewFlowId();
    RecordFlow(EventKind::FlowStart, "task", lost);  // no slice open
    {
        Span registration("schedule task");
        registration.Flow(EventKind::FlowStart, "task", kept);
    }
    {
        Span scan("scan");
        scan.Flow(EventKind::FlowStep, "task", kept);
        scan.Flow(EventKind::FlowStep, "task", lost);
    }
    {
        Span run("task run");
        run.Flow(EventKind::FlowEnd, "task", kept);
        run.Flow(EventKind::FlowEnd, "task", lost);
    }
    TraceCheck check;
    StopAndLoad(&check);
    ASSERT_EQ(check.arrows().size(), 1u);
    EXPECT_EQ(check.arrows()[0].from, "schedule task");
    EXPECT_EQ(check.arrows()[0].steps, 1);
    EXPECT_EQ(check.arrows()[0].to, "task run");
}

// Events are timed on the trace's own clock and written on the steady one:
// a slice lies within the steady times read around it, and a lateness in the
// trace's ticks comes out in microseconds.
TEST_F(TraceTest, TimesAreWrittenOnTheSteadyClock) {
    // On the trace's own clock as this processor allows, and on the steady
    // clock, as where the cycle counter's rate is not constant.
    for (const bool steady : {false, true}) {
        SCOPED_TRACE(steady ? "steady clock" : "the trace's own clock");
        testing::UseSteadyClockForTesting(steady);
        StartRecording();
        const int64_t before = NowNs();
        {
            Span slice("timed");
            const int64_t begin = Now();
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
            slice.SetValue(ValueKind::LatenessTicks, Now() - begin);
        }
        const int64_t after = NowNs();
        TraceCheck check;
        StopAndLoad(&check);
        testing::UseSteadyClockForTesting(false);
        ASSERT_EQ(check.slices().size(), 1u);
        const TraceCheck::Slice& slice = check.slices()[0];
        const int64_t origin = check.Other("origin_ns");
        constexpr int64_t kSlackUs = 5;  // rounding, and the two clocks read side by side
        EXPECT_GE(slice.ts, (before - origin) / 1000 - kSlackUs);
        EXPECT_LE(slice.ts + slice.dur, (after - origin) / 1000 + kSlackUs);
        EXPECT_GE(slice.dur, 20000 - kSlackUs);
        const int64_t lateness = slice.numbers.at("lateness_us");
        EXPECT_GE(lateness, 20000 - kSlackUs);
        EXPECT_LE(lateness, slice.dur + kSlackUs);
    }
}

// More threads than busy marks of their own: the others share one, and a
// recording that stops and starts again while they all record is safe
// (asan, tsan) and has every thread in it.
TEST_F(TraceTest, ThreadsPastTheirOwnMarksShareOneAndStaySafe) {
    testing::LimitSlotsForTesting(2);
    constexpr int kThreads = 6;
    std::atomic<bool> done{false};
    std::atomic<int> counts[kThreads] = {};
    // Each thread records up to its quota and then waits for a higher one,
    // so that on few cores the threads that run most cannot fill the cap
    // of the second recording before the others are in it.
    std::atomic<int> quota[kThreads];
    for (auto& q : quota) q.store(INT_MAX);
    StartRecording();
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            ThreadStarted(ThreadRole::Worker);
            while (!done.load()) {
                if (counts[t].load() >= quota[t].load()) {
                    std::this_thread::yield();
                    continue;
                }
                Span slice("slice");
                counts[t].fetch_add(1);
            }
            ThreadEnded(ThreadRole::Worker);
        });
    }
    auto allPast = [&](int n) {
        for (auto& count : counts) {
            if (count.load() < n) return false;
        }
        return true;
    };
    while (!allPast(100)) std::this_thread::yield();
    // A thousand more each at most, through the stop and the restart.
    for (int t = 0; t < kThreads; ++t) quota[t].store(counts[t].load() + 1000);
    std::string error;
    ASSERT_TRUE(StopAndWrite(&error)) << error;
    StartRecording();
    // A hundred each, begun after the restart.
    int now[kThreads];
    for (int t = 0; t < kThreads; ++t) {
        now[t] = counts[t].load();
        quota[t].store(now[t] + 100);
    }
    for (int t = 0; t < kThreads; ++t) {
        while (counts[t].load() < now[t] + 100) std::this_thread::yield();
    }
    done = true;
    for (std::thread& thread : threads) thread.join();
    TraceCheck check;
    StopAndLoad(&check);
    std::set<int64_t> tracks;
    for (const auto& slice : check.SlicesNamed("slice")) tracks.insert(slice.tid);
    EXPECT_EQ(tracks.size(), static_cast<size_t>(kThreads));
}

// The layout puts each edge of a busy track at least a microsecond after
// the one before, so a track of many short slices lies later than its true
// times: an arrow's step there can fall after the arrow's end on another
// track. The step is left out; the arrow stays, forwards.
TEST_F(TraceTest, AStepThatABusyTrackPutsAfterItsArrowsEndIsLeftOut) {
    std::atomic<uint64_t> taken{0};
    TraceBuffer main(0, &taken, 1000), scheduler(1, &taken, 1000), worker(2, &taken, 1000);
    main.SetRole(ThreadRole::Main);
    scheduler.SetRole(ThreadRole::Scheduler);
    worker.SetRole(ThreadRole::Worker);
    auto add = [](TraceBuffer& buffer, EventKind kind, const char* name, int64_t begin, int64_t end,
                  uint64_t flow) {
        buffer.Add(kind, name, begin, end, Ids(), ValueKind::None, 0, flow, nullptr);
    };
    constexpr uint64_t kArrow = 1;
    add(main, EventKind::FlowStart, "task", 500, 500, kArrow);
    add(main, EventKind::Slice, "schedule task", 0, 1000, 0);
    // 30 slices in 3 µs, laid out over 60 µs; the step is in the last.
    for (int i = 0; i < 30; ++i)
        add(scheduler, EventKind::Slice, "scan", 2000 + i * 100, 2050 + i * 100, 0);
    add(scheduler, EventKind::FlowStep, "task", 4920, 4920, kArrow);
    add(worker, EventKind::FlowEnd, "task", 5100, 5100, kArrow);
    add(worker, EventKind::Slice, "task run", 5000, 6000, 0);

    for (TraceBuffer* buffer : {&main, &scheduler, &worker}) ASSERT_TRUE(buffer->Decode(0, 0, 1.0));
    TraceWriter writer({&main, &scheduler, &worker}, TraceWriter::Summary());
    std::string text;
    ASSERT_TRUE(writer.Write([&](const char* data, size_t size) {
        text.append(data, size);
        return true;
    }));
    {
        std::ofstream file(path_, std::ios::binary);
        file << text;
    }
    TraceCheck check;
    ASSERT_TRUE(check.Load(path_));
    EXPECT_EQ(check.problems(), std::vector<std::string>()) << text;
    ASSERT_EQ(check.arrows().size(), 1u);
    EXPECT_EQ(check.arrows()[0].from, "schedule task");
    EXPECT_EQ(check.arrows()[0].to, "task run");
    EXPECT_EQ(check.arrows()[0].steps, 0);
}

// The buffer's compact stream against the straightforward store, a plain
// vector of records, on the same random sequences: times far apart and
// close, going back (an outer slice after its inner ones) and forth, every
// kind, IDs absent and present, numbers of every kind and sign, text,
// arrows, and more names than the buffer gives codes to; with the cap
// below and above the sequence. Compared after decoding, on a clock turned
// as the writer's is.
TEST(TraceBufferTest, DecodesWhatTheStraightforwardStoreHolds) {
    constexpr int kNames = 5000;  // past the codes, some go as pointers
    std::vector<std::string> names;
    for (int i = 0; i < kNames; ++i) names.push_back("name " + std::to_string(i));
    const char* const texts[] = {"", "record text", "x"};
    const EventKind kinds[] = {EventKind::Slice, EventKind::FlowStart, EventKind::FlowStep,
                               EventKind::FlowEnd, EventKind::Counter};
    const ValueKind values[] = {ValueKind::None,          ValueKind::DueInMs, ValueKind::LatenessUs,
                                ValueKind::LatenessTicks, ValueKind::Count,   ValueKind::WaitMs};
    struct Clock {
        int64_t originTicks, originNs;
        double nsPerTick;
    };
    for (const uint32_t seed : {1u, 2u, 3u, 4u}) {
        for (const uint64_t cap : {uint64_t{1} << 40, uint64_t{7777}}) {
            SCOPED_TRACE("seed " + std::to_string(seed) + ", cap " + std::to_string(cap));
            std::mt19937_64 random(seed);
            auto pick = [&](uint64_t n) { return static_cast<uint64_t>(random() % n); };
            auto id = [&]() -> uint32_t {
                switch (pick(4)) {
                    case 0:
                        return kNoId;
                    case 1:
                        return static_cast<uint32_t>(pick(100));
                    case 2:
                        return static_cast<uint32_t>(random());
                    default:
                        return kNoId - 1;
                }
            };
            // A few names, or more than the buffer gives codes to.
            const size_t nameSpan = seed % 2 == 0 ? 30 : kNames;
            std::atomic<uint64_t> taken{0};
            TraceBuffer buffer(0, &taken, cap);
            std::vector<TraceEvent> model;
            constexpr int kEvents = 30000;
            int64_t time = static_cast<int64_t>(random() >> 8) - (int64_t{1} << 54);
            for (int i = 0; i < kEvents; ++i) {
                TraceEvent e{};
                e.kind = kinds[pick(5)];
                switch (pick(4)) {  // the distance from the event before
                    case 0:
                        break;
                    case 1:
                        time += static_cast<int64_t>(pick(300));
                        break;
                    case 2:
                        time -= static_cast<int64_t>(pick(5000));
                        break;
                    default:
                        time += static_cast<int64_t>(pick(uint64_t{1} << 41)) - (int64_t{1} << 40);
                }
                e.beginNs = time;
                e.endNs = time;
                if (e.kind == EventKind::Slice) {
                    e.endNs += pick(3) == 0
                                   ? 0
                                   : static_cast<int64_t>(pick(uint64_t{1} << (pick(40) + 1)));
                    if (pick(20) == 0) e.endNs = time - static_cast<int64_t>(pick(100));
                    time = e.endNs;
                }
                e.name = names[pick(nameSpan)].c_str();
                e.module = id();
                e.interface = pick(8) == 0 ? kNoId : id();
                e.command = id();
                e.valueKind = values[pick(6)];
                switch (pick(4)) {
                    case 0:
                        e.value = 0;
                        break;
                    case 1:
                        e.value = -static_cast<int64_t>(pick(1000000));
                        break;
                    case 2:
                        e.value = static_cast<int64_t>(pick(1000));
                        break;
                    default:
                        e.value = static_cast<int64_t>(random() >> 12) - (int64_t{1} << 51);
                }
                e.text = pick(3) == 0 ? texts[pick(3)] : nullptr;
                const bool flow = e.kind != EventKind::Slice && e.kind != EventKind::Counter;
                e.flow = flow ? (pick(2) == 0 ? random() | 1 : pick(1000) + 1) : 0;
                if (e.kind == EventKind::Slice && pick(3) == 0) {  // a call's slice
                    e.valueKind = ValueKind::None;
                    e.value = 0;
                    e.text = nullptr;
                    buffer.AddSlice(buffer.NameCode(e.name), e.name, e.beginNs, e.endNs, e.module,
                                    e.interface, e.command);
                } else {
                    buffer.Add(e);
                }
                if (model.size() < cap) model.push_back(e);
            }
            const Clock clock{static_cast<int64_t>(pick(1000)), 5000000000, 0.37};
            ASSERT_TRUE(buffer.Decode(clock.originTicks, clock.originNs, clock.nsPerTick));
            auto steady = [&](int64_t ticks) {
                return clock.originNs +
                       static_cast<int64_t>(static_cast<double>(ticks - clock.originTicks) *
                                            clock.nsPerTick);
            };
            EXPECT_EQ(buffer.recorded(), model.size());
            EXPECT_EQ(buffer.dropped(), kEvents - model.size());
            ASSERT_EQ(buffer.size(), model.size());
            for (size_t i = 0; i < model.size(); ++i) {
                const TraceEvent& want = model[i];
                const TraceEvent& got = buffer.at(i);
                SCOPED_TRACE("event " + std::to_string(i));
                ASSERT_EQ(got.kind, want.kind);
                ASSERT_EQ(got.name, want.name);
                ASSERT_EQ(got.beginNs, steady(want.beginNs));
                ASSERT_EQ(got.endNs, steady(want.endNs));
                ASSERT_EQ(got.module, want.module);
                ASSERT_EQ(got.interface, want.interface);
                ASSERT_EQ(got.command, want.command);
                if (want.valueKind == ValueKind::LatenessTicks) {
                    ASSERT_EQ(got.valueKind, ValueKind::LatenessUs);
                    ASSERT_EQ(got.value,
                              static_cast<int64_t>(static_cast<double>(want.value) * 0.37) / 1000);
                } else {
                    ASSERT_EQ(got.valueKind, want.valueKind);
                    ASSERT_EQ(got.value, want.value);
                }
                ASSERT_EQ(got.text, want.text);
                ASSERT_EQ(got.flow, want.flow);
            }
        }
    }
}

namespace {
std::vector<TraceEvent> g_chained;  // the main track's slices, from the hook
void KeepMainSlices(const TraceBuffer& buffer) {
    if (buffer.role() != ThreadRole::Main) return;
    for (size_t i = 0; i < buffer.size(); ++i) {
        if (buffer.at(i).kind == EventKind::Slice) g_chained.push_back(buffer.at(i));
    }
}
}  // namespace

// A chain's slices abut: each ends exactly where the next begins, also
// across its batches, and a slice whose work threw still ends (when the
// chain unwinds), inside the slice around the chain.
TEST_F(TraceTest, AChainsSlicesAbutAndOneThatThrowsStillEnds) {
    constexpr uint32_t kCalls = 40;  // more than a batch
    g_chained.clear();
    testing::SetDecodedBufferLookForTesting(&KeepMainSlices);
    StartRecording();
    auto work = [] {  // long enough to show on the steady clock
        const int64_t begin = NowNs();
        while (NowNs() - begin < 2000) {
        }
    };
    try {
        Span outer("outer");
        SliceChain chain("call");
        chain.Start();
        for (uint32_t i = 0; i < kCalls; ++i) {
            chain.Begin(Ids{20 + i, 1, 600});
            work();
            if (i == kCalls - 1) throw std::runtime_error("subscriber");
            chain.End();
        }
    } catch (const std::runtime_error&) {
    }
    TraceCheck check;
    StopAndLoad(&check);
    testing::SetDecodedBufferLookForTesting(nullptr);
    ASSERT_EQ(g_chained.size(), kCalls + 1) << check.text();
    const TraceEvent& outer = g_chained[kCalls];
    EXPECT_STREQ(outer.name, "outer");
    for (uint32_t i = 0; i < kCalls; ++i) {
        const TraceEvent& call = g_chained[i];
        SCOPED_TRACE(i);
        EXPECT_STREQ(call.name, "call");
        EXPECT_EQ(call.module, 20 + i);
        EXPECT_EQ(call.interface, 1u);
        EXPECT_EQ(call.command, 600u);
        EXPECT_LT(call.beginNs, call.endNs);
        if (i > 0) {
            EXPECT_EQ(call.beginNs, g_chained[i - 1].endNs);
        }
        EXPECT_GE(call.beginNs, outer.beginNs);
        EXPECT_LE(call.endNs, outer.endNs);
    }
    EXPECT_EQ(check.SlicesNamed("call ").size(), kCalls);
}

TEST_F(TraceTest, PastTheCapEventsAreCountedAsDropped) {
    StartRecording(10);
    constexpr int kPerThread = 300;
    auto record = [] {
        for (int i = 0; i < kPerThread; ++i) Span slice("slice");
    };
    std::thread other(record);
    record();
    other.join();
    TraceCheck check;
    StopAndLoad(&check);
    EXPECT_EQ(check.Other("max_events"), 10);
    EXPECT_EQ(check.Other("recorded_events"), 10);
    EXPECT_EQ(check.Other("recorded_events") + check.Other("dropped_events"), 2 * kPerThread);
    EXPECT_EQ(check.slices().size(), 10u);
}

TEST_F(TraceTest, RecordTextOnlyWhenThePayloadIsAsked) {
    const char text[] = "say \"hi\"\\ \xe9\x01 and more text past the limit";
    for (const bool payload : {false, true}) {
        SCOPED_TRACE(payload);
        StartRecording(TraceSettings::kDefaultMaxEvents, payload);
        {
            Span call("call");
            call.SetText(text, 12);
        }
        TraceCheck check;
        StopAndLoad(&check);
        ASSERT_EQ(check.slices().size(), 1u);
        EXPECT_EQ(check.slices()[0].record, payload ? "say \"hi\"\\ \xc3\xa9\x01" : "");
        if (!payload) {
            EXPECT_EQ(check.text().find("say"), std::string::npos);
        }
    }
}

// A thread that records while the recording stops and starts again: it
// never touches a freed buffer (asan, tsan), and writes into the new one.
TEST_F(TraceTest, AThreadRecordingThroughStopAndRestartIsSafe) {
    std::atomic<bool> done{false};
    std::atomic<int> rounds{0};
    StartRecording();
    std::thread busy([&] {
        SetThreadRole(ThreadRole::Worker);
        while (!done.load()) {
            if (Recording()) RecordCounter("busy", rounds.fetch_add(1));
            Span slice("slice");
        }
    });
    while (rounds.load() < 100) std::this_thread::yield();
    std::string error;
    ASSERT_TRUE(StopAndWrite(&error)) << error;
    const int before = rounds.load();  // none counts while nothing records
    StartRecording(1000);
    while (rounds.load() < before + 100) std::this_thread::yield();
    done = true;
    busy.join();
    TraceCheck check;
    StopAndLoad(&check);
    EXPECT_FALSE(check.Counter("busy").empty());
    EXPECT_GE(check.Counter("busy").front(), before);
}

TEST_F(TraceTest, AnUnwritablePathGivesNoRecordingAndSaysWhy) {
    TraceSettings settings;
    settings.path = (dir_ / "no such folder" / "trace.json").string();
    std::string error;
    EXPECT_FALSE(StartWith(settings, &error));
    EXPECT_NE(error.find("no such folder"), std::string::npos) << error;
    EXPECT_FALSE(Recording());
    { Span ignored("slice"); }
    EXPECT_TRUE(StopAndWrite(&error));
}

size_t FullDisk(const void*, size_t size, FILE*) {
    errno = ENOSPC;
    return size / 2;
}

TEST_F(TraceTest, AFullDiskLeavesTheOlderFileAndNoTemporaryOne) {
    {
        std::ofstream older(path_);
        older << "older";
    }
    StartRecording();
    { Span slice("slice"); }
    testing::SetFileWriteForTesting(FullDisk);
    std::string error;
    EXPECT_FALSE(StopAndWrite(&error));
    EXPECT_NE(error.find(strerror(ENOSPC)), std::string::npos) << error;
    EXPECT_FALSE(Recording());
    std::ifstream older(path_);
    std::string content;
    older >> content;
    EXPECT_EQ(content, "older");
    EXPECT_EQ(Strays(), std::vector<std::string>());
}

TEST(TraceSettingsTest, ReadsTheVariables) {
    struct Case {
        const char* trace;
        const char* max;
        const char* payload;
        std::string path;
        uint64_t maxEvents;
        bool withPayload;
        bool error;
    };
    const uint64_t d = TraceSettings::kDefaultMaxEvents;
    const Case cases[] = {
        {nullptr, "5", "1", "", d, false, false},  // no trace asked: the rest is not read
        {"", nullptr, nullptr, "", d, false, false},
        {"t.json", nullptr, nullptr, "t.json", d, false, false},
        {"t.json", "100", "1", "t.json", 100, true, false},
        {"t.json", "100000000", "0", "t.json", 100000000, false, false},
        {"t.json", nullptr, "", "t.json", d, false, false},
        {"t.json", "0", nullptr, "", d, false, true},
        {"t.json", "", nullptr, "", d, false, true},
        {"t.json", "12x", nullptr, "", d, false, true},
        {"t.json", "-5", nullptr, "", d, false, true},
        {"t.json", "100000001", nullptr, "", d, false, true},
        {"t.json", "99999999999999999999999", nullptr, "", d, false, true},
        {"t.json", nullptr, "yes", "", d, false, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.trace ? c.trace : "(unset)") + " " +
                     (c.max ? c.max : "(unset)") + " " + (c.payload ? c.payload : "(unset)"));
        std::string error;
        const TraceSettings s = TraceSettings::Read(c.trace, c.max, c.payload, &error);
        EXPECT_EQ(s.path, c.path);
        EXPECT_EQ(s.maxEvents, c.maxEvents);
        EXPECT_EQ(s.payload, c.withPayload);
        EXPECT_EQ(!error.empty(), c.error) << error;
    }
}

}  // namespace
}  // namespace trace
}  // namespace broker
