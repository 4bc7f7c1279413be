// Test support: refuses one chosen allocation of the calling thread.
//
// Linking allocation_refusal_testing.cpp replaces the global operator new
// and operator delete of the test executable, which also serves every
// library it loads and the module code it links. While armed, the n-th
// allocation made by the arming thread throws std::bad_alloc; other threads
// (the module's workers, for instance) are never affected.
//
// Threads: the state is per thread; no lock.
#ifndef TESTS_SUPPORT_ALLOCATION_REFUSAL_TESTING_H_
#define TESTS_SUPPORT_ALLOCATION_REFUSAL_TESTING_H_

namespace broker {
namespace testing {

// The n-th allocation (n >= 1) on this thread from now on throws.
void RefuseAllocation(long n);
// Disarms; true when the refusal happened since RefuseAllocation.
bool StopRefusingAllocations();

}  // namespace testing
}  // namespace broker

#endif  // TESTS_SUPPORT_ALLOCATION_REFUSAL_TESTING_H_
