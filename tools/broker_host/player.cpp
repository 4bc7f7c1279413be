// The player: in-process interfaces, the steps, and the report afterwards.
#include "broker_host/player.h"

#include <string.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <deque>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include "broker/data_handle_wrapper.h"
#include "broker/ids.h"
#include "broker/records.h"
#include "broker/task_callback.h"
#include "broker_host/names.h"
#include "broker_host/report_builder.h"
#include "kivo_msg/kivo_msg_inspect.h"

namespace broker_host {
namespace {

using Clock = std::chrono::steady_clock;

// Marks the broker as the code that runs on a thread (see tRunning).
const std::string kBrokerName = "broker";

// Where the host's mark sits in a record's body, and what it holds.
constexpr size_t kMarkOffset = 908;
constexpr uint8_t kMarkDelivery = 'D';
constexpr uint8_t kMarkTask = 'T';

void PutMark(uint8_t* body, uint8_t kind, uint32_t index) {
    body[kMarkOffset] = 'B';
    body[kMarkOffset + 1] = 'H';
    body[kMarkOffset + 2] = kind;
    body[kMarkOffset + 3] = 0;
    memcpy(body + kMarkOffset + 4, &index, sizeof(index));
}

bool ReadMark(const uint8_t* body, uint8_t* kind, uint32_t* index) {
    if (body[kMarkOffset] != 'B' || body[kMarkOffset + 1] != 'H' || body[kMarkOffset + 3] != 0) {
        return false;
    }
    *kind = body[kMarkOffset + 2];
    memcpy(index, body + kMarkOffset + 4, sizeof(*index));
    return *kind == kMarkDelivery || *kind == kMarkTask;
}

// File time (100-ns units since 1601) of the system clock now.
int64_t FileTimeNow() {
    constexpr int64_t kUnixEpochAsFileTime = 116444736000000000LL;
    auto since = std::chrono::system_clock::now().time_since_epoch();
    return kUnixEpochAsFileTime +
           std::chrono::duration_cast<std::chrono::nanoseconds>(since).count() / 100;
}

std::string Fixed(const char* text, size_t limit) {
    return std::string(text, strnlen(text, limit));
}

std::string DescribeMessage(KIVO_DataHandle handle) {
    if (handle.words[2] == 0) return "";
    kivo_msg::MessageSnapshot snapshot = kivo_msg::Inspect(handle);
    if (!snapshot.valid) return "a message that is gone";
    std::string text = "message type " + std::to_string(snapshot.type);
    size_t shown = 0;
    for (const kivo_msg::PutSnapshot& put : snapshot.puts) {
        text += shown == 0 ? ": " : ", ";
        if (++shown > 4) {
            text += "...";
            break;
        }
        text += std::to_string(put.tag) + "=";
        if (put.kind == kivo_msg::PutKind::WString) {
            std::string narrow;
            for (char16_t c : put.text) narrow += c < 0x80 ? static_cast<char>(c) : '?';
            text += Quote(narrow);
        } else if (put.kind == kivo_msg::PutKind::Int32) {
            text += std::to_string(put.AsInt32());
        } else {
            text += std::to_string(put.value);
        }
    }
    if (!snapshot.children.empty()) {
        text += " (" + std::to_string(snapshot.children.size()) + " nested)";
    }
    return text;
}

void FillMessage(KIVO_DataHandle handle, const MessageSpec& spec) {
    for (const MessageValue& value : spec.values) {
        switch (value.kind) {
            case MessageValue::Kind::UInt32:
                KIVO_Msg_PutUInt32(handle, value.tag, value.value);
                break;
            case MessageValue::Kind::Int32:
                KIVO_Msg_PutInt32(handle, value.tag, static_cast<int32_t>(value.value));
                break;
            case MessageValue::Kind::Text: {
                std::u16string wide(value.text.begin(), value.text.end());
                KIVO_Msg_PutWString(handle, value.tag, wide.data(),
                                    static_cast<uint32_t>(wide.size()));
                break;
            }
        }
    }
}

// The texts in a 72-byte area, each with its offset.
std::vector<std::pair<uint32_t, std::string>> AreaTexts(const uint8_t* area) {
    std::vector<std::pair<uint32_t, std::string>> texts;
    for (uint32_t i = 0; i < 72;) {
        if (area[i] == 0) {
            ++i;
            continue;
        }
        uint32_t begin = i;
        std::string text;
        while (i < 72 && area[i] != 0) text += static_cast<char>(area[i++]);
        texts.emplace_back(begin, text);
    }
    return texts;
}

std::string AreaLabel(const std::vector<std::pair<uint32_t, std::string>>& texts) {
    if (texts.empty()) return "reply area empty";
    std::string label = "reply area";
    for (size_t i = 0; i < texts.size(); ++i) {
        label += (i == 0 ? " " : ", ") + Quote(texts[i].second) + " at +" +
                 std::to_string(texts[i].first);
    }
    return label;
}

using RawEvent = PlayEvent;

uint8_t CollectTask(KIVO_TaskEntry* entry, uintptr_t context);

// "3.9.1152.0": what the module's GetModuleVersion says.
std::string VersionOf(refhost::LoadedModule& module) {
    ModuleVersion version{};
    module.GetModuleVersion(&version);
    return std::to_string(version.major) + "." + std::to_string(version.minor) + "." +
           std::to_string(version.build) + "." + std::to_string(version.revision);
}

// The module whose code runs on this thread, as far as the player knows: set
// while the player calls a listed module's export and while the host passes a
// call on to a module's interface. Null on the broker's own threads and
// while a step calls the broker.
thread_local const std::string* tRunning = nullptr;

// The actions in progress on this thread, outermost first: a call of an
// interface runs its actions inside it, and an action that delivers
// synchronously may reach an interface whose actions run inside that call in
// turn.
thread_local std::vector<const Step*> tActions;

// The main step that the host's thread is running (null elsewhere).
thread_local const Step* tMainStep = nullptr;

// "interfaces[0].actions[0] 16 times": each step of a chain of actions, in
// the order of its first place in it, with how often it is there.
std::string ChainLabel(const std::vector<const Step*>& chain) {
    std::vector<std::pair<const Step*, size_t>> counts;
    for (const Step* step : chain) {
        auto it =
            std::find_if(counts.begin(), counts.end(),
                         [&](const std::pair<const Step*, size_t>& c) { return c.first == step; });
        if (it == counts.end()) {
            counts.emplace_back(step, 1);
        } else {
            ++it->second;
        }
    }
    std::string label;
    for (const auto& c : counts) {
        label += (label.empty() ? "" : ", ") + c.first->where +
                 (c.second == 1 ? std::string() : " " + std::to_string(c.second) + " times");
    }
    return label;
}

class RunningScope {
  public:
    explicit RunningScope(const std::string* running) : saved_(tRunning) { tRunning = running; }
    ~RunningScope() { tRunning = saved_; }
    RunningScope(const RunningScope&) = delete;
    RunningScope& operator=(const RunningScope&) = delete;

  private:
    const std::string* saved_;
};

class Player {
  public:
    Player(const Scenario& scenario, const std::string& modulePath,
           const std::atomic<bool>* interrupt)
        : s_(scenario), modulePath_(modulePath), interrupt_(interrupt) {
        for (size_t i = 0; i < s_.interfaces.size(); ++i) {
            firstCall_.push_back(std::make_unique<std::atomic<bool>>(true));
        }
    }

    Report Run() {
        start_ = Clock::now();
        startFileTime_ = FileTimeNow();
        report_.scenario = s_.name;
        report_.file = s_.file;
        report_.modulePath = modulePath_;
        for (const InterfaceSpec& spec : s_.interfaces) report_.lanes.push_back(Lane(spec));
        RegisterInterfaces();
        host_.SetModuleCallHook([this](refhost::LoadedModule& module,
                                       ICommonPluginInterface* target, uint32_t interfaceId,
                                       uint32_t command, void* input, void* output) {
            return OnModuleCall(module, target, interfaceId, command, input, output);
        });

        std::string error;
        module_ = host_.LoadModule(modulePath_, &error);
        if (module_ == nullptr) {
            report_.loadFailed = true;
            report_.loadError = error;
            report_.problems.push_back("the module did not load: " + error);
            return Finish();
        }
        report_.moduleId = module_->moduleId();
        report_.moduleVersion = VersionOf(*module_);
        LoadListedModules();

        if (Lifecycle("Plugin_Interface_Initialize",
                      [&] { return module_->Initialize(host_.Table()); })) {
            // Before PostInitialize: the peer's actions may call the interfaces.
            broker_ = module_->QueryInterface(broker::kTaskManagerInterfaceId);
            legacy_ = module_->QueryInterface(broker::kTranslatorInterfaceId);
            InitializeListedModules();
            Lifecycle("Plugin_Interface_PostInitialize", [&] { return module_->PostInitialize(); });
            for (ListedModule& m : listed_) {
                ListedLifecycle(m, "Plugin_Interface_PostInitialize",
                                [&] { return m.module->PostInitialize(); });
            }
            for (const Step& step : s_.steps) {
                if (refused_.load()) break;
                if (Interrupted()) {
                    Interrupt("before " + step.where + ": the steps from there on were not played");
                    break;
                }
                tMainStep = &step;
                RunStep(step, true);
                tMainStep = nullptr;
            }
            EnumerateAtShutdown();
            for (auto m = listed_.rbegin(); m != listed_.rend(); ++m) {
                ListedLifecycle(*m, "Plugin_Interface_PreUninitialize",
                                [&] { return m->module->PreUninitialize(); });
            }
            Lifecycle("Plugin_Interface_PreUninitialize",
                      [&] { return module_->PreUninitialize(); });
            for (auto m = listed_.rbegin(); m != listed_.rend(); ++m) {
                ListedLifecycle(*m, "Plugin_Interface_Uninitialize",
                                [&] { return m->module->Uninitialize(); });
            }
            Lifecycle("Plugin_Interface_Uninitialize", [&] { return module_->Uninitialize(); });
        }
        UnloadEverything();
        Report report = Finish();
        if (refused_.load()) {
            std::lock_guard<std::mutex> guard(lock_);
            throw PlayRefused(refusal_, lifecycleCalls_);
        }
        return report;
    }

  private:
    bool Interrupted() const { return interrupt_ != nullptr && interrupt_->load(); }

    // Stops the play: the report says where.
    void Interrupt(const std::string& where) {
        std::lock_guard<std::mutex> guard(lock_);
        if (report_.interrupted) return;  // the first place only
        report_.interrupted = true;
        report_.problems.push_back("interrupted (SIGINT) " + where);
    }

    // Sleeps for `duration`, or less when the play is interrupted.
    void Sleep(std::chrono::milliseconds duration) {
        const Clock::time_point until = Clock::now() + duration;
        for (Clock::time_point now = Clock::now(); now < until && !Interrupted();
             now = Clock::now()) {
            std::this_thread::sleep_for(std::min<Clock::duration>(until - now, kInterruptSlice));
        }
    }

    // How often a wait looks at the interrupt.
    static constexpr std::chrono::milliseconds kInterruptSlice{20};

    std::string Lane(const InterfaceSpec& spec) const {
        return spec.name + " (" + std::to_string(spec.moduleId) + ", " +
               std::to_string(spec.interfaceId) + ")";
    }

    double Ms(Clock::time_point t) const {
        return std::chrono::duration<double, std::milli>(t - start_).count();
    }

    RawEvent Begin() {
        RawEvent event;
        event.time = Clock::now();
        event.order = order_.fetch_add(1);
        event.thread = std::this_thread::get_id();
        return event;
    }

    // Records a call that has returned.
    void Record(RawEvent event) {
        event.end = Clock::now();
        std::lock_guard<std::mutex> guard(lock_);
        events_.push_back(std::move(event));
    }

    void Problem(const std::string& text) {
        std::lock_guard<std::mutex> guard(lock_);
        report_.problems.push_back(text);
    }

    // Calls a lifecycle export of `target` (the broker or a listed module)
    // and records the call.
    template <typename Call>
    uint32_t LifecycleCall(const char* name, Call call, const std::string& target) {
        {
            std::lock_guard<std::mutex> guard(lock_);
            lifecycleCalls_.push_back(target + " " + name);
        }
        RawEvent event = Begin();
        uint32_t result = call();
        event.line.direction = Direction::HostToModule;
        event.line.target = target;
        event.line.detail = name;
        event.line.hasResult = true;
        event.line.result = result;
        Record(std::move(event));
        return result;
    }

    // The same; a call that fails is a problem of the play.
    template <typename Call>
    bool Lifecycle(const char* name, Call call, const std::string& target = "broker") {
        const uint32_t result = LifecycleCall(name, call, target);
        if (result != RC_SUCCESS) {
            Problem((target == "broker" ? "" : target + ": ") + name + " returned " +
                    ResultLabel(result));
            return false;
        }
        return true;
    }

    // --- Modules beside the broker -------------------------------------------

    struct ListedModule {
        const ModuleSpec* spec = nullptr;
        std::shared_ptr<refhost::LoadedModule> module;
    };

    template <typename Call>
    bool ListedLifecycle(ListedModule& m, const char* name, Call call) {
        RunningScope running(&m.spec->name);
        return Lifecycle(name, call, m.spec->name);
    }

    // Who else holds `moduleId` already: the broker, a listed module before
    // `upTo`, or an interface of the scenario; empty when nobody does.
    std::string HolderOf(uint32_t moduleId, size_t upTo) const {
        if (moduleId == report_.moduleId) return "the broker";
        for (size_t i = 0; i < upTo; ++i) {
            if (listed_[i].module->moduleId() == moduleId) {
                return listed_[i].spec->where + " (" + Quote(listed_[i].spec->name) + ")";
            }
        }
        for (const InterfaceSpec& spec : s_.interfaces) {
            if (spec.moduleId == moduleId) {
                return spec.implicit ? "the broker's peer"
                                     : spec.where + " (" + Quote(spec.name) + ")";
            }
        }
        return "";
    }

    // Loads every listed module, before the broker's Initialize starts any
    // thread: listed_ is read without a lock from then on.
    void LoadListedModules() {
        for (const ModuleSpec& spec : s_.modules) {
            const std::string who = spec.where + " (" + Quote(spec.name) + "): ";
            std::string error;
            // Opened once on its own to learn its ID, so that the refusal can
            // say whose ID it repeats.
            std::shared_ptr<refhost::LoadedModule> probe =
                refhost::LoadedModule::Open(spec.file, &error);
            if (probe == nullptr) Refuse(who + error);
            const uint32_t id = probe->moduleId();
            const std::string holder = HolderOf(id, listed_.size());
            if (!holder.empty()) {
                Refuse(who + "module ID " + std::to_string(id) + " is that of " + holder);
            }
            ListedModule m;
            m.spec = &spec;
            m.module = host_.LoadModule(spec.file, &error);
            if (m.module == nullptr) Refuse(who + error);
            probe.reset();  // after the host's opening: the library stays loaded
            report_.modules.push_back(ModuleReport{spec.name, spec.file, id, VersionOf(*m.module)});
            listed_.push_back(std::move(m));
        }
    }

    // Initialize of each listed module in order, after the broker's. One
    // that fails refuses the play: the modules initialised so far, the
    // broker last, are uninitialised again.
    void InitializeListedModules() {
        for (size_t i = 0; i < listed_.size(); ++i) {
            ListedModule& m = listed_[i];
            uint32_t result = 0;
            {
                RunningScope running(&m.spec->name);
                result = LifecycleCall(
                    "Plugin_Interface_Initialize",
                    [&] { return m.module->Initialize(host_.Table()); }, m.spec->name);
            }
            if (result == RC_SUCCESS) continue;
            // Uninitialize of this one too, first: it may have started
            // something before it failed (and the framework's Uninitialize
            // does nothing on a module that is not initialised). No
            // PreUninitialize: no PostInitialize came before.
            for (size_t j = i + 1; j-- > 0;) {
                RunningScope running(&listed_[j].spec->name);
                LifecycleCall(
                    "Plugin_Interface_Uninitialize",
                    [&] { return listed_[j].module->Uninitialize(); }, listed_[j].spec->name);
            }
            LifecycleCall(
                "Plugin_Interface_Uninitialize", [&] { return module_->Uninitialize(); }, "broker");
            Refuse(m.spec->where + " (" + Quote(m.spec->name) +
                   "): Plugin_Interface_Initialize returned " + ResultLabel(result));
        }
    }

    [[noreturn]] void Refuse(const std::string& why) {
        UnloadEverything();
        std::lock_guard<std::mutex> guard(lock_);
        throw PlayRefused(why, lifecycleCalls_);
    }

    void UnloadEverything() {
        broker_ = legacy_ = nullptr;
        listed_.clear();
        module_.reset();
        host_.UnloadAllModules();
    }

    // The listed module with this ID, or null (the broker).
    const ListedModule* Listed(uint32_t moduleId) const {
        for (const ListedModule& m : listed_) {
            if (m.module->moduleId() == moduleId) return &m;
        }
        return nullptr;
    }

    // The lane of a listed module's interface, added at its first call.
    int ModuleLane(const ListedModule& m, uint32_t interfaceId) {
        const std::string name = m.spec->name + " (" + std::to_string(m.module->moduleId()) + ", " +
                                 std::to_string(interfaceId) + ")";
        std::lock_guard<std::mutex> guard(lock_);
        for (size_t i = 0; i < moduleLanes_.size(); ++i) {
            if (moduleLanes_[i].first == name) {
                return static_cast<int>(s_.interfaces.size() + i);
            }
        }
        moduleLanes_.emplace_back(name, m.spec->name);
        return static_cast<int>(s_.interfaces.size() + moduleLanes_.size() - 1);
    }

    // Who receives the calls of a lane: an interface's or a module's name.
    const std::string& Receiver(int lane) const {
        const size_t at = static_cast<size_t>(lane);
        return at < s_.interfaces.size() ? s_.interfaces[at].name
                                         : moduleLanes_[at - s_.interfaces.size()].second;
    }

    // A run of a task that a listed module scheduled carries no mark of the
    // host's: it is known by its command ID and text. The input is read only
    // for the command ID of such a task, whose runs and deliveries bring a
    // record (both have the text at the same place).
    void MatchModuleTask(uint32_t command, const void* input, RawEvent& event) {
        if (input == nullptr || event.line.task >= 0 || event.line.delivery >= 0) return;
        std::lock_guard<std::mutex> guard(lock_);
        for (const auto& known : moduleTasks_) {
            if (known.first != command) continue;
            const KIVO_Task* task = static_cast<const KIVO_Task*>(input);
            const std::string text = Fixed(task->text, sizeof(task->text));
            if (report_.tasks[known.second].text == text) {
                event.line.task = known.second;
                event.receivedText = text;
                event.line.detail = "task " + Quote(text);
                return;
            }
        }
    }

    // What a listed module sends to the broker, described as the host's own
    // steps are.
    std::string DescribeForBroker(uint32_t command, void* input, RawEvent& event) {
        if (input == nullptr) return "no input";
        switch (command) {
            case CMD_SUBSCRIBE:
            case CMD_SUBSCRIBE_2:
            case CMD_UNSUBSCRIBE:
            case CMD_UNSUBSCRIBE_2:
            case CMD_RUN_TASKS_NOW:
                return DescribeMessage(static_cast<KIVO_DataHandleWrapper*>(input)->handle);
            case CMD_DELIVER_COMMAND: {
                const KIVO_CommandRecord* record = static_cast<const KIVO_CommandRecord*>(input);
                return s_.CommandLabel(record->commandId) + " " +
                       Quote(Fixed(record->text, sizeof(record->text))) +
                       (record->deliveryMode == 1 ? " sync" : " async");
            }
            case CMD_SCHEDULE_TASK: {
                const KIVO_Task* task = static_cast<const KIVO_Task*>(input);
                TaskReport report;
                report.where = tRunning != nullptr ? *tRunning : "a module";
                report.command = task->commandId;
                report.text = Fixed(task->text, sizeof(task->text));
                report.dueLabel = task->dueTime == 0 ? "at once"
                                  : task->dueTime < 0
                                      ? "after " + std::to_string(-task->dueTime / 10000) + " ms"
                                      : "at file time " + std::to_string(task->dueTime);
                std::lock_guard<std::mutex> guard(lock_);
                report.scheduledMs = report.dueMs = Ms(event.time);
                event.line.task = static_cast<int>(report_.tasks.size());
                moduleTasks_.emplace_back(task->commandId, event.line.task);
                report_.tasks.push_back(report);
                return s_.CommandLabel(task->commandId) + " " + Quote(report.text) + " " +
                       report_.tasks.back().dueLabel;
            }
            default:
                return "";
        }
    }

    // Every SendCommand that reaches a module's interface, the broker's or a
    // listed module's, comes here from the host.
    uint32_t OnModuleCall(refhost::LoadedModule& module, ICommonPluginInterface* target,
                          uint32_t interfaceId, uint32_t command, void* input, void* output) {
        if (listed_.empty()) {
            return module.CallFunc(target, command, input, reinterpret_cast<uintptr_t>(output));
        }
        const ListedModule* callee = Listed(module.moduleId());
        const std::string* caller = tRunning;
        RawEvent event = Begin();
        event.input = input;
        CallLine& line = event.line;
        line.command = command;
        if (caller != nullptr && caller != &kBrokerName) line.from = *caller;
        if (callee == nullptr) {
            // Into the broker: from a listed module (or a thread of one).
            if (line.from.empty()) line.from = "a module";
            line.direction = Direction::HostToModule;
            line.target = "broker " + std::to_string(interfaceId);
            const char* name = ModuleCommandName(command);
            line.commandLabel = *name != '\0' ? std::string(name) + " " + std::to_string(command)
                                              : s_.CommandLabel(command);
            line.detail = DescribeForBroker(command, input, event);
        } else {
            line.direction = Direction::ModuleToHost;
            line.lane = ModuleLane(*callee, interfaceId);
            line.target = callee->spec->name + " (" + std::to_string(module.moduleId()) + ", " +
                          std::to_string(interfaceId) + ")";
            line.commandLabel = s_.CommandLabel(command);
            if (line.from.empty()) {
                line.detail = DescribeInput(command, input, event);
                MatchModuleTask(command, input, event);
            }
        }
        uint32_t result = 0;
        {
            RunningScope running(callee != nullptr ? &callee->spec->name : &kBrokerName);
            result = module.CallFunc(target, command, input, reinterpret_cast<uintptr_t>(output));
        }
        line.hasResult = true;
        line.result = result;
        if (callee == nullptr && command == CMD_SCHEDULE_TASK && input != nullptr &&
            line.task >= 0) {
            const KIVO_Task* task = static_cast<const KIVO_Task*>(input);
            if (task->dueTime > 0) {
                // The broker turned a delay into the absolute time it will use.
                std::lock_guard<std::mutex> guard(lock_);
                report_.tasks[line.task].dueMs =
                    static_cast<double>(task->dueTime - startFileTime_) / 10000.0;
            }
        }
        if (callee != nullptr && line.delivery >= 0 && output != nullptr) {
            std::lock_guard<std::mutex> guard(lock_);
            const DeliveryReport& delivery = report_.deliveries[line.delivery];
            if (delivery.mode == 1 && delivery.replyGiven) {
                line.reply = AreaLabel(AreaTexts(static_cast<const uint8_t*>(output)));
            }
        }
        Record(std::move(event));
        return result;
    }

    // --- In-process interfaces ------------------------------------------

    void RegisterInterfaces() {
        for (size_t i = 0; i < s_.interfaces.size(); ++i) {
            const InterfaceSpec& spec = s_.interfaces[i];
            if (spec.unknown) continue;
            host_.RegisterInterface(spec.moduleId, spec.interfaceId,
                                    [this, i](uint32_t command, void* input, void* output) {
                                        return OnCall(i, command, input, output);
                                    });
        }
    }

    std::string DescribeInput(uint32_t command, void* input, RawEvent& event) {
        if (input == nullptr) return "no input";
        if (command == CMD_PEER_SUBSCRIBE || command == CMD_PEER_UNSUBSCRIBE) {
            return DescribeMessage(static_cast<KIVO_DataHandleWrapper*>(input)->handle);
        }
        const uint8_t* body = static_cast<const uint8_t*>(input);
        uint8_t kind = 0;
        uint32_t index = 0;
        if (ReadMark(body, &kind, &index) && kind == kMarkTask) {
            const KIVO_Task* task = static_cast<const KIVO_Task*>(input);
            event.line.task = static_cast<int>(index);
            event.receivedText = Fixed(task->text, sizeof(task->text));
            std::string text = "task " + Quote(event.receivedText);
            std::string message = DescribeMessage(task->payload.handle);
            if (!message.empty()) text += " with " + message;
            std::string attached = DescribeMessage(task->attachedHandle());
            if (!attached.empty()) text += ", attached " + attached;
            return text;
        }
        const KIVO_CommandRecord* record = static_cast<const KIVO_CommandRecord*>(input);
        std::string text = "record " + Quote(Fixed(record->text, sizeof(record->text)));
        if (kind == kMarkDelivery) {
            event.line.delivery = static_cast<int>(index);
        } else {
            text += " (not sent by this host)";
        }
        std::string message = DescribeMessage(record->dataHandle);
        if (!message.empty()) text += " with " + message;
        return text;
    }

    uint32_t OnCall(size_t lane, uint32_t command, void* input, void* output) {
        const InterfaceSpec& spec = s_.interfaces[lane];
        RawEvent event = Begin();
        event.input = input;
        CallLine& line = event.line;
        line.direction = Direction::ModuleToHost;
        line.target = report_.lanes[lane];
        line.lane = static_cast<int>(lane);
        line.command = command;
        line.commandLabel = s_.CommandLabel(command);
        if (tRunning != nullptr && tRunning != &kBrokerName) {
            line.from = *tRunning;  // a listed module's own record: not read
        } else {
            line.detail = DescribeInput(command, input, event);
            MatchModuleTask(command, input, event);
        }
        if (spec.sleepMs != 0) std::this_thread::sleep_for(std::chrono::milliseconds(spec.sleepMs));
        if (!spec.reply.empty()) {
            if (output != nullptr) {
                memcpy(static_cast<char*>(output) + spec.replyOffset, spec.reply.c_str(),
                       spec.reply.size() + 1);
                line.reply =
                    "wrote " + Quote(spec.reply) + " at +" + std::to_string(spec.replyOffset);
            } else {
                line.reply = "no output area, nothing written";
            }
        }
        line.hasResult = true;
        line.result = spec.result;
        const bool runActions = !spec.actions.empty() && !refused_.load() &&
                                (!spec.actionsOnce || firstCall_[lane]->exchange(false));
        // The actions record their own calls, which nest inside this one.
        if (runActions && tActions.size() >= kMaxActionDepth) {
            RefuseDeeper(spec.actions.front());
        } else if (runActions) {
            for (const Step& step : spec.actions) {
                if (refused_.load()) break;
                tActions.push_back(&step);
                RunStep(step, false);
                tActions.pop_back();
            }
        }
        Record(std::move(event));
        return spec.result;
    }

    // Actions that would nest deeper than kMaxActionDepth stop the play: the
    // first thread to get there names the chain, and no action runs after it.
    void RefuseDeeper(const Step& next) {
        std::vector<const Step*> chain = tActions;
        chain.push_back(&next);
        const std::string outermost =
            tMainStep != nullptr ? tMainStep->where : chain.front()->where;
        std::lock_guard<std::mutex> guard(lock_);
        if (refused_.exchange(true)) return;
        refusal_ = outermost + ": the actions nest more than " + std::to_string(kMaxActionDepth) +
                   " calls deep (" + ChainLabel(chain) + "): the play stopped there";
    }

    // --- Steps -------------------------------------------------------------

    // A call of the host's on interface 41, or on 42 for a legacy step
    // (whatever its command ID: a legacy step may use one of 41's).
    RawEvent HostCall(const Step& step, uint32_t command) {
        RawEvent event = Begin();
        event.line.direction = Direction::HostToModule;
        event.line.target = step.kind == StepKind::Legacy ? "broker 42" : "broker 41";
        event.line.command = command;
        const char* name = ModuleCommandName(command);
        event.line.commandLabel = *name != '\0' ? std::string(name) + " " + std::to_string(command)
                                                : s_.CommandLabel(command);
        event.line.where = step.where;
        event.line.hasResult = true;
        return event;
    }

    bool NeedInterface(const Step& step, ICommonPluginInterface* target, const char* which) {
        if (target != nullptr) return true;
        Problem(step.where + ": the module hands out no interface " + which);
        return false;
    }

    std::string IdList(const std::vector<uint32_t>& ids) const {
        std::string text;
        for (uint32_t id : ids) text += (text.empty() ? "" : ", ") + s_.CommandLabel(id);
        return text;
    }

    void RunStep(const Step& step, bool onMain) {
        if (!step.note.empty()) {
            RawEvent event = Begin();
            event.line.direction = Direction::Note;
            event.line.detail = step.note;
            event.line.where = step.where;
            Record(std::move(event));
        }
        switch (step.kind) {
            case StepKind::Subscribe:
            case StepKind::Unsubscribe:
                return Subscription(step);
            case StepKind::Deliver:
            case StepKind::Legacy:
                // The host's own record is gone once Deliver returns.
                return Arm(Deliver(step));
            case StepKind::Schedule:
                return Arm(Schedule(step));
            case StepKind::RunNow:
                return RunNow(step);
            case StepKind::Enumerate:
                Enumerate(step, step.where);
                return;
            case StepKind::Wait:
                Sleep(std::chrono::milliseconds(step.ms));
                if (Interrupted()) {
                    Interrupt("in " + step.where +
                              ", while waiting; the steps after it were not played");
                }
                return;
            case StepKind::WaitFor:
                return WaitFor(step);
            case StepKind::Notify:
                return Notify(step);
            case StepKind::Note:
                return;
        }
        (void)onMain;
    }

    void Subscription(const Step& step) {
        if (!NeedInterface(step, broker_, "41")) return;
        const bool subscribe = step.kind == StepKind::Subscribe;
        const uint32_t command = subscribe
                                     ? (step.secondForm ? CMD_SUBSCRIBE_2 : CMD_SUBSCRIBE)
                                     : (step.secondForm ? CMD_UNSUBSCRIBE_2 : CMD_UNSUBSCRIBE);
        const InterfaceSpec& who = s_.interfaces[step.subscriber];
        KIVO_DataHandleWrapper message(0u);
        if (step.hasOrder) KIVO_Msg_PutUInt32(message.handle, TAG_ORDER, step.order);
        KIVO_Msg_PutUInt32(message.handle, TAG_MODULE_ID, who.moduleId);
        KIVO_Msg_PutUInt32(message.handle, TAG_INTERFACE_ID, who.interfaceId);
        for (uint32_t id : step.ids) KIVO_Msg_PutUInt32(message.handle, TAG_ID_LIST, id);
        RawEvent event = HostCall(step, command);
        event.line.detail = report_.lanes[step.subscriber] + " order " +
                            (step.hasOrder ? std::to_string(step.order) : "none (9999)") +
                            (subscribe ? " to " : " from ") + IdList(step.ids);
        event.line.result = module_->CallFunc(broker_, command, &message, 0);
        Record(std::move(event));
    }

    // The task that a legacy schedule step made, or -1.
    int Deliver(const Step& step) {
        const bool legacy = step.kind == StepKind::Legacy;
        if (!NeedInterface(step, legacy ? legacy_ : broker_, legacy ? "42" : "41")) return -1;
        const bool schedules = step.SchedulesTask();
        KIVO_CommandRecord record;
        memset(&record, 0, sizeof(record));
        memcpy(record.body, step.body.data(), step.body.size());
        record.commandId = step.command;
        record.deliveryMode = step.mode;
        memcpy(record.text, step.text.data(), step.text.size());
        std::unique_ptr<KIVO_DataHandleWrapper> message;
        if (step.message.present || schedules) {
            // A legacy task always carries a message (an empty one of type 0
            // when the step gives none): its shares tell when its run is over.
            message = std::make_unique<KIVO_DataHandleWrapper>(step.message.type);
            FillMessage(message->handle, step.message);
            record.dataHandle = message->handle;  // the module takes its own share
        }
        int index = 0;
        const Clock::time_point now = Clock::now();
        {
            std::lock_guard<std::mutex> guard(lock_);
            if (schedules) {
                TaskReport task;
                task.where = step.where;
                task.legacy = true;
                task.command = step.command;
                task.text = step.text.substr(0, 36);
                task.dueLabel = "at once";
                task.scheduledMs = task.dueMs = Ms(now);
                index = static_cast<int>(report_.tasks.size());
                report_.tasks.push_back(task);
            } else {
                DeliveryReport delivery;
                delivery.where = step.where;
                delivery.legacy = legacy;
                delivery.command = step.command;
                delivery.mode = step.mode;
                delivery.text = step.text;
                delivery.ms = Ms(now);
                delivery.replyGiven = step.replyArea;
                index = static_cast<int>(report_.deliveries.size());
                report_.deliveries.push_back(delivery);
            }
        }
        PutMark(record.body, schedules ? kMarkTask : kMarkDelivery, static_cast<uint32_t>(index));
        if (schedules) Track(index, record.dataHandle);
        uint8_t reply[72] = {};
        RawEvent event = HostCall(step, legacy ? step.legacyCommand : CMD_DELIVER_COMMAND);
        if (legacy) event.line.commandLabel = "legacy " + std::to_string(step.legacyCommand);
        event.line.detail =
            s_.CommandLabel(step.command) + " " + Quote(step.text) + " " +
            (step.mode == 1 ? "sync" : "async (mode " + std::to_string(step.mode) + ")");
        if (step.message.present) event.line.detail += " with " + DescribeMessage(message->handle);
        if (!step.replyArea) event.line.detail += ", no reply area";
        (schedules ? event.line.task : event.line.delivery) = index;
        event.line.result = module_->CallFunc(
            legacy ? legacy_ : broker_, legacy ? step.legacyCommand : CMD_DELIVER_COMMAND, &record,
            step.replyArea ? reinterpret_cast<uintptr_t>(reply) : 0);
        if (step.replyArea && step.mode == 1 && !schedules) {
            auto texts = AreaTexts(reply);
            event.line.reply = AreaLabel(texts);
            std::lock_guard<std::mutex> guard(lock_);
            report_.deliveries[index].replyArea = texts;
        }
        Record(std::move(event));
        return schedules ? index : -1;
    }

    // The task that the step made, or -1.
    int Schedule(const Step& step) {
        if (!NeedInterface(step, broker_, "41")) return -1;
        KIVO_Task task;
        memcpy(task.body, step.body.data(), step.body.size());
        task.commandId = step.command;
        memcpy(task.text, step.text.data(), step.text.size());
        if (step.message.present) {
            KIVO_DataHandleWrapper typed(step.message.type);
            task.payload = typed;
            FillMessage(task.payload.handle, step.message);
        }
        KIVO_DataHandle attached = {};
        if (step.attached.present) {
            KIVO_Msg_CreateDataHandle(step.attached.type, &attached);
            FillMessage(attached, step.attached);
            task.attachedHandle() = attached;
        }
        std::string dueLabel = "at once";
        switch (step.due) {
            case DueKind::Now:
                task.dueTime = 0;
                break;
            case DueKind::After:
                task.dueTime = -step.dueValue * 10000;
                dueLabel = "after " + std::to_string(step.dueValue) + " ms";
                break;
            case DueKind::At:
                task.dueTime = startFileTime_ + step.dueValue * 10000;
                dueLabel = "at " + std::to_string(step.dueValue) + " ms";
                break;
            case DueKind::FileTime:
                task.dueTime = step.dueValue;
                dueLabel = "at file time " + std::to_string(step.dueValue);
                break;
        }
        uint8_t* area = nullptr;
        int index = 0;
        const Clock::time_point now = Clock::now();
        {
            std::lock_guard<std::mutex> guard(lock_);
            if (step.runArgument) {
                runAreas_.emplace_back();
                runAreas_.back().fill(0);
                area = runAreas_.back().data();
            }
            TaskReport report;
            report.where = step.where;
            report.command = step.command;
            report.text = step.text;
            report.dueLabel = dueLabel;
            report.scheduledMs = report.dueMs = Ms(now);
            index = static_cast<int>(report_.tasks.size());
            report_.tasks.push_back(report);
        }
        PutMark(task.body, kMarkTask, static_cast<uint32_t>(index));
        Track(index, task.payload.handle);
        RawEvent event = HostCall(step, CMD_SCHEDULE_TASK);
        event.line.detail = s_.CommandLabel(step.command) + " " + Quote(step.text) + " " +
                            dueLabel +
                            (area != nullptr ? ", with an output area" : ", no output area");
        if (step.message.present) event.line.detail += ", " + DescribeMessage(task.payload.handle);
        if (step.attached.present) event.line.detail += ", attached " + DescribeMessage(attached);
        event.line.task = index;
        event.line.result =
            module_->CallFunc(broker_, CMD_SCHEDULE_TASK, &task, reinterpret_cast<uintptr_t>(area));
        if (task.dueTime > 0) {
            // The module turned a delay into the absolute time it will use.
            std::lock_guard<std::mutex> guard(lock_);
            report_.tasks[index].dueMs =
                static_cast<double>(task.dueTime - startFileTime_) / 10000.0;
        }
        if (step.due == DueKind::Now && step.attached.present) {
            // A task at once runs with a share of its own; this reference stays here.
            KIVO_Msg_DestroyDataHandle(&attached);
        }
        Record(std::move(event));
        return index;
    }

    // --- Task runs that reached nobody -----------------------------------------
    //
    // A run makes no host call when nobody subscribed, so the host watches
    // the task's message instead: every copy of the task record that the
    // module keeps (the table entry, the job's copy that the run gets) holds
    // a share of it. The host takes one share of its own before scheduling;
    // once its own record is gone (Arm), the task's run has finished exactly
    // when that share is the only one left. Before the shutdown nothing else
    // lets go of the module's copies: a stored task leaves the table only
    // into a job, and the job lets go after its run.

    void Track(int index, KIVO_DataHandle payload) {
        if (payload.words[2] == 0) return;
        KIVO_DataHandle share = {};
        if (KIVO_Msg_ShareDataHandle(payload, &share) != KIVO_MSG_OK) return;
        std::lock_guard<std::mutex> guard(lock_);
        if (watched_.size() <= static_cast<size_t>(index)) watched_.resize(index + 1);
        watched_[index].share = share;
    }

    void Arm(int index) {
        if (index < 0) return;
        std::lock_guard<std::mutex> guard(lock_);
        if (static_cast<size_t>(index) < watched_.size()) watched_[index].armed = true;
    }

    // Per task of the report: its run has finished. The shares are read
    // without the player's lock (the message library takes its own).
    std::vector<bool> FinishedRuns() {
        std::vector<Watched> watched;
        std::vector<bool> finished;
        {
            std::lock_guard<std::mutex> guard(lock_);
            watched = watched_;
            finished.resize(report_.tasks.size(), false);
        }
        for (size_t i = 0; i < watched.size() && i < finished.size(); ++i) {
            finished[i] = watched[i].armed && kivo_msg::Inspect(watched[i].share).shares == 1;
        }
        return finished;
    }

    // Once the module is gone; the caller holds lock_.
    void ReleaseWatchedShares() {
        for (Watched& w : watched_) {
            if (w.share.words[2] != 0) KIVO_Msg_DestroyDataHandle(&w.share);
        }
        watched_.clear();
    }

    // Every condition of the step within one timeout; the calls first,
    // through the host's own wait, then the task runs, looked at each
    // millisecond.
    void WaitFor(const Step& step) {
        const Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(step.timeoutMs);
        const std::string within = " within " + std::to_string(step.timeoutMs) + " ms";
        const auto interrupted = [&] {
            if (!Interrupted()) return false;
            Interrupt("in " + step.where + ", while waiting; the steps after it were not played");
            return true;
        };
        // The host's own wait, a slice at a time, so that an interrupt is seen.
        while (step.waitCalls) {
            const Clock::time_point now = Clock::now();
            const auto slice =
                std::chrono::duration_cast<std::chrono::milliseconds>(std::min<Clock::duration>(
                    std::max<Clock::duration>(deadline - now, {}), kInterruptSlice));
            if (host_.WaitForSends(step.command, step.calls, slice)) break;
            if (interrupted()) return;
            if (Clock::now() >= deadline) {
                Problem(step.where + ": " + std::to_string(step.calls) + " calls of " +
                        s_.CommandLabel(step.command) + " did not come" + within + " (" +
                        std::to_string(host_.SendsOf(step.command).size()) + " came)");
                return;
            }
        }
        if (!step.waitTaskRuns && step.waitTask.empty()) return;
        for (;;) {
            const std::vector<bool> finished = FinishedRuns();
            size_t runs = 0, ofStep = 0, ofStepFinished = 0;
            {
                std::lock_guard<std::mutex> guard(lock_);
                for (size_t i = 0; i < finished.size(); ++i) {
                    runs += finished[i];
                    if (report_.tasks[i].where == step.waitTask) {
                        ++ofStep;
                        ofStepFinished += finished[i];
                    }
                }
            }
            const bool runsHold = !step.waitTaskRuns || runs >= step.taskRuns;
            const bool stepHolds =
                step.waitTask.empty() || (ofStep > 0 && ofStepFinished == ofStep);
            if (runsHold && stepHolds) return;
            if (interrupted()) return;
            if (Clock::now() >= deadline) {
                if (!runsHold) {
                    Problem(step.where + ": " + std::to_string(step.taskRuns) +
                            " task runs did not finish" + within + " (" + std::to_string(runs) +
                            " did)");
                } else {
                    Problem(step.where + ": the task of " + step.waitTask +
                            (ofStep == 0 ? " was never scheduled" : " did not finish its run") +
                            within);
                }
                return;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    }

    void RunNow(const Step& step) {
        if (!NeedInterface(step, broker_, "41")) return;
        KIVO_DataHandleWrapper message(0u);
        for (uint32_t id : step.ids) KIVO_Msg_PutUInt32(message.handle, TAG_ID_LIST, id);
        RawEvent event = HostCall(step, CMD_RUN_TASKS_NOW);
        event.line.detail = step.ids.empty() ? "no command IDs" : IdList(step.ids);
        {
            std::lock_guard<std::mutex> guard(lock_);
            runNows_.emplace_back(Ms(event.time),
                                  std::set<uint32_t>(step.ids.begin(), step.ids.end()));
        }
        event.line.result = module_->CallFunc(broker_, CMD_RUN_TASKS_NOW, &message, 0);
        Record(std::move(event));
    }

    struct Collected {
        std::vector<EnumeratedTask> tasks;
        int64_t startFileTime;
    };
    friend uint8_t CollectTask(KIVO_TaskEntry* entry, uintptr_t context);

    EnumerationReport Enumerate(const Step& step, const std::string& where) {
        EnumerationReport result;
        result.where = where;
        if (!NeedInterface(step, broker_, "41")) return result;
        Collected collected;
        collected.startFileTime = startFileTime_;
        RawEvent event = HostCall(step, CMD_ENUMERATE_TASKS);
        event.line.where = where;
        event.line.result =
            module_->CallFunc(broker_, CMD_ENUMERATE_TASKS, reinterpret_cast<void*>(&CollectTask),
                              reinterpret_cast<uintptr_t>(&collected));
        result.ms = Ms(event.time);
        result.tasks = collected.tasks;
        event.line.detail = std::to_string(result.tasks.size()) + " stored";
        for (const EnumeratedTask& task : result.tasks) {
            event.line.detail += (&task == &result.tasks.front() ? ": " : ", ") +
                                 s_.CommandLabel(task.command) + " " + Quote(task.text);
        }
        Record(std::move(event));
        std::lock_guard<std::mutex> guard(lock_);
        report_.enumerations.push_back(result);
        return result;
    }

    void EnumerateAtShutdown() {
        std::vector<bool> finished = FinishedRuns();
        {
            std::lock_guard<std::mutex> guard(lock_);
            finished_ = std::move(finished);
        }
        if (broker_ == nullptr) return;
        Step step;
        step.kind = StepKind::Enumerate;
        step.where = "before shutdown";
        EnumerationReport stored = Enumerate(step, step.where);
        std::lock_guard<std::mutex> guard(lock_);
        for (const EnumeratedTask& task : stored.tasks) {
            if (task.task >= 0 && static_cast<size_t>(task.task) < report_.tasks.size()) {
                report_.tasks[task.task].storedAtShutdown = true;
            }
        }
    }

    void Notify(const Step& step) {
        KIVO_DataHandleWrapper reply(0u);
        RawEvent event = Begin();
        event.line.direction = Direction::HostToModule;
        event.line.target = "broker";
        const char* name = NotificationName(step.notifyType);
        event.line.detail = std::string("Plugin_Interface_OnNotify ") +
                            (*name != '\0' ? std::string(name) + " " : "") +
                            std::to_string(step.notifyType) +
                            (step.nullReply ? " without a reply message" : "");
        event.line.where = step.where;
        event.line.hasResult = true;
        event.line.result =
            module_->OnNotify(step.notifyType, nullptr, step.nullReply ? nullptr : &reply);
        NotificationReport report;
        report.where = step.where;
        report.type = step.notifyType;
        report.result = event.line.result;
        if (!step.nullReply) {
            kivo_msg::MessageSnapshot snapshot = kivo_msg::Inspect(reply.handle);
            report.reply = std::to_string(snapshot.children.size()) + " nested";
            for (const kivo_msg::MessageSnapshot& child : snapshot.children) {
                report.reply += ", type " + std::to_string(child.type) + " with " +
                                std::to_string(child.puts.size()) + " values";
            }
            event.line.reply = "reply: " + report.reply;
        }
        Record(std::move(event));
        std::lock_guard<std::mutex> guard(lock_);
        report_.notifications.push_back(report);
    }

    // --- The report ----------------------------------------------------------

    Report Finish();

    const Scenario& s_;
    const std::string modulePath_;
    const std::atomic<bool>* const interrupt_;  // set by a signal handler; may be null
    std::vector<std::unique_ptr<std::atomic<bool>>> firstCall_;  // fixed after construction
    // Set once, by the first action that would nest too deep; read without
    // the lock by every thread that would run an action.
    std::atomic<bool> refused_{false};
    // guarded by lock_: what refused_ stands for
    std::string refusal_;
    // guarded by lock_: "broker Plugin_Interface_Initialize", ... in call order
    std::vector<std::string> lifecycleCalls_;
    Clock::time_point start_;    // written before any thread
    int64_t startFileTime_ = 0;  // written before any thread
    std::atomic<uint64_t> order_{0};

    std::mutex lock_;  // a leaf: nothing is called under it
    // guarded by lock_
    std::vector<RawEvent> events_;
    // guarded by lock_ (lanes, scenario, module fields: written before any thread)
    Report report_;
    // guarded by lock_; the areas stay in place until the module is gone
    std::deque<std::array<uint8_t, 72>> runAreas_;
    // guarded by lock_
    std::vector<std::pair<double, std::set<uint32_t>>> runNows_;
    // guarded by lock_: per task index, the host's share of the task's
    // message, and whether the host's own record of it is gone
    struct Watched {
        KIVO_DataHandle share = {};
        bool armed = false;
    };
    std::vector<Watched> watched_;
    // guarded by lock_: per task, its run had finished before the shutdown
    std::vector<bool> finished_;

    // No lock: written on the main thread before Initialize (module_) and
    // before PostInitialize (the interfaces), reset after Uninitialize, when no
    // thread of the module runs any more; in between the handlers' actions
    // read them from the module's threads.
    std::shared_ptr<refhost::LoadedModule> module_;
    ICommonPluginInterface* broker_ = nullptr;
    ICommonPluginInterface* legacy_ = nullptr;
    // No lock: filled on the main thread before the broker's Initialize,
    // cleared after every Uninitialize; read by the hook in between.
    std::vector<ListedModule> listed_;
    // Lanes of listed modules' interfaces: (lane, receiver). guarded by lock_
    std::vector<std::pair<std::string, std::string>> moduleLanes_;
    // Tasks that listed modules scheduled: (command ID, index into
    // report_.tasks). guarded by lock_
    std::vector<std::pair<uint32_t, int>> moduleTasks_;
    // Last member: goes first, while the handlers' player is still whole.
    refhost::ReferenceHost host_;
};

uint8_t CollectTask(KIVO_TaskEntry* entry, uintptr_t context) {
    Player::Collected* collected = reinterpret_cast<Player::Collected*>(context);
    EnumeratedTask task;
    task.command = entry->task.commandId;
    task.text = Fixed(entry->task.text, sizeof(entry->task.text));
    task.dueMs = static_cast<double>(entry->task.dueTime - collected->startFileTime) / 10000.0;
    uint8_t kind = 0;
    uint32_t index = 0;
    if (ReadMark(entry->task.body, &kind, &index) && kind == kMarkTask) {
        task.task = static_cast<int>(index);
    }
    collected->tasks.push_back(task);
    return true;
}

Report Player::Finish() {
    // Every thread of the module is gone: no lock is needed any more, but
    // the data stays where the handlers left it.
    std::lock_guard<std::mutex> guard(lock_);
    PlayRecord record;
    record.start = start_;
    record.mainThread = std::this_thread::get_id();
    record.report = report_;
    record.report.endMs = Ms(Clock::now());
    for (const auto& lane : moduleLanes_) record.report.lanes.push_back(lane.first);
    for (size_t lane = 0; lane < record.report.lanes.size(); ++lane) {
        record.receivers.push_back(Receiver(static_cast<int>(lane)));
    }
    record.events = std::move(events_);
    record.runNows = runNows_;
    record.finished = finished_;
    record.finished.resize(report_.tasks.size(), false);
    record.hostCalls = host_.Calls();
    ReleaseWatchedShares();
    record.handlesHeld = host_.OpenHandleCount();
    record.balanced = host_.IsBalanced();
    record.balance = host_.BalanceReport();
    Report report = BuildReport(s_, std::move(record));
    // Delivery threads may still be letting go of their shares.
    for (int i = 0; i < 200; ++i) {
        report.messagesAlive = KIVO_MsgInspect_LiveMessages();
        report.sharesAlive = KIVO_MsgInspect_LiveShares();
        if (report.messagesAlive == 0 && report.sharesAlive == 0) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return report;
}

}  // namespace

Report Play(const Scenario& scenario, const std::string& modulePath,
            const std::atomic<bool>* interrupt) {
    Player player(scenario, modulePath, interrupt);
    return player.Run();
}

}  // namespace broker_host
