// The indexed task table against the straightforward one it replaces: an
// unsorted array in registration order that every wake-up walks whole,
// erasing each due entry in place. Both run the same random sequences of
// registrations, clock advances, run-now requests and enumerations under one
// simulated scheduler (the scan rules of the scheduler thread, on a manual
// clock), and must post the same tasks on the same wake-ups in the same
// order and list the same entries (also enumerations that stay open while
// the table changes, as the scheduler's do while their callbacks run, against
// the copies that the first enumeration made); some posts fail (their entries go back),
// and the posted ones are let go by their jobs later, some after the table
// is gone. Also: entries never move, a failed registration leaves the table
// as it was, restored entries keep their place, serials survive their wrap,
// and the store gives emptied chunks back.
#include "framework/core/broker/core/task_table.h"

#include <gtest/gtest.h>
#include <stdint.h>

#include <algorithm>
#include <cstdlib>
#include <map>
#include <memory>
#include <new>
#include <random>
#include <set>
#include <thread>
#include <vector>

#include "broker/records.h"
#include "framework/core/broker/core/test_hooks.h"
#include "tests/support/allocation_refusal_testing.h"
#include "tests/support/message_leak_check.h"
#include "tests/support/sync.h"

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/asan_interface.h>
#endif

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
    explicit ReferenceTable(uint32_t) {}

    void Add(const KIVO_Task& task, uintptr_t runArgument) {
        tasks.emplace_back(task, runArgument);
    }

    // One scan: the first `postable` due entries, in table order, are
    // taken out (the later entries move down); `restored` tells whether due
    // entries were left.
    Serials Scan(bool timed, int64_t limit, const std::set<uint32_t>* runNow, size_t postable,
                 bool& restored) {
        Serials taken;
        restored = false;
        size_t index = 0;
        while (index < tasks.size()) {
            const KIVO_TaskEntry& entry = tasks[index];
            const bool due = (timed && entry.task.dueTime <= limit) ||
                             (runNow != nullptr && runNow->count(entry.task.commandId) != 0);
            if (due && taken.size() < postable) {
                taken.push_back(entry.runArgument);
                tasks.erase(tasks.begin() + static_cast<std::ptrdiff_t>(index));
                continue;
            }
            if (due) restored = true;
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

    // An enumeration as it was first built: a copy of every entry when it
    // begins, read when it ends.
    void Begin(int id) { open[id] = tasks; }
    Serials Finish(int id) {
        Serials listed;
        for (const KIVO_TaskEntry& entry : open[id]) listed.push_back(entry.runArgument);
        open.erase(id);
        return listed;
    }

  private:
    std::vector<KIVO_TaskEntry> tasks;
    std::map<int, std::vector<KIVO_TaskEntry>> open;
};

// The indexed table behind the same three operations, as the scheduler
// drives it: the posted entries are detached and let go, each by a job that
// lets go of it too at some later scan (or after the table is gone), and
// the others are restored. Checks on the way that no entry ever changes its
// address, and at the end that the store kept only its spare chunk.
class IndexedTable {
  public:
    explicit IndexedTable(uint32_t seed)
        : table(std::make_unique<TaskTable>()), store(table->Store()), random(seed) {}
    ~IndexedTable() {
        if (random() % 2 == 0) {
            for (TaskTable::Node* node : jobs) store->LetGo(node);
            EXPECT_EQ(store->ChunkCount(), 1u) << "emptied chunks were kept";
            table.reset();
        } else {
            table.reset();  // the jobs' nodes outlive it
            for (TaskTable::Node* node : jobs) store->LetGo(node);
        }
    }

    void Add(const KIVO_Task& task, uintptr_t runArgument) { table->Add(task, runArgument); }

    Serials Scan(bool timed, int64_t limit, const std::set<uint32_t>* runNow, size_t postable,
                 bool& restored) {
        // Some jobs of earlier scans end.
        for (size_t i = 0; i < jobs.size();) {
            if (random() % 3 == 0) {
                store->LetGo(jobs[i]);
                jobs[i] = jobs.back();
                jobs.pop_back();
            } else {
                ++i;
            }
        }
        std::vector<TaskTable::Node*> batch;
        table->TakeDue(timed, limit, runNow, batch);
        Serials taken;
        const size_t posted = std::min(postable, batch.size());
        for (size_t i = 0; i < posted; ++i) {
            TaskTable::Node* node = batch[i];
            taken.push_back(node->entry.runArgument);
            CheckPlace(node->entry);
            addresses.erase(node->entry.runArgument);
            table->Detach(node);
            store->LetGo(node);  // the table's side; the job's comes later
            jobs.push_back(node);
        }
        for (size_t i = posted; i < batch.size(); ++i) table->Restore(batch[i]);
        restored = posted < batch.size();
        return taken;
    }

    int64_t Earliest() const { return table->EarliestDueTime(); }

    Serials List() {
        Serials listed;
        table->ForEach([&](KIVO_TaskEntry& entry) {
            listed.push_back(entry.runArgument);
            CheckPlace(entry);
            return true;
        });
        return listed;
    }

    // An enumeration as the scheduler makes it: holds of the listed nodes
    // when it begins, each node read and let go when it ends, while the
    // scans in between take listed entries out and free them, and new
    // registrations take freed slots.
    // A held node found changed is a table past saving (its hold would be
    // let go of another node): the run stops there.
    void Begin(int id) {
        Open& begun = open[id];
        table->HoldListed(begun.slots);
        for (uint32_t slot : begun.slots)
            begun.serials.push_back(store->At(slot)->entry.runArgument);
    }
    Serials Finish(int id) {
        const Open& begun = open[id];
        Serials listed;
        for (size_t i = 0; i < begun.slots.size(); ++i) {
            TaskTable::Node* node = store->At(begun.slots[i]);
            listed.push_back(node->entry.runArgument);
            if (listed.back() != begun.serials[i]) {
                ADD_FAILURE() << "held entry " << begun.serials[i] << " became " << listed.back();
                std::abort();
            }
            store->LetGoOfHold(node);
        }
        open.erase(id);
        return listed;
    }

  private:
    void CheckPlace(const KIVO_TaskEntry& entry) {
        auto known = addresses.emplace(entry.runArgument, &entry).first;
        EXPECT_EQ(known->second, &entry) << "entry " << entry.runArgument << " moved";
    }

    std::unique_ptr<TaskTable> table;
    TaskNodeStore* const store;
    std::vector<TaskTable::Node*> jobs;  // posted, not yet let go by their job
    std::mt19937 random;
    std::map<uintptr_t, const KIVO_TaskEntry*> addresses;
    // Enumerations begun: the slots held, and the serials they held then.
    struct Open {
        std::vector<uint32_t> slots;
        Serials serials;
    };
    std::map<int, Open> open;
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
    explicit Simulation(uint32_t seed) : random(seed), table(seed) {}

    Trace Run(int operations) {
        for (int i = 0; i < operations; ++i) {
            const int kind = Pick(0, 99);
            if (kind < 2) {
                // A burst that spreads the table over several chunks.
                for (int64_t n = Pick(40, 160); n > 0; --n) Register(Pick(100, 3000));
            } else if (kind < 45) {
                Register(0);
            } else if (kind < 65) {
                now += Pick(0, 30);
                ProcessWakeUps();
            } else if (kind < 75) {
                RunNow();
            } else if (kind < 85) {
                ProcessWakeUps();
            } else if (kind < 92) {
                trace.enumerations.push_back(table.List());
            } else {
                // Read over the operations to come, with others open.
                table.Begin(++enumerations);
                open.emplace(i + static_cast<int>(Pick(1, 40)), enumerations);
            }
            FinishEnumerations(i);
        }
        // Some stay open across the last scans, which take out every entry.
        FinishEnumerations(static_cast<int>(Pick(0, operations)));
        now += 1000000;
        failures = false;
        ProcessWakeUps();
        trace.enumerations.push_back(table.List());
        FinishEnumerations(INT32_MAX);
        return trace;
    }

  private:
    // The enumerations that end at operation `at` or before, in order.
    void FinishEnumerations(int at) {
        while (!open.empty() && open.begin()->first <= at) {
            trace.enumerations.push_back(table.Finish(open.begin()->second));
            open.erase(open.begin());
        }
    }

    int64_t Pick(int64_t low, int64_t high) {
        return std::uniform_int_distribution<int64_t>(low, high)(random);
    }

    void Arm(int64_t dueTime) {
        armed = true;
        armedAt = dueTime;
    }

    // `ahead`: how far ahead it is due, or 0 for the usual mix.
    void Register(int64_t ahead) {
        const uint32_t commandId = static_cast<uint32_t>(Pick(1, 6));
        // Mostly ahead, sometimes already past, often on the same instant.
        int64_t due = now + Pick(-5, 60);
        if (Pick(0, 3) == 0) due = now + 10 * Pick(0, 5);
        if (ahead != 0) due = now + ahead;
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
            // Now and then the posting fails after a few jobs.
            const size_t postable =
                failures && Pick(0, 6) == 0 ? static_cast<size_t>(Pick(0, 3)) : SIZE_MAX;
            bool restored = false;
            trace.wakeUps.push_back(
                table.Scan(timed, limit, runNowPending ? &runNow : nullptr, postable, restored));
            if (restored) {
                // Tried again later; a served run-now request stays pending.
                nextDueTime = now + 1;
                Arm(nextDueTime);
                continue;
            }
            runNow.clear();
            runNowPending = false;
            nextDueTime = table.Earliest();
            if (nextDueTime != 0) Arm(nextDueTime);
        }
    }

    std::mt19937 random;
    Table table;
    Trace trace;
    bool failures = true;  // off for the final drain
    int64_t now = 1000;
    int64_t nextDueTime = 0;
    bool armed = false;
    int64_t armedAt = 0;
    std::set<uint32_t> runNow;
    bool runNowPending = false;
    uintptr_t serial = 0;
    std::multimap<int, int> open;  // by the operation it ends at: enumerations begun
    int enumerations = 0;
};

class TaskTableTest : public kivo_msg::testing::MessageLeakCheck {};

TEST_F(TaskTableTest, PostsAndListsWhatTheStraightforwardTableDoes) {
    for (uint32_t seed = 1; seed <= 60; ++seed) {
        SCOPED_TRACE(seed);
        const int operations = seed % 10 == 0 ? 3000 : 300;
        const Trace expected = Simulation<ReferenceTable>(seed).Run(operations);
        // Every third table starts its serials just short of their wrap.
        test_hooks::firstTaskSerial = seed % 3 == 0 ? UINT32_MAX - 100 : 0;
        const Trace actual = Simulation<IndexedTable>(seed).Run(operations);
        test_hooks::firstTaskSerial = 0;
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

// Entries that leave free their slots where they were: the chunks they
// empty go back to the system (all but one spare), and new entries fill the
// free slots of the chunks still held before any chunk is made again.
TEST_F(TaskTableTest, EmptiedChunksGoBackAndFreeSlotsAreTakenFirst) {
    // Ten chunks, and enough for several words of the store's chunk bits.
    for (uint32_t chunks : {10u, 300u}) {
        SCOPED_TRACE(chunks);
        const uint32_t entries = chunks * TaskNodeStore::kNodesPerChunk;
        TaskTable table;
        // One in a hundred stays (command 2): for ten chunks, in chunks 0, 1,
        // 3, 4, 6, 7 and 9.
        std::set<uint32_t> staying;
        for (uint32_t i = 0; i < entries; ++i) {
            table.Add(Task(i % 100 == 0 ? 2 : 1, 1000), i);
            if (i % 100 == 0) staying.insert(i / TaskNodeStore::kNodesPerChunk);
        }
        const uint32_t stay = (entries + 99) / 100;
        EXPECT_EQ(table.Store()->ChunkCount(), chunks);
        std::vector<TaskTable::Node*> batch;
        const std::set<uint32_t> leaving = {1};
        table.TakeDue(false, 0, &leaving, batch);
        ASSERT_EQ(batch.size(), entries - stay);
        for (TaskTable::Node* node : batch) {
            table.Detach(node);
            table.Free(node);
#if defined(__SANITIZE_ADDRESS__)
            EXPECT_TRUE(__asan_address_is_poisoned(&node->entry)) << "a free node is addressable";
#endif
        }
        EXPECT_EQ(table.Store()->ChunkCount(), staying.size() + 1u);  // and one spare

        for (uint32_t i = 0; i < entries - stay; ++i) table.Add(Task(1, 1000), i);
        EXPECT_EQ(table.Store()->ChunkCount(), chunks);
        EXPECT_EQ(table.Size(), entries);

        batch.clear();
        table.TakeDue(true, 1000, nullptr, batch);
        ASSERT_EQ(batch.size(), entries);
        for (TaskTable::Node* node : batch) {
            table.Detach(node);
            table.Free(node);
        }
        EXPECT_EQ(table.Store()->ChunkCount(), 1u);
    }
}

// Jobs let go of their nodes on threads of their own: while registrations
// take the slots they give back, and after the table is gone (the last one
// deletes the store). Under the sanitizers, this checks the store's side
// that takes no lock.
TEST_F(TaskTableTest, JobsLetGoOnOtherThreadsWhileEntriesComeAndAfterTheTableIsGone) {
    constexpr size_t kThreads = 4;
    constexpr size_t kPerThread = 300;
    auto table = std::make_unique<TaskTable>();
    TaskNodeStore* const store = table->Store();
    for (int round = 0; round < 2; ++round) {
        SCOPED_TRACE(round);
        for (size_t i = 0; i < kThreads * kPerThread; ++i) table->Add(Task(1, 10), i);
        std::vector<TaskTable::Node*> batch;
        table->TakeDue(true, 10, nullptr, batch);
        ASSERT_EQ(batch.size(), kThreads * kPerThread);
        for (TaskTable::Node* node : batch) {
            table->Detach(node);
            store->LetGo(node);  // the table's side
        }
        test_support::Gate start;
        std::vector<std::thread> jobs;
        for (size_t t = 0; t < kThreads; ++t) {
            jobs.emplace_back([&, t] {
                start.Pass();
                for (size_t i = t * kPerThread; i < (t + 1) * kPerThread; ++i) {
                    store->LetGo(batch[i]);
                }
            });
        }
        ASSERT_TRUE(start.WaitArrived(kThreads));
        if (round == 1) table.reset();  // with the entries of round 0 still in it
        start.Open();
        if (round == 0) {
            for (size_t i = 0; i < kThreads * kPerThread; ++i) table->Add(Task(2, 20), i);
        }
        for (std::thread& job : jobs) job.join();
    }
}

// The table's first chunk is full, so that the store needs a new one too.
TEST_F(TaskTableTest, RegistrationThatCannotBeStoredLeavesTheTableAsItWas) {
    TaskTable table;
    constexpr size_t kHeld = TaskNodeStore::kNodesPerChunk;
    for (size_t i = 0; i < kHeld; ++i) table.Add(Task(1, 10), 1);
    size_t stored = kHeld;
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
            stored = kHeld + 1;
            break;
        }
        EXPECT_TRUE(threw);
        EXPECT_EQ(table.Size(), kHeld);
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
