// The freestanding runtime of the MSVC-ABI test programs: what clang in its
// MSVC mode calls on its own, and the print and check helpers.
#include "msvc_runtime.h"

extern "C" {

// The compiler may turn a copy loop into a call of these: the volatile
// stores keep their own loops from becoming calls of themselves.
void* memcpy(void* destination, const void* source, size_t size) {
    volatile unsigned char* to = static_cast<unsigned char*>(destination);
    const unsigned char* from = static_cast<const unsigned char*>(source);
    while (size-- != 0) *to++ = *from++;
    return destination;
}

void* memset(void* destination, int value, size_t size) {
    volatile unsigned char* to = static_cast<unsigned char*>(destination);
    while (size-- != 0) *to++ = static_cast<unsigned char>(value);
    return destination;
}

// A pure virtual call: a fault of the program, which ends it.
int __cdecl _purecall(void) {
    msvc_abi::Print("FAIL pure virtual call\n");
    ExitProcess(3);
    return 0;
}

}  // extern "C"

void* operator new(size_t size) {
    void* memory = HeapAlloc(GetProcessHeap(), 0, size == 0 ? 1 : size);
    if (memory == nullptr) {
        msvc_abi::Print("FAIL out of memory\n");
        ExitProcess(3);
    }
    return memory;
}
void* operator new[](size_t size) {
    return operator new(size);
}
void operator delete(void* memory) noexcept {
    if (memory != nullptr) HeapFree(GetProcessHeap(), 0, memory);
}
void operator delete(void* memory, size_t) noexcept {
    operator delete(memory);
}
void operator delete[](void* memory) noexcept {
    operator delete(memory);
}
void operator delete[](void* memory, size_t) noexcept {
    operator delete(memory);
}

namespace msvc_abi {

namespace {

volatile long g_checks = 0;
volatile long g_failures = 0;

size_t Length(const char* text) {
    size_t length = 0;
    while (text[length] != '\0') ++length;
    return length;
}

}  // namespace

void Print(const char* text) {
    DWORD written = 0;
    WriteFile(GetStdHandle(MSVC_STD_OUTPUT_HANDLE), text, static_cast<DWORD>(Length(text)),
              &written, nullptr);
}

void PrintNumber(uint32_t value) {
    char digits[12];
    char* at = digits + sizeof(digits) - 1;
    *at = '\0';
    do {
        *--at = static_cast<char>('0' + value % 10);
        value /= 10;
    } while (value != 0);
    Print(at);
}

void PrintHex(uint32_t value) {
    char digits[11] = {'0', 'x'};
    for (int i = 0; i < 8; ++i) {
        const uint32_t nibble = (value >> (28 - 4 * i)) & 0xFu;
        digits[2 + i] = static_cast<char>(nibble < 10 ? '0' + nibble : 'a' + nibble - 10);
    }
    digits[10] = '\0';
    Print(digits);
}

bool Check(bool condition, const char* what) {
    AtomicAdd(&g_checks, 1);
    if (!condition) AtomicAdd(&g_failures, 1);
    Print(condition ? "ok   " : "FAIL ");
    Print(what);
    Print("\n");
    return condition;
}

uint32_t ChecksMade() {
    return static_cast<uint32_t>(AtomicLoad(&g_checks));
}
uint32_t ChecksFailed() {
    return static_cast<uint32_t>(AtomicLoad(&g_failures));
}

__declspec(noinline) uintptr_t StackPointer() {
    // The caller's stack pointer: this function's frame sits right below it.
    return reinterpret_cast<uintptr_t>(__builtin_frame_address(0)) + 8;
}

}  // namespace msvc_abi

// ---- C++ exceptions ----------------------------------------------------------
// A throw compiles to _CxxThrowException, which raises the SEH exception
// 0xE06D7363 with the magic number, the thrown object and its throw
// information, as the platform's runtime does. Nothing in these programs
// catches it.
extern "C" __declspec(noreturn) void __stdcall _CxxThrowException(void* object, void* throwInfo) {
    const uintptr_t arguments[3] = {0x19930520u, reinterpret_cast<uintptr_t>(object),
                                    reinterpret_cast<uintptr_t>(throwInfo)};
    RaiseException(0xE06D7363u, 1 /* EXCEPTION_NONCONTINUABLE */, 3, arguments);
    ExitProcess(3);
}

// The type descriptors of thrown types point at type_info's table; without
// RTTI nothing reads it.
extern "C" const void* const msvc_type_info_table[1] __asm__("??_7type_info@@6B@") = {nullptr};
