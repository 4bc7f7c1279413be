#include "broker_host/module_trace.h"

#include <boost/json.hpp>

namespace json = boost::json;

namespace broker_host {

namespace {

int64_t Integer(const json::value& v) {
    return v.is_int64() ? v.as_int64() : v.is_uint64() ? static_cast<int64_t>(v.as_uint64()) : 0;
}

}  // namespace

bool MergeModuleTrace(const std::string& playTrace, const std::string& moduleTrace,
                      int64_t playStartNs, double playEndMs, std::string* merged,
                      std::string* error) {
    json::error_code ec;
    json::value play = json::parse(playTrace, ec);
    if (ec || !play.is_object() || !play.as_object().contains("traceEvents")) {
        *error = "the play's trace is not a trace";
        return false;
    }
    json::value module = json::parse(moduleTrace, ec);
    if (ec || !module.is_object()) {
        *error = "not a JSON file";
        return false;
    }
    const json::object& root = module.as_object();
    const json::value* events = root.if_contains("traceEvents");
    const json::value* other = root.if_contains("otherData");
    const json::value* origin = other != nullptr && other->is_object()
                                    ? other->as_object().if_contains("origin_ns")
                                    : nullptr;
    if (events == nullptr || !events->is_array() || origin == nullptr ||
        !(origin->is_int64() || origin->is_uint64())) {
        *error = "not a trace of the module (no traceEvents or otherData.origin_ns)";
        return false;
    }
    // Recorded from the module's Initialize to its Uninitialize, which both
    // happen within the play.
    const int64_t offsetNs = Integer(*origin) - playStartNs;
    if (offsetNs < 0 || offsetNs > static_cast<int64_t>(playEndMs * 1e6)) {
        *error = "recorded before or after this play (an older file?)";
        return false;
    }
    const int64_t offsetUs = (offsetNs + 500) / 1000;

    json::array& list = play.as_object()["traceEvents"].as_array();
    for (const json::value& item : events->as_array()) {
        if (!item.is_object()) continue;
        json::object event = item.as_object();
        event["pid"] = kModuleTracePid;
        if (const json::value* ts = event.if_contains("ts")) {
            const bool metadata = event.contains("ph") && event.at("ph") == "M";
            if (!metadata) event["ts"] = Integer(*ts) + offsetUs;
        }
        list.push_back(std::move(event));
    }
    json::value& data = play.as_object()["otherData"];
    if (!data.is_object()) data.emplace_object();
    json::object moduleData = other->as_object();
    moduleData["offset_us"] = offsetUs;
    data.as_object()["module_trace"] = std::move(moduleData);
    *merged = json::serialize(play) + "\n";
    return true;
}

}  // namespace broker_host
