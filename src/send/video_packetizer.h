#pragma once

// RTP packetisation of published H.264/H.265 frames.

#include <cstdint>
#include <functional>

#include "media/frames/stream_frame.h"
#include "signalling/wire/media_params.h"

namespace vexqorm {

constexpr int kVideoMaxSingleNal = 1008;
constexpr int kVideoMaxFragmentPayload = 1000;
constexpr int kVideoPacketCapacity = 1500;
constexpr int kVideoTsnFieldPos = 17;
constexpr int kGlobalDelayPlaceholder = 100;

// One packet built by the packetiser; `data` is valid only during the sink call.
struct VideoPacketOut {
    uint64_t number = 0;
    const uint8_t* data = nullptr;
    int size = 0;
    int payloadLength = 0;
    uint64_t timestamp = 0;
    int flags = 0;
    int64_t tsnPos = 0;
    Plexa::PusherDelay delay;
};

// Splits Annex-B H.264/H.265 frames into RTP packets: single NAL units and FU fragments of at
// most 1000 payload bytes, with the 0xBEDE extension elements.
class VideoPacketizer {
public:
    using Sink = std::function<void(const VideoPacketOut&)>;

    explicit VideoPacketizer(Sink sink) : mSink(std::move(sink)) {}

    void SetCodec(int codec) { mCodec = codec; }
    void SetLargeTrack(bool large) { mLargeTrack = large; }
    void SetSsrc(uint32_t ssrc) { mSsrc = ssrc; }
    void SetTransportSequence(bool on) { mTsn = on; }
    // The packet counter; the sequence number is its low 16 bits.
    void SetNextPacketNumber(uint64_t number) { mCounter = number; }
    uint64_t NextPacketNumber() const { return mCounter; }

    // Packetises one frame with the delay record given to its last unit (empty: none).
    void ProcessVideoFrame(const uint8_t* data, int size, int64_t pts, int64_t dts, int flags,
                           const Plexa::PusherDelay& lastUnitDelay);

private:
    void ProcessOneNal(const uint8_t* unit, int length, bool last, uint64_t timestamp, int flags,
                       int cts, const Plexa::PusherDelay& delay);
    int WriteHeader(uint8_t* out, bool marker, uint64_t timestamp, bool tsn, int cts, bool delay,
                    int64_t* tsnPos);
    void Emit(const uint8_t* data, int size, int payloadLength, uint64_t timestamp, int flags,
              int64_t tsnPos, const Plexa::PusherDelay& delay);

    Sink mSink;
    int mPayloadType = 100;
    uint32_t mSsrc = 0x99991111;
    uint64_t mCounter = 0;
    int mCodec = brix::kRtcpAppVideoCodecH264;
    bool mLargeTrack = false;
    bool mTsn = false;
};

}  // namespace vexqorm
