// The module's own trace in the reference host, which loads the module:
// a scenario of deliveries and tasks run with BROKER_TRACE set gives a file
// that the viewers read right and that holds every delivery and task of the
// scenario; the cap counts what it drops; a trace that cannot be had leaves
// the module working and says so once.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <string.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "broker/data_handle_wrapper.h"
#include "broker/ids.h"
#include "broker/records.h"
#include "refhost/reference_host.h"
#include "tests/support/message_leak_check.h"
#include "tests/support/sync.h"
#include "tests/support/trace_check.h"

namespace broker {
namespace {

namespace fs = std::filesystem;
using test_support::TraceCheck;
using test_support::WaitUntil;

constexpr uint32_t kDelivered = 5000;  // deliveries
constexpr uint32_t kTask = 5001;       // tasks due at once and soon
constexpr uint32_t kRunNow = 5002;     // a task due in an hour, run now
constexpr uint32_t kStored = 5003;     // a task due in an hour, never run
constexpr int64_t kFileTimePerMs = 10000;
constexpr int64_t kHour = 3600LL * 1000 * kFileTimePerMs;

void SetVariable(const char* name, const char* value) {
#ifdef _WIN32
    _putenv_s(name, value != nullptr ? value : "");
#else
    if (value != nullptr) {
        setenv(name, value, 1);
    } else {
        unsetenv(name);
    }
#endif
}

class ModuleTraceTest : public kivo_msg::testing::MessageLeakCheck {
  protected:
    void SetUp() override {
        MessageLeakCheck::SetUp();
        dir_ = fs::temp_directory_path() /
               ("broker_module_trace_" +
                std::string(::testing::UnitTest::GetInstance()->current_test_info()->name()) + "_" +
                std::to_string(std::random_device()()));
        fs::create_directories(dir_);
        path_ = (dir_ / "module.json").string();
        for (uint32_t module : {7u, 8u}) {
            host_.RegisterInterface(module, module * 10 + 1,
                                    [this](uint32_t command, void*, void*) {
                                        ++calls_[command - kDelivered];
                                        return refhost::kHostSuccess;
                                    });
        }
    }
    void TearDown() override {
        for (const char* name : {"BROKER_TRACE", "BROKER_TRACE_MAX_EVENTS", "BROKER_TRACE_PAYLOAD"})
            SetVariable(name, nullptr);
        module_.reset();
        host_.UnloadAllModules();
        std::error_code ignored;
        fs::remove_all(dir_, ignored);
        MessageLeakCheck::TearDown();
    }

    void Load() {
        std::string error;
        module_ = host_.LoadModule(BROKER_MODULE_PATH, &error);
        ASSERT_NE(module_, nullptr) << error;
        ASSERT_EQ(module_->Initialize(host_.Table()), RC_SUCCESS);
    }
    void Call(uint32_t command, void* input, void* output) {
        const uint32_t handle = host_.GetInterface(kModuleId, 41);
        ASSERT_NE(handle, 0u);
        host_.SendCommand(handle, command, input, output);
        host_.ReleaseInterface(handle);
    }
    void Subscribe(uint32_t module, uint32_t order, uint32_t command) {
        KIVO_DataHandleWrapper message(0u);
        KIVO_Msg_PutUInt32(message.handle, TAG_ORDER, order);
        KIVO_Msg_PutUInt32(message.handle, TAG_MODULE_ID, module);
        KIVO_Msg_PutUInt32(message.handle, TAG_INTERFACE_ID, module * 10 + 1);
        KIVO_Msg_PutUInt32(message.handle, TAG_ID_LIST, command);
        Call(CMD_SUBSCRIBE, &message, nullptr);
    }
    void Deliver(bool sync) {
        std::unique_ptr<KIVO_CommandRecord> record(new KIVO_CommandRecord());
        memset(record.get(), 0, sizeof(*record));
        record->commandId = kDelivered;
        record->deliveryMode = sync ? 1u : 0u;
        snprintf(record->text, sizeof(record->text), "private text");
        KIVO_Msg_CreateDataHandle(7, &record->dataHandle);
        uint8_t reply[72] = {};
        Call(CMD_DELIVER_COMMAND, record.get(), reply);
        KIVO_Msg_DestroyDataHandle(&record->dataHandle);
    }
    void Schedule(uint32_t command, int64_t dueTime) {
        std::unique_ptr<KIVO_Task> task(new KIVO_Task());
        task->commandId = command;
        task->dueTime = dueTime;
        snprintf(task->text, sizeof(task->text), "private task");
        Call(CMD_SCHEDULE_TASK, task.get(), nullptr);
    }
    void RunNow(uint32_t command) {
        KIVO_DataHandleWrapper message(0u);
        KIVO_Msg_PutUInt32(message.handle, TAG_ID_LIST, command);
        Call(CMD_RUN_TASKS_NOW, &message, nullptr);
    }

    // Two subscribers of every command; a synchronous and an asynchronous
    // delivery; a task due at once, one due soon, one due in an hour that a
    // run-now request runs, and one that is still stored at the end.
    void PlayScenario() {
        for (uint32_t command : {kDelivered, kTask, kRunNow, kStored}) {
            Subscribe(7, 1, command);
            Subscribe(8, 2, command);
        }
        Deliver(true);
        ASSERT_EQ(calls_[0].load(), 2);
        Deliver(false);
        ASSERT_TRUE(WaitUntil([&] { return calls_[0].load() == 4; }));
        Schedule(kTask, 0);
        Schedule(kTask, -20 * kFileTimePerMs);
        ASSERT_TRUE(WaitUntil([&] { return calls_[1].load() == 4; }));
        Schedule(kRunNow, -kHour);
        Schedule(kStored, -kHour);
        RunNow(kRunNow);
        ASSERT_TRUE(WaitUntil([&] { return calls_[2].load() == 2; }));
        ASSERT_EQ(module_->Uninitialize(), RC_SUCCESS);
    }

    refhost::ReferenceHost host_;
    std::shared_ptr<refhost::LoadedModule> module_;
    std::atomic<int> calls_[4] = {};  // by command, from kDelivered
    fs::path dir_;
    std::string path_;
};

// The calls of `slices` that lie within `outer` on its track.
size_t CallsWithin(const std::vector<TraceCheck::Slice>& slices, const TraceCheck::Slice& outer) {
    return std::count_if(slices.begin(), slices.end(), [&](const TraceCheck::Slice& s) {
        return s.tid == outer.tid && s.name.rfind("call ", 0) == 0 && s.ts > outer.ts &&
               s.ts + s.dur < outer.ts + outer.dur;
    });
}

TEST_F(ModuleTraceTest, AScenarioGivesATraceOfItsDeliveriesTasksAndThreads) {
    SetVariable("BROKER_TRACE", path_.c_str());
    Load();
    PlayScenario();
    TraceCheck check;
    ASSERT_TRUE(check.Load(path_));
    EXPECT_EQ(check.problems(), std::vector<std::string>()) << check.text();
    const auto& all = check.slices();

    // Every subscriber call, each named by its subscriber, inside the
    // delivery or the run that made it.
    EXPECT_EQ(check.SlicesNamed("call 7:71").size(), 5u);
    EXPECT_EQ(check.SlicesNamed("call 8:81").size(), 5u);
    const auto sync = check.SlicesNamed("deliver sync (command 5000)");
    ASSERT_EQ(sync.size(), 1u);
    EXPECT_EQ(check.ThreadName(sync[0].tid), "main");
    EXPECT_EQ(CallsWithin(all, sync[0]), 2u);
    const auto async = check.SlicesNamed("deliver async (command 5000)");
    ASSERT_EQ(async.size(), 1u);
    const auto delivery = check.SlicesNamed("delivery (command 5000)");
    ASSERT_EQ(delivery.size(), 1u);
    EXPECT_EQ(check.ThreadName(delivery[0].tid).rfind("delivery ", 0), 0u);
    EXPECT_EQ(CallsWithin(all, delivery[0]), 2u);
    EXPECT_EQ(check.SlicesNamed("delivery thread started").size(), 1u);

    const auto runs = check.SlicesNamed("task run");
    ASSERT_EQ(runs.size(), 3u);
    for (const auto& run : runs) {
        EXPECT_EQ(check.ThreadName(run.tid).rfind("worker ", 0), 0u) << run.name;
        EXPECT_EQ(CallsWithin(all, run), 2u) << run.name;
        EXPECT_EQ(run.numbers.count("lateness_us"), 1u) << run.name;
    }
    EXPECT_EQ(check.SlicesNamed("schedule task").size(), 4u);
    EXPECT_FALSE(check.SlicesNamed("scan").empty());

    // The arrows: the dispatch to its delivery thread, each registration to
    // its run, through the scan that took it when it was stored.
    int toDelivery = 0, immediate = 0, throughScan = 0;
    for (const auto& arrow : check.arrows()) {
        if (arrow.from == "deliver async (command 5000)" && arrow.to == "delivery (command 5000)")
            ++toDelivery;
        if (arrow.from.rfind("schedule task", 0) == 0 && arrow.to.rfind("task run", 0) == 0)
            ++(arrow.steps == 0 ? immediate : throughScan);
    }
    EXPECT_EQ(toDelivery, 1);
    EXPECT_EQ(immediate, 1);
    EXPECT_EQ(throughScan, 2);

    // The scheduler's wake-ups and why, the pool's counters, the teardown.
    EXPECT_FALSE(check.SlicesNamed("wake: timer").empty());
    EXPECT_FALSE(check.SlicesNamed("wake: run-now").empty());
    EXPECT_EQ(check.SlicesNamed("wake: stop").size(), 1u);
    EXPECT_FALSE(check.Counter("queue length").empty());
    EXPECT_FALSE(check.Counter("busy workers").empty());
    EXPECT_EQ(check.Counter("busy workers").back(), 0);
    EXPECT_EQ(check.SlicesNamed("Uninitialize").size(), 1u);
    EXPECT_FALSE(check.SlicesNamed("teardown: ").empty());
    const auto names = check.ThreadNames();
    EXPECT_NE(std::find(names.begin(), names.end(), "scheduler"), names.end());

    EXPECT_EQ(check.Other("dropped_events"), 0);
    // No record text without BROKER_TRACE_PAYLOAD=1.
    EXPECT_EQ(check.text().find("private"), std::string::npos);
}

// While the module records, its folder holds nothing of the trace: a module
// unloaded without Uninitialize (or a host that ends without calling it)
// leaves no file behind. The place was probed at Initialize; the file
// appears, whole, at Uninitialize.
TEST_F(ModuleTraceTest, WhileItRecordsNothingOfTheTraceIsOnDisk) {
    SetVariable("BROKER_TRACE", path_.c_str());
    Load();
    Subscribe(7, 1, kDelivered);
    Deliver(true);
    Schedule(kTask, 0);
    ASSERT_TRUE(WaitUntil([&] { return calls_[0].load() == 1; }));
    EXPECT_EQ(std::distance(fs::directory_iterator(dir_), fs::directory_iterator()), 0);
    ASSERT_EQ(module_->Uninitialize(), RC_SUCCESS);
    std::vector<std::string> files;
    for (const auto& entry : fs::directory_iterator(dir_))
        files.push_back(entry.path().filename().string());
    EXPECT_EQ(files, std::vector<std::string>{"module.json"});
}

TEST_F(ModuleTraceTest, WithThePayloadAskedTheRecordTextIsThere) {
    SetVariable("BROKER_TRACE", path_.c_str());
    SetVariable("BROKER_TRACE_PAYLOAD", "1");
    Load();
    PlayScenario();
    TraceCheck check;
    ASSERT_TRUE(check.Load(path_));
    for (const auto& call : check.SlicesNamed("deliver sync"))
        EXPECT_EQ(call.record, "private text");
    for (const auto& run : check.SlicesNamed("task run")) EXPECT_EQ(run.record, "private task");
}

TEST_F(ModuleTraceTest, AFullCapCountsTheEventsItDropped) {
    SetVariable("BROKER_TRACE", path_.c_str());
    SetVariable("BROKER_TRACE_MAX_EVENTS", "20");
    Load();
    PlayScenario();
    TraceCheck check;
    ASSERT_TRUE(check.Load(path_));
    EXPECT_EQ(check.problems(), std::vector<std::string>()) << check.text();
    EXPECT_LE(check.Other("recorded_events"), 20);
    EXPECT_GT(check.Other("dropped_events"), 0);
    EXPECT_EQ(check.Other("max_events"), 20);
}

// A trace that cannot be had: the module works as without it, one line on
// standard error says why, and no file is left.
TEST_F(ModuleTraceTest, ATraceThatCannotBeHadLeavesTheModuleWorkingAndSaysSoOnce) {
    const std::string unwritable = (dir_ / "no such folder" / "module.json").string();
    struct Case {
        const char* what;
        std::string trace;
        const char* max;
        const char* payload;
        const char* said;
    } cases[] = {
        {"unwritable", unwritable, nullptr, nullptr, "no such folder"},
        {"bad cap", path_, "many", nullptr, "BROKER_TRACE_MAX_EVENTS=many"},
        {"bad payload", path_, nullptr, "yes", "BROKER_TRACE_PAYLOAD=yes"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        for (auto& count : calls_) count = 0;
        SetVariable("BROKER_TRACE", c.trace.c_str());
        SetVariable("BROKER_TRACE_MAX_EVENTS", c.max);
        SetVariable("BROKER_TRACE_PAYLOAD", c.payload);
        ::testing::internal::CaptureStderr();
        Load();
        PlayScenario();
        const std::string said = ::testing::internal::GetCapturedStderr();
        EXPECT_EQ(std::count(said.begin(), said.end(), '\n'), 1) << said;
        EXPECT_NE(said.find(c.said), std::string::npos) << said;
        EXPECT_FALSE(fs::exists(c.trace));
        EXPECT_EQ(std::distance(fs::directory_iterator(dir_), fs::directory_iterator()), 0);
        module_.reset();
        host_.UnloadAllModules();
    }
}

}  // namespace
}  // namespace broker
