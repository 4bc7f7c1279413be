// Hooks that the trace room exposes to its tests. Not for production use.
#ifndef BROKER_TRACE_TEST_HOOKS_H_
#define BROKER_TRACE_TEST_HOOKS_H_

#include <stddef.h>
#include <stdint.h>
#include <stdio.h>

namespace broker {
namespace trace {

class TraceBuffer;

namespace testing {

// Writes a block of the trace file: returns the bytes written, fewer on
// failure with errno set, as fwrite does.
typedef size_t (*FileWrite)(const void* data, size_t size, FILE* file);

// Replaces the trace file's writes (null: the real ones); returns the
// previous function. Set it only while no trace is being written.
FileWrite SetFileWriteForTesting(FileWrite write);

// Lets threads claim only the first `slots` busy marks of their own (0: all),
// so that a test reaches the shared one with a few threads. Set it only
// while no thread is claiming one.
void LimitSlotsForTesting(uint32_t slots);

// Makes the next Start time events on the steady clock, as on a processor
// whose cycle counter does not run at a constant rate (true), or lets it
// choose again (false). Set it only while nothing is recorded.
void UseSteadyClockForTesting(bool steady);

// Shows each buffer of a recording to `look` once it is decoded, before the
// file is written, on the thread that stops the recording (null: none).
// Set it only while nothing is recorded.
typedef void (*DecodedBufferLook)(const TraceBuffer& buffer);
void SetDecodedBufferLookForTesting(DecodedBufferLook look);

}  // namespace testing
}  // namespace trace
}  // namespace broker

#endif  // BROKER_TRACE_TEST_HOOKS_H_
