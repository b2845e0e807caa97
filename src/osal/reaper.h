#pragma once

// Where the threads of a closed stream are joined. A close may run inside a host callback or on
// a library thread that those threads wait for (a host's log sink holding its own mutex, two
// streams whose callbacks remove each other), so it only asks them to stop and hands what it
// closed here; the owner joins it later, on its own thread or at destroy, never inside a host
// callback.

#include <memory>
#include <vector>

#include "osal/osal.h"
#include "osal/thread_annotations.h"

namespace osal {

// What a close leaves behind: threads asked to stop that may still be inside a host callback.
class Closing {
public:
    virtual ~Closing() = default;
    // Whether its threads have finished, so that Reap no longer waits for them.
    virtual bool ThreadsLeft() const = 0;
    // Joins its threads and frees what they used.
    virtual void Reap() = 0;
};

class Reaper {
public:
    Reaper() = default;
    Reaper(const Reaper&) = delete;
    Reaper& operator=(const Reaper&) = delete;

    void Adopt(std::shared_ptr<Closing> closing) VEX_EXCLUDES(mLock);
    // Reaps those whose threads have finished, so the caller never waits for a host callback.
    void ReapLeft() VEX_EXCLUDES(mLock);
    // Reaps every one, waiting for its threads: for destroy, which returns only once they end.
    void ReapAll() VEX_EXCLUDES(mLock);

private:
    // Reaped with no lock held, as the joins wait for host callbacks.
    static void ReapEach(std::vector<std::shared_ptr<Closing>>& done);

    mutex mLock;
    std::vector<std::shared_ptr<Closing>> mClosing VEX_GUARDED_BY(mLock);
};

}  // namespace osal
