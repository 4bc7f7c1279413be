// ForeignCall on 32-bit Windows: an exception registration record on the
// thread's FS:0 chain around the foreign call, whose handler takes the
// foreign C++ exception code and nothing else.
//
// The handler runs during the system's search for a handler. It unwinds
// every frame registered above its own (RtlUnwind calls their handlers
// with the unwinding flag: the foreign code's destructors run), which leaves
// the record at the head of the chain, and resumes in RunGuarded at the
// point saved before the call (__builtin_longjmp restores the frame and
// stack pointers). RunGuarded then takes its record off the chain and
// reports the failure.
//
// A C++ exception of this module that leaves the foreign call (a host built
// by the same compiler may throw one) unwinds through RunGuarded by DWARF
// tables, past the registration; the scope below takes the record off the
// chain on that path too.
#include "platform/foreign_call.h"

#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>

namespace platform {

namespace {

// The code of a C++ exception raised by the platform's own compilers.
constexpr DWORD kForeignCppException = 0xE06D7363u;

struct Registration {
    Registration* next;  // the record below on the chain (set by Push)
    void* handler;       // the system calls it with the record's address
    void* resume[5];     // __builtin_setjmp's buffer
};

Registration* ChainHead() {
    Registration* head;
    asm volatile("movl %%fs:0, %0" : "=r"(head));
    return head;
}

void SetChainHead(Registration* head) {
    asm volatile("movl %0, %%fs:0" : : "r"(head) : "memory");
}

extern "C" EXCEPTION_DISPOSITION __cdecl ForeignCallHandler(EXCEPTION_RECORD* record,
                                                            void* establisher, CONTEXT*, void*) {
    if ((record->ExceptionFlags & (EXCEPTION_UNWINDING | EXCEPTION_EXIT_UNWIND)) != 0 ||
        record->ExceptionCode != kForeignCppException) {
        return ExceptionContinueSearch;
    }
    Registration* registration = static_cast<Registration*>(establisher);
    RtlUnwind(establisher, nullptr, record, nullptr);
    __builtin_longjmp(registration->resume, 1);
}

// Takes the record off the chain when RunGuarded is left by a return or by
// a C++ exception of this module.
class ChainScope {
  public:
    explicit ChainScope(Registration* registration) : registration_(registration) {
        registration_->next = ChainHead();
        SetChainHead(registration_);
    }
    ~ChainScope() { SetChainHead(registration_->next); }
    ChainScope(const ChainScope&) = delete;
    ChainScope& operator=(const ChainScope&) = delete;

  private:
    Registration* const registration_;
};

// The call under the record, in a frame of its own so that the resumption
// point in RunGuarded has no scope of its own to leave.
__attribute__((noinline)) void CallRegistered(Registration* registration, void (*body)(void*),
                                              void* callable) {
    ChainScope scope(registration);
    body(callable);
}

}  // namespace

const char* ForeignCallFailed::what() const noexcept {
    return "a foreign C++ exception ended the call";
}

__attribute__((noinline)) bool ForeignCall::RunGuarded(void (*body)(void*), void* callable) {
    Registration registration;
    registration.next = nullptr;
    registration.handler = reinterpret_cast<void*>(&ForeignCallHandler);
    if (__builtin_setjmp(registration.resume) != 0) {
        // Resumed by the handler: the record heads the chain again.
        SetChainHead(registration.next);
        return false;
    }
    CallRegistered(&registration, body, callable);
    return true;
}

}  // namespace platform
