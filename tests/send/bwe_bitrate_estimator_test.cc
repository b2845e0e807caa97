#include <gtest/gtest.h>

#include "send/bitrate_estimator.h"
#include "send/bwe/acknowledged_bitrate_estimator.h"

namespace {

TEST(BitrateEstimatorTest, FirstEstimateAfterHalfASecond) {
    Plexa::BitrateEstimator estimator;
    for (int64_t t = 0; t < 500; t += 10) {
        estimator.UpdateAck(t, 1250);
        EXPECT_EQ(estimator.RealBitrate(), 0.0f) << t;
    }
    estimator.UpdateAck(500, 1250);
    EXPECT_FLOAT_EQ(estimator.RealBitrate(), 1000.0f);
    // Steady input keeps it there.
    for (int64_t t = 510; t < 2000; t += 10) {
        estimator.UpdateAck(t, 1250);
    }
    EXPECT_NEAR(estimator.RealBitrate(), 1000.0f, 1.0f);
}

TEST(BitrateEstimatorTest, WindowRestartsOnTimeGoingBackAndDropsBytesAfterAGap) {
    Plexa::BitrateEstimator estimator;
    EXPECT_LT(estimator.UpdateWindow(1000, 500, 150), 0);
    EXPECT_LT(estimator.UpdateWindow(1100, 500, 150), 0);
    // Earlier than the previous sample: the window starts again, the 1000 bytes are gone.
    EXPECT_LT(estimator.UpdateWindow(900, 300, 150), 0);
    EXPECT_FLOAT_EQ(estimator.UpdateWindow(1050, 0, 150), 8.0f * 300 / 150);

    Plexa::BitrateEstimator gap;
    gap.UpdateWindow(0, 900, 150);
    gap.UpdateWindow(100, 900, 150);
    // 200 ms later: longer than the window, so the 1800 bytes summed so far are discarded.
    EXPECT_LT(gap.UpdateWindow(300, 600, 150), 0);
    EXPECT_FLOAT_EQ(gap.UpdateWindow(450, 0, 150), 8.0f * 600 / 150);
}

TEST(BitrateEstimatorTest, EmptyWindowsNeverDivideByZero) {
    Plexa::BitrateEstimator estimator;
    // Zero-byte samples give an estimate of 0; later samples must still move it.
    for (int64_t t = 0; t <= 600; t += 10) {
        estimator.UpdateAck(t, 0);
    }
    EXPECT_EQ(estimator.RealBitrate(), 0.0f);
    for (int64_t t = 610; t <= 1500; t += 10) {
        estimator.UpdateAck(t, 1250);
    }
    EXPECT_GT(estimator.RealBitrate(), 500.0f);
    EXPECT_LT(estimator.UpdateWindow(2000, 10, 0), 0);
}

TEST(AcknowledgedBitrateEstimatorTest, FeedsReceiveTimesAndSizes) {
    vexqorm::AcknowledgedBitrateEstimator estimator;
    std::vector<vexqorm::PacketResult> packets;
    for (int64_t t = 0; t <= 500; t += 10) {
        vexqorm::PacketResult packet;
        packet.receive_time_ms = 10000 + t;
        packet.sent_packet.size = 1250;
        packets.push_back(packet);
    }
    estimator.IncomingPacketFeedbackVector(packets);
    EXPECT_FLOAT_EQ(estimator.Bitrate(), 1000.0f);
}

}  // namespace
