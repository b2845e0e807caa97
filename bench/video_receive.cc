/*
 * Benchmarks the receive path for H.264 video over RTP: synthetic frames are cut into fragments,
 * then timed at three depths. The first benchmark runs packets through a jitter buffer and takes
 * one frame out per iteration, the second times only the conversion of an already assembled frame,
 * and the third times only a scratch allocation plus copy. Comparing them shows where the time
 * goes. Packet building stays outside the timed loops, and the first two share the same packet
 * builder.
 */
#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstring>
#include <memory>
#include <random>
#include <vector>

#include "base/database.h"
#include "base/engine_service.h"
#include "base/store_handle.h"
#include "media/rtp/rtp_packet.h"
#include "receive/video_jitter_buffer.h"
#include "receive/video_rtp_frame.h"
#include "support/raw_rtp.h"

namespace {

using Packets = std::vector<std::unique_ptr<Plexa::StreamFrameVideoRtpPacket>>;

constexpr size_t kMtuPayload = 1200;
constexpr uint32_t kUid = 10;

// One H.264 slice of `bytes` sent as FU-A fragments with sequence numbers from 0.
Packets MakeFrame(size_t bytes, bool key, uint32_t seed) {
    std::mt19937 rng(seed);
    std::vector<uint8_t> nal(bytes);
    for (uint8_t& b : nal) {
        // Setting bit 2 keeps every payload byte at 4 or above, so the random data can't form an
        // Annex B start code or a sequence needing emulation prevention.
        b = static_cast<uint8_t>(rng() | 0x04);
    }
    nal[0] = key ? 0x65 : 0x41;
    Packets packets;
    uint64_t seq = 0;
    // Starts at 1 because the NAL header byte isn't sent as payload; its bits travel in the two
    // FU-A bytes, which also explains the minus 2. With 40000 bytes, 39999 remain, giving 33
    // fragments of 1198 and a last one of 465.
    for (size_t pos = 1; pos < nal.size(); pos += kMtuPayload - 2) {
        const size_t n = std::min(kMtuPayload - 2, nal.size() - pos);
        const bool last = pos + n == nal.size();
        // For a key slice (0x65) the first byte is 0x7c, and the second is 0x85 on the first
        // fragment, 0x05 in the middle and 0x45 on the last.
        std::vector<uint8_t> fu = {
            static_cast<uint8_t>((nal[0] & 0xe0) | 28),
            static_cast<uint8_t>((nal[0] & 0x1f) | (pos == 1 ? 0x80 : 0) | (last ? 0x40 : 0))};
        fu.insert(fu.end(), nal.begin() + static_cast<long>(pos),
                  nal.begin() + static_cast<long>(pos + n));
        std::vector<uint8_t> rtp = vextest::RawRtp(static_cast<uint8_t>(last ? 0xE0 : 0x60),
                                                   static_cast<uint16_t>(seq), 0, 0x11223344, fu);
        // Taken before the resize, so it excludes the trailer space while the size passed to
        // CopyFrame includes it.
        const int length = static_cast<int>(rtp.size());
        rtp.resize(rtp.size() + Plexa::kRtpPacketTrailerSize);
        std::unique_ptr<Plexa::StreamFrameVideoRtpPacket> p(new Plexa::StreamFrameH264RtpPacket());
        p->CopyFrame(0, rtp.data(), static_cast<int>(rtp.size()), length, true);
        p->ParseHeader();
        packets.push_back(std::move(p));
        ++seq;
    }
    return packets;
}

// 1080p-sized frames (a 150 KB key frame every 30, 40 KB otherwise) through assembly,
// ordering, the pop rule and conversion, one Process per frame.
void BM_VideoReceive1080p(benchmark::State& state) {
    // Declared before the context and the jitter buffer, which hold pointers to it or to each
    // other, so it is destroyed last.
    Plexa::DatabaseManager store;
    db_create(&store, 0);
    db_create(&store, kUid);
    vexqorm::EngineServiceContext ctx("bench");
    ctx.SetUserData(&store);
    Plexa::StoreHandle(&store, kUid, Plexa::StoreHandle::kState)
        .Set("video_jitter_output", "4000000000000");
    Plexa::VideoJitterBuffer vjb(nullptr, &ctx, kUid);
    vjb.Config(true, 500, "bench");
    std::vector<Packets> gop;
    for (int i = 0; i < 30; ++i) {
        gop.push_back(MakeFrame(i == 0 ? 150000 : 40000, i == 0, static_cast<uint32_t>(i)));
    }
    uint64_t seq = 1;
    uint64_t ts = 1ull << 32;
    size_t index = 0;
    int64_t bytes = 0;
    for (auto _ : state) {
        Packets& frame = gop[index];
        index = (index + 1) % gop.size();
        // 3000 ticks of the 90 kHz video clock is one frame at 30 fps.
        ts += 3000;
        for (auto& p : frame) {
            // The same packets return every 30 frames, so each pass renumbers them; seq runs on
            // without gaps, 1 to 126 for the first key frame, then 127 to 160.
            p->SetUnwrappedSeqnr(seq++);
            p->SetUnwrappedTs(ts);
            vjb.QueueOneRtpPacket(p.get(), 0);
        }
        int64_t buffered = 0;
        std::unique_ptr<Plexa::StreamFrameVideo> out(vjb.Process(buffered));
        if (out == nullptr) {
            state.SkipWithError("frame not released");
            break;
        }
        bytes += out->mSize;
        benchmark::DoNotOptimize(out->Bits());
    }
    state.SetItemsProcessed(state.iterations());
    state.SetBytesProcessed(bytes);
}
BENCHMARK(BM_VideoReceive1080p);

// Conversion of one assembled 40 KB frame into a kept scratch buffer.
void BM_ConvertFrame(benchmark::State& state) {
    Packets packets = MakeFrame(40000, false, 1);
    Plexa::VideoRtpFrame frame;
    uint64_t seq = 1;
    for (auto& p : packets) {
        p->SetUnwrappedSeqnr(seq++);
        frame.InsertOneRtpPacket(p.get());
    }
    for (auto _ : state) {
        std::unique_ptr<Plexa::StreamFrameVideo> out(frame.ConvertFrame());
        benchmark::DoNotOptimize(out.get());
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_ConvertFrame);

// The 1 MiB scratch buffer alone, allocated and freed per use (what keeping it saves each
// conversion), with the bytes a 40 KB frame writes into it.
void BM_ConvertScratchBuffer(benchmark::State& state) {
    std::vector<uint8_t> frame(40000, 0x5a);
    for (auto _ : state) {
        // Without trailing parentheses the array isn't zeroed, so the timing covers allocation,
        // the 40000-byte copy and the free.
        std::unique_ptr<uint8_t[]> scratch(new uint8_t[Plexa::VideoRtpFrame::kConvertBufferSize]);
        std::memcpy(scratch.get(), frame.data(), frame.size());
        benchmark::DoNotOptimize(scratch.get());
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_ConvertScratchBuffer);

}  // namespace
