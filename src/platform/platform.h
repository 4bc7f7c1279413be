// The operating-system services the module is written against: threads,
// events, waitable timers, waits, the system clock and sleeping. The names
// and argument meanings are those the module uses, so module code reads as it
// would against the real system. This header states what a port must
// provide; platform_posix.cpp is the implementation for POSIX systems.
//
// Handles are opaque; each names one kernel object (thread, event or timer)
// until CloseHandle. A closed, forged or never-issued handle is rejected
// (FALSE, WAIT_FAILED, (DWORD)-1), never dereferenced. All functions are
// thread safe.
//
// Time: the system clock is the wall clock as a file time (100-ns units since
// 1 January 1601 UTC). System time, timer deadlines and timed waits all read
// one clock inside the layer, which tests may replace (platform_testing.h).
//
// Names: here every type, constant and function lives in namespace
// `platform`, none in the global namespace (where _beginthreadex would be a
// reserved name and Sleep or HANDLE may meet another library's); the module
// (namespace `broker`) and the layer's tests (`platform_tests`) see them
// through using-declarations, with the same names and call shapes. Only TRUE
// and FALSE stay macros, defined unless another header has.
//
// On Windows the declarations are those of platform_win32.h: the system's
// own types and constants, and the same functions over the kernel's objects.
#ifndef PLATFORM_PLATFORM_H_
#define PLATFORM_PLATFORM_H_

#ifdef _WIN32
#include "platform/platform_win32.h"
#else

#include <stdint.h>

#ifndef TRUE
#define TRUE 1
#endif
#ifndef FALSE
#define FALSE 0
#endif

namespace platform {

typedef void* HANDLE;
typedef void* HMODULE;
typedef uint32_t DWORD;
typedef int32_t LONG;
typedef int64_t LONGLONG;
typedef int BOOL;
typedef void* LPVOID;

union LARGE_INTEGER {
    struct {
        DWORD LowPart;
        LONG HighPart;
    } u;
    LONGLONG QuadPart;
};

struct FILETIME {
    DWORD dwLowDateTime;
    DWORD dwHighDateTime;
};

struct SECURITY_ATTRIBUTES;

constexpr DWORD INFINITE = 0xFFFFFFFFu;
constexpr DWORD WAIT_OBJECT_0 = 0x00000000u;
constexpr DWORD WAIT_TIMEOUT = 0x00000102u;
constexpr DWORD WAIT_FAILED = 0xFFFFFFFFu;
constexpr DWORD MAXIMUM_WAIT_OBJECTS = 64;
constexpr unsigned CREATE_SUSPENDED = 0x00000004u;

typedef unsigned (*ThreadStartRoutine)(void* argument);
typedef void (*PTIMERAPCROUTINE)(void* argument, DWORD timer_low, DWORD timer_high);

// Starts `start(argument)` on a new thread; with CREATE_SUSPENDED in
// `init_flags` it does not run until ResumeThread. Returns the thread handle
// as an integer, 0 on failure. The handle is signalled when the thread ends.
// `security` and `stack_size` (0: default) are accepted; `thread_id` may be null.
uintptr_t _beginthreadex(void* security, unsigned stack_size, ThreadStartRoutine start,
                         void* argument, unsigned init_flags, unsigned* thread_id);
// Lets a suspended thread run. Returns the previous suspend count (1 for a
// thread created suspended, 0 for a running one), (DWORD)-1 for a bad handle.
DWORD ResumeThread(HANDLE thread);

// An event; manual reset stays signalled until reset, auto reset is reset by
// the one wait it satisfies. `attributes` and `name` must be null here.
HANDLE CreateEventW(SECURITY_ATTRIBUTES* attributes, BOOL manual_reset, BOOL initial_state,
                    const wchar_t* name);
BOOL SetEvent(HANDLE event);
BOOL ResetEvent(HANDLE event);

// A waitable timer, unarmed. manual_reset FALSE gives a synchronization
// (auto-reset) timer.
HANDLE CreateWaitableTimerW(SECURITY_ATTRIBUTES* attributes, BOOL manual_reset,
                            const wchar_t* name);
// Arms the timer. A non-negative due time is absolute (a file time on the
// system clock); one at or before now, 0 included, signals at once. A negative
// due time is relative, in 100-ns units. Only period 0 (one-shot) and no
// completion routine are supported. Re-arming replaces the earlier deadline
// and clears a pending signal. The timer never signals before its due time.
BOOL SetWaitableTimer(HANDLE timer, const LARGE_INTEGER* due_time, LONG period,
                      PTIMERAPCROUTINE completion, void* completion_argument, BOOL resume);

// Waits until any (wait_all FALSE) of `count` handles is signalled, or the
// time-out (ms, INFINITE) passes. Returns WAIT_OBJECT_0 + the lowest signalled
// index, WAIT_TIMEOUT, or WAIT_FAILED. An auto-reset object is reset by the
// wait that it satisfies. wait_all TRUE is not supported (WAIT_FAILED).
DWORD WaitForMultipleObjects(DWORD count, const HANDLE* handles, BOOL wait_all, DWORD timeout_ms);
DWORD WaitForSingleObject(HANDLE handle, DWORD timeout_ms);

// Closes the handle. A thread keeps running after its handle is closed; a
// thread that was created suspended and never resumed ends without running
// its function, and CloseHandle waits for it. Closing the handle of an ended
// thread waits until the thread has left the layer's code. A thread that is
// waiting on the object goes on waiting on it: the object lives until its
// last waiter has returned.
BOOL CloseHandle(HANDLE handle);

void GetSystemTimeAsFileTime(FILETIME* out);
void Sleep(DWORD milliseconds);
// Nothing to turn off here; always TRUE.
BOOL DisableThreadLibraryCalls(HMODULE module);

}  // namespace platform

#define PLATFORM_USING_DECLARATIONS            \
    using ::platform::HANDLE;                  \
    using ::platform::HMODULE;                 \
    using ::platform::DWORD;                   \
    using ::platform::LONG;                    \
    using ::platform::LONGLONG;                \
    using ::platform::BOOL;                    \
    using ::platform::LPVOID;                  \
    using ::platform::LARGE_INTEGER;           \
    using ::platform::FILETIME;                \
    using ::platform::SECURITY_ATTRIBUTES;     \
    using ::platform::INFINITE;                \
    using ::platform::WAIT_OBJECT_0;           \
    using ::platform::WAIT_TIMEOUT;            \
    using ::platform::WAIT_FAILED;             \
    using ::platform::MAXIMUM_WAIT_OBJECTS;    \
    using ::platform::CREATE_SUSPENDED;        \
    using ::platform::ThreadStartRoutine;      \
    using ::platform::PTIMERAPCROUTINE;        \
    using ::platform::_beginthreadex;          \
    using ::platform::ResumeThread;            \
    using ::platform::CreateEventW;            \
    using ::platform::SetEvent;                \
    using ::platform::ResetEvent;              \
    using ::platform::CreateWaitableTimerW;    \
    using ::platform::SetWaitableTimer;        \
    using ::platform::WaitForMultipleObjects;  \
    using ::platform::WaitForSingleObject;     \
    using ::platform::CloseHandle;             \
    using ::platform::GetSystemTimeAsFileTime; \
    using ::platform::Sleep;                   \
    using ::platform::DisableThreadLibraryCalls;

namespace broker {
PLATFORM_USING_DECLARATIONS
}  // namespace broker

namespace platform_tests {
PLATFORM_USING_DECLARATIONS
}  // namespace platform_tests

#undef PLATFORM_USING_DECLARATIONS

#endif  // _WIN32

#endif  // PLATFORM_PLATFORM_H_
