/*
 * Tests the Opus decoder at two levels, as the engine's AudioDecoder with its parsed frames and as
 * the plain C-style interface below it. Most packets come from a real libopus encoder wrapped in
 * TestOpusEncoder, which produces a continuous tone mix, so durations, error correction data and
 * decoded samples can be checked against known frame sizes. Opus decoding depends on earlier
 * packets, so tests that compare two decoders feed both the same packets in the same order.
 * Hand-made bytes serve for the comfort noise and malformed cases.
 */
#include <opus.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "gtest/gtest.h"
#include "playout/codecs/audio_decoder_factory.h"
#include "playout/codecs/audio_decoder_opus.h"
#include "playout/codecs/opus_interface.h"

namespace webrtc {
namespace {

constexpr double kPi = 3.14159265358979323846;

// Encodes consecutive frames of a voiced test signal with libopus's encoder.
class TestOpusEncoder {
public:
    TestOpusEncoder(int rate, int channels, int application, bool fec)
        : rate_(rate), channels_(channels) {
        int error = OPUS_OK;
        enc_ = opus_encoder_create(rate, channels, application, &error);
        EXPECT_EQ(OPUS_OK, error);
        opus_encoder_ctl(enc_, OPUS_SET_BITRATE(32000));
        opus_encoder_ctl(enc_, OPUS_SET_INBAND_FEC(fec ? 1 : 0));
        // libopus adds redundant data only when it also expects loss, so turning on in-band error
        // correction isn't enough by itself.
        opus_encoder_ctl(enc_, OPUS_SET_PACKET_LOSS_PERC(fec ? 30 : 0));
        if (application == OPUS_APPLICATION_VOIP) {
            opus_encoder_ctl(enc_, OPUS_SET_SIGNAL(OPUS_SIGNAL_VOICE));
        }
    }
    ~TestOpusEncoder() { opus_encoder_destroy(enc_); }

    void SetBitrate(int bps) { opus_encoder_ctl(enc_, OPUS_SET_BITRATE(bps)); }

    // Takes the frame length in samples per channel, which must be a duration Opus allows at this
    // rate. If encoding fails, the test is marked as failed and an empty packet is returned.
    std::vector<uint8_t> Encode(int frame_samples) {
        std::vector<int16_t> pcm(static_cast<size_t>(frame_samples * channels_));
        // The sample counter runs on across calls, so the tone has no jump between packets. The
        // peak is at most 11000, well inside 16 bits.
        for (int i = 0; i < frame_samples; ++i, ++t_) {
            const double v = 8000 * std::sin(2 * kPi * 220 * t_ / rate_) +
                             3000 * std::sin(2 * kPi * 1330 * t_ / rate_);
            for (int c = 0; c < channels_; ++c) {
                pcm[static_cast<size_t>(i * channels_ + c)] = static_cast<int16_t>(v);
            }
        }
        // One Opus frame is at most 1275 bytes, so 1500 leaves room for the single frames these
        // tests encode.
        std::vector<uint8_t> out(1500);
        const int n = opus_encode(enc_, pcm.data(), frame_samples, out.data(),
                                  static_cast<opus_int32>(out.size()));
        EXPECT_GT(n, 0);
        out.resize(n > 0 ? static_cast<size_t>(n) : 0);
        return out;
    }

private:
    OpusEncoder* enc_ = nullptr;
    const int rate_;
    const int channels_;
    long t_ = 0;
};

// Sums in double, because three full-scale squares already exceed a 32-bit int.
double Energy(const int16_t* samples, size_t n) {
    double e = 0;
    for (size_t i = 0; i < n; ++i) {
        e += static_cast<double>(samples[i]) * samples[i];
    }
    return e;
}

struct OpusCase {
    int rate;
    int channels;
    int frame_ms;
};

class OpusDecodeTest : public ::testing::TestWithParam<OpusCase> {};

TEST_P(OpusDecodeTest, EncodedPacketsParseWithDurationAndDecode) {
    const OpusCase c = GetParam();
    // Samples per channel, as in 48000 * 20 / 1000 = 960.
    const int frame_samples = c.rate * c.frame_ms / 1000;
    TestOpusEncoder encoder(c.rate, c.channels, OPUS_APPLICATION_AUDIO, false);
    AudioDecoderOpusImpl decoder(static_cast<size_t>(c.channels), c.rate);
    EXPECT_EQ(c.rate, decoder.SampleRateHz());
    EXPECT_EQ(static_cast<size_t>(c.channels), decoder.Channels());

    std::vector<int16_t> out(kWebRtcOpusMaxFrameSizePerChannel * 2);
    double energy = 0;
    for (int i = 0; i < 10; ++i) {
        std::vector<uint8_t> payload = encoder.Encode(frame_samples);
        // The duration is read from the packet before any decoding and counts one channel.
        EXPECT_EQ(frame_samples, decoder.PacketDuration(payload.data(), payload.size()));
        EXPECT_FALSE(decoder.PacketHasFec(payload.data(), payload.size()));

        auto results = decoder.ParsePayload(rtc::Buffer(payload.data(), payload.size()), 1000u);
        ASSERT_EQ(1u, results.size());
        EXPECT_EQ(1000u, results[0].timestamp);
        EXPECT_EQ(0, results[0].priority);
        EXPECT_EQ(static_cast<size_t>(frame_samples), results[0].frame->Duration());

        auto decoded = results[0].frame->Decode(rtc::ArrayView<int16_t>(out.data(), out.size()));
        ASSERT_TRUE(decoded.has_value());
        // The decoded count covers all channels, unlike the duration: 60 ms of stereo at 48000 Hz
        // is 2880 per channel and 5760 here.
        EXPECT_EQ(static_cast<size_t>(frame_samples * c.channels), decoded->num_decoded_samples);
        EXPECT_EQ(AudioDecoder::kSpeech, decoded->speech_type);
        energy += Energy(out.data(), decoded->num_decoded_samples);
    }
    // Summed over the ten packets, so a quiet start of the stream is no failure, but silence
    // throughout is.
    EXPECT_GT(energy, 0.0);
}

INSTANTIATE_TEST_SUITE_P(RatesChannelsFrames, OpusDecodeTest,
                         ::testing::Values(OpusCase{48000, 1, 20}, OpusCase{48000, 2, 20},
                                           OpusCase{48000, 1, 10}, OpusCase{48000, 2, 60},
                                           OpusCase{16000, 1, 20}, OpusCase{16000, 1, 40}));

TEST(OpusFecTest, InbandFecPacketsSplitIntoRedundantAndPrimaryFrames) {
    TestOpusEncoder encoder(48000, 1, OPUS_APPLICATION_VOIP, true);
    AudioDecoderOpusImpl decoder(1, 48000);
    std::vector<int16_t> out(kWebRtcOpusMaxFrameSizePerChannel);
    int fec_packets = 0;
    for (int i = 0; i < 20; ++i) {
        std::vector<uint8_t> payload = encoder.Encode(960);
        // Not each packet carries redundant data. The first has no earlier frame to repeat, so
        // packets without it are skipped and the total is checked at the end.
        if (!decoder.PacketHasFec(payload.data(), payload.size())) {
            continue;
        }
        ++fec_packets;
        EXPECT_EQ(960, decoder.PacketDurationRedundant(payload.data(), payload.size()));
        // The base of 96000 keeps the redundant frame's timestamp, one frame earlier, from falling
        // below zero.
        const uint32_t ts = 96000u + 960u * static_cast<uint32_t>(i);
        auto results = decoder.ParsePayload(rtc::Buffer(payload.data(), payload.size()), ts);
        // The redundant copy comes first because it describes the previous 20 ms. Its priority of
        // 1 ranks it behind primary data at 0.
        ASSERT_EQ(2u, results.size());
        EXPECT_EQ(ts - 960u, results[0].timestamp);
        EXPECT_EQ(1, results[0].priority);
        EXPECT_EQ(ts, results[1].timestamp);
        EXPECT_EQ(0, results[1].priority);
        EXPECT_EQ(960u, results[0].frame->Duration());
        EXPECT_EQ(960u, results[1].frame->Duration());
        rtc::ArrayView<int16_t> view(out.data(), out.size());
        auto fec = results[0].frame->Decode(view);
        ASSERT_TRUE(fec.has_value());
        EXPECT_EQ(960u, fec->num_decoded_samples);
        auto primary = results[1].frame->Decode(view);
        ASSERT_TRUE(primary.has_value());
        EXPECT_EQ(960u, primary->num_decoded_samples);
    }
    EXPECT_GT(fec_packets, 10);
}

// The engine parses from a packet record it reuses at once: each frame keeps its own bytes.
// Checked for the Opus frames and for the frames of a decoder without a parser of its own,
// against the same payloads parsed from owned buffers.
TEST(ParsePayloadIntoTest, FramesOwnTheirBytesAndAreAppended) {
    struct Case {
        const char* name;
        int rate;
        size_t channels;
        bool fec;
    } cases[] = {{"opus", 48000, 1, false},
                 {"opus", 48000, 2, false},
                 {"opus", 48000, 1, true},
                 {"G722", 16000, 1, false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.name) + " channels " + std::to_string(c.channels) + " fec " +
                     std::to_string(c.fec));
        SdpAudioFormat::Parameters params;
        if (c.channels == 2) {
            params["stereo"] = "1";
        }
        // Opus is requested with 2 channels even for mono, and the stereo parameter selects the
        // output. G722 takes 1.
        const SdpAudioFormat format(c.name, c.rate, std::string(c.name) == "opus" ? 2 : 1, params);
        auto factory = CreateBuiltinAudioDecoderFactory();
        std::unique_ptr<AudioDecoder> into = factory->MakeAudioDecoder(format);
        // A second decoder of the same format, so that each side keeps its own decoding state.
        std::unique_ptr<AudioDecoder> owned = factory->MakeAudioDecoder(format);
        ASSERT_TRUE(into && owned);
        ASSERT_EQ(c.channels, into->Channels());
        // G722 also gets these Opus packets. They serve just as bytes there, since the test
        // compares the two parsing paths and not the sound.
        TestOpusEncoder encoder(48000, static_cast<int>(c.channels), OPUS_APPLICATION_VOIP, c.fec);
        std::vector<AudioDecoder::ParseResult> parsed;
        std::vector<AudioDecoder::ParseResult> expected;
        for (int i = 0; i < 8; ++i) {
            std::vector<uint8_t> payload = encoder.Encode(960);
            const uint32_t ts = 960u * static_cast<uint32_t>(i + 1);
            for (auto& r : owned->ParsePayload(rtc::Buffer(payload.data(), payload.size()), ts)) {
                expected.push_back(std::move(r));
            }
            // Appends to parsed, which is not cleared between packets, so the final list must
            // match the expected one in number and order.
            into->ParsePayloadInto(rtc::ArrayView<const uint8_t>(payload.data(), payload.size()),
                                   ts, &parsed);
            // Overwrites the packet as the engine would on reuse. A frame that merely pointed into
            // it would now decode different bytes.
            std::fill(payload.begin(), payload.end(), 0xA5);
        }
        ASSERT_EQ(expected.size(), parsed.size());
        std::vector<int16_t> a(kWebRtcOpusMaxFrameSizePerChannel * 2);
        std::vector<int16_t> b(a.size());
        // Decoding runs in parse order on both sides, as each Opus result depends on the frames
        // before it.
        for (size_t i = 0; i < parsed.size(); ++i) {
            EXPECT_EQ(expected[i].timestamp, parsed[i].timestamp);
            EXPECT_EQ(expected[i].priority, parsed[i].priority);
            EXPECT_EQ(expected[i].frame->Duration(), parsed[i].frame->Duration());
            auto want = expected[i].frame->Decode(rtc::ArrayView<int16_t>(a.data(), a.size()));
            auto got = parsed[i].frame->Decode(rtc::ArrayView<int16_t>(b.data(), b.size()));
            ASSERT_EQ(want.has_value(), got.has_value());
            // A frame may give no audio, as G722 does without host functions. Then both sides must
            // agree on that and there is nothing to compare.
            if (want) {
                ASSERT_EQ(want->num_decoded_samples, got->num_decoded_samples);
                EXPECT_TRUE(
                    std::equal(a.begin(), a.begin() + want->num_decoded_samples, b.begin()));
            }
        }
    }
}

// Frame blocks go back to the decoder's pool when a frame is dropped and carry the next
// frame: payloads that shrink and grow in turn, some too large for a pooled block, decode
// exactly as libopus decodes them, and a frame may be dropped after its decoder.
TEST(ParsePayloadIntoTest, ReusedFrameBlocksDecodeTheirOwnPayload) {
    auto decoder = std::make_unique<AudioDecoderOpusImpl>(1, 48000);
    int error = OPUS_OK;
    OpusDecoder* reference = opus_decoder_create(48000, 1, &error);
    ASSERT_EQ(OPUS_OK, error);
    TestOpusEncoder encoder(48000, 1, OPUS_APPLICATION_AUDIO, false);
    // High and low rates alternate so that a large payload is followed by a small one. A 20 ms
    // packet is nominally 1275 bytes at 510000 and 20 bytes at 8000.
    const int bitrates[] = {16000, 256000, 8000, 64000, 510000, 12000, 128000, 24000};
    std::vector<int16_t> want(kWebRtcOpusMaxFrameSizePerChannel);
    std::vector<int16_t> got(want.size());
    size_t largest = 0;
    size_t smallest = SIZE_MAX;
    for (int round = 0; round < 2; ++round) {
        for (int bitrate : bitrates) {
            SCOPED_TRACE("bitrate " + std::to_string(bitrate));
            encoder.SetBitrate(bitrate);
            std::vector<uint8_t> payload = encoder.Encode(960);
            // The reference decoder needs the original bytes after payload has been overwritten.
            const std::vector<uint8_t> copy = payload;
            largest = std::max(largest, payload.size());
            smallest = std::min(smallest, payload.size());
            // Goes out of scope at the end of each pass, which drops the frame and lets the next
            // packet reuse its block.
            std::vector<AudioDecoder::ParseResult> parsed;
            decoder->ParsePayloadInto(rtc::ArrayView<const uint8_t>(payload.data(), payload.size()),
                                      960u, &parsed);
            ASSERT_EQ(1u, parsed.size());
            std::fill(payload.begin(), payload.end(), 0xA5);
            EXPECT_EQ(960u, parsed[0].frame->Duration());
            const int n = opus_decode(reference, copy.data(), static_cast<opus_int32>(copy.size()),
                                      want.data(), 960, 0);
            ASSERT_EQ(960, n);
            auto result = parsed[0].frame->Decode(rtc::ArrayView<int16_t>(got.data(), got.size()));
            ASSERT_TRUE(result.has_value());
            ASSERT_EQ(960u, result->num_decoded_samples);
            // Both decoders have seen identical packets, so the samples must be equal, not just
            // close. Stale bytes or a wrong length in a reused block would show here.
            EXPECT_TRUE(std::equal(want.begin(), want.begin() + n, got.begin()));
        }
    }
    opus_decoder_destroy(reference);
    // Confirms that the bit rates really produced both extremes, without which the reuse of blocks
    // would go largely untested.
    EXPECT_GT(largest, 512u);
    EXPECT_LT(smallest, 100u);

    std::vector<uint8_t> payload = encoder.Encode(960);
    std::vector<AudioDecoder::ParseResult> parsed;
    decoder->ParsePayloadInto(rtc::ArrayView<const uint8_t>(payload.data(), payload.size()), 0u,
                              &parsed);
    // The decoder goes first and the frame afterwards, so the frame's memory must remain valid
    // without its decoder.
    decoder.reset();
    parsed.clear();
}

TEST(OpusFecTest, FecAt16kHzIsCountedAtTheDecoderRate) {
    TestOpusEncoder encoder(16000, 1, OPUS_APPLICATION_VOIP, true);
    AudioDecoderOpusImpl decoder(1, 16000);
    std::vector<int16_t> out(kWebRtcOpusMaxFrameSizePerChannel);
    bool seen = false;
    for (int i = 0; i < 20 && !seen; ++i) {
        std::vector<uint8_t> payload = encoder.Encode(320);
        if (!decoder.PacketHasFec(payload.data(), payload.size())) {
            continue;
        }
        seen = true;
        // 20 ms is 320 samples at 16000 Hz. Counting at Opus's internal 48000 Hz would give 960.
        EXPECT_EQ(320, decoder.PacketDurationRedundant(payload.data(), payload.size()));
        AudioDecoder::SpeechType type;
        EXPECT_EQ(320, decoder.DecodeRedundant(payload.data(), payload.size(), 16000,
                                               out.size() * 2, out.data(), &type));
    }
    EXPECT_TRUE(seen);
}

TEST(OpusDecoderTest, TooSmallOutputIsRefusedBeforeDecoding) {
    TestOpusEncoder encoder(48000, 2, OPUS_APPLICATION_AUDIO, false);
    AudioDecoderOpusImpl decoder(2, 48000);
    std::vector<uint8_t> payload = encoder.Encode(960);
    std::vector<int16_t> out(1920);
    AudioDecoder::SpeechType type;
    // The packet needs 960 * 2 samples, or 3840 bytes, and is offered one byte less. The retry
    // below succeeds with the same packet.
    EXPECT_EQ(-1, decoder.Decode(payload.data(), payload.size(), 48000, 3839, out.data(), &type));
    EXPECT_EQ(1920, decoder.Decode(payload.data(), payload.size(), 48000, 3840, out.data(), &type));
}

TEST(OpusDecoderTest, ShortFramesAt16kHzHaveAKnownDurationAndAreSizeChecked) {
    TestOpusEncoder encoder(16000, 1, OPUS_APPLICATION_RESTRICTED_LOWDELAY, false);
    AudioDecoderOpusImpl decoder(1, 16000);
    // Frames this short exist only in the CELT mode of Opus, which the restricted low-delay
    // application selects.
    std::vector<uint8_t> payload = encoder.Encode(40);  // 2.5 ms
    EXPECT_EQ(40, decoder.PacketDuration(payload.data(), payload.size()));
    std::vector<int16_t> out(40);
    AudioDecoder::SpeechType type;
    // 20 bytes hold 10 samples, while the packet decodes to 40.
    EXPECT_EQ(-1, decoder.Decode(payload.data(), payload.size(), 16000, 20, out.data(), &type));
    EXPECT_EQ(40, decoder.Decode(payload.data(), payload.size(), 16000, 80, out.data(), &type));
}

TEST(OpusInterfaceTest, DtxPayloadsReportComfortNoiseUntilNormalAudio) {
    TestOpusEncoder encoder(48000, 1, OPUS_APPLICATION_AUDIO, false);
    WebRtcOpusDecInst* inst = nullptr;
    ASSERT_EQ(0, WebRtcOpus_DecoderCreate(&inst, 1, 48000));
    std::vector<int16_t> out(kWebRtcOpusMaxFrameSizePerChannel);
    int16_t type = -1;
    std::vector<uint8_t> normal = encoder.Encode(960);
    EXPECT_EQ(960, WebRtcOpus_Decode(inst, normal.data(), normal.size(), out.data(), &type));
    EXPECT_EQ(0, type);
    // An empty payload asks for concealment of a lost packet. It keeps the type of what came
    // before, speech here and comfort noise further down.
    EXPECT_EQ(960, WebRtcOpus_Decode(inst, nullptr, 0, out.data(), &type));
    EXPECT_EQ(0, type);

    // Borrows the first byte of a real packet, which gives mode and frame size. Just that one byte
    // is passed on, so the packet has a header and no audio.
    const uint8_t dtx[2] = {normal[0], 0};
    ASSERT_GT(WebRtcOpus_Decode(inst, dtx, 1, out.data(), &type), 0);
    EXPECT_EQ(2, type);
    EXPECT_GT(WebRtcOpus_Decode(inst, nullptr, 0, out.data(), &type), 0);
    EXPECT_EQ(2, type);

    // Real audio ends the comfort noise state, so the type returns to 0.
    normal = encoder.Encode(960);
    EXPECT_EQ(960, WebRtcOpus_Decode(inst, normal.data(), normal.size(), out.data(), &type));
    EXPECT_EQ(0, type);
    EXPECT_EQ(0, WebRtcOpus_DecoderFree(inst));
    EXPECT_EQ(-1, WebRtcOpus_DecoderFree(nullptr));
}

TEST(OpusInterfaceTest, MalformedAndCeltOnlyPayloads) {
    WebRtcOpusDecInst* inst = nullptr;
    // Opus has no 44100 Hz output rate, so creation fails, and a null place for the result fails
    // as well.
    EXPECT_EQ(-1, WebRtcOpus_DecoderCreate(&inst, 1, 44100));
    EXPECT_EQ(-1, WebRtcOpus_DecoderCreate(nullptr, 1, 48000));
    ASSERT_EQ(0, WebRtcOpus_DecoderCreate(&inst, 1, 48000));

    // The top bit of the first byte marks a CELT-only packet. In-band error correction belongs to
    // the SILK part, so the bytes after it must not be taken for redundancy flags.
    const uint8_t celt[] = {0x80, 0xFF, 0xFF, 0xFF};
    EXPECT_EQ(0, WebRtcOpus_PacketHasFec(celt, sizeof(celt)));
    EXPECT_EQ(0, WebRtcOpus_PacketHasFec(nullptr, 0));
    // Code 3 with a frame count of 0 is not a valid packet.
    const uint8_t bad[] = {0x03, 0x00};
    EXPECT_EQ(0, WebRtcOpus_DurationEstwithFs(inst, bad, sizeof(bad), 48000));
    int16_t type;
    std::vector<int16_t> out(kWebRtcOpusMaxFrameSizePerChannel);
    EXPECT_EQ(-1, WebRtcOpus_Decode(inst, bad, sizeof(bad), out.data(), &type));
    // Length 0 estimates the previous decoded length.
    EXPECT_EQ(960, WebRtcOpus_DurationEstwithFs(inst, nullptr, 0, 48000));
    WebRtcOpus_DecoderFree(inst);
}

}  // namespace
}  // namespace webrtc
