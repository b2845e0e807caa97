#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <thread>
#include <vector>

#include "ajb_fixture.h"
#include "osal/wake_event.h"
#include "receive/avsync_flag.h"

namespace {

using ajbtest::AjbFixture;
using ajbtest::Block;
using ajbtest::NowUs;
using ajbtest::OpusSource;
using std::chrono::milliseconds;

class AjbRenderThread : public AjbFixture {};

// Blocks are due every 10 ms from the thread's start, never earlier; a host that holds the
// thread up gets the missed blocks one after another until the count matches the clock again.
TEST_F(AjbRenderThread, TenMillisecondCadenceCatchesUpAfterAStall) {
    constexpr size_t kStallAt = 30;
    mSink.SetHook([](size_t index) {
        if (index == kStallAt) {
            // A host that does not return for a while.
            std::this_thread::sleep_for(milliseconds(300));
        }
    });
    auto ajb = MakeBuffer();
    OpusSource source(48000, 1);
    const int64_t t0 = NowUs();
    for (uint64_t i = 0; i < 5; ++i) {
        Feed(*ajb, PlainRtp(i, 960 * i, source.NextFrame()), i, 960 * i);
    }
    ASSERT_TRUE(mSink.WaitForCount(kStallAt + 2, milliseconds(20000)));
    // Caught up: as many blocks as 10 ms periods since the start, give or take a few.
    ASSERT_TRUE(mSink.WaitFor(
        [t0](const std::vector<Block>& blocks) {
            return static_cast<int64_t>(blocks.size()) >= (NowUs() - t0) / 10000 - 3;
        },
        milliseconds(20000)));
    ASSERT_TRUE(mSink.WaitForCount(kStallAt + 60, milliseconds(20000)));
    ajb->Stop();
    const std::vector<Block> blocks = mSink.Blocks();
    for (size_t i = 0; i < blocks.size(); ++i) {
        EXPECT_GE(blocks[i].atUs - t0, static_cast<int64_t>(i) * 10000) << i;
    }
}

// The subscribing participant sleeps until the playback reaches its oldest video frame: the
// wake comes with the first block at or past that position, never before it.
TEST_F(AjbRenderThread, PlaybackWaiterWakesAtTheBlockThatReachesThePosition) {
    auto ajb = MakeBuffer();
    OpusSource source(48000, 1);
    for (uint64_t i = 0; i < 10; ++i) {
        Feed(*ajb, PlainRtp(i, 960 * i, source.NextFrame()), i, 960 * i);
    }
    ASSERT_TRUE(mSink.WaitForCount(3, milliseconds(20000)));
    struct Waiter : Plexa::PlaybackWaiter {
        void OnPlaybackReached() override { event.Notify(); }
        osal::WakeEvent event;
    } waiter;
    const int64_t target = mSink.Blocks().back().pts + 50;
    ajb->NotifyAtPlayback(&waiter, target);
    bool woken = false;
    for (int i = 0; i < 200 && !woken; ++i) {
        woken = waiter.event.WaitUntil(OS_GetTickCount() + 100);
    }
    const int64_t wokenUs = NowUs();
    ASSERT_TRUE(woken);
    ajb->Stop();
    const std::vector<Block> blocks = mSink.Blocks();
    const auto reaching = std::find_if(blocks.begin(), blocks.end(),
                                       [target](const Block& b) { return b.pts >= target; });
    ASSERT_NE(reaching, blocks.end());
    EXPECT_LE(reaching->atUs, wokenUs);
}

// A host callback on the render thread that stops the buffer: the thread ends after that
// block without joining itself, the engine it still reads stays until then, and the destructor
// joins the thread. The block chosen is one after which the thread reads the engine for its
// level report.
TEST_F(AjbRenderThread, AStopFromTheRenderThreadEndsItThereAndTheDestructorJoinsIt) {
    constexpr size_t kStopAt = 39;
    std::atomic<Plexa::AudioJitterBuffer*> buffer{nullptr};
    std::atomic<bool> returned{false};
    mSink.SetHook([&](size_t index) {
        if (index == kStopAt) {
            buffer.load()->Stop();
            returned = true;
        }
    });
    auto ajb = MakeBuffer();
    buffer = ajb.get();
    OpusSource source(48000, 1);
    for (uint64_t i = 0; i < 40; ++i) {
        Feed(*ajb, PlainRtp(i, 960 * i, source.NextFrame()), i, 960 * i);
    }
    ASSERT_TRUE(mSink.WaitForCount(kStopAt + 1, milliseconds(20000)));
    const auto deadline = std::chrono::steady_clock::now() + milliseconds(20000);
    while (!returned && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(milliseconds(1));
    }
    ASSERT_TRUE(returned);
    ajb.reset();
    EXPECT_EQ(mSink.Blocks().size(), kStopAt + 1);
}

// A fixed delay holds the buffer near it; the settings' -1 ("none set") keeps the 500 ms
// default instead of squeezing the engine below 100 ms.
TEST_F(AjbRenderThread, FixedDelayHoldsTheBufferLevel) {
    for (int64_t configured : {int64_t{500}, int64_t{-1}}) {
        SCOPED_TRACE(configured);
        ajbtest::RecordingPcmSink sink;
        Plexa::AudioJitterBuffer ajb(&mSync, &mCtx, &sink, ajbtest::kUid);
        ajb.SetCodecType(brix::kRtcpAppAudioCodecOpus, 0);
        ajb.Config(false, configured, "fixed");
        OpusSource source(48000, 1);
        uint64_t i = 0;
        for (; i < 30; ++i) {
            Feed(ajb, PlainRtp(i, 960 * (i + 100), source.NextFrame()), i, 960 * (i + 100));
        }
        for (; i < 130; ++i) {
            ASSERT_TRUE(sink.WaitForCount(2 * (i - 30) + 2, milliseconds(20000)));
            Feed(ajb, PlainRtp(i, 960 * (i + 100), source.NextFrame()), i, 960 * (i + 100));
        }
        EXPECT_GE(ajb.GetTargetDelayMs(), 420);
        ajb.Stop();
    }
}

// Output timestamps that wrap while the synchroniser does not follow make one block go back in
// playback time: it is dropped, playout goes on from there and A/V sync stays on.
TEST_F(AjbRenderThread, BackwardBlockIsDroppedAndSyncStaysOn) {
    auto ajb = MakeBuffer();
    OpusSource source(48000, 1);
    const uint64_t first = (1ull << 32) - 960 * 10;
    for (uint64_t i = 0; i < 30; ++i) {
        const uint64_t ts = first + 960 * i;
        Feed(*ajb, PlainRtp(i, ts, source.NextFrame()), i, ts);
    }
    ASSERT_TRUE(mSink.WaitFor(
        [](const std::vector<Block>& blocks) {
            return !blocks.empty() && blocks.back().uts < (1ull << 32) + 48000;
        },
        milliseconds(10000)));
    ASSERT_TRUE(mSink.WaitForCount(mSink.Blocks().size() + 5, milliseconds(10000)));
    ajb->Stop();
    const std::vector<Block> blocks = mSink.Blocks();
    int steps = 0;
    for (size_t i = 1; i < blocks.size(); ++i) {
        if (blocks[i].pts < blocks[i - 1].pts) {
            ++steps;
            EXPECT_GT(blocks[i - 1].pts - blocks[i].pts, 80000000);
        }
    }
    EXPECT_EQ(1, steps);
    EXPECT_EQ(1, gAvsyncEnable.load());
}

// The participant's thread inserts, queries and restarts while "AJBThr" pulls blocks.
TEST_F(AjbRenderThread, InsertAndRenderSoak) {
    auto ajb = MakeBuffer();
    ajb->Config(false, 200, "soak");
    OpusSource wide(48000, 2);
    OpusSource narrow(16000, 1);
    uint64_t ts = 96000;
    uint64_t lastUts = 0;
    for (uint64_t i = 0; i < 150; ++i) {
        const bool low = (i / 50) % 2 == 1;
        const int rate = low ? 16000 : 48000;
        ajbtest::RedFrame f{i, ts, low ? narrow.NextFrame() : wide.NextFrame()};
        ts += static_cast<uint64_t>(rate / 50);
        const ajbtest::Bytes rtp = i % 2 == 0 ? PlainRtp(f.seq, f.ts, f.payload)
                                              : ajbtest::BuildRedRtp(f, {}, 99, ajbtest::kSsrc);
        Feed(*ajb, rtp, f.seq, f.ts, rate, low ? 1 : 2, rate);
        ajb->SetMinimumPlayoutDelay(static_cast<int32_t>(40 + i % 5 * 20));
        ajb->GetTargetDelayMs();
        ajb->DisableNack();
        ajb->SetCodecType(brix::kRtcpAppAudioCodecOpus, 0);
        const uint64_t uts = ajb->GetLastOutputUts();
        if (i % 50 != 0) {
            EXPECT_GE(uts, lastUts);
        }
        lastUts = uts;
        // Paced by the render thread: one packet per two blocks delivered.
        const size_t want = mSink.Blocks().size() + 2;
        ASSERT_TRUE(mSink.WaitForCount(want, milliseconds(20000)));
    }
    ajb->Stop();
    EXPECT_TRUE(ajb->DisableNack());
    for (const Block& b : mSink.Blocks()) {
        EXPECT_EQ(b.rate == 48000 ? 2 : 1, b.channels);
        EXPECT_EQ(b.rate / 100, b.samples);
    }
}

// A host AAC decoder that fails every frame, counting its calls.
std::atomic<int> g_failedDecodes{0};
int g_decoderHandle = 0;
void* CreateFailingDecoder(int, int) { return &g_decoderHandle; }
int FailToDecode(void*, const uint8_t*, int, uint8_t*, unsigned*) {
    g_failedDecodes.fetch_add(1);
    return -1;
}
void CloseFailingDecoder(void*) {}

// A block that fails to decode takes its slot as one that plays does: a buffer full of frames
// the decoder refuses is tried once a block, from the thread's start, not all in a row.
TEST_F(AjbRenderThread, BlockThatFailsToDecodeWaitsForTheNextSlot) {
    Plexa::AudioJitterBuffer::SetAacd(reinterpret_cast<void*>(&CreateFailingDecoder),
                                      reinterpret_cast<void*>(&FailToDecode),
                                      reinterpret_cast<void*>(&CloseFailingDecoder));
    auto ajb = MakeBuffer();
    ajb->SetCodecType(brix::kRtcpAppAudioCodecAAC, 2);
    constexpr uint64_t kFrames = 200;
    constexpr uint64_t kFrameSamples = 1024;
    const int64_t t0 = NowUs();
    for (uint64_t i = 0; i < kFrames; ++i) {
        Feed(*ajb, PlainRtp(i, kFrameSamples * i, ajbtest::Bytes(40, 0x11)), i, kFrameSamples * i);
    }
    // Each 10 ms slot since the start decodes two frames at most (a block that is shortened
    // takes two).
    const auto withinSchedule = [t0] {
        const int decodes = g_failedDecodes.load();
        const int64_t slots = (NowUs() - t0) / 10000 + 1;
        EXPECT_LE(decodes, 2 * slots + 2) << slots << " slots";
        return decodes <= 2 * slots + 2;
    };
    const auto end = std::chrono::steady_clock::now() + milliseconds(1000);
    while (std::chrono::steady_clock::now() < end && withinSchedule()) {
        std::this_thread::sleep_for(milliseconds(5));
    }
    const auto deadline = std::chrono::steady_clock::now() + milliseconds(20000);
    while (g_failedDecodes.load() < 10 && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(milliseconds(5));
    }
    EXPECT_GE(g_failedDecodes.load(), 10);
    ajb->Stop();
}

}  // namespace
