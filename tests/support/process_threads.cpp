// ProcessThreadIds: see the header.
#include "tests/support/process_threads.h"

#if defined(_WIN32)
#include <windows.h>
// windows.h first: the snapshot header needs its types.
#include <tlhelp32.h>
#else
#include <dirent.h>
#include <stdlib.h>
#endif

namespace broker {
namespace test_support {

// Walks the system's thread list and collects numeric IDs: Windows lists the threads of every
// process, so entries are filtered by owner, while the Linux directory holds only this process's.
std::vector<unsigned long> ProcessThreadIds() {
    std::vector<unsigned long> ids;
#if defined(_WIN32)
    const HANDLE snapshot = CreateToolhelp32Snapshot(TH32CS_SNAPTHREAD, 0);
    if (snapshot == INVALID_HANDLE_VALUE) return ids;
    const DWORD process = GetCurrentProcessId();
    THREADENTRY32 entry;
    // Thread32First fails unless dwSize is set beforehand.
    entry.dwSize = sizeof(entry);
    for (BOOL more = Thread32First(snapshot, &entry); more; more = Thread32Next(snapshot, &entry)) {
        if (entry.th32OwnerProcessID == process) ids.push_back(entry.th32ThreadID);
        entry.dwSize = sizeof(entry);
    }
    CloseHandle(snapshot);
#else
    DIR* dir = opendir("/proc/self/task");
    if (dir == nullptr) return ids;
    while (const dirent* entry = readdir(dir)) {
        // Skips "." and "..", which strtoul would turn into ID 0; an entry named "1234" yields
        // 1234.
        if (entry->d_name[0] != '.') ids.push_back(strtoul(entry->d_name, nullptr, 10));
    }
    closedir(dir);
#endif
    return ids;
}

}  // namespace test_support
}  // namespace broker
