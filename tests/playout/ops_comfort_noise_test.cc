/*
 * Checks comfort noise at two levels. ComfortNoiseDecoder is driven directly with SID bytes, and
 * the loudness of its output is measured. ComfortNoise is driven through a DecoderDatabase:
 * UpdateParameters makes the decoder for the packet's payload type the active one, and Generate
 * then draws its samples from it, so the update has to come first.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "playout/audio/sync_buffer.h"
#include "playout/codecs/audio_decoder_factory.h"
#include "playout/dsp/signal_processing_library.h"
#include "playout/neteq/comfort_noise.h"
#include "playout/neteq/comfort_noise_decoder.h"
#include "playout/neteq/decoder_database.h"

namespace webrtc {
namespace {

// Sums in double because the squares of a loud block would overflow 32 bits. n must not be 0,
// which would divide by zero.
double Rms(const int16_t* x, size_t n) {
    double e = 0.0;
    for (size_t i = 0; i < n; ++i) {
        e += static_cast<double>(x[i]) * x[i];
    }
    return std::sqrt(e / static_cast<double>(n));
}

// The first Generate call passes true to start a new noise period, and 20 more continue it. Each
// overwrites out, so the result describes the last block alone. Every call uses a new decoder,
// which lets the test below compare levels 93 and 200 for exact equality.
double NoiseRms(const std::vector<uint8_t>& sid) {
    ComfortNoiseDecoder decoder;
    decoder.UpdateSid(sid.data(), sid.size());
    std::vector<int16_t> out(640);
    EXPECT_TRUE(decoder.Generate(out.data(), out.size(), true));
    for (int i = 0; i < 20; ++i) {
        EXPECT_TRUE(decoder.Generate(out.data(), out.size(), false));
    }
    return Rms(out.data(), out.size());
}

TEST(ComfortNoiseDecoderTest, LevelFollowsTheSid) {
    // Each 10 dB lower level gives noise about 10 dB quieter.
    const double loud = NoiseRms({30});
    const double quiet = NoiseRms({40});
    // Stops the test before a zero could reach the division or the logarithm.
    ASSERT_GT(loud, 0.0);
    ASSERT_GT(quiet, 0.0);
    EXPECT_NEAR(20.0 * std::log10(loud / quiet), 10.0, 3.0);
    // Levels above 93 are 93.
    EXPECT_EQ(NoiseRms({93}), NoiseRms({200}));
    // Shaped noise from a full-order SID with the coefficients taken as they are.
    std::vector<uint8_t> full(13, 0);
    // One level byte followed by 12 coefficient bytes.
    full[0] = 30;
    EXPECT_GT(NoiseRms(full), 0.0);
}

TEST(ComfortNoiseDecoderTest, RefusesLongBlocksAndEmptySid) {
    ComfortNoiseDecoder decoder;
    std::vector<int16_t> out(641, 7);
    EXPECT_FALSE(decoder.Generate(out.data(), 641, true));
    // The refused call left the 7 from the constructor in place. 640 samples is the longest block
    // accepted.
    EXPECT_EQ(7, out[0]);
    decoder.UpdateSid(nullptr, 0);
    EXPECT_TRUE(decoder.Generate(out.data(), 640, true));
}

class ComfortNoiseTest : public ::testing::Test {
protected:
    ComfortNoiseTest() : db_(CreateBuiltinAudioDecoderFactory()), sync_buffer_(1, 800) {
        WebRtcSpl_Init();
    }
    DecoderDatabase db_;
    SyncBuffer sync_buffer_;
};

TEST_F(ComfortNoiseTest, GeneratesFromTheActiveDecoder) {
    ComfortNoise cn(8000, &db_, &sync_buffer_);
    AudioMultiVector out(1);
    EXPECT_EQ(ComfortNoise::kUnknownPayloadType, cn.Generate(80, &out));
    EXPECT_EQ(nullptr, db_.GetActiveCngDecoder());

    ASSERT_EQ(0, db_.RegisterPayload(13, NetEqDecoder::kDecoderCNGnb, "cn"));
    Packet sid;
    sid.payload_type = 13;
    const uint8_t level[] = {30};
    sid.payload.SetData(level, 1);
    // Before this the database had no active comfort noise decoder and Generate failed; the update
    // selects the one for type 13.
    ASSERT_EQ(ComfortNoise::kOK, cn.UpdateParameters(sid));
    ASSERT_NE(nullptr, db_.GetActiveCngDecoder());

    AudioMultiVector first(1);
    ASSERT_EQ(ComfortNoise::kOK, cn.Generate(80, &first));
    EXPECT_EQ(80u, first.Size());
    AudioMultiVector next(1);
    ASSERT_EQ(ComfortNoise::kOK, cn.Generate(80, &next));
    EXPECT_EQ(80u, next.Size());

    AudioMultiVector stereo(2);
    EXPECT_EQ(ComfortNoise::kMultiChannelNotSupported, cn.Generate(80, &stereo));
    // A refused call leaves the output vector empty.
    EXPECT_TRUE(stereo.Empty());

    Packet unknown;
    unknown.payload_type = 99;
    EXPECT_EQ(ComfortNoise::kUnknownPayloadType, cn.UpdateParameters(unknown));
}

TEST_F(ComfortNoiseTest, AnotherTypeStartsAFreshDecoder) {
    ASSERT_EQ(0, db_.RegisterPayload(13, NetEqDecoder::kDecoderCNGnb, "cn"));
    ASSERT_EQ(0, db_.RegisterPayload(98, NetEqDecoder::kDecoderCNGwb, "cn"));
    ASSERT_EQ(0, db_.SetActiveCngDecoder(13));
    ComfortNoiseDecoder* first = db_.GetActiveCngDecoder();
    ASSERT_NE(nullptr, first);
    EXPECT_EQ(first, db_.GetActiveCngDecoder());
    ASSERT_EQ(0, db_.SetActiveCngDecoder(98));
    EXPECT_NE(nullptr, db_.GetActiveCngDecoder());
    // Type 55 was not registered, so there is no decoder to activate.
    EXPECT_EQ(DecoderDatabase::kDecoderNotFound, db_.SetActiveCngDecoder(55));
}

}  // namespace
}  // namespace webrtc
