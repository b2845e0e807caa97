#pragma once

// An osal lock handle that the thread-safety analysis can follow, for the log producer's
// records. It stays trivial so that those records can still be made with calloc; their owners
// create and delete the handle.

#include "osal/osal.h"
#include "osal/thread_annotations.h"

struct VEX_CAPABILITY("mutex") LockHandle {
    osal_lock_tag* handle;

    void lock() const VEX_ACQUIRE() { osal_lock(handle); }
    void unlock() const VEX_RELEASE() { osal_unlock(handle); }
};
