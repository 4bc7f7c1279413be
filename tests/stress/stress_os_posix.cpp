// The stress test's system seam on Linux (stress_os.h): the clock is the
// system clock, and the dump asks each thread that test support lists (the
// entries of /proc/self/task) in turn, by signal, to write its own
// backtrace (the program is linked with -rdynamic, so that the frames name
// functions).
#include <dlfcn.h>
#include <execinfo.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include "stress_os.h"
#include "tests/support/process_threads.h"

namespace stress_os {

namespace {

void DumpOwnStack(int) {
    void* frames[64];
    const int n = backtrace(frames, 64);
    char header[64];
    const int len = snprintf(header, sizeof(header), "--- thread %ld\n",
                             static_cast<long>(syscall(SYS_gettid)));
    if (write(STDERR_FILENO, header, static_cast<size_t>(len)) < 0) return;
    backtrace_symbols_fd(frames, n, STDERR_FILENO);
}

}  // namespace

int64_t NowFileTime() {
    using FileTimeUnits = std::chrono::duration<int64_t, std::ratio<1, 10000000>>;
    return std::chrono::duration_cast<FileTimeUnits>(
               std::chrono::system_clock::now().time_since_epoch())
               .count() +
           116444736000000000LL;
}

void DumpThreadsAndExit() {
    signal(SIGUSR2, DumpOwnStack);
    for (unsigned long tid : broker::test_support::ProcessThreadIds()) {
        syscall(SYS_tgkill, getpid(), static_cast<long>(tid), SIGUSR2);
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    _exit(3);
}

bool LibraryLoaded(const std::string& path) {
    void* handle = dlopen(path.c_str(), RTLD_NOW | RTLD_NOLOAD);
    if (handle == nullptr) return false;
    dlclose(handle);
    return true;
}

}  // namespace stress_os
