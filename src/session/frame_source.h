#pragma once

#include <memory>

#include "media/frames/stream_frame.h"

namespace osal {
class recursive_mutex;
}

namespace vexqorm {

// Carries frames to publish from the engine context to its single observer.
class FrameSource {
public:
    class Observer {
    public:
        // The frame is deleted after the call; copy what is kept.
        virtual void OnFrame(Plexa::StreamFrameBase* frame) = 0;

    protected:
        ~Observer() = default;
    };

    FrameSource();
    virtual ~FrameSource();
    FrameSource(const FrameSource&) = delete;
    FrameSource& operator=(const FrameSource&) = delete;

    // A second registration replaces the first.
    void RegisterObserver(Observer* observer);
    // Removes `observer` while it is still the registered one (a successor that replaced it
    // stays), after waiting for a delivery in progress, so no OnFrame reaches it afterwards.
    void DeregisterObserver(const Observer* observer);
    // Takes ownership of the frame and deletes it, delivered or not. A null frame is not
    // delivered.
    void SendFrame(Plexa::StreamFrameBase* frame);

private:
    Observer* mObserver;
    std::unique_ptr<osal::recursive_mutex> mObserverMutex;
};

}  // namespace vexqorm
