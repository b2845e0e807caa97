/*
 * Draws from the transport-wide counter on two threads at once and then past its 16-bit end,
 * checking that no number is skipped or handed out twice.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <thread>
#include <vector>

#include "send/transport_sequence_number.h"

namespace {

TEST(TransportSequenceNumberTest, TwoThreadsDrawDistinctConsecutiveNumbers) {
    Plexa::TransportSequenceNumber counter;
    std::vector<uint16_t> first;
    std::vector<uint16_t> second;
    auto draw = [&counter](std::vector<uint16_t>* out) {
        for (int i = 0; i < 1000; ++i) {
            out->push_back(counter.GetTranSeqNum());
        }
    };
    std::thread a(draw, &first);
    std::thread b(draw, &second);
    a.join();
    b.join();

    std::vector<uint16_t> all(first);
    all.insert(all.end(), second.begin(), second.end());
    std::sort(all.begin(), all.end());
    // The merged 2000 draws must sort to exactly 0 to 1999, so a duplicate or a gap shows at its
    // index.
    for (size_t i = 0; i < all.size(); ++i) {
        ASSERT_EQ(all[i], i);
    }
    // Each thread sees its own numbers rising.
    EXPECT_TRUE(std::is_sorted(first.begin(), first.end()));
    EXPECT_TRUE(std::is_sorted(second.begin(), second.end()));
}

TEST(TransportSequenceNumberTest, WrapsFrom65535ToZero) {
    Plexa::TransportSequenceNumber counter;
    // These draws take 0 to 65534, which leaves 65535 as the next.
    for (int i = 0; i < 65535; ++i) {
        counter.GetTranSeqNum();
    }
    EXPECT_EQ(counter.GetTranSeqNum(), 65535);
    EXPECT_EQ(counter.GetTranSeqNum(), 0);
}

}  // namespace
