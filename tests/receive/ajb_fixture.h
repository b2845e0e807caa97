#pragma once

// A fixture that feeds one subscribed Opus stream to the audio jitter buffer.

#include <cstdint>
#include <memory>

#include "ajb_test_util.h"
#include "base/database.h"
#include "base/engine_service.h"
#include "gtest/gtest.h"
#include "receive/audio_jitter_buffer.h"
#include "session/av_sync.h"
#include "session/packet_statistics.h"

namespace ajbtest {

constexpr uint32_t kUid = 12;
constexpr uint32_t kSsrc = 0x5150A0D1;

// One subscribed Opus stream as the subscribing participant drives it.
class AjbFixture : public ::testing::Test {
protected:
    AjbFixture() {
        mCtx.SetUserData(&mStore);
        mStore.CreateTablesFor(kUid);
    }

    std::unique_ptr<Plexa::AudioJitterBuffer> MakeBuffer() {
        std::unique_ptr<Plexa::AudioJitterBuffer> ajb(
            new Plexa::AudioJitterBuffer(&mSync, &mCtx, &mSink, kUid));
        ajb->SetCodecType(brix::kRtcpAppAudioCodecOpus, 0);
        return ajb;
    }

    static Bytes PlainRtp(uint64_t seq, uint64_t ts, const Bytes& payload, int padding = 0) {
        vextest::RtpFields f;
        f.seq = seq;
        f.ts = ts;
        f.payloadType = 99;
        f.ssrc = kSsrc;
        f.padding = padding;
        return vextest::BuildRtp(f, payload);
    }

    static void Feed(Plexa::AudioJitterBuffer& ajb, const Bytes& rtp, uint64_t seq, uint64_t ts,
                     int rate = 48000, int channels = 1, int clock = 48000) {
        ajb.onOpusRtpFrame(kUid, MakePacket(rtp, seq, ts), rate, channels, OS_GetTickCount(),
                           clock);
        // As the participant does: the cipher after the packet, then what it decrypted.
        ajb.DecryptQueued();
        ajb.InsertDecrypted();
    }

    vexqorm::EngineServiceContext mCtx{"ajb"};
    Plexa::DatabaseManager mStore;
    vexqorm::AVPacketsStatistcs mStats{&mCtx};
    AVSync mSync{nullptr, &mStats, false};
    RecordingPcmSink mSink;
};

}  // namespace ajbtest
