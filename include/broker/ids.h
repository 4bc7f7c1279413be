// Identities, command IDs, message tags, notification types and result codes
// of the module, shared with hosts and with the modules that talk to it.
#ifndef BROKER_IDS_H_
#define BROKER_IDS_H_

#include <stdint.h>

// Result codes: severity in bits 31-30, customer flag in bit 29, facility
// 0x0FF in bits 27-16, code in bits 15-0.
#define RC_SUCCESS ((uint32_t)0x20FF0000u)
#define RC_NULL_INTERFACE ((uint32_t)0xE0FF0001u)
#define RC_UNKNOWN_NOTIFICATION ((uint32_t)0xE0FF0002u)
#define RC_REPLY_4107 ((uint32_t)0x60FF0013u)
// Plugin_Interface_Initialize when the broker core cannot be built (a thread,
// event, timer or memory that the system refuses). Nothing is left behind and
// the host may call Plugin_Interface_Initialize again.
#define RC_INITIALIZE_FAILED ((uint32_t)0xE0FF0003u)
// Plugin_Interface_OnNotify for 4108 or 4109 without a reply wrapper.
#define RC_NULL_REPLY ((uint32_t)0xE0FF0004u)
// Plugin_Interface_CallFunc when the target's CallFunc ends by an exception
// (a target that is not one of the module's own objects may throw; on 32-bit
// Windows also a C++ exception of the platform's own compilers).
#define RC_CALL_FAILED ((uint32_t)0xE0FF0005u)

#ifdef __cplusplus
namespace broker {

constexpr uint32_t kModuleId = 4;
constexpr uint32_t kTaskManagerInterfaceId = 41;
constexpr uint32_t kTranslatorInterfaceId = 42;

constexpr uint32_t kVersionMajor = 3;
constexpr uint32_t kVersionMinor = 9;
constexpr uint32_t kVersionBuild = 1152;
constexpr uint32_t kVersionRevision = 0;

// The peer interface that hears of the module's start and shutdown.
constexpr uint32_t kPeerModuleId = 2;
constexpr uint32_t kPeerInterfaceId = 21;

}  // namespace broker
#endif

// Commands that the module sends to the peer interface.
#define CMD_PEER_SUBSCRIBE ((uint32_t)14099u)
#define CMD_PEER_UNSUBSCRIBE ((uint32_t)14100u)

// Commands of interface 41.
#define CMD_SUBSCRIBE ((uint32_t)34097u)
#define CMD_UNSUBSCRIBE ((uint32_t)34098u)
#define CMD_SUBSCRIBE_2 ((uint32_t)34099u)
#define CMD_UNSUBSCRIBE_2 ((uint32_t)34100u)
#define CMD_DELIVER_COMMAND ((uint32_t)34101u)
#define CMD_SCHEDULE_TASK ((uint32_t)34102u)
#define CMD_RUN_TASKS_NOW ((uint32_t)34103u)
#define CMD_ENUMERATE_TASKS ((uint32_t)34104u)

// Legacy schedule commands of interface 42; every other ID is delivered.
#define CMD_LEGACY_SCHEDULE_1 ((uint32_t)24106u)
#define CMD_LEGACY_SCHEDULE_2 ((uint32_t)124097u)
#define CMD_LEGACY_SCHEDULE_3 ((uint32_t)124098u)

// Message tags.
#define TAG_ID_LIST ((uint32_t)131372u)
#define TAG_ORDER ((uint32_t)132879u)
#define TAG_MODULE_ID ((uint32_t)133073u)
#define TAG_INTERFACE_ID ((uint32_t)133074u)

// Host notifications (Plugin_Interface_OnNotify).
#define NOTIFY_MODULE_INFO_LIST ((uint32_t)4108u)
#define NOTIFY_MODULE_VERSION ((uint32_t)4109u)

#endif  // BROKER_IDS_H_
