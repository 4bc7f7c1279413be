// The threads of the test's own process, as the system lists them: the
// entries of /proc/self/task on Linux, a thread snapshot on Windows (run
// under Wine). For tests that check that no thread outlives what started it.
//
// A joined thread may still be listed for a moment, until the system has
// finished its exit; a caller that counts after a join waits for the count.
//
// Threads: any; nothing here keeps state.
#ifndef TESTS_SUPPORT_PROCESS_THREADS_H_
#define TESTS_SUPPORT_PROCESS_THREADS_H_

#include <vector>

namespace broker {
namespace test_support {

// The IDs of the process's threads now; empty when the system's list
// cannot be read.
std::vector<unsigned long> ProcessThreadIds();

}  // namespace test_support
}  // namespace broker

#endif  // TESTS_SUPPORT_PROCESS_THREADS_H_
