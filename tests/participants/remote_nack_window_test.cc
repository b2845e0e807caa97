// The video NACK window of a subscribing participant keeps only what can still be asked for:
// each NACK grid point drops the records of the frames played out, also when the pass itself
// is skipped because nothing is missing.

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <vector>

#include "participants/remote_participant.h"
#include "remote_fixture.h"
#include "signalling/events.h"
#include "signalling/wire/media_params.h"
#include "support/bitstream_fixtures.h"
#include "support/raw_rtp.h"

namespace vexqorm {
namespace {

using remotetest::WaitUntil;
using Bytes = std::vector<uint8_t>;
using namespace std::chrono_literals;

constexpr uint32_t kVideoSsrc = 0x5EED;
constexpr uint8_t kPt = 100;

Bytes Rtp(uint16_t seq, uint32_t ts, bool marker, const Bytes& payload) {
    return vextest::RawRtp(static_cast<uint8_t>((marker ? 0x80 : 0) | kPt), seq, ts, kVideoSsrc,
                           payload);
}

// One fragment of a non-IDR slice (FU-A); the last one carries the marker.
Bytes Fragment(uint16_t seq, uint32_t ts, bool start, bool end) {
    const uint8_t header = static_cast<uint8_t>((start ? 0x80 : 0) | (end ? 0x40 : 0) | 0x01);
    const Bytes fu = {0x7C, header, 0x9A, 0x11, 0x22, 0x33};
    return Rtp(seq, ts, end, fu);
}

class RemoteNackWindowTest : public remotetest::BareParticipantTest {
protected:
    void Deliver(RemoteParticipant& participant, const Bytes& datagram) {
        participant.OnRtpRtcpPacket(datagram.data(), static_cast<int>(datagram.size()));
    }
};

// Frames of four fragments are played out; a grid step later one more packet comes. Had the
// pass run at the grid point it would have dropped the played records, keeping the newest;
// skipped, as nothing is missing, it must leave the window the same.
TEST_F(RemoteNackWindowTest, ASkippedPassStillDropsThePlayedRecords) {
    RemoteParticipant participant(&mCtx, 31, &mTransport, "rtmp://sfu.example/live/w", &mFrames,
                                  mConfig);
    MsgSubResult sub;
    sub.code = 200;
    sub.videoTrackArraySize = 1;
    sub.videoTracks[0].enable = true;
    sub.videoTracks[0].ssrc = kVideoSsrc;
    sub.videoTracks[0].pt = kPt;
    sub.videoTracks[0].codec = brix::kRtcpAppVideoCodecH264;
    participant.OnMessage(&sub);
    ASSERT_TRUE(mFrames.Wait([&] { return !mFrames.mSubResults.empty(); }));

    // A key frame first. The records the window opens with ahead of the first packet count as
    // missing, so passes run until one drops them with the played key frame: one record is
    // left.
    uint16_t seq = 500;
    const Bytes sps(vextest::kH264Sps640x360High,
                    vextest::kH264Sps640x360High + vextest::kH264Sps640x360HighSize);
    const Bytes pps(vextest::kH264Pps640x360High,
                    vextest::kH264Pps640x360High + vextest::kH264Pps640x360HighSize);
    Deliver(participant, Rtp(seq++, 0, false, sps));
    Deliver(participant, Rtp(seq++, 0, false, pps));
    Deliver(participant, Rtp(seq++, 0, true, {0x65, 0x88, 0x11, 0x22}));
    ASSERT_TRUE(mFrames.Wait([&] { return mFrames.mVideo.size() >= 1; }));
    ASSERT_TRUE(WaitUntil([&] { return participant.VideoNackWindowForTest() == 1; }));

    constexpr int kFrames = 5;
    for (int f = 1; f <= kFrames; ++f) {
        const uint32_t ts = 3600u * static_cast<uint32_t>(f);
        for (int k = 0; k < 4; ++k) {
            Deliver(participant, Fragment(seq++, ts, k == 0, k == 3));
        }
    }
    ASSERT_TRUE(mFrames.Wait([&] { return mFrames.mVideo.size() >= 1 + kFrames; }));
    // A NACK grid step of the engine clock passes. Nothing is missing, so the worker does not
    // wake for the grid point.
    const int64_t played = OS_GetTickCount();
    ASSERT_TRUE(WaitUntil(
        [&] { return OS_GetTickCount() > played + RemoteParticipant::kVideoNackGridMs + 5; }));
    Deliver(participant, Fragment(seq++, 3600u * (kFrames + 1), true, false));
    ASSERT_TRUE(WaitUntil([&] { return participant.QueuedPacketsForTest() == 0; }));
    // The newest played record, kept as the window's floor, and the new packet.
    EXPECT_EQ(participant.VideoNackWindowForTest(), 2u);
}

}  // namespace
}  // namespace vexqorm
