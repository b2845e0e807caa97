#include "session/frame_sink.h"

namespace vexqorm {

void FrameSink::onVideoFrame(uint32_t, Plexa::StreamFrameVideo&) {}

void FrameSink::onPcmFrame(uint32_t, Plexa::StreamFramePcm&) {}

int32_t FrameSink::getPcmFrameCount(uint32_t) { return -1; }

void FrameSink::onSubResult(uint32_t, AudioSubResult&, VideoSubResult&) {}

void FrameSink::onFirstPacketReceived(uint32_t, int32_t, int64_t) {}

}  // namespace vexqorm
