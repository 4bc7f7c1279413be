// Names that broker-host prints for numbers: result codes, the module's own
// command IDs and notification types. Plain functions of constant tables;
// any thread.
#ifndef BROKER_HOST_NAMES_H_
#define BROKER_HOST_NAMES_H_

#include <stdint.h>

#include <string>

namespace broker_host {

// "RC_SUCCESS", "HOST_UNKNOWN_HANDLE", ...; empty for a code without a name.
const char* ResultName(uint32_t code);
// The name, or "0x%08X" for a code without one.
std::string ResultLabel(uint32_t code);
// Finds a code by its name; false when there is none.
bool ResultByName(const std::string& name, uint32_t* code);

// "CMD_SUBSCRIBE", "CMD_PEER_SUBSCRIBE", "CMD_LEGACY_SCHEDULE_2", ...; empty
// for an ID that is not one of the module's.
const char* ModuleCommandName(uint32_t command);
// "NOTIFY_MODULE_INFO_LIST", ...; empty for other types.
const char* NotificationName(uint32_t type);

// Text as a quoted string with escapes for what does not print.
std::string Quote(const std::string& text);

}  // namespace broker_host

#endif  // BROKER_HOST_NAMES_H_
