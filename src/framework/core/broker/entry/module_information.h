// The answers to the host's information notifications: the module version
// record (4109) and the module information list (4108), each nested as a
// child message into the host's reply message, plus the dispatch of every
// notification type to its result code.
//
// Ownership: the records and the list are built on the caller's stack and
// destroyed after the reply; the child messages belong to the reply message
// once nested. Nothing is kept between calls, and nothing of the module's
// state is read, so the answers are the same before and after initialisation.
//
// Threads: any thread; no shared state, no lock.
#ifndef BROKER_ENTRY_MODULE_INFORMATION_H_
#define BROKER_ENTRY_MODULE_INFORMATION_H_

#include <stdint.h>

#include <string>
#include <vector>

class KIVO_DataHandleWrapper;

namespace broker {

// Message types of the two child messages.
constexpr uint32_t kModuleInfoListType = 65559;
constexpr uint32_t kModuleVersionType = 65560;
// Every child message opens with this tag, holding unsigned 0.
constexpr uint32_t kReplyLeadTag = 131073;

// The module version record: seven 32-bit constants. `revision` is put
// before `build` (tags 4 and 5), in the order of the file version 3.9.0.1152.
struct ModuleVersionRecord {
    uint32_t moduleId;  // tag 1
    uint32_t major;     // tag 2
    uint32_t minor;     // tag 3
    uint32_t build;     // tag 5
    uint32_t revision;  // tag 4
    int32_t sixth;      // tag 6
    int32_t seventh;    // tag 7
};

ModuleVersionRecord ThisModuleVersionRecord();

// One entry of the module information list. Copies share the triples'
// storage (the pointers are copied as values) and get their own path string.
struct ModuleInfoEntry {
    int32_t first = 0;
    int32_t second = 0;
    uint32_t reserved[4] = {};  // put as signed 0 whatever they hold
    uint32_t moduleId = 0;
    int32_t eighth = 0;
    const uint32_t* firstTriple = nullptr;   // three values, or null: not put
    const uint32_t* secondTriple = nullptr;  // three values, or null: not put
    std::u16string path;                     // put with its length, no terminator
    uint32_t last = 0;
};

// Each entry takes 30 tags from 31 on: entry k uses 31 + 30k to 31 + 30k + 15.
constexpr uint32_t kInfoEntryFirstTag = 31;
constexpr uint32_t kInfoEntryTagSpan = 30;

using ModuleInfoList = std::vector<ModuleInfoEntry>;

// The module's own entry: 9, 2745, reserved 0, module 4, 3, no triples,
// path ".\", 1.
ModuleInfoEntry ThisModuleInfoEntry();

// Builds the version child (type 65560) and nests it into `reply`.
// `reply` must not be null.
void PutModuleVersionReply(const ModuleVersionRecord& record, KIVO_DataHandleWrapper& reply);
// Builds the list child (type 65559) and nests it into `reply`.
// `reply` must not be null. May throw std::bad_alloc; then nothing is nested.
void PutModuleInfoListReply(const ModuleInfoList& list, KIVO_DataHandleWrapper& reply);

// The whole notification: the result code of `type`, with the reply built for
// 4108 and 4109. A null `reply` with 4108 or 4109 writes nothing and gives
// RC_NULL_REPLY. May throw std::bad_alloc (the caller catches).
uint32_t HandleNotification(uint32_t type, KIVO_DataHandleWrapper* reply);

}  // namespace broker

#endif  // BROKER_ENTRY_MODULE_INFORMATION_H_
