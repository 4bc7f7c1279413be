// The callback of CMD_ENUMERATE_TASKS: called once for each stored task, in
// registration order, with the address of its task entry and the caller's
// context value. It returns a byte: any non-zero value continues the
// enumeration, zero ends it. C and C++ modules see the same declaration.
//
// It runs on the enumerating caller's thread, on a copy of each entry stored
// when the enumeration began, with no lock of the module held (it may
// enumerate again); the entry address is valid only until it returns. A
// timed registration or a run-now request that it makes on that thread takes
// effect once the enumeration has ended, before the enumerating call returns
// (a negative due time still comes back absolute at once).
#ifndef BROKER_TASK_CALLBACK_H_
#define BROKER_TASK_CALLBACK_H_

#include <stdint.h>

#ifdef __cplusplus
struct KIVO_TaskEntry;
#else
typedef struct KIVO_TaskEntry KIVO_TaskEntry;
#endif

typedef uint8_t (*KIVO_TaskCallback)(KIVO_TaskEntry* entry, uintptr_t context);

#endif  // BROKER_TASK_CALLBACK_H_
