// The few things that the stress test asks of the operating system, with
// one implementation per build: stress_os_posix.cpp (Linux) and
// stress_os_win32.cpp (Windows, run under Wine). Loading and unloading the
// module is not here: the reference host does it (dlopen or LoadLibrary).
//
// Nothing here owns state that a caller sees. NowFileTime and LibraryLoaded
// may be called from any thread; DumpThreadsAndExit only from the watchdog's
// thread, once. The process's threads are listed by test support
// (tests/support/process_threads.h).
#ifndef TESTS_STRESS_STRESS_OS_H_
#define TESTS_STRESS_STRESS_OS_H_

#include <stdint.h>

#include <string>
#include <vector>

namespace stress_os {

// The wall clock as the module reads it on this system, in 100 ns units
// since 1601-01-01 (FILETIME).
int64_t NowFileTime();

// Whether the library at `path` is still mapped into the process (after
// its last unload it must not be). Loads nothing.
bool LibraryLoaded(const std::string& path);

// Writes what this system can show of every thread's stack to stderr, then
// ends the process at once with exit code 3 (no destructors, no module
// detach handlers: a hung thread may hold any lock).
[[noreturn]] void DumpThreadsAndExit();

}  // namespace stress_os

#endif  // TESTS_STRESS_STRESS_OS_H_
