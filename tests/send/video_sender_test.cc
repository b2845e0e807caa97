/*
 * Runs a VideoSender on the context and transport of SendEnv and checks what it sends, resends and
 * reports. Queue turns a list of units into one frame and hands it over; tests then wait on
 * video_out_bytes for the packets before they ask for resends, or collect the messages up to a
 * marker. Sizes follow from 12 bytes of RTP header per packet, so a 50-byte unit counts as 62.
 * Time for the resend rules is moved with OS_AdvanceTickCountForTest, not by sleeping.
 */
#include <gtest/gtest.h>

#include <limits>
#include <memory>
#include <vector>

#include "audio_video_test_env.h"
#include "base/engine_messages.h"
#include "media/frames/stream_frame.h"
#include "send/video_sender.h"
#include "signalling/wire/media_params.h"
#include "support/bitstream_fixtures.h"

namespace vexqorm {
namespace {

class VideoSenderTest : public sendtest::SendEnv {
protected:
    void SetUp() override { mSender.reset(new VideoSender(&mCtx, &mTransport, kUid, &mTsn)); }
    // The sender was given pointers to the fixture's context and transport, so it goes before they
    // do.
    void TearDown() override { mSender.reset(); }

    // pts and dts are the same, so no composition offset is added and the RTP header stays at 12
    // bytes. A failed ASSERT in here leaves Queue only, and the test goes on.
    void Queue(const std::vector<std::vector<uint8_t>>& nals, uint32_t flags, int64_t pts) {
        std::vector<uint8_t> bytes;
        for (const auto& n : nals) {
            bytes.insert(bytes.end(), {0, 0, 0, 1});
            bytes.insert(bytes.end(), n.begin(), n.end());
        }
        Plexa::StreamFrameH264 frame;
        frame.SetBits(bytes.data(), static_cast<int>(bytes.size()), false);
        frame.SetFlag(flags);
        frame.SetPts(pts);
        frame.SetDts(pts);
        ASSERT_EQ(mSender->QueueOneFrame(frame), 0);
    }

    // size must be at least 1 for the header byte. The filling has no zeros, so it cannot look
    // like a start code.
    static std::vector<uint8_t> Slice(int size) {
        std::vector<uint8_t> s(size, 0x37);
        s[0] = 0x65;
        return s;
    }

    std::unique_ptr<VideoSender> mSender;
};

TEST_F(VideoSenderTest, UnsupportedCodecIsRefused) {
    EXPECT_EQ(mSender->Config(3, false, 1), -1);
    // A refusal leaves the sender usable: later calls still set a codec and even change it.
    EXPECT_EQ(mSender->Config(2, false, 1), 0);
    EXPECT_EQ(mSender->Config(1, true, 1), 0);
}

TEST_F(VideoSenderTest, NackRefusalRules) {
    mSender->UpdateRtt(100);
    Queue({Slice(50), Slice(60), Slice(70)}, 0, 0);
    ASSERT_EQ(WaitCounter("video_out_bytes", 62 + 72 + 82), 62 + 72 + 82);
    // Input is counted with the three 4-byte start codes, output with the RTP headers.
    EXPECT_EQ(Counter("video_in_bytes"), 50 + 60 + 70 + 12);

    // Count: six resends of one packet, the seventh is refused.
    for (int i = 0; i < 7; ++i) {
        // 101 ms is just over the RTT, so spacing allows each request and the count alone stops
        // the seventh.
        OS_AdvanceTickCountForTest(101);
        mSender->OnNackRequest({1});
    }
    EXPECT_EQ(Counter("video_resend_bytes"), 6 * 72);

    // Spacing: no resend until more than RTT has passed since the last send.
    mSender->UpdateRtt(4000);
    OS_AdvanceTickCountForTest(4001);
    mSender->OnNackRequest({0});
    EXPECT_EQ(Counter("video_resend_bytes"), 6 * 72 + 62);
    OS_AdvanceTickCountForTest(3000);
    mSender->OnNackRequest({0});
    EXPECT_EQ(Counter("video_resend_bytes"), 6 * 72 + 62);
    // 3000 + 1001 ms since the last resend: the refused request in between did not start the
    // spacing anew.
    OS_AdvanceTickCountForTest(1001);
    mSender->OnNackRequest({0});
    EXPECT_EQ(Counter("video_resend_bytes"), 6 * 72 + 2 * 62);

    // Age: by now every packet is more than 10000 ms old.
    OS_AdvanceTickCountForTest(2000);
    // Packet 2 tests the age rule by itself: it was never resent, so neither count nor spacing
    // holds it back. 999 was never sent at all.
    mSender->OnNackRequest({0, 2, 999});
    EXPECT_EQ(Counter("video_resend_bytes"), 6 * 72 + 2 * 62);
    // Resends count as output too: 216 bytes sent first, 124 for packet 0 and 432 for packet 1.
    EXPECT_EQ(WaitCounter("video_out_bytes", 62 + 72 + 82 + 2 * 62 + 6 * 72),
              62 + 72 + 82 + 2 * 62 + 6 * 72);
}

TEST_F(VideoSenderTest, ExtremePresentationTimesArePacketised) {
    Queue({Slice(50)}, 0, std::numeric_limits<int64_t>::max());
    Queue({Slice(50)}, 0, std::numeric_limits<int64_t>::min());
    EXPECT_EQ(WaitCounter("video_out_bytes", 2 * 62), 2 * 62);
}

TEST_F(VideoSenderTest, NumberingContinuesAcrossTheSixteenBitWrap) {
    RtpContinuation earlier;
    earlier.nextPacketNumber = 65535;
    mSender->ContinueFrom(earlier);
    Queue({Slice(50), Slice(60)}, 0, 0);
    ASSERT_EQ(WaitCounter("video_out_bytes", 62 + 72), 62 + 72);
    // The sender's count is wider than the 16-bit field and goes on to 65537, while the second
    // packet's 65536 becomes 0 in its header.
    EXPECT_EQ(mSender->GetRtpContinuation().nextPacketNumber, 65537u);
    // The packets carry 65535 and 0: both answer a NACK.
    OS_AdvanceTickCountForTest(1);
    mSender->OnNackRequest({65535, 0});
    EXPECT_EQ(Counter("video_resend_bytes"), 62 + 72);
}

TEST_F(VideoSenderTest, ParameterSetsAreReportedOnceEvenWhenUndecodable) {
    std::vector<uint8_t> badSps = {0x67, 0xFF, 0xFF};
    std::vector<uint8_t> pps = {0x68, 0xCE, 0x3C, 0x80};
    Queue({badSps, pps, Slice(30)}, 1, 0);
    const std::vector<uint8_t> sps(
        vextest::kH264Sps1920x1080Main,
        vextest::kH264Sps1920x1080Main + vextest::kH264Sps1920x1080MainSize);
    // A readable SPS does not bring a second report: the first went out with zeros for what could
    // not be decoded.
    Queue({sps, pps, Slice(30)}, 1, 33);
    const auto messages = MessagesUpToMarker();
    ASSERT_EQ(Count(messages, kEngineMsgPublishedVideo), 1);
    for (const auto& m : messages) {
        if (m.code == kEngineMsgPublishedVideo) {
            EXPECT_NE(m.text.find("vc:1,vw:0,vh:0,vp:0,vl:0"), std::string::npos) << m.text;
        }
    }
}

TEST_F(VideoSenderTest, FixtureParameterSetsAreDecoded) {
    const struct {
        int codec;
        std::vector<std::vector<uint8_t>> nals;
        // Part of the message to look for. The comma at the end keeps 1080 from matching the start
        // of a longer number.
        const char* text;
    } cases[] = {
        {brix::kRtcpAppVideoCodecH264,
         {std::vector<uint8_t>(vextest::kH264Sps1920x1080Main,
                               vextest::kH264Sps1920x1080Main + vextest::kH264Sps1920x1080MainSize),
          std::vector<uint8_t>(vextest::kH264Pps1920x1080Main,
                               vextest::kH264Pps1920x1080Main + vextest::kH264Pps1920x1080MainSize),
          Slice(40)},
         "vc:1,vw:1920,vh:1080,"},
        {brix::kRtcpAppVideoCodecH265,
         {std::vector<uint8_t>(vextest::kH265Vps1280x720Main,
                               vextest::kH265Vps1280x720Main + vextest::kH265Vps1280x720MainSize),
          std::vector<uint8_t>(vextest::kH265Sps1280x720Main,
                               vextest::kH265Sps1280x720Main + vextest::kH265Sps1280x720MainSize),
          std::vector<uint8_t>(vextest::kH265Pps1280x720Main,
                               vextest::kH265Pps1280x720Main + vextest::kH265Pps1280x720MainSize)},
         "vc:2,vw:1280,vh:720,"},
    };
    for (const auto& c : cases) {
        // A sender reports its parameter sets once, so each case gets a new one. The new sender is
        // made before reset destroys the old one.
        mSender.reset(new VideoSender(&mCtx, &mTransport, kUid, &mTsn));
        ASSERT_EQ(mSender->Config(c.codec, false, 5), 0);
        Queue(c.nals, 4, 0);
        bool found = false;
        for (const auto& m : MessagesUpToMarker()) {
            found = found || (m.code == kEngineMsgPublishedVideo &&
                              m.text.find(c.text) != std::string::npos);
        }
        EXPECT_TRUE(found) << c.text;
    }
}

}  // namespace
}  // namespace vexqorm
