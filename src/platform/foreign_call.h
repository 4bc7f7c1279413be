// ForeignCall: runs one call out of the module, into code that another
// compiler may have built (a host services slot, a subscriber's CallFunc
// through it, an enumeration callback, a foreign interface's CallFunc).
//
// On 32-bit Windows a module built by the platform's own compiler raises its
// C++ exceptions as structured exceptions (code 0xE06D7363), which this
// module's DWARF unwinder does not see: such an exception would pass through
// the module's frames without running their destructors and leave every
// export. Run puts an exception registration of its own on the thread's
// chain around the call; for that exception code only, it unwinds the
// foreign frames (their own handlers run) and resumes in Run, which throws
// ForeignCallFailed, so that the module's frames unwind as they do for any
// C++ exception. Every other structured exception (an access violation, a
// breakpoint) is left alone, for the host's debugger. This module's own C++
// exceptions pass through Run unchanged.
//
// The callable must hold nothing that needs destroying: the frames between
// Run and the foreign code are left without unwinding. Elsewhere Run is a
// plain call.
//
// Threads: any thread; the registration lives on the calling thread's stack.
#ifndef PLATFORM_FOREIGN_CALL_H_
#define PLATFORM_FOREIGN_CALL_H_

#include <exception>
#include <type_traits>

namespace platform {

// What a guarded call ends by when the foreign code raised a C++ exception.
class ForeignCallFailed : public std::exception {
  public:
    const char* what() const noexcept override;
};

class ForeignCall {
  public:
    // Returns f()'s result; throws ForeignCallFailed in place of a foreign
    // C++ exception.
    template <typename F>
    static decltype(auto) Run(F&& f) {
#if defined(_WIN32) && defined(__i386__)
        using Result = decltype(f());
        if constexpr (std::is_void_v<Result>) {
            if (!RunGuarded(&Invoke<F>, &f)) throw ForeignCallFailed();
        } else {
            Result result{};
            auto store = [&f, &result] { result = f(); };
            if (!RunGuarded(&Invoke<decltype(store)>, &store)) throw ForeignCallFailed();
            return result;
        }
#else
        return f();
#endif
    }

    // As Run, for a call whose failure is of no consequence (a release in a
    // destructor): false in place of a foreign C++ exception, never throws
    // ForeignCallFailed.
    template <typename F>
    static bool Attempt(F&& f) {
#if defined(_WIN32) && defined(__i386__)
        auto call = [&f] { (void)f(); };
        return RunGuarded(&Invoke<decltype(call)>, &call);
#else
        (void)f();
        return true;
#endif
    }

  private:
#if defined(_WIN32) && defined(__i386__)
    template <typename F>
    static void Invoke(void* callable) {
        (*static_cast<std::remove_reference_t<F>*>(callable))();
    }
    // Runs body(callable) under the registration; false when a foreign C++
    // exception ended it (foreign_call_win32.cpp).
    static bool RunGuarded(void (*body)(void*), void* callable);
#endif
};

}  // namespace platform

#endif  // PLATFORM_FOREIGN_CALL_H_
