/*
 * Sends datagrams over an impaired link to the server and checks the timing samples kept for them,
 * first across a rate change and then with default options. Both tests start the server, set the
 * link, send, and wait until the server has counted the datagrams before they take the samples.
 * The expected times are offsets from the first arrival, so they do not depend on when the test
 * runs.
 */
#include <gtest/gtest.h>

#include "testsfu/raw_client.h"
#include "testsfu/test_sfu.h"

namespace testsfu {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

// Datagrams of 1000 bytes: one second each at 8 kbit/s, half a second at 16 kbit/s.
TEST(LinkSamplesTest, RateChangeAtRunTimeQueuesLaterPacketsBehindEarlierOnes) {
    Options o;
    // Sampling has to be switched on; 16 leaves room for the four packets sent here.
    o.max_link_samples = 16;
    TestSfu sfu(o);
    ASSERT_TRUE(sfu.Start());
    RawClient client;
    ImpairmentConfig link;
    link.rate_kbps = 8;
    link.delay_ms = 50;
    link.queue_ms = 0;
    sfu.SetImpairment(Direction::kToServer, link);
    const Bytes datagram(1000, 0x55);
    for (int i = 0; i < 2; ++i) client.Send(sfu.port(), datagram);
    ASSERT_TRUE(sfu.WaitForCount([](const Received&) { return true; }, 2, kWait));
    link.rate_kbps = 16;
    // The third packet must arrive before the second has left at 2 s. It then leaves at 2 s + 0.5
    // s = 2.5 s, which also shows that the update keeps the queue already built up.
    sfu.UpdateImpairment(Direction::kToServer, link);
    for (int i = 0; i < 2; ++i) client.Send(sfu.port(), datagram);
    ASSERT_TRUE(sfu.WaitForCount([](const Received&) { return true; }, 4, kWait));

    const std::vector<LinkSample> s = sfu.TakeLinkSamples();
    ASSERT_EQ(s.size(), 4u);
    // Each leaves when the one before it has left, so the schedule hangs on the first.
    const Clock::duration expected[] = {seconds(1), seconds(2), milliseconds(2500), seconds(3)};
    for (size_t i = 0; i < s.size(); ++i) {
        EXPECT_EQ(s[i].from, client.endpoint());
        EXPECT_EQ(s[i].bytes, datagram.size());
        // The comparison is exact, so it holds only for times computed from the schedule, not for
        // clock readings taken on sending.
        EXPECT_EQ(s[i].left - s[0].arrived, expected[i]) << i;
        EXPECT_EQ(s[i].delivered - s[i].left, milliseconds(50)) << i;
        // A lower bound, since a packet spends at least its own sending time on the link plus
        // whatever it waits behind others.
        EXPECT_GE(s[i].left - s[i].arrived, i < 2 ? seconds(1) : milliseconds(500)) << i;
    }
    // Taking the samples empties the store.
    EXPECT_TRUE(sfu.TakeLinkSamples().empty());
    const auto counts = sfu.GetImpairmentCounts(Direction::kToServer);
    ASSERT_TRUE(counts);
    EXPECT_EQ(counts->offered, 4u);

    // A default configuration removes the impairment, and with it the counts.
    sfu.UpdateImpairment(Direction::kToServer, ImpairmentConfig{});
    EXPECT_FALSE(sfu.GetImpairmentCounts(Direction::kToServer));
}

TEST(LinkSamplesTest, NoneAreKeptByDefault) {
    TestSfu sfu;
    ASSERT_TRUE(sfu.Start());
    RawClient client;
    ImpairmentConfig link;
    // The delay puts the packet through a link, so that finding no samples says something about
    // the default.
    link.delay_ms = 1;
    sfu.SetImpairment(Direction::kToServer, link);
    client.Send(sfu.port(), Bytes(100, 0));
    ASSERT_TRUE(sfu.WaitForCount([](const Received&) { return true; }, 1, kWait));
    EXPECT_TRUE(sfu.TakeLinkSamples().empty());
}

}  // namespace
}  // namespace testsfu
