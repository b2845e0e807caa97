/*
 * Hands each frame to the one registered observer with the mutex held during OnFrame. Because that
 * mutex is recursive, the observer may register or deregister from inside its own OnFrame.
 */
#include "session/frame_source.h"

#include <mutex>

#include "osal/osal.h"

namespace vexqorm {

FrameSource::FrameSource()
    : mObserver(nullptr), mObserverMutex(std::make_unique<osal::recursive_mutex>()) {}

FrameSource::~FrameSource() = default;

void FrameSource::RegisterObserver(Observer* observer) {
    osal::lock_guard<osal::recursive_mutex> g(*mObserverMutex);
    mObserver = observer;
}

void FrameSource::DeregisterObserver(const Observer* observer) {
    osal::lock_guard<osal::recursive_mutex> g(*mObserverMutex);
    if (mObserver == observer) {
        mObserver = nullptr;
    }
}

void FrameSource::SendFrame(Plexa::StreamFrameBase* frame) {
    // Owned before any check, so the frame is deleted on every path, also without an observer.
    std::unique_ptr<Plexa::StreamFrameBase> owned(frame);
    if (!owned) {
        return;
    }
    osal::lock_guard<osal::recursive_mutex> g(*mObserverMutex);
    if (mObserver != nullptr) {
        mObserver->OnFrame(owned.get());
    }
}

}  // namespace vexqorm
