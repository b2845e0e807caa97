#pragma once

// The real senders on a transport connected to the loopback media server, with the
// statistics tables of uid 1 in place.

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <vector>

#include "media/frames/stream_frame.h"
#include "send/audio_sender.h"
#include "send/transport_sequence_number.h"
#include "send/video_sender.h"
#include "session/transport_test_util.h"

namespace vexqorm {

constexpr uint32_t kAudioSsrc = 0x0A0A0A0A;
constexpr uint32_t kVideoSsrc = 0x0B0B0B0B;

class SenderLoopbackTest : public transporttest::TransportTest {
protected:
    void SetUp() override {
        TransportTest::SetUp();
        mStore.CreateTablesFor(1);
    }

    // Opus audio and H.264 video sharing one transport-wide sequence, as a publishing session
    // runs them.
    void StartAudioAndVideo(Plexa::TransportSequenceNumber* tsn,
                            std::unique_ptr<AudioSender>* audio,
                            std::unique_ptr<VideoSender>* video) {
        *audio = std::make_unique<AudioSender>(&mCtx, mTransport.get(), 1, tsn);
        *video = std::make_unique<VideoSender>(&mCtx, mTransport.get(), 1, tsn);
        (*audio)->SetParameter("bEnableTsn", "1");
        (*video)->SetParameter("bEnableTsn", "1");
        ASSERT_EQ((*video)->Config(1, false, kVideoSsrc), 0);
        (*audio)->Config(48000, 48000, 2, 2, 1, 99, kAudioSsrc);
    }

    // One Opus frame of `size` bytes, each `fill`.
    static void QueueOpusFrame(AudioSender* audio, size_t size, uint8_t fill, int64_t pts) {
        Plexa::StreamFrameOpus frame;
        const std::vector<uint8_t> bytes(size, fill);
        frame.CopyFrame(bytes.data(), static_cast<int>(size));
        frame.SetPts(pts);
        audio->QueueOneAudioFrame(&frame);
    }

    // A key frame of Annex B bytes with equal presentation and decoding times.
    static void QueueH264KeyFrame(VideoSender* video, const std::vector<uint8_t>& bytes,
                                  int64_t pts) {
        Plexa::StreamFrameH264 frame;
        frame.SetBits(bytes.data(), static_cast<int>(bytes.size()), false);
        frame.SetFlag(1);
        frame.SetPts(pts);
        frame.SetDts(pts);
        video->QueueOneFrame(frame);
    }
};

}  // namespace vexqorm
