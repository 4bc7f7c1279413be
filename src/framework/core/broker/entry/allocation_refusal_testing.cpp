// Replacement of the global allocation functions that can refuse one chosen
// allocation of one thread (allocation_refusal_testing.h).
#include "framework/core/broker/entry/allocation_refusal_testing.h"

#include <stdlib.h>

#include <new>

namespace {

thread_local long allocationsUntilRefusal = 0;  // per thread; 0 when not armed
thread_local bool allocationRefused = false;    // per thread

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

void* operator new(size_t size) {
    if (allocationsUntilRefusal > 0 && --allocationsUntilRefusal == 0) {
        allocationRefused = true;
        throw std::bad_alloc();
    }
    void* memory = malloc(size == 0 ? 1 : size);
    if (memory == nullptr) throw std::bad_alloc();
    return memory;
}

void* operator new[](size_t size) {
    return ::operator new(size);
}

void operator delete(void* memory) noexcept {
    free(memory);
}
void operator delete(void* memory, size_t) noexcept {
    free(memory);
}
void operator delete[](void* memory) noexcept {
    free(memory);
}
void operator delete[](void* memory, size_t) noexcept {
    free(memory);
}
