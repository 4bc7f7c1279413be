// The subscription registry: which interface of which module receives which
// command IDs, under which order key. Changes hold registryLock exclusively
// for their whole work; a copy of one command ID's subscribers holds it in
// shared mode for the copy only. Nothing here calls out of the module.
#include <boost/thread/locks.hpp>

#include "framework/core/broker/core/task_manager_imp.h"

namespace broker {

void TaskManagerImp::Subscribe(uint32_t commandId, uint32_t order, const InterfacePair* pair) {
    if (pair == nullptr) return;
    boost::unique_lock<boost::shared_mutex> lock(registryLock);

    Registry::iterator command = registry.find(commandId);
    if (command != registry.end()) {
        SubscriberList::iterator entry = command->second.find(order);
        if (entry != command->second.end() && entry->second.moduleId == pair->first &&
            entry->second.interfaceId == pair->second) {
            ++entry->second.refCount;
            return;
        }
    }
    // A new subscriber; another module or interface under the same order key
    // is dropped, whatever its count.
    SubscriberEntry& entry = registry[commandId][order];
    entry.moduleId = pair->first;
    entry.interfaceId = pair->second;
    entry.refCount = 1;
}

void TaskManagerImp::Unsubscribe(uint32_t commandId, uint32_t order, const InterfacePair* pair) {
    if (pair == nullptr) return;
    boost::unique_lock<boost::shared_mutex> lock(registryLock);

    Registry::iterator command = registry.find(commandId);
    if (command == registry.end()) return;

    SubscriberList& subscribers = command->second;
    SubscriberList::iterator entry = subscribers.find(order);
    if (entry != subscribers.end() && entry->second.moduleId == pair->first &&
        entry->second.interfaceId == pair->second) {
        if (entry->second.refCount != 0) --entry->second.refCount;
        if (entry->second.refCount == 0) subscribers.erase(entry);
    }
    // Also when nothing changed: a list that an interrupted Subscribe left
    // empty goes here.
    if (subscribers.empty()) registry.erase(command);
}

void TaskManagerImp::CopySubscribers(uint32_t commandId, SubscriberList& out) {
    boost::shared_lock<boost::shared_mutex> lock(registryLock);
    Registry::const_iterator command = registry.find(commandId);
    if (command != registry.end()) out = command->second;
}

size_t TaskManagerImp::CommandIdCount() {
    boost::shared_lock<boost::shared_mutex> lock(registryLock);
    return registry.size();
}

}  // namespace broker
