#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "base/database.h"
#include "base/engine_service.h"
#include "participants/remote_participant.h"
#include "remote_fixture.h"
#include "session/qorm_transport.h"
#include "support/recording_sink.h"

namespace vexqorm {
namespace {

using remotetest::WaitUntil;

// Datagrams of changing sizes pass the queue while the worker drains it, so queue nodes are
// reused for longer and shorter datagrams: each must reach the worker once, in order, with
// its own bytes. RTP of an unknown SSRC is logged with that SSRC; a datagram too short for RTP
// is not logged at all, so a node that kept older bytes would show as an extra or wrong line.
TEST(RemotePacketQueueTest, DatagramsReachTheWorkerInOrderWithTheirOwnBytes) {
    EngineServiceContext ctx{"remote-queue"};
    vextest::RecordingSink log;
    ctx.SetLogFunc(true, &vextest::RecordingSink::OnLog, &log, false, false, false,
                   EngineService::kLogDetail);
    Plexa::DatabaseManager store;
    store.CreateTablesFor(0);
    ctx.SetUserData(&store);
    QormTransport transport(&ctx);
    RemoteParticipantConfig config;
    std::vector<std::string> expected;
    {
        RemoteParticipant participant(&ctx, 21, &transport, "rtmp://sfu.example/live/q", nullptr,
                                      config);
        for (uint32_t i = 0; i < 600; ++i) {
            std::vector<uint8_t> datagram;
            if (i % 3 == 2) {
                datagram.assign(8, 0x80);
            } else {
                const uint32_t ssrc = 1000 + i;
                datagram = {0x80,
                            0x60,
                            0,
                            static_cast<uint8_t>(i),
                            0,
                            0,
                            0,
                            0,
                            static_cast<uint8_t>(ssrc >> 24),
                            static_cast<uint8_t>(ssrc >> 16),
                            static_cast<uint8_t>(ssrc >> 8),
                            static_cast<uint8_t>(ssrc)};
                datagram.resize(12 + (i * 37) % 1200, 0x55);
                expected.push_back("unknown rtp ssrc = " + std::to_string(ssrc) + " ");
            }
            participant.OnRtpRtcpPacket(datagram.data(), static_cast<int>(datagram.size()));
        }
        auto seen = [&] {
            std::vector<std::string> lines;
            for (const auto& l : log.Logs()) {
                const size_t at = l.text.find("unknown rtp ssrc = ");
                if (at != std::string::npos) {
                    const size_t end = l.text.find(' ', at + 19);
                    lines.push_back(l.text.substr(at, end + 1 - at));
                }
            }
            return lines;
        };
        ASSERT_TRUE(WaitUntil([&] { return seen().size() >= expected.size(); }));
        EXPECT_EQ(seen(), expected);
        EXPECT_EQ(participant.QueuedPacketsForTest(), 0u);
    }
    ctx.StopMessageOutput();
}

}  // namespace
}  // namespace vexqorm
