/*
 * Tests which audio formats the built-in factory accepts and what the resulting decoders report,
 * along with format comparison and printing. A table of formats runs through one parameterised
 * test that asks the factory twice, once for support and once for a decoder, and needs both
 * answers to agree. The advertised list is checked separately, since it isn't the same as the set
 * of accepted formats.
 */
#include <sstream>

#include "gtest/gtest.h"
#include "playout/codecs/audio_decoder_factory.h"

namespace webrtc {
namespace {

struct FormatCase {
    SdpAudioFormat format;
    bool supported;
    // The channel count the decoder must report, which can differ from the one in the format.
    // Rejected formats carry 0 here, which is not read.
    size_t channels;
};

class FactoryFormatTest : public ::testing::TestWithParam<FormatCase> {};

TEST_P(FactoryFormatTest, MakesDecoderOnlyForAcceptedFormats) {
    const FormatCase& c = GetParam();
    auto factory = CreateBuiltinAudioDecoderFactory();
    EXPECT_EQ(c.supported, factory->IsSupportedDecoder(c.format));
    auto decoder = factory->MakeAudioDecoder(c.format);
    // Stops the test on a mismatch, so that the branch below runs just for formats that were meant
    // to work.
    ASSERT_EQ(c.supported, decoder != nullptr);
    if (decoder) {
        EXPECT_EQ(c.channels, decoder->Channels());
        EXPECT_EQ(c.format.clockrate_hz, decoder->SampleRateHz());
    }
}

// For Opus the stereo parameter decides the output channels: 48000 Hz with 2 channels gives a mono
// decoder unless stereo is "1", and a value such as "true" rejects the format. At 16000 Hz Opus is
// accepted with 1 channel and refused with 2. Names match in any case, and an unrecognised AAC
// profile value doesn't prevent a decoder.
INSTANTIATE_TEST_SUITE_P(
    Formats, FactoryFormatTest,
    ::testing::Values(FormatCase{SdpAudioFormat("opus", 48000, 2), true, 1},
                      FormatCase{SdpAudioFormat("OPUS", 48000, 2, {{"stereo", "1"}}), true, 2},
                      FormatCase{SdpAudioFormat("opus", 48000, 1, {{"stereo", "0"}}), true, 1},
                      FormatCase{SdpAudioFormat("opus", 48000, 2, {{"stereo", "true"}}), false, 0},
                      FormatCase{SdpAudioFormat("opus", 16000, 1), true, 1},
                      FormatCase{SdpAudioFormat("opus", 16000, 2), false, 0},
                      FormatCase{SdpAudioFormat("opus", 8000, 1), false, 0},
                      FormatCase{SdpAudioFormat("g722", 16000, 1), true, 1},
                      FormatCase{SdpAudioFormat("G722", 16000, 2), false, 0},
                      FormatCase{SdpAudioFormat("g722", 8000, 1), false, 0},
                      FormatCase{SdpAudioFormat("aac", 44100, 2), true, 2},
                      FormatCase{SdpAudioFormat("aac", 48000, 1, {{"profile", "x"}}), true, 1},
                      FormatCase{SdpAudioFormat("pcmu", 8000, 1), false, 0}));

TEST(SdpAudioFormatTest, EqualityIgnoresNameCaseButNotParameters) {
    const SdpAudioFormat a("opus", 48000, 2, {{"stereo", "1"}});
    EXPECT_EQ(a, SdpAudioFormat("OPUS", 48000, 2, {{"stereo", "1"}}));
    const SdpAudioFormat b("opus", 48000, 2, {{"stereo", "0"}});
    EXPECT_NE(a, b);
    // Matches compares name, rate and channels but leaves parameters out, so formats that differ
    // just in stereo still match.
    EXPECT_TRUE(a.Matches(b));
    EXPECT_FALSE(a.Matches(SdpAudioFormat("opus", 16000, 2)));
    EXPECT_FALSE(a.Matches(SdpAudioFormat("opus", 48000, 1)));

    std::ostringstream os;
    os << SdpAudioFormat("opus", 48000, 2, {{"a", "1"}, {"b", "2"}});
    // Parameters print in key order, separated by commas, which keeps the text predictable.
    EXPECT_EQ("{name: opus, clockrate_hz: 48000, num_channels: 2, parameters: {a: 1, b: 2}}",
              os.str());
}

TEST(AudioDecoderFactoryTest, SupportedListAndReferenceCount) {
    auto factory = CreateBuiltinAudioDecoderFactory();
    const auto specs = factory->GetSupportedDecoders();
    ASSERT_EQ(2u, specs.size());
    EXPECT_EQ(SdpAudioFormat("opus", 16000, 1, {{"minptime", "10"}, {"useinbandfec", "1"}}),
              specs[0].format);
    EXPECT_EQ(15600, specs[0].info.default_bitrate_bps);
    EXPECT_FALSE(specs[0].info.allow_comfort_noise);
    EXPECT_TRUE(specs[0].info.supports_network_adaption);
    // The advertised rate is 8000 Hz, while the factory cases above make a G722 decoder at 16000
    // Hz.
    EXPECT_EQ(SdpAudioFormat("G722", 8000, 1), specs[1].format);
    EXPECT_EQ(64000, specs[1].info.max_bitrate_bps);

    // Copying the handle shares one factory, and both handles release it at the end of the test.
    rtc::scoped_refptr<AudioDecoderFactory> second = factory;
    EXPECT_EQ(factory.get(), second.get());
}

}  // namespace
}  // namespace webrtc
