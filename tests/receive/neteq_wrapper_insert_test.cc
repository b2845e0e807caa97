/*
 * Sends RTP packets through NetEQWrapper::InsertPacket and checks what is accepted, what is
 * buffered and what GetAudio writes to the caller's memory. The helpers build a wrapper for one
 * output rate and wrap payloads in RTP headers. Opus tests use encoded frames because they are
 * decoded, while the G.722 and AAC test stays at the packet buffer and can use filler bytes.
 */
#include <cstdint>
#include <memory>
#include <vector>

#include "ajb_test_util.h"
#include "gtest/gtest.h"
#include "receive/neteq_wrapper.h"

namespace {

using ajbtest::Bytes;
using Plexa::NetEQWrapper;

constexpr int32_t kOpus = brix::kRtcpAppAudioCodecOpus;

// The buffer limit of 500 packets comes back as the capacity in the statistics checks, so the two
// numbers have to change together.
std::unique_ptr<NetEQWrapper> MakeWrapper(int rate, int32_t nackListSize = 0) {
    NetEQWrapper::Config config;
    config.sample_rate_hz = rate;
    config.max_packets_in_buffer = 500;
    config.nack_list_size = nackListSize;
    return std::unique_ptr<NetEQWrapper>(new NetEQWrapper(config));
}

Bytes Rtp(uint64_t seq, uint64_t ts, const Bytes& payload, uint8_t pt = 99) {
    vextest::RtpFields f;
    f.seq = seq;
    f.ts = ts;
    f.payloadType = pt;
    return vextest::BuildRtp(f, payload);
}

int Insert(NetEQWrapper& w, const Bytes& rtp, int rate, int channels, int32_t codec) {
    return w.InsertPacket(rtp.data(), static_cast<int32_t>(rtp.size()), rate, channels, 1000,
                          codec);
}

TEST(NetEqWrapperInsert, OpusStereoBlocksFillTheCallersBuffer) {
    auto w = MakeWrapper(48000);
    ajbtest::OpusSource source(48000, 2);
    for (int i = 0; i < 10; ++i) {
        // Every packet offers its payload type again; the first decoder stays.
        ASSERT_EQ(0, Insert(*w, Rtp(100 + i, 960 * i, source.NextFrame()), 48000, 2, kOpus));
    }
    std::vector<uint8_t> buffer(3840);
    bool speech = false;
    for (int i = 0; i < 20; ++i) {
        NetEQWrapper::AudoFrame frame;
        frame.data = buffer.data();
        // length goes in as the room available and comes back as the bytes written, so it is set
        // again for each block. 480 samples * 2 channels * 2 bytes are 1920, half of the buffer.
        frame.length = static_cast<int32_t>(buffer.size());
        // Starts as true so that the check below proves GetAudio wrote to it.
        bool muted = true;
        ASSERT_TRUE(w->GetAudio(&frame, &muted));
        EXPECT_FALSE(muted);
        EXPECT_EQ(1920, frame.length);
        EXPECT_EQ(48000, frame.sample_rate);
        EXPECT_EQ(2, frame.channels);
        EXPECT_EQ(480, frame.samples_per_channel);
        const int16_t* pcm = reinterpret_cast<const int16_t*>(buffer.data());
        // Looks at 480 samples of both channels, interleaved. One loud sample in any of the blocks
        // is enough, so quiet blocks do not fail the test.
        for (int s = 0; s < 960; ++s) {
            speech = speech || pcm[s] > 1000 || pcm[s] < -1000;
        }
    }
    EXPECT_TRUE(speech);
}

TEST(NetEqWrapperInsert, SmallBufferGetsWhatFits) {
    auto w = MakeWrapper(16000);
    ajbtest::OpusSource source(16000, 1);
    ASSERT_EQ(0, Insert(*w, Rtp(1, 0, source.NextFrame()), 16000, 1, kOpus));
    std::vector<uint8_t> buffer(100, 0xEE);
    NetEQWrapper::AudoFrame frame;
    frame.data = buffer.data();
    // A 10 ms mono block at 16 kHz has 160 samples or 320 bytes, but only 64 are offered. The copy
    // is cut there, samples_per_channel still names the full block, and the untouched 0xEE at
    // index 64 shows that nothing went past the given length.
    frame.length = 64;
    ASSERT_TRUE(w->GetAudio(&frame, nullptr));
    EXPECT_EQ(64, frame.length);
    EXPECT_EQ(160, frame.samples_per_channel);
    EXPECT_EQ(16000, frame.sample_rate);
    EXPECT_EQ(0xEE, buffer[64]);
}

TEST(NetEqWrapperInsert, RefusesWhatTheEngineCannotPlay) {
    auto w = MakeWrapper(48000);
    ajbtest::OpusSource source(48000, 1);
    const Bytes good = Rtp(1, 0, source.NextFrame());
    struct Case {
        const char* what;
        Bytes rtp;
        int rate;
        int32_t codec;
    };
    Bytes badVersion = good;
    // The top two bits of the first RTP byte are the version, so 0x40 means 1 where 2 is required.
    badVersion[0] = 0x40;
    // An RTP header without extras is 12 bytes: 11 cannot be parsed, and exactly 12 leaves no
    // payload to decode.
    const Case cases[] = {
        {"G.722 at 8000 Hz", good, 8000, brix::kRtcpAppAudioCodecG722},
        {"AAC at 32000 Hz", good, 32000, brix::kRtcpAppAudioCodecAAC | (2 << 16)},
        {"unknown codec", good, 48000, 7},
        {"no codec", good, 48000, 0},
        {"11 bytes", Bytes(good.begin(), good.begin() + 11), 48000, kOpus},
        {"version 1", badVersion, 48000, kOpus},
        {"header only", Bytes(good.begin(), good.begin() + 12), 48000, kOpus},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(-1, Insert(*w, c.rtp, c.rate, 1, c.codec)) << c.what;
    }
    EXPECT_EQ(-1, w->InsertPacket(nullptr, 20, 48000, 1, 0, kOpus));
    // Both start at -1, a value the call must overwrite. Nothing may be waiting after the
    // refusals, and the good packet must still be accepted, so a refused one leaves no trace in
    // the wrapper.
    int32_t waiting = -1;
    int32_t capacity = -1;
    w->PacketBufferStatistics(&waiting, &capacity);
    EXPECT_EQ(0, waiting);
    EXPECT_EQ(500, capacity);
    EXPECT_EQ(0, Insert(*w, good, 48000, 1, kOpus));
    w->PacketBufferStatistics(&waiting, &capacity);
    EXPECT_EQ(1, waiting);
}

// G.722 at 16 kHz and AAC at 44.1 or 48 kHz are buffered even without host decoders.
TEST(NetEqWrapperInsert, HostCodecsAreBuffered) {
    struct Case {
        int rate;
        int channels;
        int32_t codec;
    };
    const Case cases[] = {{16000, 1, brix::kRtcpAppAudioCodecG722},
                          {44100, 2, brix::kRtcpAppAudioCodecAAC | (2 << 16)},
                          {48000, 1, brix::kRtcpAppAudioCodecAAC | (4 << 16)}};
    for (const Case& c : cases) {
        auto w = MakeWrapper(c.rate);
        EXPECT_EQ(0, Insert(*w, Rtp(1, 0, Bytes(40, 0x11), 9), c.rate, c.channels, c.codec))
            << c.rate << " " << c.codec;
        EXPECT_EQ(0, Insert(*w, Rtp(2, 1024, Bytes(40, 0x22), 9), c.rate, c.channels, c.codec));
        int32_t waiting = 0;
        int32_t capacity = 0;
        w->PacketBufferStatistics(&waiting, &capacity);
        EXPECT_EQ(2, waiting) << c.rate << " " << c.codec;
    }
}

TEST(NetEqWrapperInsert, DelaysAndBufferLevel) {
    auto w = MakeWrapper(48000, 20);
    EXPECT_TRUE(w->SetMinimumDelay(400));
    EXPECT_TRUE(w->SetMaximumDelay(600));
    EXPECT_FALSE(w->SetMinimumDelay(10000));
    // The set minimum does not show here: the current delay reports buffered audio, 0 ms now and 5
    // packets * 20 ms = 100 ms below.
    EXPECT_EQ(0, w->CurrentDelayMs());
    ajbtest::OpusSource source(48000, 1);
    for (int i = 0; i < 5; ++i) {
        ASSERT_EQ(0, Insert(*w, Rtp(10 + i, 960 * i, source.NextFrame()), 48000, 1, kOpus));
    }
    EXPECT_EQ(100, w->CurrentDelayMs());
}

}  // namespace
