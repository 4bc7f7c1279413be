// The callback of CMD_ENUMERATE_TASKS: called once for each stored task, in
// registration order, with the address of its task entry and the caller's
// context value. Returning false ends the enumeration.
//
// It runs on the enumerating caller's thread while the module's task table is
// locked for reading: it must not register a timed task or request a run-now
// from inside, and the entry address is valid only until it returns.
#ifndef BROKER_TASK_CALLBACK_H_
#define BROKER_TASK_CALLBACK_H_

#include <stdint.h>

#ifdef __cplusplus
struct KIVO_TaskEntry;
typedef bool (*KIVO_TaskCallback)(KIVO_TaskEntry* entry, uintptr_t context);
#else
typedef struct KIVO_TaskEntry KIVO_TaskEntry;
typedef uint8_t (*KIVO_TaskCallback)(KIVO_TaskEntry* entry, uintptr_t context);
#endif

#endif  // BROKER_TASK_CALLBACK_H_
