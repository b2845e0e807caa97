#include <atomic>
#include <chrono>
#include <cstdint>
#include <thread>

#include "ajb_fixture.h"
#include "playout/neteq/network_statistics.h"

namespace {

using ajbtest::AjbFixture;
using ajbtest::OpusSource;
using std::chrono::milliseconds;

class AjbNetworkStatistics : public AjbFixture {};

// The engine's statistics are there only while an engine runs, and each read covers the
// playout since the one before: three lost packets show as expansion in the read after them
// and no longer in the next. The fixed 500 ms delay keeps a loaded machine from underrunning
// the buffer, so the clean stretch expands nothing.
TEST_F(AjbNetworkStatistics, EachReadCoversThePlayoutSinceThePrevious) {
    auto ajb = MakeBuffer();
    ajb->Config(false, 500, "stats");
    webrtc::NetEqNetworkStatistics stats;
    EXPECT_FALSE(ajb->NetworkStatistics(&stats));
    OpusSource source(48000, 1);
    uint64_t i = 0;
    auto feedUntil = [&](uint64_t last, uint64_t lostFrom, uint64_t lostTo) {
        for (; i < last; ++i) {
            if (i >= 30) {
                ASSERT_TRUE(mSink.WaitForCount(2 * (i - 30) + 2, milliseconds(20000)));
            }
            const ajbtest::Bytes frame = source.NextFrame();
            if (i < lostFrom || i >= lostTo) {
                Feed(*ajb, PlainRtp(i, 960 * (i + 100), frame), i, 960 * (i + 100));
            }
        }
    };
    feedUntil(40, 0, 0);
    ASSERT_TRUE(ajb->NetworkStatistics(&stats));
    feedUntil(110, 60, 63);
    ASSERT_TRUE(ajb->NetworkStatistics(&stats));
    EXPECT_GT(stats.expand_rate, 0);
    feedUntil(150, 0, 0);
    ASSERT_TRUE(ajb->NetworkStatistics(&stats));
    EXPECT_EQ(stats.expand_rate, 0);
    EXPECT_EQ(stats.ssrc, ajbtest::kSsrc);
    ajb->Stop();
    EXPECT_FALSE(ajb->NetworkStatistics(&stats));
}

// Another thread may read while the feeding thread restarts the engine for a new sample rate
// and finally stops it.
TEST_F(AjbNetworkStatistics, ReadsFromAnotherThreadSurviveEngineRestarts) {
    auto ajb = MakeBuffer();
    std::atomic<bool> done{false};
    std::atomic<int> reads{0};
    std::thread reader([&] {
        while (!done.load()) {
            webrtc::NetEqNetworkStatistics stats;
            reads.fetch_add(ajb->NetworkStatistics(&stats) ? 1 : 0);
            std::this_thread::yield();
        }
    });
    uint64_t seq = 0;
    for (int rate : {48000, 16000, 48000}) {
        OpusSource source(rate, 1);
        const uint64_t step = static_cast<uint64_t>(source.SamplesPerFrame());
        for (int i = 0; i < 20; ++i, ++seq) {
            Feed(*ajb, PlainRtp(seq, step * seq, source.NextFrame()), seq, step * seq, rate, 1,
                 rate);
        }
        // Each engine is read at least once before the next replaces it.
        const int before = reads.load();
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (reads.load() == before && std::chrono::steady_clock::now() < deadline) {
            std::this_thread::yield();
        }
        EXPECT_GT(reads.load(), before) << rate;
    }
    ajb->Stop();
    done.store(true);
    reader.join();
    webrtc::NetEqNetworkStatistics stats;
    EXPECT_FALSE(ajb->NetworkStatistics(&stats));
}

}  // namespace
