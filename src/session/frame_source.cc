#include "session/frame_source.h"

#include <mutex>

#include "osal/osal.h"

namespace vexqorm {

FrameSource::FrameSource() : mObserver(nullptr), mObserverMutex(new osal::recursive_mutex()) {}

FrameSource::~FrameSource() {
    mObserver = nullptr;
    delete mObserverMutex;
}

void FrameSource::RegisterObserver(Observer* observer) {
    std::lock_guard<osal::recursive_mutex> lock(*mObserverMutex);
    mObserver = observer;
}

void FrameSource::DeregisterObserver() {
    std::lock_guard<osal::recursive_mutex> lock(*mObserverMutex);
    mObserver = nullptr;
}

void FrameSource::SendFrame(Plexa::StreamFrameBase* frame) {
    if (frame == nullptr) {
        return;
    }
    {
        std::lock_guard<osal::recursive_mutex> lock(*mObserverMutex);
        if (mObserver != nullptr) {
            mObserver->OnFrame(frame);
        }
    }
    delete frame;
}

}  // namespace vexqorm
