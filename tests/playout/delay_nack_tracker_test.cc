#include "playout/neteq/nack_tracker.h"

#include <gtest/gtest.h>

#include <memory>
#include <vector>

namespace webrtc {
namespace {

constexpr uint32_t kSamples = 960;  // 20 ms at 48 kHz

class NackTrackerTest : public ::testing::Test {
protected:
    NackTrackerTest() : nack_(NackTracker::Create(2)) { nack_->UpdateSampleRate(48000); }

    void Receive(uint16_t seq) { nack_->UpdateLastReceivedPacket(seq, seq * kSamples); }

    std::vector<uint16_t> Missing() { return nack_->GetNackList(-1); }

    std::unique_ptr<NackTracker> nack_;
};

TEST_F(NackTrackerTest, LateBecomesMissingPastThreshold) {
    Receive(100);
    Receive(101);
    Receive(105);
    // 102 is older than 105 - 2; 103 and 104 may still be on their way.
    EXPECT_EQ(std::vector<uint16_t>({102}), Missing());
    Receive(106);
    EXPECT_EQ(std::vector<uint16_t>({102, 103}), Missing());
    Receive(104);
    Receive(107);
    EXPECT_EQ(std::vector<uint16_t>({102, 103}), Missing());
}

TEST_F(NackTrackerTest, ListSizeIsLimited) {
    nack_->SetMaxNackListSize(20);
    Receive(100);
    Receive(200);
    const std::vector<uint16_t> list = Missing();
    ASSERT_FALSE(list.empty());
    EXPECT_EQ(180, list.front());
    EXPECT_EQ(197, list.back());
}

TEST_F(NackTrackerTest, HugeGapListsOnlyTheNewest) {
    Receive(0);
    Receive(30000);
    const std::vector<uint16_t> list = Missing();
    ASSERT_EQ(498u, list.size());
    EXPECT_EQ(29500, list.front());
    EXPECT_EQ(29997, list.back());
}

TEST_F(NackTrackerTest, OnlyPacketsThatCanStillArriveInTime) {
    Receive(10);
    nack_->UpdateLastDecodedPacket(10, 10 * kSamples);
    Receive(20);
    // 11 plays 20 ms after 10, 17 plays 140 ms after it.
    const std::vector<uint16_t> list = nack_->GetNackList(100);
    EXPECT_EQ(std::vector<uint16_t>({16, 17}), list);

    // Decoding 13 drops everything up to it.
    nack_->UpdateLastDecodedPacket(13, 13 * kSamples);
    EXPECT_EQ(std::vector<uint16_t>({14, 15, 16, 17}), Missing());
    // The same packet again is another 10 ms of play-out.
    for (int i = 0; i < 2; ++i) {
        nack_->UpdateLastDecodedPacket(13, 13 * kSamples);
    }
    EXPECT_EQ(std::vector<uint16_t>({15, 16, 17}), Missing());
}

TEST_F(NackTrackerTest, OldPacketOnlyRemovesItself) {
    Receive(10);
    Receive(15);
    Receive(12);
    EXPECT_EQ(std::vector<uint16_t>({11}), Missing());
    // Samples per packet come from newer packets only.
    Receive(17);
    EXPECT_EQ(std::vector<uint16_t>({11, 13, 14}), Missing());
}

TEST_F(NackTrackerTest, OlderDecodedPacketCountsAsAnotherTenMilliseconds) {
    Receive(10);
    Receive(20);
    // 11 to 17 are missing; after decoding 12, 13 plays in 20 ms, 14 in 40 ms and so on.
    nack_->UpdateLastDecodedPacket(12, 12 * kSamples);
    EXPECT_EQ(std::vector<uint16_t>({13, 14, 15, 16, 17}), nack_->GetNackList(15));
    // Decoding the older 11 moves every time to play 10 ms closer, as a repeat of 12 would.
    nack_->UpdateLastDecodedPacket(11, 11 * kSamples);
    EXPECT_EQ(std::vector<uint16_t>({14, 15, 16, 17}), nack_->GetNackList(15));
}

TEST_F(NackTrackerTest, WrapAndReset) {
    Receive(65534);
    Receive(2);
    EXPECT_EQ(std::vector<uint16_t>({65535}), Missing());
    Receive(3);
    EXPECT_EQ(std::vector<uint16_t>({65535, 0}), Missing());
    nack_->Reset();
    EXPECT_TRUE(Missing().empty());
    Receive(5);
    Receive(6);
    EXPECT_TRUE(Missing().empty());
}

TEST(NackTrackerDeathTest, ListSizeBounds) {
    std::unique_ptr<NackTracker> nack(NackTracker::Create(2));
    EXPECT_DEATH(nack->SetMaxNackListSize(0), "max_nack_list_size > 0");
    EXPECT_DEATH(nack->SetMaxNackListSize(501), "max_nack_list_size <= kNackListSizeLimitLocal");
}

}  // namespace
}  // namespace webrtc
