#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <vector>

#include "media/rtp/rtp_header.h"
#include "media/rtp/rtp_packet.h"

namespace {

template <typename Packet>
void Classify(const std::vector<uint8_t>& stored, int length) {
    Packet packet;
    packet.CopyFrame(1, stored.data(), static_cast<int>(stored.size()), length, true);
    packet.ParseHeader();
    Packet copy;
    copy.CopyFrame(&packet);
    copy.SwapFrame(&packet);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    // The parsers report on standard output; keep the fuzzer's own output readable.
    FILE* sink = std::freopen("/dev/null", "w", stdout);
    (void)sink;
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size > 4096) {
        return 0;
    }
    const int length = static_cast<int>(size);
    Plexa::RTPHeader header;
    header.ParseHeader(data, length);

    // Stored the way the receive path keeps packets: RTP bytes, then the 16-byte trailer.
    std::vector<uint8_t> stored(data, data + size);
    stored.resize(size + Plexa::kRtpPacketTrailerSize);
    Classify<Plexa::StreamFrameH264RtpPacket>(stored, length);
    Classify<Plexa::StreamFrameHEVCRtpPacket>(stored, length);

    Plexa::StreamFrameOpusRtpPacket audio;
    audio.CopyFrame(1, stored.data(), static_cast<int>(stored.size()), length, 0, true);
    audio.ParseHeader();
    return 0;
}
