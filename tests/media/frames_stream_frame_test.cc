/*
 * Pins how stream frames for raw PCM, encoded audio, encoded video and RTP packets store payload
 * and metadata, and what copying or swapping two of them does. A copy between codecs of one branch
 * prints assertion failures yet still goes through, while a pairing from different branches prints
 * and leaves both frames as they were. Failures go to stdout and execution carries on, so tests
 * capture stdout around the calls, close the capture and count the markers in the text. Raw PCM
 * gets extra cases for buffer reuse, volume, gain and splitting, since its sizes depend on the
 * channel count.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "media/frames/stream_frame.h"
#include "media/rtp/rtp_packet.h"

namespace Plexa {
namespace {

// Counts the marker in captured text. The count matters as much as its presence, because a
// cross-codec copy prints twice for video and once for audio. Resuming one character past each hit
// guarantees the loop moves forward and ends at npos.
int CountAssertFails(const std::string& out) {
    int count = 0;
    for (size_t pos = out.find("ASSERT FAIL"); pos != std::string::npos;
         pos = out.find("ASSERT FAIL", pos + 1)) {
        ++count;
    }
    return count;
}

// Copies the payload into a vector so that gtest can compare and print it. A null buffer becomes
// an empty vector, so tests that care about a released buffer check Bits() for null themselves.
std::vector<uint8_t> BitsOf(const StreamFrameVideo& frame) {
    if (frame.Bits() == nullptr) {
        return {};
    }
    return std::vector<uint8_t>(frame.Bits(), frame.Bits() + frame.mSize);
}

TEST(StreamFrameTest, FormatsAndDefaults) {
    // The numbers, not the names: they are the values the StreamFormat names must keep.
    EXPECT_EQ(StreamFrameH264().GetFormat(), 4);
    EXPECT_EQ(StreamFrameHEVC().GetFormat(), 5);
    EXPECT_EQ(StreamFramePcm().GetFormat(), 50);
    EXPECT_EQ(StreamFrameOpus().GetFormat(), 51);
    EXPECT_EQ(StreamFrameAac().GetFormat(), 52);
    EXPECT_EQ(StreamFrameG722().GetFormat(), 53);
    EXPECT_EQ(StreamFrameOpusRtpPacket().GetFormat(), 200);
    EXPECT_EQ(StreamFrameH264RtpPacket().GetFormat(), 201);
    EXPECT_EQ(StreamFrameHEVCRtpPacket().GetFormat(), 202);

    // The duration is settable as a fraction, which lets 1/3 survive as a non-integer value. The
    // default of 20 reads back as 20/1.
    StreamFrameOpus opus;
    EXPECT_DOUBLE_EQ(opus.GetDuration(), 20.0);
    int num = 0;
    int den = 0;
    opus.GetDuration(num, den);
    EXPECT_EQ(num, 20);
    EXPECT_EQ(den, 1);
    opus.SetDuration(1, 3);
    EXPECT_NEAR(opus.GetDuration(), 1.0 / 3, 1e-12);

    StreamFramePcm pcm;
    EXPECT_EQ(pcm.GetSamples(), 0);
    EXPECT_EQ(pcm.GetBitDepth(), 16);
    // Covers one sample across the channels: 16 bits times 1 channel is 2 bytes here, and a stereo
    // frame later reports 4.
    EXPECT_EQ(pcm.GetBytesPerSample(), 2);
    EXPECT_EQ(pcm.GetChannels(), 1);
    EXPECT_EQ(pcm.GetSampleRate(), 32000);
    EXPECT_EQ(pcm.GetBuffer(), nullptr);
}

TEST(StreamFrameTest, SetBitsStartCodeAndLengths) {
    StreamFrameH264 frame;
    // With no source bytes the start code alone is still written, so the result is a four-byte
    // buffer and not a null one.
    frame.SetBits(nullptr, 0, true);
    EXPECT_EQ(BitsOf(frame), (std::vector<uint8_t>{0, 0, 0, 1}));
    // The frame still holds the four start-code bytes at this point, so a zero length without a
    // start code has to drop the old buffer, not merely skip the write.
    frame.SetBits(nullptr, 0, false);
    EXPECT_EQ(frame.Bits(), nullptr);
    EXPECT_EQ(frame.mSize, 0);

    const uint8_t nal[] = {0x65, 0x88, 0x84};
    frame.SetBits(nal, 3, true);
    EXPECT_EQ(BitsOf(frame), (std::vector<uint8_t>{0, 0, 0, 1, 0x65, 0x88, 0x84}));

    // A negative length must not turn into a short buffer with a huge copy.
    frame.SetBits(nal, -1, true);
    EXPECT_EQ(frame.Bits(), nullptr);
    EXPECT_EQ(frame.mSize, 0);
    // The two negative lengths hit different sums with the four-byte start code: -1 gives a
    // positive total of 3 and -4 gives exactly 0. A check on the total alone would let the first
    // one through.
    frame.SetBits(nal, -4, true);
    EXPECT_EQ(frame.Bits(), nullptr);

    // Re-setting from its own bytes.
    frame.SetBits(nal, 3, false);
    // Source and destination are the same buffer, and the result grows from 3 to 7 bytes. The old
    // bytes must stay readable until they have been copied behind the start code.
    frame.SetBits(frame.Bits(), frame.mSize, true);
    EXPECT_EQ(BitsOf(frame), (std::vector<uint8_t>{0, 0, 0, 1, 0x65, 0x88, 0x84}));
}

TEST(StreamFrameTest, VideoCopyAcrossCodecsPrintsTwiceAndCopies) {
    const uint8_t nal[] = {0x67, 0x42};
    StreamFrameH264 h264;
    h264.SetBits(nal, 2, true);
    h264.SetFlag(kVideoFlagKey | kVideoFlagParamSets);
    h264.SetTransmissionDelay(40);
    h264.mBufferedDuration = 66;
    // Set to a non-zero value to show that the stamp stays behind: after the copy the destination
    // still has its own 0, although the other metadata has moved across.
    h264.mPusherDelay.stamp1 = 7;
    h264.SetPts(100);
    h264.SetDts(90);
    h264.SetUid(12);
    h264.SetReserved(99);

    StreamFrameHEVC hevc;
    testing::internal::CaptureStdout();
    hevc.CopyFrame(&h264);
    // Both codecs are video, so the mismatch is reported but does not stop the copy. The
    // destination keeps its own format, and its bytes live in a separate buffer.
    EXPECT_EQ(CountAssertFails(testing::internal::GetCapturedStdout()), 2);
    EXPECT_EQ(hevc.GetFormat(), kStreamFormatHEVC);
    EXPECT_EQ(BitsOf(hevc), BitsOf(h264));
    EXPECT_NE(hevc.Bits(), h264.Bits());
    EXPECT_EQ(hevc.GetFlag(), kVideoFlagKey | kVideoFlagParamSets);
    EXPECT_EQ(hevc.GetTransmissionDelay(), 40);
    EXPECT_EQ(hevc.mBufferedDuration, 66);
    EXPECT_EQ(hevc.mPusherDelay.stamp1, 0);
    EXPECT_EQ(hevc.GetPts(), 100);
    EXPECT_EQ(hevc.GetDts(), 90);
    EXPECT_EQ(hevc.GetUid(), 12u);
    EXPECT_EQ(hevc.GetReserved(), 99u);
}

TEST(StreamFrameTest, VideoSwapKeepsDelayStamps) {
    const uint8_t a[] = {1, 2, 3};
    StreamFrameH264 first;
    first.SetBits(a, 3, false);
    first.SetFlag(1);
    first.mPusherDelay.stamp2 = 11;
    first.SetPts(5);
    StreamFrameH264 second;
    second.mPusherDelay.stamp2 = 22;
    second.SetTransmissionDelay(-1);

    // Both frames are H264, so the swap must print nothing. Payload, flag, transmission delay and
    // PTS change sides, while each frame keeps the delay stamp it started with.
    testing::internal::CaptureStdout();
    first.SwapFrame(&second);
    EXPECT_EQ(CountAssertFails(testing::internal::GetCapturedStdout()), 0);
    EXPECT_EQ(first.Bits(), nullptr);
    EXPECT_EQ(first.GetTransmissionDelay(), -1);
    EXPECT_EQ(BitsOf(second), (std::vector<uint8_t>{1, 2, 3}));
    EXPECT_EQ(second.GetFlag(), 1u);
    EXPECT_EQ(second.GetPts(), 5);
    EXPECT_EQ(first.mPusherDelay.stamp2, 11);
    EXPECT_EQ(second.mPusherDelay.stamp2, 22);
}

TEST(StreamFrameTest, SelfCopyAndSwapAreHarmless) {
    const uint8_t a[] = {9, 8, 7};
    StreamFrameH264 video;
    video.SetBits(a, 3, false);
    // A copy that released the destination before reading the source would lose the bytes here,
    // since both are one object.
    video.CopyFrame(&video);
    video.SwapFrame(&video);
    EXPECT_EQ(BitsOf(video), (std::vector<uint8_t>{9, 8, 7}));

    StreamFrameOpus opus;
    opus.CopyFrame(a, 3);
    opus.CopyFrame(&opus);
    // Passes the frame's own pointer and length through the raw overload, where the aliasing shows
    // in the pointer and not in the frame's address.
    opus.CopyFrame(opus.Bits(), opus.GetLength());
    ASSERT_EQ(opus.GetLength(), 3);
    EXPECT_EQ(std::memcmp(opus.Bits(), a, 3), 0);

    const int16_t samples[] = {1, -2, 3, -4};
    StreamFramePcm pcm;
    // The length argument counts samples per channel, not bytes: 4 mono samples of 16 bits are the
    // 8 bytes of the array.
    pcm.CopyFrame(reinterpret_cast<const uint8_t*>(samples), 4, 1, 16000, 16);
    pcm.CopyFrame(&pcm);
    pcm.CopyFrame(reinterpret_cast<const uint8_t*>(pcm.GetBuffer()), 4, 1, 16000, 16);
    EXPECT_EQ(std::memcmp(pcm.GetBuffer(), samples, sizeof(samples)), 0);
}

// Every pairing of frames from different branches: the copy or swap prints and leaves both.
TEST(StreamFrameTest, CrossBranchCopyAndSwapDoNothing) {
    // Builds a fresh, filled frame for each of five kinds, so one pairing cannot affect the next.
    // The default case serves kind 4, the HEVC packet.
    auto make = [](int kind) -> std::unique_ptr<StreamFrameBase> {
        // For the packet kinds the first 12 bytes form an RTP header: version 2, payload type 96,
        // sequence number 1, timestamp 2 and SSRC 3. Two payload bytes follow.
        const uint8_t bytes[] = {0x80, 0x60, 0, 1, 0, 0, 0, 2, 0, 0, 0, 3, 0x41, 0x9a};
        switch (kind) {
            case 0: {
                auto pcm = std::make_unique<StreamFramePcm>();
                const int16_t s[] = {100, -100, 200};
                pcm->CopyFrame(reinterpret_cast<const uint8_t*>(s), 3, 1, 48000, 16);
                return pcm;
            }
            case 1: {
                auto opus = std::make_unique<StreamFrameOpus>();
                opus->CopyFrame(bytes, 5);
                return opus;
            }
            case 2: {
                auto video = std::make_unique<StreamFrameH264>();
                video->SetBits(bytes, 9, true);
                return video;
            }
            case 3: {
                auto packet = std::make_unique<StreamFrameOpusRtpPacket>();
                packet->CopyFrame(3, bytes, sizeof(bytes), sizeof(bytes), 0, true);
                return packet;
            }
            default: {
                auto packet = std::make_unique<StreamFrameHEVCRtpPacket>();
                packet->CopyFrame(3, bytes, sizeof(bytes), sizeof(bytes), true);
                return packet;
            }
        }
    };
    for (int a = 0; a < 5; ++a) {
        for (int b = 0; b < 5; ++b) {
            // Frames of the same kind may be copied and swapped, so the diagonal does not belong
            // in this test.
            if (a == b) {
                continue;
            }
            SCOPED_TRACE(testing::Message() << a << " <- " << b);
            auto dst = make(a);
            auto src = make(b);
            // Distinct timestamps make a wrong copy (2 and 2) or a wrong swap (2 and 1) visible
            // below.
            dst->SetPts(1);
            src->SetPts(2);
            testing::internal::CaptureStdout();
            dst->CopyFrame(src.get());
            dst->SwapFrame(src.get());
            dst->CopyFrame(nullptr);
            const std::string out = testing::internal::GetCapturedStdout();
            // Copy, swap and null copy should each print. This is a lower bound because one call
            // may print more than once.
            EXPECT_GE(CountAssertFails(out), 3);
            EXPECT_EQ(dst->GetPts(), 1);
            EXPECT_EQ(src->GetPts(), 2);
        }
    }
}

TEST(StreamFrameTest, AudioGenericCopyWithinBranch) {
    StreamFrameOpus opus;
    const uint8_t header[] = {0xFF, 0xF1};
    const uint8_t body[] = {1, 2, 3};
    // Joins header and body and returns the resulting length. A null header counts as empty
    // whatever its stated length, so the next call returns 3 and not 7, and a negative length
    // counts as zero.
    EXPECT_EQ(opus.CopyFrame(header, 2, body, 3), 5);
    EXPECT_EQ(opus.CopyFrame(nullptr, 4, body, 3), 3);
    EXPECT_EQ(opus.CopyFrame(header, -1, nullptr, 0), 0);
    EXPECT_EQ(opus.Bits(), nullptr);
    opus.CopyFrame(header, 2, body, 3);
    opus.SetUid(4);

    StreamFrameAac aac;
    testing::internal::CaptureStdout();
    aac.CopyFrame(&opus);
    // The codec mismatch prints once here, against twice for video, and the five bytes and the UID
    // are still copied.
    EXPECT_EQ(CountAssertFails(testing::internal::GetCapturedStdout()), 1);
    ASSERT_EQ(aac.GetLength(), 5);
    EXPECT_EQ(std::memcmp(aac.Bits(), opus.Bits(), 5), 0);
    EXPECT_EQ(aac.GetUid(), 4u);

    StreamFrameOpus other;
    other.SwapFrame(&opus);
    EXPECT_EQ(other.GetLength(), 5);
    EXPECT_EQ(opus.GetLength(), 0);
    EXPECT_EQ(opus.Bits(), nullptr);
}

TEST(StreamFrameTest, PcmCopyKeepsLargeEnoughBuffer) {
    std::vector<int16_t> big(160, 5);
    StreamFramePcm dst;
    dst.CopyFrame(reinterpret_cast<const uint8_t*>(big.data()), 160, 1, 16000, 16);
    // Room for 160 mono samples is 320 bytes, while the incoming frame needs 2 samples of 4 bytes,
    // so the copy should reuse this allocation and keep the pointer.
    int16_t* const buffer = dst.GetBuffer();

    const int16_t small[] = {1, 2, 3, 4};
    StreamFramePcm src;
    // Two samples in two channels consume the four array values.
    src.CopyFrame(reinterpret_cast<const uint8_t*>(small), 2, 2, 48000, 16);
    src.SetPts(77);
    dst.CopyFrame(&src);
    EXPECT_EQ(dst.GetBuffer(), buffer);
    EXPECT_EQ(dst.GetSamples(), 2);
    EXPECT_EQ(dst.GetChannels(), 2);
    EXPECT_EQ(dst.GetBytesPerSample(), 4);
    EXPECT_EQ(dst.GetSampleRate(), 48000);
    EXPECT_EQ(dst.GetPts(), 77);
    EXPECT_EQ(std::memcmp(dst.GetBuffer(), small, sizeof(small)), 0);
}

// The raw-sample copy must judge the room by the buffer it had, not by the new fields:
// 10 mono samples leave 20 bytes, which 10 stereo samples (40 bytes) do not fit.
TEST(StreamFrameTest, PcmRawCopyGrowsFromOldSize) {
    std::vector<int16_t> mono(10, 1);
    StreamFramePcm pcm;
    pcm.CopyFrame(reinterpret_cast<const uint8_t*>(mono.data()), 10, 1, 16000, 16);
    std::vector<int16_t> stereo(20);
    for (size_t i = 0; i < stereo.size(); ++i) {
        stereo[i] = static_cast<int16_t>(i * 3);
    }
    pcm.CopyFrame(reinterpret_cast<const uint8_t*>(stereo.data()), 10, 2, 16000, 16);
    EXPECT_EQ(pcm.GetBytesPerSample(), 4);
    EXPECT_EQ(std::memcmp(pcm.GetBuffer(), stereo.data(), 40), 0);

    testing::internal::CaptureStdout();
    StreamFramePcm empty;
    // No samples at all prints one failure and leaves the frame empty.
    empty.CopyFrame(nullptr, 0, 1, 16000, 16);
    EXPECT_EQ(CountAssertFails(testing::internal::GetCapturedStdout()), 1);
    EXPECT_EQ(empty.GetSamples(), 0);
}

TEST(StreamFrameTest, PcmSwapExchangesBuffersAndFields) {
    const int16_t data[] = {9, 9};
    StreamFramePcm full;
    full.CopyFrame(reinterpret_cast<const uint8_t*>(data), 1, 2, 8000, 16);
    int16_t* const owned = full.GetBuffer();
    StreamFramePcm empty;
    // Exchanges the buffer pointers without copying samples. The frame that was full ends up with
    // the other's null buffer and its default single channel.
    empty.SwapFrame(&full);
    EXPECT_EQ(empty.GetBuffer(), owned);
    EXPECT_EQ(empty.GetChannels(), 2);
    EXPECT_EQ(empty.GetSampleRate(), 8000);
    EXPECT_EQ(full.GetBuffer(), nullptr);
    EXPECT_EQ(full.GetChannels(), 1);
}

TEST(StreamFrameTest, PcmVolumeGainAndSplit) {
    StreamFramePcm pcm;
    EXPECT_EQ(pcm.GetVolume(), 0);
    // One second of full-scale stereo sums past 2^31 and still gives the top level.
    std::vector<int16_t> loud(48000 * 2, -32767);
    pcm.CopyFrame(reinterpret_cast<const uint8_t*>(loud.data()), 48000, 2, 48000, 16);
    EXPECT_EQ(pcm.GetVolume(), 500);

    const int16_t quiet[] = {1000, -1000, 20000, -20000, 7};
    pcm.CopyFrame(reinterpret_cast<const uint8_t*>(quiet), 5, 1, 16000, 16);
    // A gain of 20 dB multiplies the amplitude by 10. 1000 becomes 10000, while 20000 would become
    // 200000 and is clamped to the 16-bit limits instead of wrapping.
    pcm.GainDb(20);
    EXPECT_EQ(pcm.GetBuffer()[0], 10000);
    EXPECT_EQ(pcm.GetBuffer()[1], -10000);
    EXPECT_EQ(pcm.GetBuffer()[2], 32767);
    EXPECT_EQ(pcm.GetBuffer()[3], -32768);

    StreamFramePcm first;
    StreamFramePcm second;
    // Five samples halve to two per part by integer division, so the second part starts at index 2
    // and the fifth sample lands in neither.
    pcm.SplitFrame(&first, &second);
    EXPECT_EQ(first.GetSamples(), 2);
    EXPECT_EQ(second.GetSamples(), 2);
    EXPECT_EQ(first.GetBuffer()[0], 10000);
    EXPECT_EQ(second.GetBuffer()[0], 32767);
    EXPECT_EQ(second.GetBuffer()[1], -32768);
}

}  // namespace
}  // namespace Plexa
