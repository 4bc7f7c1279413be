// The freestanding runtime of the MSVC-ABI test programs (msvc_host.exe,
// msvc_module.dll): they are built by clang in its MSVC mode without any C
// runtime or SDK, so the dozen kernel32 functions they call are declared
// here, and msvc_runtime.cpp defines what the compiler itself expects
// (memcpy, memset, operator new and delete on the process heap, _purecall,
// the raise of a C++ exception) plus a few helpers to print and check.
//
// Each program links its own copy. Every function may be called from any
// thread; the check counters are atomic.
#ifndef MSVC_ABI_MSVC_RUNTIME_H_
#define MSVC_ABI_MSVC_RUNTIME_H_

#include <stddef.h>
#include <stdint.h>

extern "C" {

typedef void* HANDLE;
typedef unsigned long DWORD;
typedef int BOOL;

#define WINAPI __stdcall
#define MSVC_INFINITE 0xFFFFFFFFul
#define MSVC_WAIT_OBJECT_0 0ul
#define MSVC_STD_OUTPUT_HANDLE ((DWORD)-11)

__declspec(dllimport) BOOL WINAPI CloseHandle(HANDLE object);
__declspec(dllimport) HANDLE WINAPI
    CreateEventA(void* attributes, BOOL manualReset, BOOL initialState, const char* name);
__declspec(dllimport) __declspec(noreturn) void WINAPI ExitProcess(unsigned int code);
__declspec(dllimport) BOOL WINAPI FreeLibrary(HANDLE module);
__declspec(dllimport) DWORD WINAPI GetCurrentThreadId(void);
__declspec(dllimport) HANDLE WINAPI GetModuleHandleA(const char* name);
__declspec(dllimport) void* WINAPI GetProcAddress(HANDLE module, const char* name);
__declspec(dllimport) HANDLE WINAPI GetProcessHeap(void);
__declspec(dllimport) HANDLE WINAPI GetStdHandle(DWORD which);
__declspec(dllimport) void* WINAPI HeapAlloc(HANDLE heap, DWORD flags, size_t size);
__declspec(dllimport) BOOL WINAPI HeapFree(HANDLE heap, DWORD flags, void* memory);
__declspec(dllimport) HANDLE WINAPI LoadLibraryA(const char* name);
__declspec(dllimport) void WINAPI
    RaiseException(DWORD code, DWORD flags, DWORD count, const uintptr_t* arguments);
__declspec(dllimport) BOOL WINAPI SetEvent(HANDLE event);
__declspec(dllimport) DWORD WINAPI WaitForSingleObject(HANDLE object, DWORD milliseconds);
__declspec(dllimport) BOOL WINAPI
    WriteFile(HANDLE file, const void* data, DWORD size, DWORD* written, void* overlapped);

}  // extern "C"

namespace msvc_abi {

// Writes `text` (and a number in decimal or hex) to standard output.
void Print(const char* text);
void PrintNumber(uint32_t value);
void PrintHex(uint32_t value);

// One check: prints "ok <what>" or "FAIL <what>" and counts it.
bool Check(bool condition, const char* what);
// The checks made so far, and those that failed.
uint32_t ChecksMade();
uint32_t ChecksFailed();

// Ends the caller by a C++ exception of `value` (msvc_throw.cpp).
void ThrowForeign(uint32_t value);

// The stack pointer of the caller, to see that a call leaves it where it was.
uintptr_t StackPointer();

// An auto-reset event; Wait returns false after `milliseconds` without it.
class Event {
  public:
    Event() : handle_(CreateEventA(nullptr, 0, 0, nullptr)) {}
    ~Event() { CloseHandle(handle_); }
    Event(const Event&) = delete;
    Event& operator=(const Event&) = delete;
    void Set() { SetEvent(handle_); }
    bool Wait(DWORD milliseconds) {
        return WaitForSingleObject(handle_, milliseconds) == MSVC_WAIT_OBJECT_0;
    }

  private:
    HANDLE handle_;
};

inline long AtomicAdd(volatile long* value, long delta) {
    return __atomic_add_fetch(value, delta, __ATOMIC_SEQ_CST);
}
inline long AtomicLoad(const volatile long* value) {
    return __atomic_load_n(value, __ATOMIC_SEQ_CST);
}

}  // namespace msvc_abi

#endif  // MSVC_ABI_MSVC_RUNTIME_H_
