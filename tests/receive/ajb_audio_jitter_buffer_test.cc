/*
 * Feeds RTP packets to the audio jitter buffer and judges it from outside: by the delay it
 * reports, the 10 ms blocks its render thread hands to a sink, and the messages it sends. Most
 * tests go through Feed, which passes in one packet and then runs the decrypt and insert steps on
 * the calling thread, while playout goes on in parallel. Delay checks therefore use ranges or
 * poll. The cipher test installs process-wide decrypt functions and keys and has to clear them
 * again. A last test checks the delay formula alone.
 */
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "ajb_fixture.h"
#include "arrival_per_decrypt.h"
#include "base/engine_messages.h"
#include "mutex_takes.h"
#include "receive/avsync_flag.h"
#include "session/aes_dec.h"
#include "session/aes_key_manager.h"
#include "session/keys_test_packets.h"
#include "support/recording_sink.h"
#include "support/test_cipher.h"

namespace {

using ajbtest::AjbFixture;
using ajbtest::Block;
using ajbtest::Bytes;
using ajbtest::kUid;
using ajbtest::OpusSource;
using ajbtest::RedFrame;
using std::chrono::milliseconds;

class AjbAudioJitterBuffer : public AjbFixture {
protected:
    // One packet more than the decrypt queue holds, all waiting for a key that never comes,
    // numbered from `first`; returns the number after the last.
    uint64_t FeedKeylessBacklog(Plexa::AudioJitterBuffer& ajb, uint64_t first) {
        uint64_t seq = first;
        for (uint64_t i = 0; i <= Plexa::AudioJitterBuffer::kDecryptQueueLimit; ++i, ++seq) {
            vextest::RtpFields f;
            f.seq = seq;
            f.ts = 960 * seq;
            f.payloadType = 99;
            f.keyIndex = 2;
            Feed(ajb, vextest::BuildRtp(f, Bytes(48, 0x5A)), seq, 960 * seq);
        }
        return seq;
    }

    // The engine's delay once it is at least `floor`, or the last one read at the deadline. A
    // delay asked while the render thread holds the engine is the one of its last use, so the
    // packets fed meanwhile show only once the engine has taken them.
    static int DelayOnceAtLeast(Plexa::AudioJitterBuffer& ajb, int floor) {
        const auto deadline = std::chrono::steady_clock::now() + milliseconds(2000);
        int delay = ajb.GetTargetDelayMs();
        // On a timeout the low value is returned rather than an error, so the caller's own check
        // fails and shows the delay that was reached.
        while (delay < floor && std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(milliseconds(1));
            delay = ajb.GetTargetDelayMs();
        }
        return delay;
    }
};

bool Loud(const Block& b) {
    for (int16_t s : b.pcm) {
        // The threshold is about 3% of full scale, so silence and faint noise do not count as
        // decoded sound. The sample is promoted to int before abs, so -32768 is handled too.
        if (std::abs(s) > 1000) {
            return true;
        }
    }
    return false;
}

TEST_F(AjbAudioJitterBuffer, FirstPacketStartsPlayoutOfOpus) {
    // Cleared first so that the check after MakeBuffer shows that setting up a buffer turns the
    // flag on.
    gAvsyncEnable.store(0);
    auto ajb = MakeBuffer();
    EXPECT_EQ(1, gAvsyncEnable.load());
    EXPECT_EQ(0, ajb->GetTargetDelayMs());
    EXPECT_EQ(0u, ajb->GetLastOutputUts());
    OpusSource source(48000, 1);
    for (uint64_t i = 0; i < 25; ++i) {
        Feed(*ajb, PlainRtp(500 + i, 96000 + 960 * i, source.NextFrame()), 500 + i,
             96000 + 960 * i);
    }
    // The 25 packets hold 500 ms, or 50 blocks. Waiting for 60 requires the engine to go on
    // delivering after more time than the packets cover.
    ASSERT_TRUE(mSink.WaitForCount(60, milliseconds(10000)));
    // Playout is stopped before the blocks are copied, so the last block can be compared with
    // GetLastOutputUts without another one arriving in between.
    ajb->Stop();
    const std::vector<Block> blocks = mSink.Blocks();
    EXPECT_EQ(kUid, mSink.LastUid());
    bool loud = false;
    for (size_t i = 0; i < blocks.size(); ++i) {
        const Block& b = blocks[i];
        EXPECT_EQ(480, b.samples);
        EXPECT_EQ(1, b.channels);
        EXPECT_EQ(48000, b.rate);
        EXPECT_EQ(480000, b.durationNum);
        EXPECT_EQ(48000, b.durationDen);
        // The extended timestamp starts one full 32-bit cycle up, and that offset is taken off
        // before the conversion to milliseconds: 2^32 + 96000 gives 2000. The signed cast lets a
        // timestamp just below the offset come out as a small negative time.
        EXPECT_EQ(static_cast<int64_t>(b.uts - (1ull << 32)) * 1000 / 48000, b.pts);
        if (i > 0) {
            EXPECT_GE(b.pts, blocks[i - 1].pts);
        }
        loud = loud || Loud(b);
    }
    EXPECT_TRUE(loud);
    EXPECT_EQ(blocks.back().uts, ajb->GetLastOutputUts());
    EXPECT_FALSE(ajb->DisableNack());
    void* table = mStore.LockTable(kUid, true);
    const std::string length = mStore.Query(table, "jitterbuffer_length", "");
    mStore.UnlockTable(table);
    EXPECT_FALSE(length.empty());
}

// Packets 1, 4, 7, ... are lost; with one redundant block per packet their frames still
// reach the engine, and copies of frames that did arrive are not counted twice.
TEST_F(AjbAudioJitterBuffer, RedundantBlocksFillLostPackets) {
    OpusSource source(48000, 1);
    std::vector<RedFrame> frames;
    for (uint64_t i = 0; i < 31; ++i) {
        frames.push_back({700 + i, 480000 + 960 * i, source.NextFrame()});
    }
    auto red = MakeBuffer();
    auto plain = MakeBuffer();
    // Of frames 1 to 30, ten are skipped and twenty are sent. In the redundant stream packet 2
    // brings back frame 1, while packet 3 repeats frame 2, which already arrived. That makes 30
    // distinct frames, or 600 ms, against 400 ms in the plain stream. Counting the ten repeats as
    // well would give 800 ms and break the upper limit.
    for (size_t i = 1; i < frames.size(); ++i) {
        if (i % 3 == 1) {
            continue;
        }
        const RedFrame& f = frames[i];
        Feed(*red, ajbtest::BuildRedRtp(f, {frames[i - 1]}, 99, ajbtest::kSsrc), f.seq, f.ts);
        Feed(*plain, PlainRtp(f.seq, f.ts, f.payload), f.seq, f.ts);
    }
    const int redDelay = DelayOnceAtLeast(*red, 480);
    const int plainDelay = DelayOnceAtLeast(*plain, 300);
    EXPECT_TRUE(red->DisableNack());
    EXPECT_FALSE(plain->DisableNack());
    // 30 frames of 20 ms against 20, less what the render threads took meanwhile.
    EXPECT_GE(redDelay, 480);
    EXPECT_LE(redDelay, 600);
    EXPECT_LE(plainDelay, 400);
    EXPECT_GE(redDelay - plainDelay, 150);
}

// A packet arriving in the wrong order still lands in its place.
TEST_F(AjbAudioJitterBuffer, ReorderedPacketsAreAllKept) {
    OpusSource source(48000, 1);
    std::vector<RedFrame> frames;
    for (uint64_t i = 0; i < 20; ++i) {
        frames.push_back({9000 + i, 960 * i, source.NextFrame()});
    }
    auto ajb = MakeBuffer();
    // Each pair is sent swapped: 1, 0, 3, 2 and so on. If the late packet of each pair were
    // dropped, only 200 of the 400 ms would remain and the floor of 300 would not be reached.
    for (size_t i = 0; i + 1 < frames.size(); i += 2) {
        for (size_t j : {i + 1, i}) {
            Feed(*ajb, PlainRtp(frames[j].seq, frames[j].ts, frames[j].payload), frames[j].seq,
                 frames[j].ts);
        }
    }
    EXPECT_GE(DelayOnceAtLeast(*ajb, 300), 300);
    ASSERT_TRUE(mSink.WaitForCount(30, milliseconds(10000)));
}

// 44100 Hz on a 48000 Hz RTP clock: timestamps are scaled, not zeroed.
TEST_F(AjbAudioJitterBuffer, TimestampsScaleBelowTheClock) {
    for (bool redundant : {false, true}) {
        SCOPED_TRACE(redundant ? "redundancy" : "plain");
        ajbtest::RecordingPcmSink sink;
        // Built by hand because MakeBuffer always attaches the fixture's sink. With a sink per
        // pass, the second pass cannot be satisfied by blocks from the first.
        Plexa::AudioJitterBuffer ajb(&mSync, &mCtx, &sink, kUid);
        ajb.SetCodecType(brix::kRtcpAppAudioCodecOpus, 0);
        OpusSource source(48000, 1);
        const uint64_t firstTs = 4800000;
        RedFrame previous{0, 0, {}};
        for (uint64_t i = 0; i < 10; ++i) {
            const RedFrame f{100 + i, firstTs + 960 * i, source.NextFrame()};
            // The first packet has no earlier frame to repeat, so it is sent plain in both passes.
            const Bytes rtp = redundant && i > 0
                                  ? ajbtest::BuildRedRtp(f, {previous}, 99, ajbtest::kSsrc)
                                  : PlainRtp(f.seq, f.ts, f.payload);
            ajb.onOpusRtpFrame(kUid, ajbtest::MakePacket(rtp, f.seq, f.ts), 44100, 1,
                               OS_GetTickCount(), 48000);
            previous = f;
        }
        ASSERT_TRUE(sink.WaitForCount(5, milliseconds(10000)));
        ajb.Stop();
        // The product is formed before the division, since 44100 / 48000 alone is zero in
        // integers. 4800000 becomes 4410000, and the window of 48000 on either side excludes both
        // zero and the unscaled value. The cast of the block's timestamp drops its upper 32 bits,
        // so both sides are on the same scale.
        const uint32_t scaled = static_cast<uint32_t>(firstTs * 44100 / 48000);
        const uint32_t first = static_cast<uint32_t>(sink.Blocks().front().uts);
        EXPECT_GT(first, scaled - 48000);
        EXPECT_LT(first, scaled + 48000);
    }
}

TEST_F(AjbAudioJitterBuffer, PaddingIsRemovedOrThePacketDropped) {
    OpusSource source(48000, 1);
    auto ajb = MakeBuffer();
    for (uint64_t i = 0; i < 10; ++i) {
        Bytes rtp = PlainRtp(i, 960 * i, source.NextFrame(), 4);
        // The last byte of a padded RTP packet gives the padding length. Here 250 replaces the
        // real 4, and the delay staying at zero shows that none of these ten packets reached the
        // engine.
        rtp.back() = 250;
        Feed(*ajb, rtp, i, 960 * i);
    }
    EXPECT_EQ(0, ajb->GetTargetDelayMs());
    for (uint64_t i = 10; i < 20; ++i) {
        Feed(*ajb, PlainRtp(i, 960 * i, source.NextFrame(), 4), i, 960 * i);
    }
    EXPECT_GE(DelayOnceAtLeast(*ajb, 100), 100);
    ASSERT_TRUE(mSink.WaitForCount(10, milliseconds(10000)));
    ajb->Stop();
    bool loud = false;
    for (const Block& b : mSink.Blocks()) {
        loud = loud || Loud(b);
    }
    EXPECT_TRUE(loud);
}

TEST_F(AjbAudioJitterBuffer, NewSampleRateRestartsTheEngine) {
    auto ajb = MakeBuffer();
    OpusSource wide(48000, 1);
    for (uint64_t i = 0; i < 10; ++i) {
        Feed(*ajb, PlainRtp(i, 960 * i, wide.NextFrame()), i, 960 * i);
    }
    // The first engine must have played before the rate changes. Otherwise there might be no 48
    // kHz block in front of the switch to check.
    ASSERT_TRUE(mSink.WaitForCount(3, milliseconds(10000)));
    OpusSource narrow(16000, 1);
    for (uint64_t i = 10; i < 30; ++i) {
        // 320 samples are 20 ms on the 16 kHz clock, and a 10 ms block then has 160 samples
        // instead of 480.
        Feed(*ajb, PlainRtp(i, 100000 + 320 * i, narrow.NextFrame()), i, 100000 + 320 * i, 16000, 1,
             16000);
    }
    ASSERT_TRUE(mSink.WaitFor(
        [](const std::vector<Block>& blocks) {
            return !blocks.empty() && blocks.back().rate == 16000 && blocks.back().samples == 160;
        },
        milliseconds(10000)));
    ajb->Stop();
    const std::vector<Block> blocks = mSink.Blocks();
    EXPECT_EQ(48000, blocks.front().rate);
    EXPECT_EQ(480, blocks.front().samples);
    bool switched = false;
    for (const Block& b : blocks) {
        // Once the 16 kHz engine plays, no 48 kHz block follows.
        switched = switched || b.rate == 16000;
        EXPECT_EQ(switched ? 160 : 480, b.samples);
        if (switched) {
            EXPECT_EQ(16000, b.rate);
        }
    }
}

// The same rate and payload type with a second channel: the mono decoder would halve every
// stereo block.
TEST_F(AjbAudioJitterBuffer, NewChannelCountRestartsTheEngine) {
    auto ajb = MakeBuffer();
    OpusSource mono(48000, 1);
    for (uint64_t i = 0; i < 10; ++i) {
        Feed(*ajb, PlainRtp(i, 960 * i, mono.NextFrame()), i, 960 * i);
    }
    ASSERT_TRUE(mSink.WaitForCount(3, milliseconds(10000)));
    OpusSource stereo(48000, 2);
    for (uint64_t i = 10; i < 30; ++i) {
        Feed(*ajb, PlainRtp(i, 960 * i, stereo.NextFrame()), i, 960 * i, 48000, 2);
    }
    ASSERT_TRUE(mSink.WaitFor(
        [](const std::vector<Block>& blocks) {
            return !blocks.empty() && blocks.back().channels == 2;
        },
        milliseconds(10000)));
    ajb->Stop();
    for (const Block& b : mSink.Blocks()) {
        // The count is per channel, so 10 ms at 48 kHz is 480 for mono and stereo alike.
        EXPECT_EQ(480, b.samples) << b.channels << " channels";
    }
}

TEST_F(AjbAudioJitterBuffer, PacketsWaitingForAKeyAreDiscardedPastTheLimit) {
    vextest::RecordingSink messages;
    mCtx.SetMsgHandler(&vextest::RecordingSink::OnMessage, &messages);
    auto ajb = MakeBuffer();
    ajb->Config(true, 500, "ajb-no-key");
    FeedKeylessBacklog(*ajb, 0);
    ASSERT_TRUE(messages.WaitForMessages(1, milliseconds(5000)));
    const vextest::RecordingSink::Message m = messages.Messages().front();
    EXPECT_EQ(vexqorm::kEngineMsgDecryptBacklog, m.code);
    EXPECT_NE(std::string::npos, m.text.find("where=AudioJitterBuffer"));
    EXPECT_NE(std::string::npos, m.text.find("who=12"));
    EXPECT_NE(std::string::npos, m.text.find("desc=\"st:0,ret:-"));
    EXPECT_EQ(0, ajb->GetTargetDelayMs());
    ajb->Stop();
    // The context holds a pointer to the local message sink, so output is stopped before that sink
    // goes out of scope.
    mCtx.StopMessageOutput();
}

// Every packet and every worker turn look at the decrypt queue. While it is empty they read its
// length and take no lock of it, before any packet, between clear ones and once a backlog of
// packets waiting for their key is discarded.
TEST_F(AjbAudioJitterBuffer, EmptyDecryptQueueIsLookedAtWithoutItsLock) {
    auto ajb = MakeBuffer();
    ajb->Config(true, 500, "ajb-no-key");
    auto expectEmpty = [&](const char* when) {
        EXPECT_FALSE(ajb->CipherDue()) << when;
        EXPECT_EQ(0, receivetest::MutexTakesOf([&] {
                      ajb->CipherDue();
                      ajb->DecryptQueued();
                      ajb->InsertDecrypted();
                  }))
            << when;
    };
    expectEmpty("before any packet");
    OpusSource source(48000, 1);
    // The number is shared by both feeding steps, so the backlog continues at 5, after the clear
    // packets, and does not repeat their numbers.
    uint64_t seq = 0;
    for (; seq < 5; ++seq) {
        Feed(*ajb, PlainRtp(seq, 960 * seq, source.NextFrame()), seq, 960 * seq);
    }
    expectEmpty("after clear packets");
    FeedKeylessBacklog(*ajb, seq);
    expectEmpty("after the backlog was discarded");
    ajb->Stop();
    mCtx.StopMessageOutput();
}

// Builds a packet marked for key 4, filled with the low byte of its number. The payload need not
// be valid Opus, because the test using it checks only cipher calls and the state of the queue.
Bytes EncryptedRtp(uint64_t seq) {
    vextest::RtpFields f;
    f.seq = seq;
    f.ts = 960 * seq;
    f.payloadType = 99;
    f.ssrc = ajbtest::kSsrc;
    f.keyIndex = 4;
    return vextest::BuildRtp(f, Bytes(64, static_cast<uint8_t>(seq)));
}

// Packets arriving as fast as the cipher takes them cannot hold the worker in one call: each
// call decrypts the packets that waited when it began and leaves the rest for the next turn.
TEST_F(AjbAudioJitterBuffer, DecryptTakesOnlyThePacketsWaitingWhenItBegins) {
    const std::vector<uint8_t> key(16, 0x41);
    vextest::TestEncryptor encryptor(key);
    vextest::PacketSpec info;
    info.msid = "ajb-cipher";
    info.keyId = 4;
    info.piece = "key=enc;IV=0f0e0d0c";
    const Bytes infoPacket = vextest::MakePacket(info);
    // The name and key number 4 have to agree in the key information, in SetKey, in Config and in
    // the packets, so that the buffer finds this key for them.
    ASSERT_EQ(0, Plexa::AesKeyManager::GetInstance()->AddKeyInfo(
                     &mCtx, infoPacket.data(), static_cast<int>(infoPacket.size())));
    ASSERT_EQ(0, Plexa::AesKeyManager::GetInstance()->SetKey(&mCtx, "ajb-cipher", 4,
                                                             encryptor.KeyText()));
    // The decrypt entry is the counting hook, which lets a new packet in during a cipher call; the
    // other three come from the ordinary test cipher.
    Plexa::AesDec::SetFunc(reinterpret_cast<void*>(&vextest::TestAesCreate),
                           reinterpret_cast<void*>(&vextest::TestAesInit),
                           reinterpret_cast<void*>(&receivetest::ArrivalPerDecrypt::Decrypt),
                           reinterpret_cast<void*>(&vextest::TestAesFree));
    auto ajb = MakeBuffer();
    ajb->Config(true, 500, "ajb-cipher");
    constexpr size_t kArrivals = 200;
    {
        // Hands over the packet without the decrypt step that Feed adds. This runs from inside a
        // cipher call, where Feed would start another decrypt pass within the current one.
        auto arrive = [&](uint64_t seq) {
            ajb->onOpusRtpFrame(kUid, ajbtest::MakePacket(EncryptedRtp(seq), seq, 960 * seq), 48000,
                                1, OS_GetTickCount(), 48000);
        };
        // Declared after arrive, which its callback refers to, so it is destroyed first. Number 0
        // is used by the packet sent by hand, hence n + 1.
        receivetest::ArrivalPerDecrypt reader(kArrivals, [&](size_t n) { arrive(n + 1); });
        arrive(0);
        // Decrypting packet 0 lets packet 1 in, yet the cipher has run only once and packet 1 is
        // still due. A loop that ran until the queue was empty would show 201 calls here.
        EXPECT_TRUE(ajb->DecryptQueued());
        EXPECT_EQ(1u, reader.Calls());
        EXPECT_TRUE(ajb->CipherDue());
        ajb->InsertDecrypted();
        // Each later call takes the one packet its predecessor's cipher call let in.
        for (size_t turn = 1; turn <= kArrivals; ++turn) {
            ASSERT_TRUE(ajb->DecryptQueued()) << turn;
            ASSERT_EQ(turn + 1, reader.Calls()) << turn;
            ajb->InsertDecrypted();
        }
        EXPECT_FALSE(ajb->CipherDue());
        EXPECT_FALSE(ajb->DecryptQueued());
    }
    ajb->Stop();
    // The functions and keys belong to the whole process, so they are cleared to keep them from
    // reaching later tests.
    Plexa::AesDec::SetFunc(nullptr, nullptr, nullptr, nullptr);
    Plexa::AesKeyManager::GetInstance()->ClearKey(&mCtx);
    mCtx.StopMessageOutput();
}

}  // namespace

namespace {

TEST(AjbDelayFromLevel, FollowsTheBufferLevel) {
    struct Case {
        int32_t waiting;
        int32_t minimum;
        int32_t maximum;
    };
    // With the first argument fixed at 500, more waiting audio gives a lower minimum, down to a
    // floor of 60. In each row the maximum is the minimum times 1.2, rounded down: 499 gives 598
    // and 402 gives 482.
    const Case cases[] = {{0, 499, 598}, {100, 402, 482}, {125, 280, 336},
                          {200, 70, 84}, {300, 60, 72},   {5000, 60, 72}};
    for (const Case& c : cases) {
        // Reset for each case, so a value left by the previous one cannot pass.
        int32_t minimum = 0;
        int32_t maximum = 0;
        Plexa::AudioDelayFromLevel(500, c.waiting, &minimum, &maximum);
        EXPECT_EQ(c.minimum, minimum) << c.waiting;
        EXPECT_EQ(c.maximum, maximum) << c.waiting;
    }
}

}  // namespace
