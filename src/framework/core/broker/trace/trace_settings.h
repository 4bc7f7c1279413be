// What the environment asks of the module's trace, read once when the host
// initialises the module: BROKER_TRACE (the file), BROKER_TRACE_MAX_EVENTS
// (the cap) and BROKER_TRACE_PAYLOAD (whether record text is recorded).
// A plain value; Read is a pure function of the three variables' values.
#ifndef BROKER_TRACE_TRACE_SETTINGS_H_
#define BROKER_TRACE_TRACE_SETTINGS_H_

#include <stdint.h>

#include <string>

namespace broker {
namespace trace {

struct TraceSettings {
    // About 64 bytes an event: a cap that keeps a recording near 16 MB.
    static constexpr uint64_t kDefaultMaxEvents = 250000;
    // The most that a cap may ask for (about 6 GB of events).
    static constexpr uint64_t kMostEvents = 100000000;

    std::string path;  // empty: no trace
    uint64_t maxEvents = kDefaultMaxEvents;
    bool payload = false;

    // From the variables' values (null: not set). An unset or empty
    // BROKER_TRACE gives no trace and no error; a value that cannot be used
    // gives no trace and the reason in `error`.
    static TraceSettings Read(const char* trace, const char* maxEvents, const char* payload,
                              std::string* error);
};

}  // namespace trace
}  // namespace broker

#endif  // BROKER_TRACE_TRACE_SETTINGS_H_
