// Stopping and destroying the transport while its client is busy.

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "transport_test_util.h"

namespace transporttest {
namespace {

constexpr uint32_t kSsrc = 0x4444;

// Four threads borrow the client to send while a fifth feeds media in, so the stop lands in the
// middle of traffic both ways.
TEST_F(TransportTest, StopDuringTrafficEndsBorrowersCleanly) {
    mTransport->RegisterReceiver(11, "rtmp://a", &mFirst);
    const uint32_t ssrc[] = {kSsrc};
    mTransport->SetSsrcFilter(11, ssrc, 1);
    Connect();

    std::atomic<bool> stopped{false};
    std::atomic<int> after_stop{0};
    std::vector<std::thread> senders;
    for (int i = 0; i < 4; ++i) {
        senders.emplace_back([&, i] {
            const testsfu::Bytes rtp = Rtp(0x5000 + i, static_cast<uint8_t>(i));
            // The count is shared by the senders and rises only after the stop, so together they
            // make at least 50 borrow attempts on the stopped transport.
            while (after_stop < 50) {
                // Read before Lock: true means StopTransport had already returned, so a client
                // handed out now is an error. Read after Lock, it could also blame a borrow made
                // before the stop.
                const bool was_stopped = stopped;
                vexqorm::VexQorm* client = mTransport->Lock();
                if (client != nullptr) {
                    EXPECT_FALSE(was_stopped);
                    client->QueueRtpPacket(rtp.data(), static_cast<int>(rtp.size()));
                }
                // Pairs with each Lock, also when that gave null.
                mTransport->Unlock(client);
                if (was_stopped) {
                    ++after_stop;
                }
            }
        });
    }
    std::thread media([&] {
        for (uint8_t n = 0; !stopped; ++n) {
            mSfu.SendDatagram(Rtp(kSsrc, n));
        }
    });
    ASSERT_TRUE(mFirst.WaitForPacket([](const auto&) { return true; }, 3s));
    ASSERT_TRUE(mSfu.WaitFor(testsfu::IsMedia(), 3s));

    mTransport->StopTransport();
    // Set only once the stop has returned; the senders and the media thread cannot finish without
    // it.
    stopped = true;
    for (auto& t : senders) {
        t.join();
    }
    media.join();
    EXPECT_EQ(nullptr, mTransport->Lock());
    EXPECT_EQ(vexqorm::QormTransport::kConnIdle, mTransport->GetConnState());
}

TEST_F(TransportTest, DestroyingARunningTransportStopsItFirst) {
    mTransport->RegisterReceiver(11, "rtmp://a", &mFirst);
    const uint32_t ssrc[] = {kSsrc};
    mTransport->SetSsrcFilter(11, ssrc, 1);
    Connect();
    std::atomic<bool> done{false};
    std::thread media([&] {
        for (uint8_t n = 0; !done; ++n) {
            mSfu.SendDatagram(Rtp(kSsrc, n));
        }
    });
    ASSERT_TRUE(mFirst.WaitForPacket([](const auto&) { return true; }, 3s));

    // The destructor's check prints to stdout, so capturing has to begin before the reset.
    testing::internal::CaptureStdout();
    // Destroyed while still connected and with media arriving, with no StopTransport call before
    // it.
    mTransport.reset();
    const std::string out = testing::internal::GetCapturedStdout();
    done = true;
    media.join();
    // 132 is no line of this tree: the check's text carries a fixed number, which hosts and
    // log tools may match on, so it stays the same when the code around it moves.
    EXPECT_NE(std::string::npos, out.find("ASSERT FAIL ~QormTransport:132"));
    EXPECT_EQ(1u, CountLogs("StopTransport done"));
    // Leaves the fixture with a fresh transport instead of an empty pointer.
    mTransport.reset(new vexqorm::QormTransport(&mCtx));
}

}  // namespace
}  // namespace transporttest
