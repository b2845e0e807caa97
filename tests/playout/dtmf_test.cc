/*
 * Tests the DTMF event buffer and the tone generator. The buffer tests parse a payload, insert
 * events and then ask for the event at a given timestamp; GetEvent can also remove events, so the
 * order of the queries is part of each test. The generator tests judge the audio by its power at
 * single frequencies, by the ratio of energies or by comparing samples.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "playout/audio/audio_multi_vector.h"
#include "playout/neteq/dtmf_buffer.h"
#include "playout/neteq/dtmf_tone_generator.h"

namespace webrtc {
namespace {

constexpr double kPi = 3.14159265358979323846;

TEST(DtmfBufferTest, ParseEvent) {
    // The second byte carries the end flag in its top bit and the volume below it. The last two
    // bytes are the duration, high byte first: 0x01 0x40 is 320.
    const uint8_t payload[] = {5, 0x80 | 10, 0x01, 0x40};
    DtmfEvent event;
    ASSERT_EQ(DtmfBuffer::kOK, DtmfBuffer::ParseEvent(1234, payload, 4, &event));
    EXPECT_EQ(5, event.event_no);
    EXPECT_TRUE(event.end_bit);
    EXPECT_EQ(10, event.volume);
    EXPECT_EQ(320, event.duration);
    EXPECT_EQ(1234u, event.timestamp);
    EXPECT_EQ(DtmfBuffer::kPayloadTooShort, DtmfBuffer::ParseEvent(0, payload, 3, &event));
}

TEST(DtmfBufferTest, InsertValidatesAndMerges) {
    DtmfBuffer buffer(8000);
    // Each of the three calls spoils one field, the event number, the volume or the duration, and
    // a refused event must not be stored.
    EXPECT_EQ(DtmfBuffer::kInvalidEventParameters,
              buffer.InsertEvent(DtmfEvent(0, 16, 10, 80, false)));
    EXPECT_EQ(DtmfBuffer::kInvalidEventParameters,
              buffer.InsertEvent(DtmfEvent(0, 1, 64, 80, false)));
    EXPECT_EQ(DtmfBuffer::kInvalidEventParameters,
              buffer.InsertEvent(DtmfEvent(0, 1, 10, 0, false)));
    EXPECT_TRUE(buffer.Empty());

    ASSERT_EQ(0, buffer.InsertEvent(DtmfEvent(1000, 3, 10, 160, false)));
    // The same timestamp and event number update the stored event instead of adding one: the
    // duration grows from 160 to 320 and the end bit is set.
    ASSERT_EQ(0, buffer.InsertEvent(DtmfEvent(1000, 3, 10, 320, true)));
    // After the end bit a retransmission does not extend it.
    ASSERT_EQ(0, buffer.InsertEvent(DtmfEvent(1000, 3, 10, 800, false)));
    EXPECT_EQ(1u, buffer.Length());
    DtmfEvent out;
    ASSERT_TRUE(buffer.GetEvent(1100, &out));
    EXPECT_EQ(320, out.duration);
    EXPECT_TRUE(out.end_bit);
    EXPECT_EQ(DtmfBuffer::kInvalidSampleRate, buffer.SetSampleRate(44100));
}

TEST(DtmfBufferTest, ExtrapolationAndRemoval) {
    DtmfBuffer buffer(8000);  // 560 samples of extrapolation, 80 per frame
    ASSERT_EQ(0, buffer.InsertEvent(DtmfEvent(1000, 1, 10, 400, false)));
    DtmfEvent out;
    EXPECT_FALSE(buffer.GetEvent(900, &out));
    // Without an end bit the event lasts past 1400 by the extrapolation time, and 1960 itself
    // still counts.
    EXPECT_TRUE(buffer.GetEvent(1000 + 400 + 560, &out));
    // Not past the next event's start.
    ASSERT_EQ(0, buffer.InsertEvent(DtmfEvent(1600, 2, 10, 400, true)));
    // The second event starts at 1600 and cuts the extrapolation of the first short, so this query
    // drops the first one and returns the second.
    ASSERT_TRUE(buffer.GetEvent(1700, &out));
    EXPECT_EQ(2, out.event_no);
    EXPECT_EQ(1u, buffer.Length());
    // With its end bit, removed at the call that leaves less than a frame.
    ASSERT_TRUE(buffer.GetEvent(1900, &out));
    EXPECT_EQ(1u, buffer.Length());
    // The event ends at 1600 + 400 = 2000. At 1900 another frame of 80 still fits, since 1980 is
    // below 2000, but from 1930 it would reach 2010, so the event is returned and then removed.
    ASSERT_TRUE(buffer.GetEvent(1930, &out));
    EXPECT_TRUE(buffer.Empty());
}

TEST(DtmfBufferTest, OrderedByTimestampAcrossWrap) {
    DtmfBuffer buffer(16000);
    ASSERT_EQ(0, buffer.InsertEvent(DtmfEvent(100, 4, 10, 160, true)));
    // In wrapping 32-bit time this start lies 356 samples before 100, so the event must come first
    // although it is inserted second and its number is larger.
    ASSERT_EQ(0, buffer.InsertEvent(DtmfEvent(0xFFFFFF00u, 7, 10, 160, true)));
    DtmfEvent out;
    ASSERT_TRUE(buffer.GetEvent(0xFFFFFF10u, &out));
    EXPECT_EQ(7, out.event_no);
    buffer.Flush();
    EXPECT_TRUE(buffer.Empty());
}

// Correlates the signal with a cosine and a sine at f and returns the squared magnitude. The
// result is not normalised by the length, so only ratios between signals of equal length mean
// anything.
double Goertzel(const std::vector<int16_t>& x, int fs, double f) {
    double re = 0.0;
    double im = 0.0;
    for (size_t n = 0; n < x.size(); ++n) {
        re += x[n] * std::cos(2.0 * kPi * f * static_cast<double>(n) / fs);
        im += x[n] * std::sin(2.0 * kPi * f * static_cast<double>(n) / fs);
    }
    return re * re + im * im;
}

TEST(DtmfToneGeneratorTest, TonesAtTheirFrequencies) {
    struct Case {
        int event;
        double low;
        double high;
    } cases[] = {{0, 941, 1336}, {1, 697, 1209}, {9, 852, 1477}, {11, 941, 1477}, {15, 941, 1633}};
    const double all[] = {697, 770, 852, 941, 1209, 1336, 1477, 1633};
    for (int fs : {8000, 16000, 32000, 48000}) {
        for (const Case& c : cases) {
            DtmfToneGenerator generator;
            ASSERT_EQ(0, generator.Init(fs, c.event, 0));
            AudioMultiVector out(2);
            // A tenth of a second gives a resolution of about 10 Hz, fine enough to separate the
            // closest tones in the list, 697 and 770 Hz.
            const size_t n = static_cast<size_t>(fs / 10);
            ASSERT_EQ(static_cast<int>(n), generator.Generate(n, &out));
            std::vector<int16_t> x(n);
            out[0].CopyTo(n, 0, x.data());
            for (size_t i = 0; i < n; ++i) {
                ASSERT_EQ(x[i], out[1][i]);
            }
            const double low = Goertzel(x, fs, c.low);
            const double high = Goertzel(x, fs, c.high);
            // The low tone sits 3 dB below the high one.
            EXPECT_NEAR(10.0 * std::log10(high / low), 3.0, 1.0) << fs << " " << c.event;
            for (double f : all) {
                if (f != c.low && f != c.high) {
                    // Every other tone must be at least 20 dB below the weaker of the two expected
                    // ones.
                    EXPECT_LT(Goertzel(x, fs, f), low / 100.0) << fs << " " << c.event << " " << f;
                }
            }
        }
    }
}

TEST(DtmfToneGeneratorTest, InitAndAttenuation) {
    DtmfToneGenerator generator;
    AudioMultiVector out(1);
    // Generating before Init fails and leaves the output empty.
    EXPECT_EQ(DtmfToneGenerator::kNotInitialized, generator.Generate(80, &out));
    EXPECT_TRUE(out.Empty());
    EXPECT_EQ(DtmfToneGenerator::kParameterError, generator.Init(8000, 16, 0));
    EXPECT_EQ(DtmfToneGenerator::kParameterError, generator.Init(8000, 1, 64));
    EXPECT_FALSE(generator.initialized());

    // 44.1 kHz uses the 16 kHz tables.
    DtmfToneGenerator at44;
    DtmfToneGenerator at16;
    ASSERT_EQ(0, at44.Init(44100, 5, 0));
    ASSERT_EQ(0, at16.Init(16000, 5, 0));
    AudioMultiVector a(1);
    AudioMultiVector b(1);
    at44.Generate(160, &a);
    at16.Generate(160, &b);
    for (size_t i = 0; i < 160; ++i) {
        ASSERT_EQ(a[0][i], b[0][i]);
    }

    // 20 dB of attenuation is a tenth of the amplitude.
    DtmfToneGenerator loud;
    DtmfToneGenerator quiet;
    loud.Init(8000, 2, 0);
    quiet.Init(8000, 2, 20);
    AudioMultiVector l(1);
    AudioMultiVector q(1);
    loud.Generate(800, &l);
    quiet.Generate(800, &q);
    double el = 0.0;
    double eq = 0.0;
    for (size_t i = 0; i < 800; ++i) {
        el += l[0][i] * l[0][i];
        eq += q[0][i] * q[0][i];
    }
    // Energies are compared, so a tenth of the amplitude is a hundredth of the energy, and 10 *
    // log10(100) = 20.
    EXPECT_NEAR(10.0 * std::log10(el / eq), 20.0, 0.5);
    generator.Reset();
    EXPECT_FALSE(generator.initialized());
    // This generator is initialised, so the error comes from the null output alone.
    EXPECT_EQ(DtmfToneGenerator::kParameterError, loud.Generate(10, nullptr));
}

}  // namespace
}  // namespace webrtc
