// The indexed task table against the straightforward one it replaces: an
// unsorted array in registration order that every wake-up walks whole,
// erasing each due entry in place. Both run the same random sequences of
// registrations, clock advances, run-now requests and enumerations under one
// simulated scheduler (the scan rules of the scheduler thread, on a manual
// clock), and must post the same tasks on the same wake-ups in the same
// order and list the same entries. Also: entries never move, a failed
// registration leaves the table as it was, and restored entries keep their
// place.
#include "framework/core/broker/core/task_table.h"

#include <gtest/gtest.h>
#include <stdint.h>

#include <algorithm>
#include <map>
#include <new>
#include <random>
#include <set>
#include <vector>

#include "broker/records.h"
#include "tests/support/allocation_refusal_testing.h"
#include "tests/support/message_leak_check.h"

namespace broker {
namespace {

// Tasks are told apart by their serial, carried as the run argument.
using Serials = std::vector<uintptr_t>;

KIVO_Task Task(uint32_t commandId, int64_t dueTime) {
    KIVO_Task task;
    task.commandId = commandId;
    task.dueTime = dueTime;
    return task;
}

// The reference model: the table as the scheduler first kept it.
class ReferenceTable {
  public:
    void Add(const KIVO_Task& task, uintptr_t runArgument) {
        tasks.emplace_back(task, runArgument);
    }

    // One scan: every due entry, in table order, is taken out; the later
    // entries move down.
    Serials Scan(bool timed, int64_t limit, const std::set<uint32_t>* runNow) {
        Serials taken;
        size_t index = 0;
        while (index < tasks.size()) {
            const KIVO_TaskEntry& entry = tasks[index];
            const bool due = (timed && entry.task.dueTime <= limit) ||
                             (runNow != nullptr && runNow->count(entry.task.commandId) != 0);
            if (due) {
                taken.push_back(entry.runArgument);
                tasks.erase(tasks.begin() + static_cast<std::ptrdiff_t>(index));
                continue;
            }
            ++index;
        }
        return taken;
    }

    int64_t Earliest() const {
        int64_t minimum = 0;
        for (const KIVO_TaskEntry& entry : tasks) {
            if (minimum == 0 || entry.task.dueTime < minimum) minimum = entry.task.dueTime;
        }
        return minimum;
    }

    Serials List() const {
        Serials listed;
        for (const KIVO_TaskEntry& entry : tasks) listed.push_back(entry.runArgument);
        return listed;
    }

  private:
    std::vector<KIVO_TaskEntry> tasks;
};

// The indexed table behind the same three operations, checking on the way
// that no entry ever changes its address.
class IndexedTable {
  public:
    void Add(const KIVO_Task& task, uintptr_t runArgument) { table.Add(task, runArgument); }

    Serials Scan(bool timed, int64_t limit, const std::set<uint32_t>* runNow) {
        std::vector<TaskTable::Node*> batch;
        table.TakeDue(timed, limit, runNow, batch);
        Serials taken;
        for (TaskTable::Node* node : batch) {
            taken.push_back(node->entry.runArgument);
            CheckPlace(node->entry);
            addresses.erase(node->entry.runArgument);
            table.Detach(node);
            table.Free(node);
        }
        return taken;
    }

    int64_t Earliest() const { return table.EarliestDueTime(); }

    Serials List() {
        Serials listed;
        table.ForEach([&](KIVO_TaskEntry& entry) {
            listed.push_back(entry.runArgument);
            CheckPlace(entry);
            return true;
        });
        return listed;
    }

  private:
    void CheckPlace(const KIVO_TaskEntry& entry) {
        auto known = addresses.emplace(entry.runArgument, &entry).first;
        EXPECT_EQ(known->second, &entry) << "entry " << entry.runArgument << " moved";
    }

    TaskTable table;
    std::map<uintptr_t, const KIVO_TaskEntry*> addresses;
};

// What one simulated run saw: per wake-up the serials posted, in order, and
// every enumeration's list.
struct Trace {
    std::vector<Serials> wakeUps;
    std::vector<Serials> enumerations;
    bool operator==(const Trace& other) const {
        return wakeUps == other.wakeUps && enumerations == other.enumerations;
    }
};

// The scheduler thread's rules on a manual clock: nextDueTime, the run-now
// set with its pending flag, and one timer that fires when the clock reaches
// the time it was armed to (a run-now request arms it to fire at once). Wake-
// ups are processed when the sequence says so, so that registrations and
// requests may land between a timer's expiry and its scan.
template <typename Table>
class Simulation {
  public:
    explicit Simulation(uint32_t seed) : random(seed) {}

    Trace Run(int operations) {
        for (int i = 0; i < operations; ++i) {
            const int kind = Pick(0, 99);
            if (kind < 45) {
                Register();
            } else if (kind < 65) {
                now += Pick(0, 30);
                ProcessWakeUps();
            } else if (kind < 75) {
                RunNow();
            } else if (kind < 85) {
                ProcessWakeUps();
            } else {
                trace.enumerations.push_back(table.List());
            }
        }
        now += 1000000;
        ProcessWakeUps();
        trace.enumerations.push_back(table.List());
        return trace;
    }

  private:
    int64_t Pick(int64_t low, int64_t high) {
        return std::uniform_int_distribution<int64_t>(low, high)(random);
    }

    void Arm(int64_t dueTime) {
        armed = true;
        armedAt = dueTime;
    }

    void Register() {
        const uint32_t commandId = static_cast<uint32_t>(Pick(1, 6));
        // Mostly ahead, sometimes already past, often on the same instant.
        int64_t due = now + Pick(-5, 60);
        if (Pick(0, 3) == 0) due = now + 10 * Pick(0, 5);
        if (due <= 0) due = 1;
        table.Add(Task(commandId, due), ++serial);
        if (!runNowPending && (nextDueTime == 0 || due < nextDueTime)) {
            nextDueTime = due;
            Arm(due);
        }
    }

    void RunNow() {
        const int count = static_cast<int>(Pick(0, 3));
        for (int i = 0; i < count; ++i) runNow.insert(static_cast<uint32_t>(Pick(1, 7)));
        runNowPending = true;
        nextDueTime = 0;
        Arm(0);
    }

    void ProcessWakeUps() {
        while (armed && armedAt <= now) {
            armed = false;
            const bool timed = nextDueTime != 0;
            const int64_t limit = std::min(nextDueTime, now);
            trace.wakeUps.push_back(table.Scan(timed, limit, runNowPending ? &runNow : nullptr));
            runNow.clear();
            runNowPending = false;
            nextDueTime = table.Earliest();
            if (nextDueTime != 0) Arm(nextDueTime);
        }
    }

    std::mt19937 random;
    Table table;
    Trace trace;
    int64_t now = 1000;
    int64_t nextDueTime = 0;
    bool armed = false;
    int64_t armedAt = 0;
    std::set<uint32_t> runNow;
    bool runNowPending = false;
    uintptr_t serial = 0;
};

class TaskTableTest : public kivo_msg::testing::MessageLeakCheck {};

TEST_F(TaskTableTest, PostsAndListsWhatTheStraightforwardTableDoes) {
    for (uint32_t seed = 1; seed <= 60; ++seed) {
        SCOPED_TRACE(seed);
        const int operations = seed % 10 == 0 ? 3000 : 300;
        const Trace expected = Simulation<ReferenceTable>(seed).Run(operations);
        const Trace actual = Simulation<IndexedTable>(seed).Run(operations);
        ASSERT_FALSE(expected.wakeUps.empty());
        ASSERT_EQ(actual.wakeUps.size(), expected.wakeUps.size());
        for (size_t i = 0; i < expected.wakeUps.size(); ++i) {
            ASSERT_EQ(actual.wakeUps[i], expected.wakeUps[i]) << "wake-up " << i;
        }
        ASSERT_EQ(actual.enumerations, expected.enumerations);
    }
}

TEST_F(TaskTableTest, RestoredEntriesKeepTheirPlaceAndTheirDueTime) {
    TaskTable table;
    for (uintptr_t i = 1; i <= 5; ++i) table.Add(Task(static_cast<uint32_t>(i), 10 * i), i);
    std::vector<TaskTable::Node*> batch;
    const std::set<uint32_t> listed = {5};
    table.TakeDue(true, 30, &listed, batch);  // 1, 2, 3 by time, 5 by ID
    ASSERT_EQ(batch.size(), 4u);
    Serials hidden;
    table.ForEach([&](KIVO_TaskEntry& entry) {
        hidden.push_back(entry.runArgument);
        return true;
    });
    EXPECT_EQ(hidden, (Serials{4}));
    EXPECT_EQ(table.EarliestDueTime(), 40);

    // 1 was posted; 2, 3 and 5 were not.
    table.Detach(batch[0]);
    table.Free(batch[0]);
    for (size_t i = 1; i < batch.size(); ++i) table.Restore(batch[i]);
    Serials listedAfter;
    table.ForEach([&](KIVO_TaskEntry& entry) {
        listedAfter.push_back(entry.runArgument);
        return true;
    });
    EXPECT_EQ(listedAfter, (Serials{2, 3, 4, 5}));
    EXPECT_EQ(table.EarliestDueTime(), 20);
    EXPECT_EQ(table.Size(), 4u);

    // Back in every index: a run-now request and the due times reach them.
    batch.clear();
    table.TakeDue(true, 20, &listed, batch);
    ASSERT_EQ(batch.size(), 2u);
    EXPECT_EQ(batch[0]->entry.runArgument, 2u);
    EXPECT_EQ(batch[1]->entry.runArgument, 5u);
    for (TaskTable::Node* node : batch) {
        table.Detach(node);
        table.Free(node);
    }
    EXPECT_EQ(table.EarliestDueTime(), 30);
}

// The slot of an entry that leaves is taken again: one task stored and run
// over and over keeps one slot (the heap's bookkeeping does not grow).
TEST_F(TaskTableTest, SlotsOfEntriesThatLeaveAreReused) {
    TaskTable table;
    std::vector<TaskTable::Node*> batch;
    for (int round = 0; round < 1000; ++round) {
        table.Add(Task(7, 10 + round), 1);
        batch.clear();
        table.TakeDue(true, 10 + round, nullptr, batch);
        ASSERT_EQ(batch.size(), 1u);
        table.Detach(batch[0]);
        table.Free(batch[0]);
    }
    EXPECT_EQ(table.Size(), 0u);
    EXPECT_EQ(table.Store()->ChunkCount(), 1u);
}

TEST_F(TaskTableTest, RegistrationThatCannotBeStoredLeavesTheTableAsItWas) {
    TaskTable table;
    table.Add(Task(1, 10), 1);
    size_t stored = 1;
    for (long refused = 1; refused <= 3; ++refused) {
        SCOPED_TRACE(refused);
        const KIVO_Task task = Task(100 + static_cast<uint32_t>(refused), 5);
        testing::RefuseAllocation(refused);
        bool threw = false;
        try {
            table.Add(task, 2);
        } catch (const std::bad_alloc&) {
            threw = true;
        }
        if (!testing::StopRefusingAllocations()) {
            // No allocation left to refuse: this registration was stored.
            EXPECT_FALSE(threw);
            stored = 2;
            break;
        }
        EXPECT_TRUE(threw);
        EXPECT_EQ(table.Size(), 1u);
        EXPECT_EQ(table.EarliestDueTime(), 10);
    }
    std::vector<TaskTable::Node*> batch;
    table.TakeDue(true, 100, nullptr, batch);
    EXPECT_EQ(batch.size(), stored);
    for (TaskTable::Node* node : batch) {
        table.Detach(node);
        table.Free(node);
    }
}

}  // namespace
}  // namespace broker
