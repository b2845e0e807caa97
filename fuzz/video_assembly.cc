/*
 * Turns one input into a series of video packets and pushes each through two consumers, a single
 * frame and a jitter buffer. The first byte fixes the codec and buffer modes for the whole run,
 * while sequence numbers and timestamps only stand still or rise. The loop owns each packet and
 * lends it to both consumers.
 */
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <vector>

#include "media/rtp/rtp_packet.h"
#include "receive/video_jitter_buffer.h"
#include "receive/video_rtp_frame.h"

// Input: a codec byte, then records of [length (1 byte)][sequence offset][timestamp step]
// [RTP bytes]. Every packet goes into one frame and into a jitter buffer that is drained.

namespace {

// Lays the packet out as RTP bytes followed by a trailer with seq in its first 8 bytes and ts in
// the next 8, then sets the same two values on the parsed packet so that both places agree.
std::unique_ptr<Plexa::StreamFrameVideoRtpPacket> MakePacket(bool hevc, const uint8_t* rtp,
                                                             int length, uint64_t seq,
                                                             uint64_t ts) {
    std::vector<uint8_t> stored(rtp, rtp + length);
    stored.resize(static_cast<size_t>(length) + Plexa::kRtpPacketTrailerSize);
    std::memcpy(stored.data() + length, &seq, sizeof(seq));
    std::memcpy(stored.data() + length + sizeof(seq), &ts, sizeof(ts));
    std::unique_ptr<Plexa::StreamFrameVideoRtpPacket> packet;
    if (hevc) {
        packet.reset(new Plexa::StreamFrameHEVCRtpPacket());
    } else {
        packet.reset(new Plexa::StreamFrameH264RtpPacket());
    }
    packet->CopyFrame(1, stored.data(), static_cast<int>(stored.size()), length, true);
    packet->ParseHeader();
    packet->SetUnwrappedSeqnr(seq);
    packet->SetUnwrappedTs(ts);
    return packet;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    // The depacketiser reports on standard output; keep the fuzzer's own output readable.
    FILE* sink = std::freopen("/dev/null", "w", stdout);
    (void)sink;
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1 || size > 65536) {
        return 0;
    }
    const bool hevc = (data[0] & 1) != 0;
    Plexa::VideoRtpFrame frame;
    Plexa::VideoJitterBuffer buffer(nullptr, nullptr, 10);
    buffer.Config((data[0] & 2) != 0, 500, "fuzz");
    buffer.SetPopMode(static_cast<Plexa::PopFrameMode>((data[0] >> 2) & 1));
    uint64_t seq = 1000;
    uint64_t ts = 1ull << 32;
    size_t pos = 1;
    while (pos + 3 <= size) {
        const int length = data[pos];
        // A step of 0 repeats a sequence number and a step above 1 leaves a gap: byte 10 gives 10
        // % 8 = 2, so 1000 becomes 1002 and 1001 is lost.
        seq += data[pos + 1] % 8;
        ts += (data[pos + 2] % 4) * 3000u;
        pos += 3;
        // A record that claims more bytes than remain ends the loop, but the frame is still
        // converted.
        if (length > static_cast<int>(size - pos)) {
            break;
        }
        auto packet = MakePacket(hevc, data + pos, length, seq, ts);
        pos += static_cast<size_t>(length);
        // The packet is freed at the end of this pass, so neither consumer may keep the pointer.
        frame.InsertOneRtpPacket(packet.get());
        buffer.QueueOneRtpPacket(packet.get(), 0);
        int64_t buffered = 0;
        while (Plexa::StreamFrameVideo* out = buffer.Process(buffered)) {
            delete out;
        }
    }
    delete frame.ConvertFrame();
    return 0;
}
