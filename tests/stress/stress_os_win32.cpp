// The stress test's system seam on Windows (stress_os.h). The clock is
// GetSystemTimeAsFileTime, the one that the module's platform layer reads;
// the threads dumped are those that test support lists (a thread snapshot).
//
// The dump. A thread here cannot be made to print its own stack, and no
// symbol reader is linked in, so the watchdog looks at each other thread
// from outside: it suspends the thread, reads its registers
// (GetThreadContext) and copies the top of its stack (ReadProcessMemory,
// which fails on an unreadable address instead of faulting), then resumes
// it before printing anything, so that a lock the thread holds (the heap's,
// the loader's, stdio's) cannot stop the dump. No memory is allocated while
// a thread is suspended, and images are identified from their headers by
// plain memory reads, without the loader lock.
//
// What it prints for each thread: its ID, the instruction, stack and frame
// pointers, and every word of the top 16 KiB of its stack that points into
// the code of a loaded image (at most 40). The build omits frame pointers,
// so this is a scan, not a walk: it shows the real return addresses, and
// also stale ones left on the stack by earlier calls. Each code address is
// printed as image!address, the address at the image's preferred base, so
// that `i686-w64-mingw32-addr2line -f -C -e <image> <address>` names the
// function and line.
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <windows.h>

#include "stress_os.h"
#include "tests/support/process_threads.h"

namespace stress_os {

namespace {

constexpr size_t kStackWords = 16 * 1024 / sizeof(uintptr_t);
constexpr int kMaxCodeWords = 40;

// The dump's buffers: it runs once, on the watchdog's thread.
uintptr_t g_stack[kStackWords];

// The program's file name (a program has no export directory to read it
// from), taken at start-up, while no thread can hold the loader lock.
const char* ProgramName() {
    static char name[MAX_PATH] = "program";
    char path[MAX_PATH];
    const DWORD n = GetModuleFileNameA(nullptr, path, MAX_PATH);
    if (n > 0 && n < MAX_PATH) {
        const char* slash = strrchr(path, '\\');
        snprintf(name, sizeof(name), "%s", slash != nullptr ? slash + 1 : path);
    }
    return name;
}
const char* const g_programName = ProgramName();

void Print(const char* format, ...) {
    char line[512];
    va_list args;
    va_start(args, format);
    const int n = vsnprintf(line, sizeof(line), format, args);
    va_end(args);
    if (n <= 0) return;
    DWORD written = 0;
    WriteFile(GetStdHandle(STD_ERROR_HANDLE), line,
              static_cast<DWORD>(n < static_cast<int>(sizeof(line)) ? n : sizeof(line) - 1),
              &written, nullptr);
}

bool ReadMemory(uintptr_t address, void* out, size_t size) {
    SIZE_T got = 0;
    return ReadProcessMemory(GetCurrentProcess(), reinterpret_cast<const void*>(address), out, size,
                             &got) != 0 &&
           got == size;
}

bool IsCode(uintptr_t address, uintptr_t* imageBase) {
    MEMORY_BASIC_INFORMATION info;
    if (VirtualQuery(reinterpret_cast<const void*>(address), &info, sizeof(info)) == 0)
        return false;
    const DWORD executable =
        PAGE_EXECUTE | PAGE_EXECUTE_READ | PAGE_EXECUTE_READWRITE | PAGE_EXECUTE_WRITECOPY;
    if (info.State != MEM_COMMIT || info.Type != MEM_IMAGE || (info.Protect & executable) == 0) {
        return false;
    }
    *imageBase = reinterpret_cast<uintptr_t>(info.AllocationBase);
    return true;
}

// The image's name from its export directory (DLLs have one), else "?";
// its preferred base from its optional header.
void DescribeImage(uintptr_t base, char* name, size_t nameSize, uintptr_t* preferredBase) {
    snprintf(name, nameSize, "?");
    *preferredBase = base;
    IMAGE_DOS_HEADER dos;
    IMAGE_NT_HEADERS nt;
    if (!ReadMemory(base, &dos, sizeof(dos)) || dos.e_magic != IMAGE_DOS_SIGNATURE) return;
    if (!ReadMemory(base + static_cast<uintptr_t>(dos.e_lfanew), &nt, sizeof(nt)) ||
        nt.Signature != IMAGE_NT_SIGNATURE) {
        return;
    }
    *preferredBase = static_cast<uintptr_t>(nt.OptionalHeader.ImageBase);
    const IMAGE_DATA_DIRECTORY& exports =
        nt.OptionalHeader.DataDirectory[IMAGE_DIRECTORY_ENTRY_EXPORT];
    IMAGE_EXPORT_DIRECTORY directory;
    if (exports.VirtualAddress == 0 ||
        !ReadMemory(base + exports.VirtualAddress, &directory, sizeof(directory))) {
        if ((nt.FileHeader.Characteristics & IMAGE_FILE_DLL) == 0) {
            snprintf(name, nameSize, "%s", g_programName);
        }
        return;
    }
    char text[64] = {};
    for (size_t i = 0; i + 1 < sizeof(text); ++i) {
        if (!ReadMemory(base + directory.Name + i, &text[i], 1) || text[i] == '\0') break;
    }
    snprintf(name, nameSize, "%s", text[0] != '\0' ? text : "?");
}

void PrintCodeAddress(const char* label, uintptr_t address) {
    uintptr_t base = 0;
    if (!IsCode(address, &base)) {
        Print("    %s 0x%llx\n", label, static_cast<unsigned long long>(address));
        return;
    }
    char name[64];
    uintptr_t preferred = 0;
    DescribeImage(base, name, sizeof(name), &preferred);
    Print("    %s %s!0x%llx\n", label, name,
          static_cast<unsigned long long>(address - base + preferred));
}

void DumpThread(DWORD id) {
    HANDLE thread = OpenThread(
        THREAD_SUSPEND_RESUME | THREAD_GET_CONTEXT | THREAD_QUERY_INFORMATION, FALSE, id);
    if (thread == nullptr) {
        Print("--- thread %lu: cannot open it (error %lu)\n", id, GetLastError());
        return;
    }
    if (SuspendThread(thread) == static_cast<DWORD>(-1)) {
        Print("--- thread %lu: cannot suspend it (error %lu)\n", id, GetLastError());
        CloseHandle(thread);
        return;
    }
    CONTEXT context;
    memset(&context, 0, sizeof(context));
    context.ContextFlags = CONTEXT_CONTROL | CONTEXT_INTEGER;
    const bool haveContext = GetThreadContext(thread, &context) != 0;
#ifdef _WIN64
    const uintptr_t ip = context.Rip, sp = context.Rsp, fp = context.Rbp;
#else
    const uintptr_t ip = context.Eip, sp = context.Esp, fp = context.Ebp;
#endif
    size_t words = 0;
    if (haveContext) {
        // Up to the end of the stack's committed region, at most kStackWords.
        MEMORY_BASIC_INFORMATION info;
        if (VirtualQuery(reinterpret_cast<const void*>(sp), &info, sizeof(info)) != 0) {
            const uintptr_t end = reinterpret_cast<uintptr_t>(info.BaseAddress) + info.RegionSize;
            words = (end - sp) / sizeof(uintptr_t);
            if (words > kStackWords) words = kStackWords;
            if (!ReadMemory(sp, g_stack, words * sizeof(uintptr_t))) words = 0;
        }
    }
    ResumeThread(thread);
    CloseHandle(thread);

    if (!haveContext) {
        Print("--- thread %lu: no registers (error %lu)\n", id, GetLastError());
        return;
    }
    Print("--- thread %lu: sp 0x%llx fp 0x%llx, %u stack words read\n", id,
          static_cast<unsigned long long>(sp), static_cast<unsigned long long>(fp),
          static_cast<unsigned>(words));
    PrintCodeAddress("ip", ip);
    int shown = 0;
    for (size_t i = 0; i < words && shown < kMaxCodeWords; ++i) {
        uintptr_t base = 0;
        if (!IsCode(g_stack[i], &base)) continue;
        char label[32];
        snprintf(label, sizeof(label), "[sp+0x%llx]",
                 static_cast<unsigned long long>(i * sizeof(uintptr_t)));
        PrintCodeAddress(label, g_stack[i]);
        ++shown;
    }
}

}  // namespace

int64_t NowFileTime() {
    FILETIME now;
    GetSystemTimeAsFileTime(&now);
    return static_cast<int64_t>((static_cast<uint64_t>(now.dwHighDateTime) << 32) |
                                now.dwLowDateTime);
}

void DumpThreadsAndExit() {
    Print(
        "(registers and the code addresses found on each thread's stack; the watchdog's own "
        "thread is left out)\n");
    const std::vector<unsigned long> ids = broker::test_support::ProcessThreadIds();
    const DWORD self = GetCurrentThreadId();
    for (unsigned long id : ids) {
        if (id != self) DumpThread(static_cast<DWORD>(id));
    }
    TerminateProcess(GetCurrentProcess(), 3);
    _exit(3);
}

bool LibraryLoaded(const std::string& path) {
    // The loader knows a loaded DLL by its file name.
    const size_t slash = path.find_last_of("/\\");
    const std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
    return GetModuleHandleA(name.c_str()) != nullptr;
}

}  // namespace stress_os
