/*
 * Tests the reference host from outside, mostly through the slots of its table, as a module would
 * use them. The Get, Release and Send helpers make the slot calls. A test then compares the
 * results with what reached the handler or module, with the call log and with the balance check.
 * One group uses in-process handlers only, among them a random run that steps a simple
 * single-threaded model beside the host and a run on eight threads. The rest loads a real plugin
 * library and follows it from load through initialise and uninitialise to unload. Since the
 * balance counts every slot call, a test that ends by checking it must also release the handles
 * that came back as 0.
 */
#include "refhost/reference_host.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <random>
#include <set>
#include <stdexcept>
#include <thread>
#include <vector>

#include "broker/ids.h"
#include "refhost/recording_subscriber.h"
#include "refhost/test_plugin.h"

namespace refhost {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;

// Upper bound for waits that should succeed. They return as soon as their condition holds, so only
// a failing test spends the twenty seconds; waits that are meant to time out use 1 ms instead.
constexpr std::chrono::milliseconds kWait{20000};

// Calls the slots through the table, as a module does.
uint32_t Get(ReferenceHost& host, uint32_t moduleId, uint32_t interfaceId) {
    HostServicesTable* table = host.Table();
    return table->GetInterface(table, moduleId, interfaceId);
}
uint32_t Release(ReferenceHost& host, uint32_t handle) {
    HostServicesTable* table = host.Table();
    return table->ReleaseInterface(table, handle);
}
// The input and output default to null, for handlers that do not look at them.
uint32_t Send(ReferenceHost& host, uint32_t handle, uint32_t command, void* input = nullptr,
              void* output = nullptr) {
    HostServicesTable* table = host.Table();
    return table->SendCommand(table, handle, command, input, output);
}

// Follows one handle through get, send and release and compares three views of it: what the
// handler received, what the slots returned and what the log holds.
TEST(ReferenceHostTest, RoutesToRegisteredHandlerAndRecordsEveryCall) {
    ReferenceHost host;
    EXPECT_EQ(ReferenceHost::FromTable(host.Table()), &host);
    uint32_t seenCommand = 0;
    void* seenInput = nullptr;
    void* seenOutput = nullptr;
    // The handler only stores the pointers and does not write through them, so the checks below
    // compare addresses, not contents.
    host.RegisterInterface(2, 21, [&](uint32_t command, void* input, void* output) {
        seenCommand = command;
        seenInput = input;
        seenOutput = output;
        return 0x1234u;
    });
    int input = 0;
    int output = 0;

    uint32_t handle = Get(host, 2, 21);
    ASSERT_NE(handle, 0u);
    EXPECT_EQ(Send(host, handle, 14099, &input, &output), 0x1234u);
    EXPECT_EQ(Release(host, handle), kHostSuccess);

    EXPECT_EQ(seenCommand, 14099u);
    EXPECT_EQ(seenInput, &input);
    EXPECT_EQ(seenOutput, &output);

    std::vector<CallRecord> calls = host.Calls();
    ASSERT_EQ(calls.size(), 3u);
    EXPECT_EQ(calls[0].slot, Slot::GetInterface);
    EXPECT_EQ(calls[0].moduleId, 2u);
    EXPECT_EQ(calls[0].interfaceId, 21u);
    // For GetInterface the result of the slot is the handle itself, so the log ties the get to the
    // later calls on that handle.
    EXPECT_EQ(calls[0].result, handle);
    EXPECT_EQ(calls[1].slot, Slot::SendCommand);
    EXPECT_EQ(calls[1].handle, handle);
    EXPECT_EQ(calls[1].command, 14099u);
    EXPECT_EQ(calls[1].input, &input);
    EXPECT_EQ(calls[1].output, &output);
    EXPECT_EQ(calls[1].result, 0x1234u);
    // The caller of SendCommand passes only the handle; the host must fill in the module and
    // interface that the handle leads to, and SendsTo below relies on it.
    EXPECT_EQ(calls[1].moduleId, 2u);
    EXPECT_EQ(calls[1].interfaceId, 21u);
    EXPECT_EQ(calls[2].slot, Slot::ReleaseInterface);
    EXPECT_EQ(calls[2].handle, handle);
    for (size_t i = 0; i < calls.size(); ++i) {
        EXPECT_EQ(calls[i].thread, std::this_thread::get_id());
        if (i > 0) {
            // Sequence numbers must rise strictly, while times may be equal, since two quick calls
            // can fall on the same clock tick.
            EXPECT_GT(calls[i].sequence, calls[i - 1].sequence);
            EXPECT_GE(calls[i].time, calls[i - 1].time);
        }
    }
    EXPECT_EQ(host.SendsOf(14099).size(), 1u);
    EXPECT_EQ(host.SendsOf(14100).size(), 0u);
    EXPECT_EQ(host.SendsTo(2, 21).size(), 1u);
    EXPECT_EQ(host.CallsOf(Slot::ReleaseInterface).size(), 1u);
    EXPECT_TRUE(host.IsBalanced()) << host.BalanceReport();

    // Clearing drops the records but not the balance, which therefore cannot be worked out from
    // the log alone.
    host.ClearCalls();
    EXPECT_EQ(host.CallCount(), 0u);
    EXPECT_TRUE(host.IsBalanced());
}

TEST(ReferenceHostTest, UnknownInterfaceGivesZeroAndEveryHandleIsFresh) {
    ReferenceHost host;
    host.RegisterInterface(2, 21, [](uint32_t, void*, void*) { return 0u; });
    // The registration is (2, 21), so one lookup misses by interface and the other by module. Both
    // zeros need a matching ReleaseInterface(0), or the balance at the end would fail.
    EXPECT_EQ(Get(host, 2, 22), 0u);
    EXPECT_EQ(Get(host, 3, 21), 0u);
    EXPECT_EQ(Release(host, 0), kHostSuccess);
    EXPECT_EQ(Release(host, 0), kHostSuccess);

    uint32_t first = Get(host, 2, 21);
    uint32_t second = Get(host, 2, 21);
    EXPECT_NE(first, 0u);
    EXPECT_NE(second, 0u);
    EXPECT_NE(first, second);
    EXPECT_EQ(host.OpenHandleCount(), 2u);
    Release(host, second);
    Release(host, first);
    // Both earlier handles are released by now, yet neither number may come back. If numbers were
    // reused, a stale handle could reach someone else's interface instead of being refused as
    // released.
    uint32_t third = Get(host, 2, 21);
    EXPECT_NE(third, first);
    EXPECT_NE(third, second);
    Release(host, third);
    EXPECT_EQ(host.OpenHandleCount(), 0u);
    EXPECT_TRUE(host.IsBalanced()) << host.BalanceReport();
}

// One row of the balance table. The run member is a plain function pointer, so its lambdas cannot
// capture and get everything they need from the host passed in.
struct BalanceCase {
    const char* name;
    void (*run)(ReferenceHost& host);
    uint32_t expectedLastResult;  // of the last slot call in the case
    bool balanced;
    const char* reportPart;
};

// Each row runs on a new host where (2, 21) is registered with a handler returning 7 and (9, 9) is
// not registered, so Get(h, 9, 9) yields 0. The first handle of a new host is 1, which is why one
// expected text names handle 1. The expected result belongs to the last slot call: 7 for the
// missing release, which ends in a send, and 0 for the row that ends in a failed get.
const BalanceCase kBalanceCases[] = {
    {"get send release",
     [](ReferenceHost& h) {
         uint32_t handle = Get(h, 2, 21);
         Send(h, handle, 1);
         Release(h, handle);
     },
     kHostSuccess, true, "balanced"},
    {"release of 0 after a 0 handle", [](ReferenceHost& h) { Release(h, Get(h, 9, 9)); },
     kHostSuccess, true, "balanced"},
    {"missing release", [](ReferenceHost& h) { Send(h, Get(h, 2, 21), 1); }, 7u, false,
     "was never released"},
    {"double release",
     [](ReferenceHost& h) {
         uint32_t handle = Get(h, 2, 21);
         Release(h, handle);
         Release(h, handle);
     },
     kHostReleasedHandle, false, "released again"},
    {"0 handle not released", [](ReferenceHost& h) { Get(h, 9, 9); }, 0u, false,
     "GetInterface returned 0 1 times, but ReleaseInterface(0) was called 0 times"},
    {"release of 0 without a 0 handle", [](ReferenceHost& h) { Release(h, 0); }, kHostSuccess,
     false, "GetInterface returned 0 0 times, but ReleaseInterface(0) was called 1 times"},
    {"send after release",
     [](ReferenceHost& h) {
         uint32_t handle = Get(h, 2, 21);
         Release(h, handle);
         Send(h, handle, 5);
     },
     kHostReleasedHandle, false, "SendCommand 5 on handle 1 after its release"},
    {"send on 0", [](ReferenceHost& h) { Send(h, 0, 5); }, kHostNullHandle, false,
     "SendCommand 5 with handle 0"},
    {"send on a handle never given", [](ReferenceHost& h) { Send(h, 77, 5); }, kHostUnknownHandle,
     false, "GetInterface never gave"},
    {"release of a handle never given", [](ReferenceHost& h) { Release(h, 77); },
     kHostUnknownHandle, false, "ReleaseInterface with handle 77"},
};

TEST(ReferenceHostTest, BalanceFindsEveryMismatch) {
    for (const BalanceCase& c : kBalanceCases) {
        SCOPED_TRACE(c.name);
        ReferenceHost host;
        int calls = 0;
        // Counts the sends that get through, to be compared with SendsTo(2, 21). In the
        // send-after-release row both must be 0, so a refused send is logged without the module
        // and interface its handle once led to.
        host.RegisterInterface(2, 21, [&calls](uint32_t, void*, void*) {
            ++calls;
            return 7u;
        });
        c.run(host);
        std::vector<CallRecord> log = host.Calls();
        // The check of the last record below calls back(), which must not be done on an empty
        // vector, hence the fatal assertion.
        ASSERT_FALSE(log.empty());
        EXPECT_EQ(log.back().result, c.expectedLastResult);
        EXPECT_EQ(host.IsBalanced(), c.balanced);
        EXPECT_THAT(host.BalanceReport(), HasSubstr(c.reportPart));
        // A refused SendCommand never reaches the handler.
        EXPECT_EQ(calls, static_cast<int>(host.SendsTo(2, 21).size()));
    }
}

// Sets up one breach for each strict option, two sends on one handle and a release on another
// thread. The default check must accept both, and each option must report its own breach.
TEST(ReferenceHostTest, StrictBalanceOptionsCheckSendCountAndThread) {
    ReferenceHost host;
    host.RegisterInterface(2, 21, [](uint32_t, void*, void*) { return 0u; });
    uint32_t twice = Get(host, 2, 21);
    Send(host, twice, 1);
    Send(host, twice, 2);
    Release(host, twice);
    uint32_t elsewhere = Get(host, 2, 21);
    // Joined at once, so the release is recorded before the balance is read, and only the thread
    // differs from an ordinary release.
    std::thread([&] { Release(host, elsewhere); }).join();

    EXPECT_TRUE(host.IsBalanced()) << host.BalanceReport();
    BalanceOptions oneSend;
    oneSend.atMostOneSendPerHandle = true;
    EXPECT_FALSE(host.IsBalanced(oneSend));
    EXPECT_THAT(host.BalanceReport(oneSend), HasSubstr("second SendCommand on handle"));
    // Shows that the options work apart: the release on another thread is there, but goes
    // unreported until sameThreadPerHandle asks for it.
    EXPECT_THAT(host.BalanceReport(oneSend), ::testing::Not(HasSubstr("was released on thread")));
    BalanceOptions sameThread;
    sameThread.sameThreadPerHandle = true;
    EXPECT_FALSE(host.IsBalanced(sameThread));
    EXPECT_THAT(host.BalanceReport(sameThread), HasSubstr("was released on thread"));
}

// A handle is bound to its handler when GetInterface gives it out. Replacing or unregistering
// changes what later gets find, not where open handles lead.
TEST(ReferenceHostTest, UnregisterAndReplaceAffectOnlyLaterHandles) {
    ReferenceHost host;
    host.RegisterInterface(2, 21, [](uint32_t, void*, void*) { return 1u; });
    uint32_t early = Get(host, 2, 21);
    host.RegisterInterface(2, 21, [](uint32_t, void*, void*) { return 2u; });
    uint32_t late = Get(host, 2, 21);
    EXPECT_TRUE(host.UnregisterInterface(2, 21));
    EXPECT_FALSE(host.UnregisterInterface(2, 21));
    EXPECT_EQ(Get(host, 2, 21), 0u);
    Release(host, 0);

    // By now handler 1 was replaced and handler 2 unregistered, yet the early handle still answers
    // 1 and the late one 2.
    EXPECT_EQ(Send(host, early, 1), 1u);
    EXPECT_EQ(Send(host, late, 1), 2u);
    Release(host, early);
    Release(host, late);
    EXPECT_TRUE(host.IsBalanced()) << host.BalanceReport();
}

TEST(ReferenceHostTest, ThrowingHandlerIsReportedNotPropagated) {
    ReferenceHost host;
    // The return type must be spelled out: a body that only throws would deduce void, which does
    // not convert to a Handler.
    host.RegisterInterface(2, 21, [](uint32_t, void*, void*) -> uint32_t {
        throw std::runtime_error("subscriber failed");
    });
    uint32_t handle = Get(host, 2, 21);
    EXPECT_EQ(Send(host, handle, 1), kHostHandlerFailed);
    // The failed send leaves the handle open, so it still needs its release.
    Release(host, handle);
    EXPECT_EQ(host.SendsOf(1).at(0).result, kHostHandlerFailed);
}

TEST(ReferenceHostTest, HandlerMayCallBackIntoTheHost) {
    ReferenceHost host;
    host.RegisterInterface(3, 31, [](uint32_t, void*, void*) { return 31u; });
    // Makes a full get, send and release from inside a send. A host that held a lock of its own
    // during the handler could block here on the same thread.
    host.RegisterInterface(2, 21, [&host](uint32_t, void*, void*) {
        uint32_t inner = Get(host, 3, 31);
        uint32_t result = Send(host, inner, 200);
        Release(host, inner);
        return result;
    });
    uint32_t outer = Get(host, 2, 21);
    EXPECT_EQ(Send(host, outer, 100), 31u);
    Release(host, outer);

    // The inner send completes, and so is logged, before the outer one, but
    // entered after it.
    std::vector<CallRecord> sends = host.CallsOf(Slot::SendCommand);
    ASSERT_EQ(sends.size(), 2u);
    EXPECT_EQ(sends[0].command, 200u);
    EXPECT_EQ(sends[1].command, 100u);
    // The sequence number is taken on entry and the log position on completion, so with nested
    // calls the two orders differ: the outer send has the lower number but comes second in the
    // log.
    EXPECT_LT(sends[1].sequence, sends[0].sequence);
    EXPECT_TRUE(host.IsBalanced()) << host.BalanceReport();
}

// The straightforward host, on one thread: one table of open handles, one
// list of calls, handles numbered from 1 (as the host numbers those of one
// thread), and what the balance makes of them.
class ModelHost {
  public:
    // The part of a CallRecord that the model can predict. Thread, time and the two pointers are
    // left out, so equality covers only these fields.
    struct Call {
        Slot slot;
        uint32_t moduleId, interfaceId, handle, command, result;
        uint64_t sequence = 0;  // the calls' order, cleared ones counted, from 1
        bool operator==(const Call& o) const {
            return slot == o.slot && moduleId == o.moduleId && interfaceId == o.interfaceId &&
                   handle == o.handle && command == o.command && result == o.result &&
                   sequence == o.sequence;
        }
    };

    // The host's handlers in the random test return a constant, so that constant is all the model
    // needs to store for each key.
    void Register(uint32_t moduleId, uint32_t interfaceId, uint32_t value) {
        handlers[{moduleId, interfaceId}] = value;
    }
    bool Unregister(uint32_t moduleId, uint32_t interfaceId) {
        return handlers.erase({moduleId, interfaceId}) != 0;
    }
    // A number is used up only when the lookup succeeds; a miss returns 0 and leaves next as it
    // was. The value is copied into the open entry, so a later Register or Unregister does not
    // affect this handle.
    uint32_t Get(uint32_t moduleId, uint32_t interfaceId) {
        uint32_t handle = 0;
        auto found = handlers.find({moduleId, interfaceId});
        if (found != handlers.end()) {
            handle = next++;
            open[handle] = Open{moduleId, interfaceId, found->second, 0};
        } else {
            ++zeroGiven;
        }
        // The handle goes into both the handle and the result field, as the host's record must
        // have it for the comparison to hold. Add fills in the sequence.
        Add({Slot::GetInterface, moduleId, interfaceId, handle, 0, handle});
        return handle;
    }
    // The cases are tried in order: 0, then an open handle, then one that is closed or was never
    // given. Only an open handle puts its module and interface into the record; refused sends keep
    // zeros there.
    uint32_t Send(uint32_t handle, uint32_t command) {
        Call call{Slot::SendCommand, 0, 0, handle, command, kHostSuccess};
        if (handle == 0) {
            call.result = kHostNullHandle;
            failed = true;
        } else if (auto it = open.find(handle); it != open.end()) {
            call.moduleId = it->second.moduleId;
            call.interfaceId = it->second.interfaceId;
            call.result = it->second.value;
            // Testing for exactly 2 is enough, because extraSend stays set: a third send cannot
            // undo it, nor can releasing the handle.
            if (++it->second.sends == 2) extraSend = true;
        } else {
            call.result = Given(handle) ? kHostReleasedHandle : kHostUnknownHandle;
            failed = true;
        }
        Add(call);
        return call.result;
    }
    // Releasing 0 succeeds and is only counted; whether it was one too many shows in Balanced. A
    // second release of a real handle fails here, as the first one erased its open entry.
    uint32_t Release(uint32_t handle) {
        Call call{Slot::ReleaseInterface, 0, 0, handle, 0, kHostSuccess};
        if (handle == 0) {
            ++zeroReleases;
        } else if (auto it = open.find(handle); it != open.end()) {
            call.moduleId = it->second.moduleId;
            call.interfaceId = it->second.interfaceId;
            open.erase(it);
        } else {
            call.result = Given(handle) ? kHostReleasedHandle : kHostUnknownHandle;
            failed = true;
        }
        Add(call);
        return call.result;
    }
    // The zeros are compared by count and not by order, so a release of 0 that comes before the
    // failed get evens out later. A failed call cannot be made good. The same-thread option is not
    // modelled, since everything here runs on one thread.
    bool Balanced(const BalanceOptions& options) const {
        return open.empty() && zeroGiven == zeroReleases && !failed &&
               !(options.atMostOneSendPerHandle && extraSend);
    }

    std::vector<Call> log;
    size_t OpenCount() const { return open.size(); }

  private:
    struct Open {
        uint32_t moduleId, interfaceId, value, sends;
    };
    // The model's log is never cleared, so its size gives the running number. If the host is
    // cleared after 5 calls, its next record must still carry sequence 6.
    void Add(Call call) {
        call.sequence = log.size() + 1;
        log.push_back(call);
    }
    // Handles go out as 1, 2, 3 and so on, so those below next have been given. With next at 4,
    // handle 3 was given and handle 4 is unknown.
    bool Given(uint32_t handle) const { return handle != 0 && handle < next; }

    std::map<std::pair<uint32_t, uint32_t>, uint32_t> handlers;  // the value each returns
    // Holds unreleased handles only. Send and Release tell a released handle from an unknown one
    // by Given, not by this map.
    std::map<uint32_t, Open> open;
    uint32_t next = 1;
    uint64_t zeroGiven = 0, zeroReleases = 0;
    bool failed = false, extraSend = false;
};

// Reduces the host's records to the model's fields. The initialisers follow the declaration order
// of Call, so a change to that order must be made here too.
std::vector<ModelHost::Call> Projected(const std::vector<CallRecord>& calls) {
    std::vector<ModelHost::Call> out;
    for (const CallRecord& c : calls) {
        out.push_back(
            {c.slot, c.moduleId, c.interfaceId, c.handle, c.command, c.result, c.sequence});
    }
    return out;
}

// Random sequences of registrations, slot calls with good, released, 0 and
// unknown handles, and clears of the log, against the host and the model:
// every result, the log, the open handles and the balance agree.
TEST(ReferenceHostTest, RandomSequencesMatchTheStraightforwardModel) {
    // Fixed seeds make a failure repeatable, and the traces name the seed and step at which it
    // arose.
    for (uint32_t seed : {1u, 2u, 3u, 4u, 5u}) {
        SCOPED_TRACE(seed);
        std::mt19937 random(seed);
        // Takes a plain remainder because the output of mt19937 is fixed by the standard, while
        // the library's distributions may differ between implementations.
        auto pick = [&random](uint32_t n) { return static_cast<uint32_t>(random() % n); };
        ReferenceHost host;
        ModelHost model;
        // Released handles stay in this list, so later picks also send on or release handles that
        // are already closed.
        std::vector<uint32_t> given;  // in the order given
        size_t cleared = 0;           // model log entries before the last clear
        uint32_t value = 100;
        BalanceOptions oneSend;
        oneSend.atMostOneSendPerHandle = true;
        for (int step = 0; step < 400; ++step) {
            SCOPED_TRACE(step);
            // Three modules with two interfaces each make only six keys, so registrations,
            // removals and gets often meet on the same one.
            const uint32_t moduleId = 2 + pick(3), interfaceId = 21 + pick(2);
            // One of the handles given, or 0, or one never given (next to the
            // last one given, or far off).
            auto handle = [&]() -> uint32_t {
                const uint32_t kind = pick(8);
                if (kind == 0) return 0;
                // Lands 1 to 70 past the newest handle: after handle 12 it picks 13 to 82. The
                // newest is also the highest, as numbers only rise on one thread, so the pick has
                // not been given yet.
                if (kind == 1) return (given.empty() ? 0 : given.back()) + 1 + pick(70);
                // With 400 steps no handle can get as high as 5000, so these are unknown for the
                // whole run. This is also the way out while no handle has been given, as the line
                // below must not draw from an empty list.
                if (kind == 2 || given.empty()) return 5000 + pick(100);
                return given[pick(static_cast<uint32_t>(given.size()))];
            };
            // Of ten equally likely picks, three are gets, two sends, two releases, and one each
            // registers, unregisters and clears the log.
            switch (pick(10)) {
                case 0: {
                    // Each registration returns a new number, so the result of a send shows which
                    // registration the handle is bound to.
                    const uint32_t v = ++value;
                    host.RegisterInterface(moduleId, interfaceId,
                                           [v](uint32_t, void*, void*) { return v; });
                    model.Register(moduleId, interfaceId, v);
                    break;
                }
                case 1:
                    ASSERT_EQ(host.UnregisterInterface(moduleId, interfaceId),
                              model.Unregister(moduleId, interfaceId));
                    break;
                case 2:
                case 3:
                case 4: {
                    const uint32_t real = Get(host, moduleId, interfaceId);
                    // Compares the numbers themselves, not just whether a handle came back. That
                    // holds because both sides number from 1 on a single thread.
                    ASSERT_EQ(real, model.Get(moduleId, interfaceId));
                    if (real != 0) given.push_back(real);
                    break;
                }
                case 5:
                case 6: {
                    const uint32_t h = handle(), command = pick(4);
                    ASSERT_EQ(Send(host, h, command), model.Send(h, command));
                    break;
                }
                case 7:
                case 8: {
                    const uint32_t h = handle();
                    ASSERT_EQ(Release(host, h), model.Release(h));
                    break;
                }
                default:
                    host.ClearCalls();
                    // Only the host forgets its records; the model keeps its own and remembers
                    // where the cleared part ends.
                    cleared = model.log.size();
                    break;
            }
            // Checked after every step, so a mismatch that a later call would hide, such as a zero
            // released too early, is still caught.
            ASSERT_EQ(host.OpenHandleCount(), model.OpenCount());
            ASSERT_EQ(host.IsBalanced(), model.Balanced({}));
            ASSERT_EQ(host.IsBalanced(oneSend), model.Balanced(oneSend));
        }
        // Skips what the host has cleared. If the last clear came at 350 model entries and the run
        // ended at 380, the host must hold 30 records numbered 351 to 380.
        const std::vector<ModelHost::Call> expected(model.log.begin() + cleared, model.log.end());
        EXPECT_TRUE(Projected(host.Calls()) == expected);
        EXPECT_EQ(host.CallCount(), expected.size());
    }
}

// Eight threads share one handler while another interface is registered and removed under them.
// Results must not get mixed up, no call may be lost, and no handle may be given out twice.
TEST(ReferenceHostTest, ManyThreadsAtOnce) {
    ReferenceHost host;
    std::atomic<uint32_t> handled{0};
    // Runs on several threads at once, so the counter must be atomic. The rest of its work goes
    // through pointers that belong to the calling thread.
    host.RegisterInterface(2, 21, [&handled](uint32_t, void* input, void* output) {
        *static_cast<uint32_t*>(output) = *static_cast<uint32_t*>(input) + 1;
        ++handled;
        return 0u;
    });
    constexpr int kThreads = 8;
    constexpr int kRounds = 300;
    std::atomic<bool> failed{false};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < kRounds; ++i) {
                // Gives every thread and round its own number, from 0 to 2399, so an answer that
                // went to the wrong caller would show as out differing from in + 1.
                uint32_t in = static_cast<uint32_t>(t * kRounds + i);
                uint32_t out = 0;
                uint32_t handle = Get(host, 2, 21);
                Send(host, handle, 5, &in, &out);
                Release(host, handle);
                if (out != in + 1) {
                    failed = true;
                }
                // An interface that comes and goes meanwhile.
                if (t == 0) {
                    host.RegisterInterface(4, 41, [](uint32_t, void*, void*) { return 0u; });
                } else if (t == 1) {
                    host.UnregisterInterface(4, 41);
                } else {
                    // Whether (4, 41) is there at this moment depends on timing, so both outcomes
                    // must be handled. The send is skipped for 0, which would count as a mismatch,
                    // but the release is made either way because a returned 0 needs one too.
                    uint32_t other = Get(host, 4, 41);
                    if (other != 0) {
                        Send(host, other, 6);
                    }
                    Release(host, other);
                }
            }
        });
    }
    for (std::thread& thread : threads) {
        thread.join();
    }
    EXPECT_FALSE(failed);
    EXPECT_EQ(handled.load(), static_cast<uint32_t>(kThreads * kRounds));
    EXPECT_EQ(host.SendsOf(5).size(), static_cast<size_t>(kThreads * kRounds));
    BalanceOptions strict;
    strict.atMostOneSendPerHandle = true;
    strict.sameThreadPerHandle = true;
    EXPECT_TRUE(host.IsBalanced(strict)) << host.BalanceReport(strict);
    // The number of gets on (4, 41) that succeeded varies from run to run, so the distinct handles
    // are compared with the counted ones and not with a fixed total.
    std::set<uint32_t> handles;
    size_t given = 0;
    for (const CallRecord& call : host.CallsOf(Slot::GetInterface)) {
        if (call.result != 0) {
            handles.insert(call.result);
            ++given;
        }
    }
    EXPECT_EQ(handles.size(), given);
}

TEST(ReferenceHostTest, WaitForCallsSeesAsynchronousSends) {
    ReferenceHost host;
    host.RegisterInterface(2, 21, [](uint32_t, void*, void*) { return 0u; });
    // No thread has sent anything yet, so this must time out, whatever the timing.
    EXPECT_FALSE(host.WaitForSends(9, 1, std::chrono::milliseconds(1)));
    std::thread sender([&] {
        for (int i = 0; i < 3; ++i) {
            uint32_t handle = Get(host, 2, 21);
            Send(host, handle, 9);
            Release(host, handle);
        }
    });
    // Not a fatal assertion: returning here would destroy a thread that is still joinable, which
    // ends the whole program.
    EXPECT_TRUE(host.WaitForSends(9, 3, kWait));
    // The third send can be logged before its release, so this waits for all nine records, three
    // rounds of get, send and release.
    EXPECT_TRUE(host.WaitForCalls(
        [](const std::vector<CallRecord>& log) {
            return log.size() == 9 && log.back().slot == Slot::ReleaseInterface;
        },
        kWait));
    sender.join();
    EXPECT_NE(host.SendsOf(9).at(0).thread, std::this_thread::get_id());
}

TEST(RecordingSubscriberTest, KeepsCommandsInputBytesAndOutputInOrder) {
    ReferenceHost host;
    // The argument limits how many input bytes are copied: eight are sent below and the first four
    // are kept.
    RecordingSubscriber subscriber(4);
    // The null check matters for the last delivery, which is sent without an output.
    subscriber.SetAction([](uint32_t command, void*, void* output) {
        if (output != nullptr) {
            *static_cast<uint32_t*>(output) = command * 10;
        }
    });
    host.RegisterInterface(5, 51, subscriber.AsHandler());

    uint8_t bytes[8] = {1, 2, 3, 4, 5, 6, 7, 8};
    uint32_t reply = 0;
    // The commands are out of numerical order, so the list below can only match if arrival order
    // is kept. Each send overwrites the reply, which ends as 20 * 10 = 200.
    for (uint32_t command : {30u, 10u, 20u}) {
        uint32_t handle = Get(host, 5, 51);
        EXPECT_EQ(Send(host, handle, command, bytes, &reply), kHostSuccess);
        Release(host, handle);
    }
    std::thread([&] {
        uint32_t handle = Get(host, 5, 51);
        Send(host, handle, 40, nullptr, nullptr);
        Release(host, handle);
    }).join();

    // Fatal, because the checks below index the deliveries up to 3.
    ASSERT_TRUE(subscriber.WaitForCount(4, kWait));
    EXPECT_THAT(subscriber.Commands(), ElementsAre(30u, 10u, 20u, 40u));
    EXPECT_EQ(reply, 200u);
    std::vector<RecordingSubscriber::Delivery> deliveries = subscriber.Deliveries();
    EXPECT_EQ(deliveries[0].input, bytes);
    EXPECT_THAT(deliveries[0].inputCopy, ElementsAre(1, 2, 3, 4));
    EXPECT_EQ(deliveries[0].output, &reply);
    EXPECT_EQ(deliveries[0].thread, std::this_thread::get_id());
    // A null input must give an empty copy and not be read, although the subscriber would
    // otherwise copy four bytes.
    EXPECT_TRUE(deliveries[3].inputCopy.empty());
    EXPECT_EQ(deliveries[3].output, nullptr);
    EXPECT_NE(deliveries[3].thread, std::this_thread::get_id());

    subscriber.Clear();
    EXPECT_EQ(subscriber.Count(), 0u);
    EXPECT_FALSE(subscriber.WaitForCount(1, std::chrono::milliseconds(1)));
}

// --- Loading a module ------------------------------------------------------

class ReferenceHostModuleTest : public ::testing::Test {
  protected:
    // Loads the plugin but does not initialise it; each test does that itself when it needs to. A
    // failed assertion here makes the framework skip the test body.
    void SetUp() override {
        std::string error;
        module_ = host_.LoadModule(REFHOST_TEST_PLUGIN_PATH, &error);
        ASSERT_NE(module_, nullptr) << error;
    }

    // Declared before module_ and so destroyed after it: the fixture's reference goes first, then
    // the host uninitialises the module if a test left it initialised.
    ReferenceHost host_;
    std::shared_ptr<LoadedModule> module_;
};

// Walks the plugin through its whole life in order: load, initialise, use, pre-uninitialise,
// uninitialise, unload. The steps build on each other, so inserting a call can change the command
// lists checked later.
TEST_F(ReferenceHostModuleTest, DrivesTheExportsAndRoutesToTheModule) {
    EXPECT_EQ(module_->moduleId(), kTestPluginModuleId);
    EXPECT_EQ(module_->path(), REFHOST_TEST_PLUGIN_PATH);
    EXPECT_EQ(host_.Module(kTestPluginModuleId), module_);
    EXPECT_EQ(module_->GetModuleID(), kTestPluginModuleId);
    ModuleVersion version{};
    EXPECT_EQ(module_->GetModuleVersion(&version), &version);
    EXPECT_EQ(version.build, 3u);
    EXPECT_EQ(module_->GetModuleVersion(nullptr), nullptr);

    // Before Initialize the module hands out no interface.
    EXPECT_EQ(Get(host_, kTestPluginModuleId, kTestPluginInterfaceId), 0u);
    Release(host_, 0);

    RecordingSubscriber peer;
    // Must be registered before the module starts, since the subscribe command has to have arrived
    // by the end of PostInitialize.
    host_.RegisterInterface(broker::kPeerModuleId, broker::kPeerInterfaceId, peer.AsHandler());
    EXPECT_EQ(module_->Initialize(host_.Table()), RC_SUCCESS);
    EXPECT_EQ(module_->PostInitialize(), RC_SUCCESS);
    EXPECT_THAT(peer.Commands(), ElementsAre(CMD_PEER_SUBSCRIBE));

    ICommonPluginInterface* iface = module_->QueryInterface(kTestPluginInterfaceId);
    ASSERT_NE(iface, nullptr);
    EXPECT_EQ(module_->QueryInterface(kTestPluginInterfaceId + 1), nullptr);
    EXPECT_EQ(module_->CallFunc(nullptr, kTestCommandEcho, nullptr, 0), RC_NULL_INTERFACE);
    EXPECT_EQ(module_->OnNotify(1, nullptr, nullptr), RC_UNKNOWN_NOTIFICATION);
    module_->Release(iface);

    // A loaded module that refuses an interface looks to the caller like a module that is not
    // there: the handle is 0 and is released as such.
    EXPECT_EQ(Get(host_, kTestPluginModuleId, kTestPluginInterfaceId + 1), 0u);
    Release(host_, 0);
    uint32_t handle = Get(host_, kTestPluginModuleId, kTestPluginInterfaceId);
    ASSERT_NE(handle, 0u);
    uint32_t in = 4711;
    uint32_t out = 0;
    EXPECT_EQ(Send(host_, handle, kTestCommandEcho, &in, &out), RC_SUCCESS);
    EXPECT_EQ(out, 4711u);
    Release(host_, handle);
    EXPECT_EQ(host_.SendsTo(kTestPluginModuleId, kTestPluginInterfaceId).size(), 1u);

    // The module calls the host from inside a host call.
    uint32_t relayed = 0;
    // Travels as the input of the outer send. The module gets its own handle to the peer, sends
    // 555 with these two pointers and leaves the handle and result in the struct for the checks
    // below.
    TestRelay relay{broker::kPeerModuleId, broker::kPeerInterfaceId, 555, &in, &relayed, 0, 0};
    handle = Get(host_, kTestPluginModuleId, kTestPluginInterfaceId);
    Send(host_, handle, kTestCommandRelay, &relay, nullptr);
    Release(host_, handle);
    EXPECT_NE(relay.handle, 0u);
    EXPECT_EQ(relay.result, kHostSuccess);
    EXPECT_THAT(peer.Commands(), ElementsAre(CMD_PEER_SUBSCRIBE, 555u));
    EXPECT_EQ(peer.Deliveries().back().input, &in);
    EXPECT_EQ(peer.Deliveries().back().output, &relayed);

    EXPECT_EQ(module_->PreUninitialize(), RC_SUCCESS);
    EXPECT_THAT(peer.Commands(), ElementsAre(CMD_PEER_SUBSCRIBE, 555u, CMD_PEER_UNSUBSCRIBE));

    // A handle that outlives the module's interface is refused, not crashed on.
    handle = Get(host_, kTestPluginModuleId, kTestPluginInterfaceId);
    EXPECT_EQ(module_->Uninitialize(), RC_SUCCESS);
    // Getting kHostNoTarget and not kHostNullHandle also shows that the get after PreUninitialize
    // still gave a real handle. The refusal does not upset the balance, but the handle must still
    // be released.
    EXPECT_EQ(Send(host_, handle, kTestCommandEcho, &in, &out), kHostNoTarget);
    Release(host_, handle);
    EXPECT_TRUE(host_.IsBalanced()) << host_.BalanceReport();

    // The fixture still holds module_, so this ends the host's routing to the module while the
    // module object itself lives on.
    EXPECT_TRUE(host_.UnloadModule(kTestPluginModuleId));
    EXPECT_FALSE(host_.UnloadModule(kTestPluginModuleId));
    EXPECT_EQ(host_.Module(kTestPluginModuleId), nullptr);
    EXPECT_EQ(Get(host_, kTestPluginModuleId, kTestPluginInterfaceId), 0u);
    Release(host_, 0);
}

TEST_F(ReferenceHostModuleTest, ManyThreadsCallTheModule) {
    // Without this the module hands out no interface and every get in the threads would return 0.
    module_->Initialize(host_.Table());
    constexpr int kThreads = 6;
    constexpr int kRounds = 200;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&] {
            for (int i = 0; i < kRounds; ++i) {
                uint32_t handle = Get(host_, kTestPluginModuleId, kTestPluginInterfaceId);
                uint32_t in = static_cast<uint32_t>(i);
                uint32_t out = 0;
                Send(host_, handle, kTestCommandEcho, &in, &out);
                Release(host_, handle);
            }
        });
    }
    for (std::thread& thread : threads) {
        thread.join();
    }
    uint32_t handle = Get(host_, kTestPluginModuleId, kTestPluginInterfaceId);
    uint32_t count = 0;
    Send(host_, handle, kTestCommandCount, nullptr, &count);
    Release(host_, handle);
    // The count command counts itself: 6 * 200 echoes and this one call make 1201.
    EXPECT_EQ(count, static_cast<uint32_t>(kThreads * kRounds + 1));
    module_->Uninitialize();
    EXPECT_TRUE(host_.IsBalanced()) << host_.BalanceReport();
}

TEST_F(ReferenceHostModuleTest, ModuleCallHookMakesTheCallAndGivesTheResult) {
    struct Seen {
        uint32_t interfaceId, command;
        void* input;
        void* output;
    };
    std::vector<Seen> seen;
    bool fail = false;
    // Set before Initialize because the module may already use the slots from there, and the hook
    // has to be in place before the first slot call.
    host_.SetModuleCallHook([&](LoadedModule& module, ICommonPluginInterface* target,
                                uint32_t interfaceId, uint32_t command, void* input,
                                void* output) -> uint32_t {
        if (fail) throw std::runtime_error("hook failed");
        seen.push_back(Seen{interfaceId, command, input, output});
        // CallFunc takes the output pointer as an integer, hence the cast. The added 1 marks the
        // result, so the send below can only return RC_SUCCESS + 1 if the slot passes on what the
        // hook returned.
        return module.CallFunc(target, command, input, reinterpret_cast<uintptr_t>(output)) + 1;
    });
    module_->Initialize(host_.Table());
    uint32_t in = 17, out = 0;
    uint32_t handle = Get(host_, kTestPluginModuleId, kTestPluginInterfaceId);
    EXPECT_EQ(Send(host_, handle, kTestCommandEcho, &in, &out), RC_SUCCESS + 1);
    Release(host_, handle);
    EXPECT_EQ(out, 17u);
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].interfaceId, kTestPluginInterfaceId);
    EXPECT_EQ(seen[0].command, kTestCommandEcho);
    EXPECT_EQ(seen[0].input, &in);
    EXPECT_EQ(seen[0].output, &out);

    // The hook holds this flag by reference, so the same hook now throws before it reaches the
    // module. The handle stays open and is released as usual, which keeps the balance even.
    fail = true;
    handle = Get(host_, kTestPluginModuleId, kTestPluginInterfaceId);
    EXPECT_EQ(Send(host_, handle, kTestCommandEcho, &in, &out), kHostHandlerFailed);
    Release(host_, handle);
    module_->Uninitialize();
    EXPECT_TRUE(host_.IsBalanced()) << host_.BalanceReport();
}

// Loading the same library again meets the ID that is already taken. The refusal must name that ID
// and leave the first module in place.
TEST_F(ReferenceHostModuleTest, RefusesASecondModuleWithTheSameId) {
    std::string error;
    EXPECT_EQ(host_.LoadModule(REFHOST_TEST_PLUGIN_PATH, &error), nullptr);
    EXPECT_THAT(error, HasSubstr("module ID 99"));
    EXPECT_EQ(host_.Module(kTestPluginModuleId), module_);
}

TEST(ReferenceHostLoadTest, DestroyedHostUninitialisesItsModulesFirst) {
    // Declared outside the block so that it outlives the host and keeps the library open for the
    // calls after it.
    std::shared_ptr<LoadedModule> module;
    {
        ReferenceHost host;
        module = host.LoadModule(REFHOST_TEST_PLUGIN_PATH);
        ASSERT_NE(module, nullptr);
        module->Initialize(host.Table());
        EXPECT_TRUE(module->initialized());
    }
    // The module no longer holds the table of the host that is gone.
    EXPECT_FALSE(module->initialized());
    EXPECT_EQ(module->QueryInterface(kTestPluginInterfaceId), nullptr);
}

TEST(ReferenceHostLoadTest, ReportsModulesThatCannotBeUsed) {
    ReferenceHost host;
    std::string error;
    EXPECT_EQ(host.LoadModule("/nonexistent/libnothing.so", &error), nullptr);
    EXPECT_THAT(error, HasSubstr("cannot load module '/nonexistent/libnothing.so'"));

    // Emptied so that the texts checked next can only come from the second load.
    error.clear();
    EXPECT_EQ(host.LoadModule(REFHOST_TEST_PLUGIN_INCOMPLETE_PATH, &error), nullptr);
    EXPECT_THAT(error, HasSubstr("lacks the exports"));
    EXPECT_THAT(error, HasSubstr("Plugin_Interface_OnNotify"));
    EXPECT_THAT(error, HasSubstr("Plugin_Interface_Release"));
    // The incomplete plugin does export this one, so the message must list just the exports that
    // are missing.
    EXPECT_THAT(error, ::testing::Not(HasSubstr("Plugin_Interface_CallFunc")));

    EXPECT_EQ(host.LoadModule("/nonexistent/libnothing.so"), nullptr);  // no error wanted
    EXPECT_EQ(host.Module(kTestPluginModuleId), nullptr);
    // Loading is not a slot call, and a library that is refused must not have called the host
    // either.
    EXPECT_EQ(host.CallCount(), 0u);
}

}  // namespace
}  // namespace refhost
