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
#include "participants/remote_participant.h"
#include "remote_fixture.h"
#include "session/qorm_transport.h"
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

}  // namespace
}  // namespace vexqorm
