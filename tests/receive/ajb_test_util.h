#pragma once

// Audio for the audio jitter buffer tests: a libopus encoder, received packets with the
// receive trailer, redundancy packets as the audio sender lays them out, and a frame sink
// that records what the render thread delivers.

#include <opus.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <vector>

#include "media/rtp/rtp_packet.h"
#include "session/frame_sink.h"
#include "support/rtp_packet_builders.h"

namespace ajbtest {

using vextest::Bytes;

int64_t NowUs();

// 20 ms frames of a tone, encoded one by one.
class OpusSource {
public:
    OpusSource(int rate, int channels);
    ~OpusSource();
    OpusSource(const OpusSource&) = delete;
    OpusSource& operator=(const OpusSource&) = delete;

    Bytes NextFrame();
    int SamplesPerFrame() const { return mRate / 50; }

private:
    OpusEncoder* mEncoder = nullptr;
    int mRate;
    int mChannels;
    int64_t mPhase = 0;
};

// The packet as the subscribing participant hands it over: RTP bytes, then the unwrapped
// sequence number and timestamp; the header parsed.
Plexa::StreamFrameOpusRtpPacket* MakePacket(const Bytes& rtp, uint64_t seq, uint64_t ts);

struct RedFrame {
    uint64_t seq;
    uint64_t ts;
    Bytes payload;
};

// A payload-type-127 packet from the audio sender's writer carrying `primary` and, newest
// first, the redundant frames.
Bytes BuildRedRtp(const RedFrame& primary, const std::vector<RedFrame>& redundant,
                  uint8_t innerPayloadType, uint32_t ssrc);

struct Block {
    int64_t atUs;
    int samples;
    int channels;
    int rate;
    int64_t pts;
    uint64_t uts;
    int durationNum;
    int durationDen;
    std::vector<int16_t> pcm;
};

class RecordingPcmSink : public vexqorm::FrameSink {
public:
    void onPcmFrame(uint32_t uid, Plexa::StreamFramePcm& frame) override;

    // True once `done` holds for the recorded blocks, false at the deadline.
    bool WaitFor(const std::function<bool(const std::vector<Block>&)>& done,
                 std::chrono::milliseconds timeout);
    bool WaitForCount(size_t n, std::chrono::milliseconds timeout);
    std::vector<Block> Blocks();
    uint32_t LastUid();
    // Called on the render thread inside every delivery, with the block's index.
    void SetHook(std::function<void(size_t)> hook);

private:
    std::mutex mLock;
    std::condition_variable mChanged;
    std::vector<Block> mBlocks;
    uint32_t mUid = 0;
    std::function<void(size_t)> mHook;
};

}  // namespace ajbtest
