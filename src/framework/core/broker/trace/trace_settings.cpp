/*
 * Turns three raw strings into one settings value, either fully checked or left at its defaults.
 * Without a trace path the other two are not looked at. The path is filled in last, so a non-empty
 * one means that the cap and payload passed.
 */
#include "framework/core/broker/trace/trace_settings.h"

#include <string.h>

namespace broker {
namespace trace {

constexpr uint64_t TraceSettings::kDefaultMaxEvents;
constexpr uint64_t TraceSettings::kMostEvents;

namespace {

// Digits only, 1 to kMostEvents.
bool ParseCount(const char* text, uint64_t* out) {
    if (*text == '\0') return false;
    uint64_t value = 0;
    for (const char* c = text; *c != '\0'; ++c) {
        if (*c < '0' || *c > '9') return false;
        value = value * 10 + static_cast<uint64_t>(*c - '0');
        // Checked at each digit, so value stays at most 100000000 before the next multiplication
        // and a long string cannot overflow it.
        if (value > TraceSettings::kMostEvents) return false;
    }
    if (value == 0) return false;
    *out = value;
    return true;
}

}  // namespace

TraceSettings TraceSettings::Read(const char* trace, const char* maxEvents, const char* payload,
                                  std::string* error) {
    TraceSettings settings;
    error->clear();
    if (trace == nullptr || *trace == '\0') return settings;
    if (maxEvents != nullptr && !ParseCount(maxEvents, &settings.maxEvents)) {
        *error = std::string("BROKER_TRACE_MAX_EVENTS=") + maxEvents +
                 " is not a count from 1 to " + std::to_string(kMostEvents);
        return TraceSettings();
    }
    if (payload != nullptr) {
        if (strcmp(payload, "1") == 0) {
            settings.payload = true;
        } else if (strcmp(payload, "0") != 0 && *payload != '\0') {
            *error = std::string("BROKER_TRACE_PAYLOAD=") + payload + " is neither 0 nor 1";
            // A fresh value, because settings may already hold the cap parsed above.
            return TraceSettings();
        }
    }
    settings.path = trace;
    return settings;
}

}  // namespace trace
}  // namespace broker
