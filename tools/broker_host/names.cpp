/*
 * Turns numbers into printable names by scanning small constant tables, and turns a result name
 * back into its code through the same table. A number without an entry gives an empty string,
 * which ResultLabel replaces with hex digits. Quote uses no table: it escapes text byte by byte.
 */
#include "broker_host/names.h"

#include <stdio.h>

#include "broker/ids.h"
#include "refhost/reference_host.h"

namespace broker_host {
namespace {

struct Named {
    uint32_t value;
    const char* name;
};

// Read in both directions: if two entries shared a value, the first one's name would be printed,
// yet both names would still resolve.
const Named kResults[] = {
    {RC_SUCCESS, "RC_SUCCESS"},
    {RC_NULL_INTERFACE, "RC_NULL_INTERFACE"},
    {RC_UNKNOWN_NOTIFICATION, "RC_UNKNOWN_NOTIFICATION"},
    {RC_REPLY_4107, "RC_REPLY_4107"},
    {RC_INITIALIZE_FAILED, "RC_INITIALIZE_FAILED"},
    {RC_NULL_REPLY, "RC_NULL_REPLY"},
    {refhost::kHostSuccess, "HOST_SUCCESS"},
    {refhost::kHostUnknownHandle, "HOST_UNKNOWN_HANDLE"},
    {refhost::kHostReleasedHandle, "HOST_RELEASED_HANDLE"},
    {refhost::kHostNullHandle, "HOST_NULL_HANDLE"},
    {refhost::kHostNoTarget, "HOST_NO_TARGET"},
    {refhost::kHostHandlerFailed, "HOST_HANDLER_FAILED"},
    {refhost::kHostInternalError, "HOST_INTERNAL_ERROR"},
};

const Named kCommands[] = {
    {CMD_PEER_SUBSCRIBE, "CMD_PEER_SUBSCRIBE"},
    {CMD_PEER_UNSUBSCRIBE, "CMD_PEER_UNSUBSCRIBE"},
    {CMD_SUBSCRIBE, "CMD_SUBSCRIBE"},
    {CMD_UNSUBSCRIBE, "CMD_UNSUBSCRIBE"},
    {CMD_SUBSCRIBE_2, "CMD_SUBSCRIBE_2"},
    {CMD_UNSUBSCRIBE_2, "CMD_UNSUBSCRIBE_2"},
    {CMD_DELIVER_COMMAND, "CMD_DELIVER_COMMAND"},
    {CMD_SCHEDULE_TASK, "CMD_SCHEDULE_TASK"},
    {CMD_RUN_TASKS_NOW, "CMD_RUN_TASKS_NOW"},
    {CMD_ENUMERATE_TASKS, "CMD_ENUMERATE_TASKS"},
    {CMD_LEGACY_SCHEDULE_1, "CMD_LEGACY_SCHEDULE_1"},
    {CMD_LEGACY_SCHEDULE_2, "CMD_LEGACY_SCHEDULE_2"},
    {CMD_LEGACY_SCHEDULE_3, "CMD_LEGACY_SCHEDULE_3"},
};

const Named kNotifications[] = {
    {NOTIFY_MODULE_INFO_LIST, "NOTIFY_MODULE_INFO_LIST"},
    {NOTIFY_MODULE_VERSION, "NOTIFY_MODULE_VERSION"},
};

// N is deduced from the array, so a new row needs no count changed.
template <size_t N>
const char* Find(const Named (&table)[N], uint32_t value) {
    for (const Named& entry : table) {
        if (entry.value == value) return entry.name;
    }
    // Not null: ResultLabel reads the first character without a check.
    return "";
}

}  // namespace

const char* ResultName(uint32_t code) {
    return Find(kResults, code);
}

std::string ResultLabel(uint32_t code) {
    const char* name = ResultName(code);
    if (*name != '\0') return name;
    // Holds "0x", eight digits and the terminator: 26 becomes 0x0000001A.
    char buffer[16];
    snprintf(buffer, sizeof(buffer), "0x%08X", static_cast<unsigned>(code));
    return buffer;
}

// The match is exact, so the hex form from ResultLabel is not found; on false, *code stays
// untouched.
bool ResultByName(const std::string& name, uint32_t* code) {
    for (const Named& entry : kResults) {
        if (name == entry.name) {
            *code = entry.value;
            return true;
        }
    }
    return false;
}

const char* ModuleCommandName(uint32_t command) {
    return Find(kCommands, command);
}

const char* NotificationName(uint32_t type) {
    return Find(kNotifications, type);
}

std::string Quote(const std::string& text) {
    std::string out = "\"";
    // Unsigned, because a negative char would be widened and print as FFFFFFE9 instead of E9.
    for (unsigned char c : text) {
        if (c == '"' || c == '\\') {
            out += '\\';
            out += static_cast<char>(c);
        } else if (c < 0x20 || c >= 0x7F) {
            char buffer[8];
            // Each byte is escaped alone: a newline becomes \x0A, a two-byte UTF-8 letter two
            // escapes.
            snprintf(buffer, sizeof(buffer), "\\x%02X", c);
            out += buffer;
        } else {
            out += static_cast<char>(c);
        }
    }
    return out + "\"";
}

}  // namespace broker_host
