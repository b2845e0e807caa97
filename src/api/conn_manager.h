#pragma once

// The process-wide table of live connection handles. Every flat-API call checks its handle
// here before touching it, so a handle that was never created or is already destroyed is
// refused without being dereferenced.

#include <set>

#include "osal/osal.h"
#include "osal/thread_annotations.h"
#include "vexnet/vexnet.h"

class QormContext1;

// The handle behind the host's opaque pointer.
struct net_connection_t {
    net_conn_cfg_t cfg;     // the library's normalised copy of the host's record
    QormContext1* context;  // owned; null until the handle is opened
};

class VexNetConnManager {
public:
    static VexNetConnManager& instance();

    void add(const void* handle);
    // False for null and for every address not added, or already removed.
    bool find(const void* handle);
    void remove(const void* handle);

private:
    VexNetConnManager() = default;

    osal::mutex mLock;
    std::set<const void*> mHandles VEX_GUARDED_BY(mLock);
};

// The registered handle behind `handle`, or null. With `opened` also null while it has no
// context.
net_connection_t* vex_net_find_handle(void* handle, bool opened);
