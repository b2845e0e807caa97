#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "base/database.h"
#include "base/engine_service.h"
#include "base/store_handle.h"
#include "participants/remote_participant.h"
#include "remote_fixture.h"
#include "session/qorm_transport.h"
#include "signalling/events.h"
#include "signalling/wire/media_params.h"
#include "support/raw_rtp.h"
#include "support/recording_sink.h"

namespace vexqorm {
namespace {

using remotetest::WaitUntil;

// RTP of an SSRC the subscription does not know, which the participant logs with that SSRC.
std::vector<uint8_t> UnknownRtp(uint32_t ssrc, uint32_t seq, size_t size) {
    return vextest::RawRtp(0x60, static_cast<uint16_t>(seq), 0, ssrc,
                           std::vector<uint8_t>(size - 12, 0x55));
}

// The SSRCs of the "unknown rtp ssrc" lines, in the order they were logged.
std::vector<uint32_t> LoggedSsrcs(vextest::RecordingSink& log) {
    std::vector<uint32_t> ssrcs;
    for (const auto& l : log.Logs()) {
        const size_t at = l.text.find("unknown rtp ssrc = ");
        if (at != std::string::npos) {
            ssrcs.push_back(
                static_cast<uint32_t>(std::strtoul(l.text.c_str() + at + 19, nullptr, 10)));
        }
    }
    return ssrcs;
}

// `count` sender reports of one SSRC in a compound datagram, the n-th of a stream of them.
std::vector<uint8_t> SenderReports(uint32_t ssrc, uint32_t n, int count) {
    std::vector<uint8_t> datagram;
    const auto put32 = [&](uint32_t v) {
        for (int shift = 24; shift >= 0; shift -= 8) {
            datagram.push_back(static_cast<uint8_t>(v >> shift));
        }
    };
    for (int k = 0; k < count; ++k) {
        datagram.insert(datagram.end(), {0x80, 200, 0, 6});
        put32(ssrc);
        put32(0xE0000000u + n);
        put32(0);
        put32(3000u * n);
        put32(n);
        put32(1000u * n);
    }
    return datagram;
}

using RemotePacketQueueTest = remotetest::BareParticipantTest;

// Datagrams of changing sizes pass the queue while the worker drains it, so queue nodes are
// reused for longer and shorter datagrams: each must reach the worker once, in order, with
// its own bytes. RTP of an unknown SSRC is logged with that SSRC; a datagram too short for RTP
// is not logged at all, so a node that kept older bytes would show as an extra or wrong line.
TEST_F(RemotePacketQueueTest, DatagramsReachTheWorkerInOrderWithTheirOwnBytes) {
    RemoteParticipant participant(&mCtx, 21, &mTransport, "rtmp://sfu.example/live/q", nullptr,
                                  mConfig);
    std::vector<uint32_t> expected;
    for (uint32_t i = 0; i < 600; ++i) {
        std::vector<uint8_t> datagram;
        if (i % 3 == 2) {
            datagram.assign(8, 0x80);
        } else {
            datagram = UnknownRtp(1000 + i, i, 12 + (i * 37) % 1200);
            expected.push_back(1000 + i);
        }
        participant.OnRtpRtcpPacket(datagram.data(), static_cast<int>(datagram.size()));
    }
    ASSERT_TRUE(WaitUntil([&] { return LoggedSsrcs(mLog).size() >= expected.size(); }));
    EXPECT_EQ(LoggedSsrcs(mLog), expected);
    EXPECT_EQ(participant.QueuedPacketsForTest(), 0u);
}

// Datagrams come from two threads at once while a third keeps the worker turning, so each
// one meets the locks free, held by the other thread or held by a turn. Every datagram is
// handled once, in the order its thread brought it, and none is left in the queue.
TEST_F(RemotePacketQueueTest, DatagramsFromSeveralThreadsDuringTurnsAreEachHandledOnce) {
    RemoteParticipant participant(&mCtx, 22, &mTransport, "rtmp://sfu.example/live/q", nullptr,
                                  mConfig);
    constexpr uint32_t kPerThread = 400;
    constexpr uint32_t kBases[2] = {100000, 200000};
    std::atomic<bool> done{false};
    std::thread turns([&] {
        while (!done.load()) {
            participant.Subscribe(true, true);
            std::this_thread::yield();
        }
    });
    std::vector<std::thread> senders;
    for (uint32_t base : kBases) {
        senders.emplace_back([&participant, base] {
            for (uint32_t i = 0; i < kPerThread; ++i) {
                const std::vector<uint8_t> datagram = UnknownRtp(base + i, i, 12 + i % 300);
                participant.OnRtpRtcpPacket(datagram.data(), static_cast<int>(datagram.size()));
            }
        });
    }
    for (std::thread& t : senders) {
        t.join();
    }
    const bool all = WaitUntil([&] { return LoggedSsrcs(mLog).size() >= 2 * kPerThread; },
                               std::chrono::seconds(20));
    done = true;
    turns.join();
    ASSERT_TRUE(all);
    const std::vector<uint32_t> logged = LoggedSsrcs(mLog);
    EXPECT_EQ(logged.size(), 2 * kPerThread);
    for (uint32_t base : kBases) {
        std::vector<uint32_t> mine;
        for (uint32_t ssrc : logged) {
            if (ssrc >= base && ssrc < base + kPerThread) {
                mine.push_back(ssrc - base);
            }
        }
        std::vector<uint32_t> inOrder(kPerThread);
        for (uint32_t i = 0; i < kPerThread; ++i) {
            inOrder[i] = i;
        }
        EXPECT_EQ(mine, inOrder) << base;
    }
    EXPECT_EQ(participant.QueuedPacketsForTest(), 0u);
}

// A thread keeps the queue from running dry with compound sender reports, each slower to
// handle than to queue, while a turn is draining it, and a video packet is lost in between.
// The hole is still asked for on the next NACK grid point, as the turns that follow do their
// timed duties before the datagrams that came after they began.
TEST_F(RemotePacketQueueTest, AQueueThatNeverRunsDryStillLeavesTheNackPassItsGridPoint) {
    constexpr uint32_t kUid = 23;
    constexpr uint32_t kVideoSsrc = 0x5EED;
    constexpr size_t kBacklog = 512;
    RemoteParticipant participant(&mCtx, kUid, &mTransport, "rtmp://sfu.example/live/q", &mFrames,
                                  mConfig);
    MsgSubResult sub;
    sub.code = 200;
    sub.videoTrackArraySize = 1;
    sub.videoTracks[0].enable = true;
    sub.videoTracks[0].ssrc = kVideoSsrc;
    sub.videoTracks[0].pt = 100;
    sub.videoTracks[0].codec = brix::kRtcpAppVideoCodecH264;
    participant.OnMessage(&sub);
    ASSERT_TRUE(mFrames.Wait([&] { return !mFrames.mSubResults.empty(); }));

    std::atomic<bool> flooding{true};
    std::thread feeder([&] {
        for (uint32_t i = 0; flooding.load(); ++i) {
            if (participant.QueuedPacketsForTest() >= kBacklog) {
                std::this_thread::yield();
                continue;
            }
            const std::vector<uint8_t> datagram = SenderReports(kVideoSsrc, i, 40);
            participant.OnRtpRtcpPacket(datagram.data(), static_cast<int>(datagram.size()));
        }
    });
    // The loss waits for a backlog, the sign of a turn holding the queue (the feeder hands its
    // own datagrams over at once whenever it can take the locks), or a few seconds at most, as
    // turns that take only their share of the queue seldom leave one.
    WaitUntil([&] { return participant.QueuedPacketsForTest() >= kBacklog / 8; },
              std::chrono::seconds(3));
    // Frames of one packet each, the middle one lost.
    const auto frame = [](uint16_t seq) {
        return vextest::RawRtp(0x80 | 100, seq, 3000u * seq, kVideoSsrc,
                               {0x41, 0x9A, 0x11, 0x22, 0x33, 0x44});
    };
    const int64_t lostAt = OS_GetTickCount();
    for (const std::vector<uint8_t>& datagram : {frame(1000), frame(1002)}) {
        participant.OnRtpRtcpPacket(datagram.data(), static_cast<int>(datagram.size()));
    }
    const auto nacked = [&] {
        return Plexa::StoreHandle(&mStore, kUid, Plexa::StoreHandle::kCounters)
            .GetInt64("video_nack_count");
    };
    const bool asked = WaitUntil([&] { return nacked() > 0; });
    const int64_t askedAt = OS_GetTickCount();
    flooding = false;
    feeder.join();
    ASSERT_TRUE(asked);
    EXPECT_LE(askedAt - lostAt, RemoteParticipant::kVideoNackGridMs + 450);
}

}  // namespace
}  // namespace vexqorm
