#pragma once

// Builders for received H.264 and H.265 RTP packets: RTP headers with the system's header
// extensions, the payload structures (single NAL unit, STAP-A, FU-A, the payload-type-98
// wrapper, padding; H.265 single, FU, AP, PACI), whole-frame packetisers and parsed packets
// with the receive trailer.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "media/rtp/rtp_packet.h"

namespace vextest {

using Bytes = std::vector<uint8_t>;

enum class VideoCodec { kH264, kHevc };

struct RtpFields {
    // Unwrapped; the header carries the low 16 bits.
    uint64_t seq = 1;
    // Unwrapped 90 kHz; the header carries the low 32 bits.
    uint64_t ts = 90000;
    bool marker = false;
    uint8_t payloadType = 96;
    uint32_t ssrc = 0x11223344;
    // One-byte extensions (profile 0xBEDE): key index (id 10), composition offset in ms (id
    // 12), global delay in ms (id 14); a negative value leaves it out.
    int keyIndex = -1;
    int cts = -1;
    int globalDelay = -1;
    // RTP padding bytes, the count in the last one.
    int padding = 0;
    // 0 or more: the 0xABCD profile with this NAL index instead of the one-byte extensions.
    int nalIndex = -1;
};

Bytes BuildRtp(const RtpFields& fields, const Bytes& payload);
// A plain RTP packet: the 12-byte header (no padding, extension or marker) and the payload.
Bytes PlainRtp(uint16_t seq, uint32_t ts, uint32_t ssrc, const Bytes& payload = {},
               uint8_t payloadType = 96);

// NAL units of an Annex-B buffer, without their start codes.
std::vector<Bytes> SplitAnnexB(const Bytes& annexB);
// NAL units joined with four-byte start codes.
Bytes JoinAnnexB(const std::vector<Bytes>& nals);

Bytes H264StapA(const std::vector<Bytes>& nals);
// FU-A fragments of one NAL unit, each payload at most maxPayload bytes.
std::vector<Bytes> H264FuA(const Bytes& nal, size_t maxPayload);
std::vector<Bytes> HevcFu(const Bytes& nal, size_t maxPayload);
Bytes HevcAp(const std::vector<Bytes>& nals);
Bytes HevcPaci(const Bytes& nal);

struct PacketiseOptions {
    size_t maxPayload = 1200;
    // H.264: parameter sets go together in one STAP-A.
    bool aggregateParamSets = true;
    // H.264: payload type 98 with the media block type before each payload.
    bool redWrapper = false;
};

// The RTP payloads of one access unit, in sending order.
std::vector<Bytes> PacketisePayloads(VideoCodec codec, const Bytes& annexB,
                                     const PacketiseOptions& options);

// A parsed received packet: the RTP bytes followed by the 16-byte trailer.
std::unique_ptr<Plexa::StreamFrameVideoRtpPacket> MakeReceivedPacket(VideoCodec codec,
                                                                     const Bytes& rtp,
                                                                     uint64_t unwrappedSeq,
                                                                     uint64_t unwrappedTs);

using PacketList = std::vector<std::unique_ptr<Plexa::StreamFrameVideoRtpPacket>>;

// One access unit as received packets: consecutive sequence numbers from base.seq, the
// marker on the last; the other fields of base go into every packet.
PacketList PacketiseFrame(VideoCodec codec, const Bytes& annexB, const RtpFields& base,
                          const PacketiseOptions& options = PacketiseOptions());

// Access units made of the fixture parameter sets (key frames only) and one slice of
// `sliceBytes` pseudo-random bytes (escaped as an encoder writes them).
Bytes MakeH264AccessUnit(bool key, size_t sliceBytes, uint32_t seed);
Bytes MakeHevcAccessUnit(bool key, size_t sliceBytes, uint32_t seed);

}  // namespace vextest
