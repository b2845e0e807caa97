#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include "ajb_fixture.h"
#include "osal/osal.h"
#include "osal/wake_event.h"
#include "playout/neteq/network_statistics.h"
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

// A thread held up far longer than a late wake-up (a frozen process, a host that kept the
// block) goes on at real-time pace from where it is, instead of paying out every block it
// missed, and the time it passed over shows in the playout statistics. The long hold moves
// the render clock on as it ends instead of taking the time.
TEST_F(AjbRenderThread, HeldUpThreadGoesOnAtRealTimePace) {
    struct Hold {
        int64_t sleepMs;
        int64_t movedMs;
    };
    for (const Hold hold : {Hold{1000, 0}, Hold{20, 30000}}) {
        SCOPED_TRACE(hold.sleepMs + hold.movedMs);
        constexpr size_t kStallAt = 20;
        constexpr size_t kAfter = 50;
        ajbtest::RecordingPcmSink sink;
        sink.SetHook([hold](size_t index) {
            if (index == kStallAt) {
                std::this_thread::sleep_for(milliseconds(hold.sleepMs));
                Plexa::AudioJitterBuffer::AdvanceRenderClockForTest(hold.movedMs);
            }
        });
        Plexa::AudioJitterBuffer ajb(&mSync, &mCtx, &sink, ajbtest::kUid);
        ajb.SetCodecType(brix::kRtcpAppAudioCodecOpus, 0);
        OpusSource source(48000, 1);
        // Fed one packet per two blocks delivered, so the engine holds the same level across
        // the hold; some packets are lost and some come twice, as on a real path.
        const auto feed = [&](uint64_t i) {
            const ajbtest::Bytes rtp = PlainRtp(i, 960 * i, source.NextFrame());
            if (i % 7 == 3) {
                return;
            }
            Feed(ajb, rtp, i, 960 * i);
            if (i % 11 == 5) {
                Feed(ajb, rtp, i, 960 * i);
            }
        };
        uint64_t i = 0;
        for (; i < 5; ++i) {
            feed(i);
        }
        while (sink.Blocks().size() < kStallAt + 2 + kAfter) {
            ASSERT_TRUE(sink.WaitForCount(2 * i - 8, milliseconds(20000)));
            feed(i);
            ++i;
        }
        webrtc::NetEqNetworkStatistics stats;
        ASSERT_TRUE(ajb.NetworkStatistics(&stats));
        ajb.Stop();
        Plexa::AudioJitterBuffer::AdvanceRenderClockForTest(-hold.movedMs);
        const std::vector<Block> blocks = sink.Blocks();
        // Counted from the first block after the hold: no earlier than their 10 ms slots,
        // give or take the one block the held turn still owed.
        const int64_t resumedUs = blocks[kStallAt + 1].atUs;
        EXPECT_GE(blocks[kStallAt + 1 + kAfter].atUs - resumedUs,
                  static_cast<int64_t>(kAfter - 2) * 10000);
        const int64_t held = hold.sleepMs + hold.movedMs;
        EXPECT_GE(static_cast<int64_t>(stats.skipped_ms), held - 20);
        EXPECT_LE(static_cast<int64_t>(stats.skipped_ms), held + 1000);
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

// Packets at each rate in turn; the last run is the one that must play.
struct RateChangeCase {
    const char* name;
    std::vector<std::pair<int, int>> runs;  // rate, packets
    // Within the last run: one packet comes twice and a pair comes swapped.
    bool duplicateAndSwap;
};

// The network thread feeds with the transport's and the subscription's locks held: a change
// of sample rate must not join the render thread there (a debug build stops at such a join),
// and what comes while the new render thread takes over reaches the new engine at once.
TEST_F(AjbRenderThread, RateChangeUnderALockNeitherJoinsNorLosesPackets) {
    const RateChangeCase cases[] = {
        {"48 kHz to 16 kHz", {{48000, 5}, {16000, 12}}, false},
        {"16 kHz to 48 kHz, reordered and duplicated", {{16000, 5}, {48000, 12}}, true},
        {"a second change before the first ends", {{48000, 5}, {24000, 1}, {16000, 12}}, false},
    };
    for (const RateChangeCase& c : cases) {
        SCOPED_TRACE(c.name);
        const size_t before = mSink.Blocks().size();
        auto ajb = MakeBuffer();
        // Stands for the locks the network thread holds.
        osal::mutex feedingLock;
        uint64_t seq = 0;
        uint64_t ts = 96000;
        const auto feedRun = [&](size_t r) {
            const int rate = c.runs[r].first;
            OpusSource source(rate, 1);
            struct Sent {
                uint64_t seq;
                uint64_t ts;
                ajbtest::Bytes rtp;
            };
            std::vector<Sent> packets;
            for (int i = 0; i < c.runs[r].second; ++i) {
                packets.push_back(Sent{seq, ts, PlainRtp(seq, ts, source.NextFrame())});
                ++seq;
                ts += static_cast<uint64_t>(rate / 50);
            }
            if (c.duplicateAndSwap && r + 1 == c.runs.size()) {
                std::swap(packets[3], packets[4]);
                packets.insert(packets.begin() + 7, packets[6]);
            }
            for (const Sent& packet : packets) {
                Feed(*ajb, packet.rtp, packet.seq, packet.ts, rate, 1, rate);
            }
        };
        feedRun(0);
        // The stream plays before it changes.
        ASSERT_TRUE(mSink.WaitForCount(before + 1, milliseconds(20000)));
        {
            osal::lock_guard<osal::mutex> held(feedingLock);
            for (size_t r = 1; r < c.runs.size(); ++r) {
                feedRun(r);
            }
        }
        // The last run's packets play as sound, not as the concealment of missing ones.
        const int finalRate = c.runs.back().first;
        const int wanted = c.runs.back().second * 3 / 2;
        ASSERT_TRUE(mSink.WaitFor(
            [&](const std::vector<Block>& blocks) {
                int sounding = 0;
                for (size_t i = before; i < blocks.size(); ++i) {
                    int peak = 0;
                    for (int16_t v : blocks[i].pcm) {
                        peak = std::max(peak, std::abs(static_cast<int>(v)));
                    }
                    sounding += blocks[i].rate == finalRate && peak > 2000 ? 1 : 0;
                }
                return sounding >= wanted;
            },
            milliseconds(20000)));
        ajb->Stop();
    }
}

// A host AAC decoder that fails every frame, counting its calls, unless a test hands its frames
// to a decode of its own. Its close stops the buffer named here, as a host that unsubscribes
// from there does. The table is the process's, so every test here installs this one.
std::atomic<int> g_failedDecodes{0};
std::atomic<int> g_creates{0};
std::atomic<int> g_closes{0};
std::atomic<Plexa::AudioJitterBuffer*> g_stopOnClose{nullptr};
std::atomic<int (*)(const uint8_t*, int, uint8_t*, unsigned*)> g_decode{nullptr};
int g_decoderHandle = 0;
void* CreateFailingDecoder(int, int) {
    g_creates.fetch_add(1);
    return &g_decoderHandle;
}
int FailToDecode(void*, const uint8_t* in, int length, uint8_t* out, unsigned* outBytes) {
    if (auto decode = g_decode.load()) {
        return decode(in, length, out, outBytes);
    }
    g_failedDecodes.fetch_add(1);
    return -1;
}
void CloseFailingDecoder(void*) {
    if (Plexa::AudioJitterBuffer* ajb = g_stopOnClose.exchange(nullptr)) {
        ajb->Stop();
    }
    g_closes.fetch_add(1);
}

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

// A change of sample rate closes the old engine's host decoder on the thread that takes over
// rendering; a close that stops the buffer there ends that thread instead of joining it.
TEST_F(AjbRenderThread, HostDecoderClosedAtARateChangeMayStopTheBuffer) {
    Plexa::AudioJitterBuffer::SetAacd(reinterpret_cast<void*>(&CreateFailingDecoder),
                                      reinterpret_cast<void*>(&FailToDecode),
                                      reinterpret_cast<void*>(&CloseFailingDecoder));
    auto ajb = MakeBuffer();
    ajb->SetCodecType(brix::kRtcpAppAudioCodecAAC, 2);
    constexpr uint64_t kFrameSamples = 1024;
    uint64_t seq = 0;
    const auto feed = [&](int rate, int frames) {
        for (int i = 0; i < frames; ++i, ++seq) {
            Feed(*ajb, PlainRtp(seq, kFrameSamples * seq, ajbtest::Bytes(40, 0x11)), seq,
                 kFrameSamples * seq, rate, 2, rate);
        }
    };
    const auto waitForMore = [](const std::atomic<int>& count, int before) {
        const auto deadline = std::chrono::steady_clock::now() + milliseconds(20000);
        while (count.load() <= before && std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(milliseconds(5));
        }
        return count.load() > before;
    };
    const int creates = g_creates.load();
    const int closes = g_closes.load();
    feed(44100, 10);
    // The host's decoder is made at the first decode.
    ASSERT_TRUE(waitForMore(g_creates, creates));
    g_stopOnClose = ajb.get();
    feed(48000, 10);
    ASSERT_TRUE(waitForMore(g_closes, closes));
    EXPECT_EQ(g_stopOnClose.load(), nullptr);
    ajb->Stop();
}

// A decode that plays each frame as silence, noting which frame it was (its first two payload
// bytes), and once armed holds that decode until the test thread says it has fed the buffer, as
// a host decoder does that calls the library and waits for a call on another thread.
struct HoldingDecoder {
    static constexpr unsigned kFrameSamples = 1024;

    std::mutex lock;
    std::condition_variable changed;
    std::vector<int> frames;
    bool armed = false;
    bool holding = false;
    bool fed = false;
    bool heldTooLong = false;
};

HoldingDecoder& Holding() {
    static HoldingDecoder decoder;
    return decoder;
}

int DecodeHolding(const uint8_t* in, int length, uint8_t* out, unsigned* outBytes) {
    HoldingDecoder& d = Holding();
    std::unique_lock<std::mutex> g(d.lock);
    if (length >= 2) {
        d.frames.push_back(in[0] << 8 | in[1]);
    }
    if (d.armed) {
        d.armed = false;
        d.holding = true;
        d.changed.notify_all();
        d.heldTooLong = !d.changed.wait_for(g, std::chrono::seconds(2), [&d] { return d.fed; });
    }
    d.changed.notify_all();
    std::memset(out, 0, HoldingDecoder::kFrameSamples * 2);
    *outBytes = HoldingDecoder::kFrameSamples * 2;
    return 0;
}

// The host's decoder runs on the render thread inside the playout engine, and may call the
// library, whose calls take the locks the feeding thread holds while it feeds. So the feeding
// thread's packets and its delay calls return while a decode is under way, and every packet fed
// meanwhile still plays once, in order.
TEST_F(AjbRenderThread, FeedingNeverWaitsForAHostDecode) {
    Plexa::AudioJitterBuffer::SetAacd(reinterpret_cast<void*>(&CreateFailingDecoder),
                                      reinterpret_cast<void*>(&FailToDecode),
                                      reinterpret_cast<void*>(&CloseFailingDecoder));
    HoldingDecoder& d = Holding();
    {
        std::lock_guard<std::mutex> g(d.lock);
        d.frames.clear();
        d.armed = false;
        d.holding = false;
        d.fed = false;
        d.heldTooLong = false;
    }
    g_decode = &DecodeHolding;
    auto ajb = MakeBuffer();
    ajb->SetCodecType(brix::kRtcpAppAudioCodecAAC, 2);
    const auto feed = [&](int index) {
        ajbtest::Bytes payload(40, 0x11);
        payload[0] = static_cast<uint8_t>(index >> 8);
        payload[1] = static_cast<uint8_t>(index);
        const uint64_t seq = static_cast<uint64_t>(index);
        const uint64_t ts = HoldingDecoder::kFrameSamples * seq;
        Feed(*ajb, PlainRtp(seq, ts, payload), seq, ts);
    };
    constexpr int kBefore = 10;
    constexpr int kDuring = 10;
    for (int i = 0; i < kBefore; ++i) {
        feed(i);
    }
    {
        std::unique_lock<std::mutex> g(d.lock);
        ASSERT_TRUE(
            d.changed.wait_for(g, milliseconds(20000), [&d] { return d.frames.size() >= 2; }));
        d.armed = true;
        ASSERT_TRUE(d.changed.wait_for(g, milliseconds(20000), [&d] { return d.holding; }));
    }
    for (int i = kBefore; i < kBefore + kDuring; ++i) {
        feed(i);
    }
    ajb->SetMinimumPlayoutDelay(200);
    ajb->GetTargetDelayMs();
    {
        std::unique_lock<std::mutex> g(d.lock);
        d.fed = true;
        d.changed.notify_all();
        EXPECT_TRUE(d.changed.wait_for(g, milliseconds(20000), [&d] {
            return d.frames.size() >= static_cast<size_t>(kBefore + kDuring);
        }));
    }
    ajb->Stop();
    g_decode = nullptr;
    std::vector<int> wanted(kBefore + kDuring);
    for (size_t i = 0; i < wanted.size(); ++i) {
        wanted[i] = static_cast<int>(i);
    }
    std::lock_guard<std::mutex> g(d.lock);
    EXPECT_FALSE(d.heldTooLong) << "the feeding thread waited for the decode";
    EXPECT_EQ(wanted, d.frames);
}

}  // namespace
