// Replacement of the global allocation functions that can refuse one chosen
// allocation of one thread (allocation_refusal_testing.h). Every form is
// replaced, nothrow and aligned ones included, so that each allocation and
// its release meet in this file.
#include "tests/support/allocation_refusal_testing.h"

#include <stddef.h>
#include <stdlib.h>
#ifdef _WIN32
#include <malloc.h>
#endif

#include <new>

namespace {

thread_local long allocationsUntilRefusal = 0;  // per thread; 0 when not armed
thread_local bool allocationRefused = false;    // per thread

// Null when refused or out of memory.
void* Allocate(size_t size, size_t alignment) {
    if (allocationsUntilRefusal > 0 && --allocationsUntilRefusal == 0) {
        allocationRefused = true;
        return nullptr;
    }
    if (size == 0) size = 1;
#ifdef _WIN32
    // Every block from the aligned heap, so that one release fits them all.
    return _aligned_malloc(size,
                           alignment < alignof(max_align_t) ? alignof(max_align_t) : alignment);
#else
    if (alignment <= alignof(max_align_t)) return malloc(size);
    void* memory = nullptr;
    return posix_memalign(&memory, alignment, size) == 0 ? memory : nullptr;
#endif
}

void Free(void* memory) {
#ifdef _WIN32
    _aligned_free(memory);
#else
    free(memory);
#endif
}

void* AllocateOrThrow(size_t size, size_t alignment) {
    void* memory = Allocate(size, alignment);
    if (memory == nullptr) throw std::bad_alloc();
    return memory;
}

}  // namespace

namespace broker {
namespace testing {

void RefuseAllocation(long n) {
    allocationRefused = false;
    allocationsUntilRefusal = n;
}

bool StopRefusingAllocations() {
    allocationsUntilRefusal = 0;
    return allocationRefused;
}

}  // namespace testing
}  // namespace broker

constexpr size_t kPlain = alignof(max_align_t);

void* operator new(size_t size) {
    return AllocateOrThrow(size, kPlain);
}
void* operator new[](size_t size) {
    return AllocateOrThrow(size, kPlain);
}
void* operator new(size_t size, const std::nothrow_t&) noexcept {
    return Allocate(size, kPlain);
}
void* operator new[](size_t size, const std::nothrow_t&) noexcept {
    return Allocate(size, kPlain);
}
void* operator new(size_t size, std::align_val_t alignment) {
    return AllocateOrThrow(size, static_cast<size_t>(alignment));
}
void* operator new[](size_t size, std::align_val_t alignment) {
    return AllocateOrThrow(size, static_cast<size_t>(alignment));
}
void* operator new(size_t size, std::align_val_t alignment, const std::nothrow_t&) noexcept {
    return Allocate(size, static_cast<size_t>(alignment));
}
void* operator new[](size_t size, std::align_val_t alignment, const std::nothrow_t&) noexcept {
    return Allocate(size, static_cast<size_t>(alignment));
}

void operator delete(void* memory) noexcept {
    Free(memory);
}
void operator delete[](void* memory) noexcept {
    Free(memory);
}
void operator delete(void* memory, size_t) noexcept {
    Free(memory);
}
void operator delete[](void* memory, size_t) noexcept {
    Free(memory);
}
void operator delete(void* memory, const std::nothrow_t&) noexcept {
    Free(memory);
}
void operator delete[](void* memory, const std::nothrow_t&) noexcept {
    Free(memory);
}
void operator delete(void* memory, std::align_val_t) noexcept {
    Free(memory);
}
void operator delete[](void* memory, std::align_val_t) noexcept {
    Free(memory);
}
void operator delete(void* memory, size_t, std::align_val_t) noexcept {
    Free(memory);
}
void operator delete[](void* memory, size_t, std::align_val_t) noexcept {
    Free(memory);
}
void operator delete(void* memory, std::align_val_t, const std::nothrow_t&) noexcept {
    Free(memory);
}
void operator delete[](void* memory, std::align_val_t, const std::nothrow_t&) noexcept {
    Free(memory);
}
