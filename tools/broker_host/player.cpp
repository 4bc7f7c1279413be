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

class Player {
  public:
    Player(const Scenario& scenario, const std::string& modulePath)
        : s_(scenario), modulePath_(modulePath) {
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

        std::string error;
        module_ = host_.LoadModule(modulePath_, &error);
        if (module_ == nullptr) {
            report_.loadFailed = true;
            report_.loadError = error;
            report_.problems.push_back("the module did not load: " + error);
            return Finish();
        }
        report_.moduleId = module_->moduleId();
        ModuleVersion version{};
        module_->GetModuleVersion(&version);
        report_.moduleVersion =
            std::to_string(version.major) + "." + std::to_string(version.minor) + "." +
            std::to_string(version.build) + "." + std::to_string(version.revision);

        if (Lifecycle("Plugin_Interface_Initialize",
                      [&] { return module_->Initialize(host_.Table()); })) {
            // Before PostInitialize: the peer's actions may call the interfaces.
            broker_ = module_->QueryInterface(broker::kTaskManagerInterfaceId);
            legacy_ = module_->QueryInterface(broker::kTranslatorInterfaceId);
            Lifecycle("Plugin_Interface_PostInitialize", [&] { return module_->PostInitialize(); });
            for (const Step& step : s_.steps) RunStep(step, true);
            EnumerateAtShutdown();
            Lifecycle("Plugin_Interface_PreUninitialize",
                      [&] { return module_->PreUninitialize(); });
            Lifecycle("Plugin_Interface_Uninitialize", [&] { return module_->Uninitialize(); });
        }
        module_.reset();
        host_.UnloadAllModules();
        return Finish();
    }

  private:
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

    template <typename Call>
    bool Lifecycle(const char* name, Call call) {
        RawEvent event = Begin();
        uint32_t result = call();
        event.line.direction = Direction::HostToModule;
        event.line.target = "broker";
        event.line.detail = name;
        event.line.hasResult = true;
        event.line.result = result;
        Record(std::move(event));
        if (result != RC_SUCCESS) {
            Problem(std::string(name) + " returned " + ResultLabel(result));
            return false;
        }
        return true;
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
        line.detail = DescribeInput(command, input, event);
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
        const bool runActions = !spec.actionsOnce || firstCall_[lane]->exchange(false);
        // The actions record their own calls, which nest inside this one.
        if (runActions) {
            for (const Step& step : spec.actions) RunStep(step, false);
        }
        Record(std::move(event));
        return spec.result;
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
                std::this_thread::sleep_for(std::chrono::milliseconds(step.ms));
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
        if (step.waitCalls && !host_.WaitForSends(step.command, step.calls,
                                                  std::chrono::milliseconds(step.timeoutMs))) {
            Problem(step.where + ": " + std::to_string(step.calls) + " calls of " +
                    s_.CommandLabel(step.command) + " did not come" + within + " (" +
                    std::to_string(host_.SendsOf(step.command).size()) + " came)");
            return;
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
    std::vector<std::unique_ptr<std::atomic<bool>>> firstCall_;  // fixed after construction
    Clock::time_point start_;                                    // written before any thread
    int64_t startFileTime_ = 0;                                  // written before any thread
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

Report Play(const Scenario& scenario, const std::string& modulePath) {
    Player player(scenario, modulePath);
    return player.Run();
}

}  // namespace broker_host
