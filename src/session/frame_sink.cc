/*
 * The base sink ignores deliveries and reports a PCM frame count of -1, while the gate forwards
 * each call to its sink until Close clears the pointer. The gate holds mLock throughout the
 * forwarded call, so a sink must not call back into the gate from a delivery.
 */
#include "session/frame_sink.h"

namespace vexqorm {

void FrameSink::onVideoFrame(uint32_t, Plexa::StreamFrameVideo&) {}

void FrameSink::onPcmFrame(uint32_t, Plexa::StreamFramePcm&) {}

int32_t FrameSink::getPcmFrameCount(uint32_t) { return -1; }

void FrameSink::onSubResult(uint32_t, AudioSubResult&, VideoSubResult&) {}

void FrameSink::onFirstPacketReceived(uint32_t, int32_t, int64_t) {}

void FrameSinkGate::Close() {
    osal::lock_guard<osal::mutex> g(mLock);
    mSink = nullptr;
}

void FrameSinkGate::onVideoFrame(uint32_t uid, Plexa::StreamFrameVideo& frame) {
    osal::lock_guard<osal::mutex> g(mLock);
    if (mSink != nullptr) {
        mSink->onVideoFrame(uid, frame);
    }
}

void FrameSinkGate::onPcmFrame(uint32_t uid, Plexa::StreamFramePcm& frame) {
    osal::lock_guard<osal::mutex> g(mLock);
    if (mSink != nullptr) {
        mSink->onPcmFrame(uid, frame);
    }
}

int32_t FrameSinkGate::getPcmFrameCount(uint32_t uid) {
    osal::lock_guard<osal::mutex> g(mLock);
    // The qualified name picks the base's answer; an unqualified call would enter this method
    // again with mLock already held.
    return mSink != nullptr ? mSink->getPcmFrameCount(uid) : FrameSink::getPcmFrameCount(uid);
}

void FrameSinkGate::onSubResult(uint32_t uid, AudioSubResult& audio, VideoSubResult& video) {
    osal::lock_guard<osal::mutex> g(mLock);
    if (mSink != nullptr) {
        mSink->onSubResult(uid, audio, video);
    }
}

void FrameSinkGate::onFirstPacketReceived(uint32_t uid, int32_t kind, int64_t rxMs) {
    osal::lock_guard<osal::mutex> g(mLock);
    if (mSink != nullptr) {
        mSink->onFirstPacketReceived(uid, kind, rxMs);
    }
}

}  // namespace vexqorm
