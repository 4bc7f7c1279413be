// Module information notifications: the version record and the information
// list, put tag by tag into child messages nested into the host's reply.
#include "framework/core/broker/entry/module_information.h"

#include <new>

#include "broker/data_handle_wrapper.h"
#include "broker/ids.h"
#include "kivo_msg/kivo_msg.h"

namespace broker {

namespace {

const KIVO_WChar kThisModulePath[] = u".\\";

// A reply is built in full or not nested at all: a put that the message
// library refuses (out of memory) ends the building with std::bad_alloc,
// before the child is nested, and the notification reports the failure.
void Require(KIVO_MsgStatus status) {
    if (status != KIVO_MSG_OK) throw std::bad_alloc();
}

}  // namespace

ModuleVersionRecord ThisModuleVersionRecord() {
    ModuleVersionRecord record;
    record.moduleId = kModuleId;
    record.major = kVersionMajor;
    record.minor = kVersionMinor;
    record.build = kVersionBuild;
    record.revision = kVersionRevision;
    record.sixth = 3;
    record.seventh = 1;
    return record;
}

ModuleInfoEntry ThisModuleInfoEntry() {
    ModuleInfoEntry entry;
    entry.first = 9;
    entry.second = 2745;
    entry.moduleId = kModuleId;
    entry.eighth = 3;
    entry.path.assign(kThisModulePath, sizeof(kThisModulePath) / sizeof(kThisModulePath[0]) - 1);
    entry.last = 1;
    return entry;
}

void PutModuleVersionReply(const ModuleVersionRecord& record, KIVO_DataHandleWrapper& reply) {
    KIVO_DataHandleWrapper child(kModuleVersionType);
    if (!child.HoldsMessage()) throw std::bad_alloc();
    Require(KIVO_Msg_PutUInt32(child.handle, kReplyLeadTag, 0));
    Require(KIVO_Msg_PutUInt32(child.handle, 1, record.moduleId));
    Require(KIVO_Msg_PutUInt32(child.handle, 2, record.major));
    Require(KIVO_Msg_PutUInt32(child.handle, 3, record.minor));
    Require(KIVO_Msg_PutUInt32(child.handle, 4, record.revision));
    Require(KIVO_Msg_PutUInt32(child.handle, 5, record.build));
    Require(KIVO_Msg_PutInt32(child.handle, 6, record.sixth));
    Require(KIVO_Msg_PutInt32(child.handle, 7, record.seventh));
    Require(KIVO_Msg_PutData(reply.handle, child.handle));
}  // the child wrapper's share goes; the reply message keeps the child

void PutModuleInfoListReply(const ModuleInfoList& list, KIVO_DataHandleWrapper& reply) {
    KIVO_DataHandleWrapper child(kModuleInfoListType);
    if (!child.HoldsMessage()) throw std::bad_alloc();
    Require(KIVO_Msg_PutUInt32(child.handle, kReplyLeadTag, 0));
    Require(KIVO_Msg_PutUInt32(child.handle, 1, static_cast<uint32_t>(list.size())));
    uint32_t base = kInfoEntryFirstTag;
    for (const ModuleInfoEntry& entry : list) {
        Require(KIVO_Msg_PutInt32(child.handle, base, entry.first));
        Require(KIVO_Msg_PutInt32(child.handle, base + 1, entry.second));
        for (uint32_t i = 0; i < 4; ++i) Require(KIVO_Msg_PutInt32(child.handle, base + 2 + i, 0));
        Require(KIVO_Msg_PutUInt32(child.handle, base + 6, entry.moduleId));
        Require(KIVO_Msg_PutInt32(child.handle, base + 7, entry.eighth));
        if (entry.firstTriple != nullptr) {
            for (uint32_t i = 0; i < 3; ++i) {
                Require(KIVO_Msg_PutUInt32(child.handle, base + 8 + i, entry.firstTriple[i]));
            }
        }
        if (entry.secondTriple != nullptr) {
            for (uint32_t i = 0; i < 3; ++i) {
                Require(KIVO_Msg_PutUInt32(child.handle, base + 11 + i, entry.secondTriple[i]));
            }
        }
        Require(KIVO_Msg_PutWString(child.handle, base + 14, entry.path.data(),
                                    static_cast<uint32_t>(entry.path.size())));
        Require(KIVO_Msg_PutUInt32(child.handle, base + 15, entry.last));
        base += kInfoEntryTagSpan;
    }
    Require(KIVO_Msg_PutData(reply.handle, child.handle));
}

uint32_t HandleNotification(uint32_t type, KIVO_DataHandleWrapper* reply) {
    switch (type) {
        case 4104:
        case 4105:
        case 4116:
            return RC_SUCCESS;  // acknowledged; the reply is not touched
        case 4107:
            return RC_REPLY_4107;  // the reply is not touched
        case NOTIFY_MODULE_INFO_LIST: {
            if (reply == nullptr) return RC_NULL_REPLY;
            ModuleInfoList list;
            list.push_back(ThisModuleInfoEntry());
            PutModuleInfoListReply(list, *reply);
            return RC_SUCCESS;
        }
        case NOTIFY_MODULE_VERSION:
            if (reply == nullptr) return RC_NULL_REPLY;
            PutModuleVersionReply(ThisModuleVersionRecord(), *reply);
            return RC_SUCCESS;
        default:  // 4106 and 4110 to 4115 among them; the reply is not touched
            return RC_UNKNOWN_NOTIFICATION;
    }
}

}  // namespace broker
