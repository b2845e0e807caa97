/*
 * Tests the AAC and G722 decoders that hand their work to create, decode and close functions
 * supplied by the host application. Fake host functions record calls and return sizes chosen by
 * the test, all through one global state pointer that the fixture sets before and clears after
 * each test. The cases cover when the host is called, how its reported size is checked before
 * samples reach the caller, and which functions a decoder uses once the installed ones change. The
 * last test runs outside the fixture, with functions that need no shared state, while another
 * thread keeps installing them.
 */
#include <string.h>

#include <atomic>
#include <memory>
#include <thread>
#include <vector>

#include "gtest/gtest.h"
#include "playout/codecs/audio_decoder_aac.h"
#include "playout/codecs/audio_decoder_factory.h"
#include "playout/codecs/audio_decoder_g722.h"

namespace webrtc {
namespace {

// A host AAC decoder standing in for the application's: it writes a ramp of
// `write_bytes` bytes and reports `report_bytes`.
struct TestHostDecoder {
    int rate = 0;
    int channels = 0;
    int decode_calls = 0;
};

// Controls and records the fake host. Bytes written and bytes reported are separate, so a test can
// claim an absurd size without the fake itself writing out of bounds.
struct HostState {
    int created = 0;
    int closed = 0;
    int last_create_rate = 0;
    int last_create_channels = 0;
    int result = 0;
    unsigned write_bytes = 0;
    unsigned report_bytes = 0;
    // Owns the handles until the fixture ends, so a test can still inspect a decoder's call count
    // after it was closed.
    std::vector<std::unique_ptr<TestHostDecoder>> handles;
};

// The host functions take no context argument, so they reach the current test's state through this
// pointer. It is null outside the fixture.
HostState* g_state = nullptr;

void* HostCreate(int rate, int channels) {
    ++g_state->created;
    g_state->last_create_rate = rate;
    g_state->last_create_channels = channels;
    g_state->handles.push_back(std::make_unique<TestHostDecoder>());
    g_state->handles.back()->rate = rate;
    g_state->handles.back()->channels = channels;
    return g_state->handles.back().get();
}

int HostDecode(void* handle, const uint8_t*, int, uint8_t* out, unsigned* out_bytes) {
    ++static_cast<TestHostDecoder*>(handle)->decode_calls;
    for (unsigned i = 0; i < g_state->write_bytes; ++i) {
        // The ramp restarts after 255, since the value is cut to one byte.
        out[i] = static_cast<uint8_t>(i);
    }
    *out_bytes = g_state->report_bytes;
    return g_state->result;
}

// Counts without freeing, because the handle stays owned by the state.
void HostClose(void*) { ++g_state->closed; }

// One decode through the engine's interface, which opens the host's decoder.
int DecodeOnce(AudioDecoder& decoder) {
    // Room for two channels of the longest decode. The size is passed to Decode in bytes, hence
    // the factor of 2 there.
    std::vector<int16_t> out(HostAudioDecoder::kMaxDecodedSamplesPerChannel * 2);
    const uint8_t payload[1] = {0};
    AudioDecoder::SpeechType type;
    return decoder.Decode(payload, sizeof(payload), decoder.SampleRateHz(), out.size() * 2,
                          out.data(), &type);
}

// Reports 2 bytes, which is one sample, and touches neither handle nor output. A result of 1
// therefore shows that this function ran instead of HostDecode.
int OtherDecode(void*, const uint8_t*, int, uint8_t*, unsigned* out_bytes) {
    *out_bytes = 2;
    return 0;
}

class HostDecoderTest : public ::testing::Test {
protected:
    void SetUp() override {
        g_state = &state_;
        SetAacDecoderFuncs(HostCreate, HostDecode, HostClose);
    }
    void TearDown() override {
        // The functions go before the state pointer, so none that depend on it stay installed.
        // Decoders local to a test are destroyed before this runs, and their close calls still
        // find the state.
        SetAacDecoderFuncs(nullptr, nullptr, nullptr);
        SetG722DecoderFuncs(nullptr, nullptr, nullptr);
        g_state = nullptr;
    }

    HostState state_;
};

TEST_F(HostDecoderTest, FactoryMakesAacWithHalvedCreateRateForProfile4) {
    auto factory = CreateBuiltinAudioDecoderFactory();
    auto decoder = factory->MakeAudioDecoder(SdpAudioFormat("aac", 48000, 2, {{"profile", "4"}}));
    ASSERT_TRUE(decoder);
    // Needed before the checks below, as the host's create runs at the first decode.
    DecodeOnce(*decoder);
    EXPECT_EQ(24000, state_.last_create_rate);
    EXPECT_EQ(2, state_.last_create_channels);
    // Just the rate passed to the host is halved, 48000 to 24000. Callers still see the full
    // output rate.
    EXPECT_EQ(48000, decoder->SampleRateHz());
    EXPECT_EQ(2u, decoder->Channels());
    EXPECT_EQ(-2, decoder->PacketDuration(nullptr, 0));

    // Assigning the new decoder destroys the previous one, which accounts for the single close
    // counted below.
    decoder = factory->MakeAudioDecoder(SdpAudioFormat("AAC", 44100, 1));
    DecodeOnce(*decoder);
    EXPECT_EQ(44100, state_.last_create_rate);
    EXPECT_EQ(1, state_.closed);
    decoder.reset();
    EXPECT_EQ(2, state_.closed);
}

struct HostDecodeCase {
    int result;
    unsigned write_bytes;
    unsigned report_bytes;
    int expected;  // samples or -1
};

class HostDecodeResultTest : public HostDecoderTest,
                             public ::testing::WithParamInterface<HostDecodeCase> {};

TEST_P(HostDecodeResultTest, ReportedSizeIsCheckedBeforeCopy) {
    const HostDecodeCase c = GetParam();
    state_.result = c.result;
    state_.write_bytes = c.write_bytes;
    state_.report_bytes = c.report_bytes;
    AudioDecoderAacImpl decoder(2, 48000, 2);
    const uint8_t payload[8] = {};
    // Canary after the engine's 5760-samples-per-channel buffer.
    std::vector<int16_t> out(5760 * 2 + 16, 0x5A5A);
    // Starts as comfort noise so that the switch to speech is visible. It has to happen on
    // failures as well.
    AudioDecoder::SpeechType type = AudioDecoder::kComfortNoise;
    EXPECT_EQ(c.expected,
              decoder.Decode(payload, sizeof(payload), 48000, 5760 * 4, out.data(), &type));
    EXPECT_EQ(AudioDecoder::kSpeech, type);
    for (size_t i = 5760 * 2; i < out.size(); ++i) {
        ASSERT_EQ(0x5A5A, out[i]);
    }
    if (c.expected > 0) {
        uint8_t expected_bytes[4] = {0, 1, 2, 3};
        EXPECT_EQ(0, memcmp(out.data(), expected_bytes, 4));
    } else {
        // On failure the caller's buffer is untouched even where the host wrote 64 bytes, so the
        // host's output must not go there directly.
        EXPECT_EQ(0x5A5A, out[0]);
    }
}

// Samples are counted over both channels, at two bytes each: 4096 bytes give 2048. The limit is
// 5760 * 2 * 2 = 23040 bytes, or 11520 samples, and the next case claims just one sample more. The
// oversized claims write only 64 bytes.
INSTANTIATE_TEST_SUITE_P(
    Reports, HostDecodeResultTest,
    ::testing::Values(HostDecodeCase{0, 4096, 4096, 2048},           // normal frame
                      HostDecodeCase{0, 0, 0, -1},                   // success without audio
                      HostDecodeCase{-3, 4096, 4096, -1},            // host failure
                      HostDecodeCase{0, 5760 * 4, 5760 * 4, 11520},  // exactly full
                      HostDecodeCase{0, 64, 5760 * 4 + 2, -1},       // claims more than room
                      HostDecodeCase{0, 64, 0xFFFFFFFFu, -1}));      // absurd claim

TEST_F(HostDecoderTest, FrameDecodeRespectsTheViewSize) {
    state_.write_bytes = 4096;
    state_.report_bytes = 4096;
    AudioDecoderAacImpl decoder(1, 48000, 2);
    auto results =
        decoder.ParsePayload(rtc::Buffer(reinterpret_cast<const uint8_t*>("abc"), 3), 77u);
    ASSERT_EQ(1u, results.size());
    EXPECT_EQ(77u, results[0].timestamp);
    EXPECT_EQ(0, results[0].priority);
    // The length of a host-decoded frame isn't known before decoding, so it reports 0.
    EXPECT_EQ(0u, results[0].frame->Duration());

    std::vector<int16_t> out(2048 + 8, 0x1234);
    // The host delivers 2048 samples but the view holds 1000, so the frame gives no result and
    // nothing is copied, not even the part that would fit.
    EXPECT_FALSE(results[0].frame->Decode(rtc::ArrayView<int16_t>(out.data(), 1000)).has_value());
    for (size_t i = 0; i < out.size(); ++i) {
        ASSERT_EQ(0x1234, out[i]);
    }
    // The same frame decodes again after the refusal, so its payload was kept. A view of exactly
    // the needed size is enough.
    auto decoded = results[0].frame->Decode(rtc::ArrayView<int16_t>(out.data(), 2048));
    ASSERT_TRUE(decoded.has_value());
    EXPECT_EQ(2048u, decoded->num_decoded_samples);
    EXPECT_EQ(0x1234, out[2048]);
}

TEST_F(HostDecoderTest, DecoderKeepsTheFunctionsItWasMadeWith) {
    state_.write_bytes = 8;
    state_.report_bytes = 8;
    AudioDecoderAacImpl early(1, 48000, 1);
    // Installed between the two constructors. The host handles don't exist yet, so this shows that
    // the functions are fixed at construction and not at the first decode.
    SetAacDecoderFuncs(HostCreate, OtherDecode, HostClose);
    AudioDecoderAacImpl late(1, 48000, 1);
    std::vector<int16_t> out(5760);
    AudioDecoder::SpeechType type;
    const uint8_t payload[1] = {0};
    EXPECT_EQ(4, early.Decode(payload, 1, 48000, out.size() * 2, out.data(), &type));
    EXPECT_EQ(1, late.Decode(payload, 1, 48000, out.size() * 2, out.data(), &type));
    // Handle 0 belongs to early, which decoded first. The decode by late went to OtherDecode and
    // isn't counted.
    EXPECT_EQ(1, state_.handles[0]->decode_calls);
}

TEST_F(HostDecoderTest, WithoutHostFunctionsNothingDecodes) {
    SetAacDecoderFuncs(nullptr, nullptr, nullptr);
    auto factory = CreateBuiltinAudioDecoderFactory();
    // The factory still makes decoders and they still split payloads into frames. The missing host
    // shows up just as an empty decode result.
    auto aac = factory->MakeAudioDecoder(SdpAudioFormat("aac", 48000, 1));
    auto g722 = factory->MakeAudioDecoder(SdpAudioFormat("g722", 16000, 1));
    ASSERT_TRUE(aac);
    ASSERT_TRUE(g722);
    EXPECT_EQ(16000, g722->SampleRateHz());
    std::vector<int16_t> out(5760);
    for (AudioDecoder* decoder : {aac.get(), g722.get()}) {
        auto results =
            decoder->ParsePayload(rtc::Buffer(reinterpret_cast<const uint8_t*>("x"), 1), 5u);
        ASSERT_EQ(1u, results.size());
        EXPECT_FALSE(results[0].frame->Decode(rtc::ArrayView<int16_t>(out.data(), out.size())));
    }
    EXPECT_EQ(0, state_.created);
}

TEST_F(HostDecoderTest, G722DecodesOnlyWithItsOwnFunctions) {
    state_.write_bytes = 640;
    state_.report_bytes = 640;
    SetG722DecoderFuncs(HostCreate, HostDecode, HostClose);
    AudioDecoderG722Impl decoder(1, 16000);
    std::vector<int16_t> out(5760);
    AudioDecoder::SpeechType type;
    const uint8_t payload[160] = {};
    // 640 reported bytes are 320 samples, or 20 ms at 16000 Hz.
    EXPECT_EQ(320,
              decoder.Decode(payload, sizeof(payload), 16000, out.size() * 2, out.data(), &type));
    EXPECT_EQ(16000, state_.last_create_rate);
}

// The engine makes a decoder on the thread that inserts packets, which holds the library's
// locks; the host's create runs at the first decode instead, once, and close only after it.
TEST_F(HostDecoderTest, HostDecoderIsCreatedAtTheFirstDecode) {
    state_.write_bytes = 8;
    state_.report_bytes = 8;
    auto factory = CreateBuiltinAudioDecoderFactory();
    for (const SdpAudioFormat& format :
         {SdpAudioFormat("aac", 44100, 1), SdpAudioFormat("g722", 16000, 1)}) {
        SetG722DecoderFuncs(HostCreate, HostDecode, HostClose);
        // Both formats share one state, so the counters start over for each.
        state_.created = 0;
        state_.closed = 0;
        auto unused = factory->MakeAudioDecoder(format);
        ASSERT_TRUE(unused) << format.name;
        // Parsing alone must not reach the host either. The frames are dropped before the decoder,
        // and since no handle was created, no close may follow.
        auto parsed =
            unused->ParsePayload(rtc::Buffer(reinterpret_cast<const uint8_t*>("x"), 1), 0);
        EXPECT_EQ(1u, parsed.size()) << format.name;
        parsed.clear();
        unused.reset();
        EXPECT_EQ(0, state_.created) << format.name;
        EXPECT_EQ(0, state_.closed) << format.name;

        auto decoder = factory->MakeAudioDecoder(format);
        EXPECT_EQ(0, state_.created) << format.name;
        EXPECT_EQ(4, DecodeOnce(*decoder)) << format.name;
        // The second decode reuses the handle from the first, so the create count stays at 1.
        EXPECT_EQ(4, DecodeOnce(*decoder)) << format.name;
        EXPECT_EQ(1, state_.created) << format.name;
        decoder.reset();
        EXPECT_EQ(1, state_.closed) << format.name;
    }
}

// Returns the address of a static as a non-null handle. It stays away from g_state, which is null
// in the test that uses it.
void* CountingCreate(int, int) {
    static int dummy;
    return &dummy;
}

void CountingClose(void*) {}

// Jitter-buffer starts store the functions while other engines make decoders.
TEST(HostDecoderFuncsTest, StoreWhileDecodersAreMade) {
    SetAacDecoderFuncs(CountingCreate, OtherDecode, CountingClose);
    std::atomic<bool> stop{false};
    std::thread writer([&stop] {
        while (!stop.load()) {
            SetAacDecoderFuncs(CountingCreate, OtherDecode, CountingClose);
        }
    });
    std::vector<int16_t> out(5760);
    const uint8_t payload[1] = {0};
    int decoded = 0;
    for (int i = 0; i < 2000; ++i) {
        AudioDecoderAacImpl decoder(1, 48000, 1);
        AudioDecoder::SpeechType type;
        // A decoder that missed any of the three functions would not return the one sample of
        // OtherDecode, so each success shows a usable set was picked up during the writes.
        if (decoder.Decode(payload, 1, 48000, out.size() * 2, out.data(), &type) == 1) {
            ++decoded;
        }
    }
    stop = true;
    // The writer has to be finished before the functions are cleared, or it could install them
    // again for later tests.
    writer.join();
    SetAacDecoderFuncs(nullptr, nullptr, nullptr);
    EXPECT_EQ(2000, decoded);
}

}  // namespace
}  // namespace webrtc
