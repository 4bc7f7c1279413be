// The records that cross the module boundary: the command record that
// CMD_DELIVER_COMMAND and the legacy commands carry, the task record that
// CMD_SCHEDULE_TASK carries, and the task entry that the task table stores
// and that the enumeration callback receives.
//
// All three have fixed little-endian layouts, shared byte for byte with other
// modules in the 32-bit build (checked below); the 64-bit build keeps the same
// field order with natural pointer sizes, so offsets after the task record's
// payload move there.
//
// Ownership:
// - KIVO_CommandRecord is plain data. Copying its bytes does not take a share
//   of the message its handle names; whoever copies it decides that.
// - KIVO_Task holds one share of its `payload` message per copy: every copy
//   takes its own share and releases it when destroyed. The attached message
//   (`attachedHandle`, inside `extension`) is never shared: copies carry the
//   same handle value as plain bytes and no copy releases it. It is released
//   once, by the run of the task.
// - KIVO_TaskEntry owns its `task` like any other copy of a record.
//
// Threads: a record is used by one thread at a time; copies of one record may
// live on different threads (the message library keeps shared messages safe).
#ifndef BROKER_RECORDS_H_
#define BROKER_RECORDS_H_

#include <stddef.h>
#include <stdint.h>
#include <string.h>

#include "broker/data_handle_wrapper.h"
#include "kivo_msg/kivo_msg.h"

// The command record: 980 bytes, filled by the sender.
struct KIVO_CommandRecord {
    uint8_t body[916];           // passed to the subscribers, never read
    uint32_t commandId;          // selects the subscribers
    uint32_t deliveryMode;       // exactly 1: synchronous; anything else: asynchronous
    char text[40];               // passed on; the legacy translator reads at most 36 characters
    KIVO_DataHandle dataHandle;  // the record's message; may be empty
    uint8_t reserved[4];         // not read; copied with the record
};

// The 224 opaque bytes at the end of a task record, carried unchanged and
// copied byte for byte. Bytes 12 to 23 are the attached message's handle.
struct KIVO_TaskExtension {
    uint8_t lead[12];
    // A second message; present when its third word is non-zero. Copied as
    // plain bytes, never shared; released once after the task's run.
    KIVO_DataHandle attachedHandle;
    uint8_t tail[200];
};

// The task record: 1232 bytes, 8-byte aligned. Bytes 916 to 987 are the
// command block (commandId to payload); the first 920 bytes have the layout
// of the command record.
struct KIVO_Task {
    // Value-initialisation: every field zero, `payload` a new empty message of
    // type 0, `attachedHandle` empty, `dueTime` 0.
    KIVO_Task()
        : body(),
          commandId(0),
          auxWord(0),
          modeWord(0),
          text(),
          padding0(),
          payload(0u),
          extension(),
          padding1(),
          dueTime(0),
          flag(0),
          padding2() {}

    // Every field copied; `payload` takes a further share of the source's
    // message; `extension` (the attached handle included) is copied as bytes;
    // the padding is zero. Each byte is written once: the fields have no
    // default initialisers, which a copy would write first and then
    // overwrite (the copy into a stored node is much of a registration).
    KIVO_Task(const KIVO_Task& other) : payload(other.payload) {
        CopyPlainFields(other);
        ZeroPadding();
    }

    // As the copy, with `payload` assigned: it releases the share it held and
    // takes one of the source's message.
    KIVO_Task& operator=(const KIVO_Task& other) {
        if (this != &other) {
            CopyPlainFields(other);
            payload = other.payload;
        }
        return *this;
    }

    // Releases this copy's payload share; the attached message is left alone.
    ~KIVO_Task() = default;

    KIVO_DataHandle& attachedHandle() { return extension.attachedHandle; }
    const KIVO_DataHandle& attachedHandle() const { return extension.attachedHandle; }
    bool HasAttachedMessage() const { return extension.attachedHandle.words[2] != 0; }

    uint8_t body[916];               // opaque, carried unchanged to every subscriber
    uint32_t commandId;              // the command ID every run delivers; selects tasks to run now
    uint16_t auxWord;                // carried unchanged
    uint16_t modeWord;               // carried unchanged; legacy: low 16 bits of the delivery mode
    char text[37];                   // NUL-terminated, at most 36 characters
    uint8_t padding0[3];             // not copied
    KIVO_DataHandleWrapper payload;  // this copy's share of the task's message
    KIVO_TaskExtension extension;
    uint8_t padding1[4];  // not copied
    // 100-ns units: 0 at once, negative a delay from registration, positive
    // an absolute file time. Aligned to 8 also where the ABI aligns 64-bit
    // integers to 4.
    alignas(8) int64_t dueTime;
    uint8_t flag;         // carried unchanged, never tested
    uint8_t padding2[7];  // not copied

  private:
    void CopyPlainFields(const KIVO_Task& other) {
        memcpy(body, other.body, sizeof(body));
        commandId = other.commandId;
        auxWord = other.auxWord;
        modeWord = other.modeWord;
        memcpy(text, other.text, sizeof(text));
        memcpy(&extension, &other.extension, sizeof(extension));
        dueTime = other.dueTime;
        flag = other.flag;
    }
    void ZeroPadding() {
        memset(padding0, 0, sizeof(padding0));
        memset(padding1, 0, sizeof(padding1));
        memset(padding2, 0, sizeof(padding2));
    }
};

// The element of the task table: the module's own copy of a registered
// record and its run argument. Copies apply the record's operations to
// `task` and copy `runArgument` as a value.
struct KIVO_TaskEntry {
    KIVO_TaskEntry(const KIVO_Task& registered, uintptr_t argument)
        : task(registered), runArgument(argument) {}
    KIVO_TaskEntry(const KIVO_TaskEntry& other)
        : task(other.task), runArgument(other.runArgument) {}
    KIVO_TaskEntry& operator=(const KIVO_TaskEntry& other) {
        if (this != &other) {
            task = other.task;
            runArgument = other.runArgument;
        }
        return *this;
    }
    ~KIVO_TaskEntry() = default;

    KIVO_Task task;
    // The output pointer of every subscriber call of the task's run.
    uintptr_t runArgument;
#if UINTPTR_MAX == UINT32_MAX
    uint8_t padding[4] = {};  // not copied
#endif
};

// Layout checks. The records hold a polymorphic member, so offsetof is
// conditionally supported for them; GCC, clang and MSVC give the plain member
// offset. The 32-bit checks hold for every compiler of an x86 target: GCC and
// clang say so with __i386__, MSVC with _M_IX86.
#if defined(__GNUC__) || defined(__clang__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Winvalid-offsetof"
#endif

static_assert(sizeof(KIVO_CommandRecord) == 980, "command record is 980 bytes");
static_assert(offsetof(KIVO_CommandRecord, body) == 0, "command record body at 0");
static_assert(offsetof(KIVO_CommandRecord, commandId) == 916, "command record ID at 916");
static_assert(offsetof(KIVO_CommandRecord, deliveryMode) == 920, "delivery mode at 920");
static_assert(offsetof(KIVO_CommandRecord, text) == 924, "command record text at 924");
static_assert(offsetof(KIVO_CommandRecord, dataHandle) == 964, "command record handle at 964");
static_assert(offsetof(KIVO_CommandRecord, reserved) == 976, "unread bytes at 976");

static_assert(sizeof(KIVO_TaskExtension) == 224, "task extension is 224 bytes");
static_assert(offsetof(KIVO_TaskExtension, attachedHandle) == 12,
              "attached handle 12 bytes into the extension");

// Both builds: the first 964 bytes hold no pointer, so they agree.
static_assert(alignof(KIVO_Task) == 8, "task record is 8-byte aligned");
static_assert(offsetof(KIVO_Task, body) == 0, "task body at 0");
static_assert(offsetof(KIVO_Task, commandId) == 916, "task command ID at 916");
static_assert(offsetof(KIVO_Task, commandId) == offsetof(KIVO_CommandRecord, commandId),
              "both records keep their command ID at the same place");
static_assert(offsetof(KIVO_Task, auxWord) == 920, "auxWord at 920");
static_assert(offsetof(KIVO_Task, modeWord) == 922, "modeWord at 922");
static_assert(offsetof(KIVO_Task, text) == 924 && sizeof(KIVO_Task::text) == 37,
              "37 text bytes at 924");
static_assert(offsetof(KIVO_Task, padding0) == 961, "padding after the text at 961");
static_assert(offsetof(KIVO_Task, payload) < offsetof(KIVO_Task, extension) &&
                  offsetof(KIVO_Task, extension) < offsetof(KIVO_Task, padding1) &&
                  offsetof(KIVO_Task, padding1) < offsetof(KIVO_Task, dueTime) &&
                  offsetof(KIVO_Task, dueTime) < offsetof(KIVO_Task, flag) &&
                  offsetof(KIVO_Task, flag) < offsetof(KIVO_Task, padding2),
              "task record fields keep their order");
static_assert(offsetof(KIVO_Task, dueTime) % 8 == 0, "dueTime is 8-byte aligned");
static_assert(offsetof(KIVO_TaskEntry, task) == 0, "entry starts with its task");
static_assert(offsetof(KIVO_TaskEntry, runArgument) == sizeof(KIVO_Task),
              "run argument follows the task");

#if defined(__i386__) || defined(_M_IX86)
static_assert(sizeof(KIVO_Task) == 1232, "task record is 1232 bytes");
static_assert(offsetof(KIVO_Task, payload) == 964, "payload at 964");
static_assert(offsetof(KIVO_Task, payload) + offsetof(KIVO_DataHandleWrapper, handle) == 968,
              "payload handle at 968");
static_assert(offsetof(KIVO_Task, payload) + sizeof(KIVO_DataHandleWrapper) -
                      offsetof(KIVO_Task, commandId) ==
                  72,
              "the command block is 72 bytes");
static_assert(offsetof(KIVO_Task, extension) == 988, "extension at 988");
static_assert(offsetof(KIVO_Task, extension) + offsetof(KIVO_TaskExtension, attachedHandle) == 1000,
              "attachedHandle at 1000");
static_assert(offsetof(KIVO_Task, padding1) == 1212, "padding before dueTime at 1212");
static_assert(offsetof(KIVO_Task, dueTime) == 1216, "dueTime at 1216");
static_assert(offsetof(KIVO_Task, flag) == 1224, "flag at 1224");
static_assert(offsetof(KIVO_Task, padding2) == 1225, "tail padding at 1225");

static_assert(sizeof(KIVO_TaskEntry) == 1240, "task entry is 1240 bytes");
static_assert(alignof(KIVO_TaskEntry) == 8, "task entry is 8-byte aligned");
static_assert(offsetof(KIVO_TaskEntry, runArgument) == 1232, "run argument at 1232");
static_assert(offsetof(KIVO_TaskEntry, padding) == 1236, "entry padding at 1236");
#endif

#if defined(_WIN32) && (defined(__i386__) || defined(_M_IX86))
// The platform's own compilers align a 64-bit integer in a record to 8
// bytes, so the layout checked above is theirs as well (no packing, no
// alignment attribute needed on their side).
struct KIVO_AlignmentProbe {
    char first;
    int64_t second;
};
static_assert(offsetof(KIVO_AlignmentProbe, second) == 8,
              "64-bit integers in records are 8-byte aligned on 32-bit Windows");
static_assert(alignof(KIVO_TaskEntry) == 8 && sizeof(KIVO_TaskEntry) % 8 == 0,
              "task entries are laid out as the platform's compilers lay them out");
#endif
#if defined(__GNUC__) || defined(__clang__)
#pragma GCC diagnostic pop
#endif

#endif  // BROKER_RECORDS_H_
