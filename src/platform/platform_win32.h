// The platform layer on Windows (included by platform.h): the functions that
// platform.h describes, over the kernel's own threads, events and waitable
// timers, with the test controls of platform_testing.h.
//
// Scalar types and constants (HANDLE, DWORD, BOOL, INFINITE, WAIT_OBJECT_0,
// CREATE_SUSPENDED, ...) are the system's, from <windows.h>. The functions
// carry the kernel's names and live in namespace `platform`, with the three
// record types that they take (LARGE_INTEGER, FILETIME, SECURITY_ATTRIBUTES,
// laid out as the system's) and the completion routine type: namespace
// `broker` (the module) and the layer's own tests see them through
// using-declarations, so that their unqualified calls reach the layer and
// not kernel32, whose declarations Boost and <windows.h> also bring in (the
// layer's own record types keep argument-dependent lookup in `platform`).
//
// The contract is that of platform.h; platform_win32.cpp says where this
// port holds it by other means than the POSIX one. All functions are thread
// safe.
#ifndef PLATFORM_PLATFORM_WIN32_H_
#define PLATFORM_PLATFORM_WIN32_H_

#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <stdint.h>
#include <windows.h>

// A thread function, in the C convention (the layer's own start routine is
// the one that the run-time library calls).
typedef unsigned (*ThreadStartRoutine)(void* argument);

namespace platform {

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

// Never read: names and security attributes are not supported.
struct SECURITY_ATTRIBUTES;

typedef void (*PTIMERAPCROUTINE)(void* argument, DWORD timer_low, DWORD timer_high);

uintptr_t _beginthreadex(void* security, unsigned stack_size, ThreadStartRoutine start,
                         void* argument, unsigned init_flags, unsigned* thread_id);
DWORD ResumeThread(HANDLE thread);
HANDLE CreateEventW(SECURITY_ATTRIBUTES* attributes, BOOL manual_reset, BOOL initial_state,
                    const wchar_t* name);
BOOL SetEvent(HANDLE event);
BOOL ResetEvent(HANDLE event);
HANDLE CreateWaitableTimerW(SECURITY_ATTRIBUTES* attributes, BOOL manual_reset,
                            const wchar_t* name);
BOOL SetWaitableTimer(HANDLE timer, const LARGE_INTEGER* due_time, LONG period,
                      PTIMERAPCROUTINE completion, void* completion_argument, BOOL resume);
DWORD WaitForMultipleObjects(DWORD count, const HANDLE* handles, BOOL wait_all, DWORD timeout_ms);
DWORD WaitForSingleObject(HANDLE handle, DWORD timeout_ms);
BOOL CloseHandle(HANDLE handle);
void GetSystemTimeAsFileTime(FILETIME* out);
void Sleep(DWORD milliseconds);
BOOL DisableThreadLibraryCalls(HMODULE module);

}  // namespace platform

#define PLATFORM_USING_DECLARATIONS            \
    using ::platform::LARGE_INTEGER;           \
    using ::platform::FILETIME;                \
    using ::platform::SECURITY_ATTRIBUTES;     \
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

#endif  // PLATFORM_PLATFORM_WIN32_H_
