/*
 * A mutex-guarded set remembers bare addresses, so a lookup compares pointer values, and
 * vex_net_find_handle turns one back into a connection only after it is found.
 */
#include "api/conn_manager.h"

VexNetConnManager& VexNetConnManager::instance() {
    static VexNetConnManager manager;
    return manager;
}

void VexNetConnManager::add(const void* handle) {
    osal::lock_guard<osal::mutex> g(mLock);
    mHandles.insert(handle);
}

bool VexNetConnManager::find(const void* handle) {
    if (handle == nullptr) {
        return false;
    }
    osal::lock_guard<osal::mutex> g(mLock);
    return mHandles.count(handle) != 0;
}

void VexNetConnManager::remove(const void* handle) {
    osal::lock_guard<osal::mutex> g(mLock);
    mHandles.erase(handle);
}

net_connection_t* vex_net_find_handle(void* handle, bool opened) {
    if (!VexNetConnManager::instance().find(handle)) {
        return nullptr;
    }
    auto* conn = static_cast<net_connection_t*>(handle);
    // Reading context must come after the lookup: an unregistered pointer need not refer to a
    // connection.
    if (opened && conn->context == nullptr) {
        return nullptr;
    }
    return conn;
}
