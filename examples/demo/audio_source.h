// The demo's audio: a tone sweep at 48 kHz, mono, encoded with libopus in 20 ms frames.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

struct OpusEncoder;

namespace demo {

constexpr int kAudioRate = 48000;
constexpr int kAudioFrameMs = 20;
constexpr int kAudioFrameSamples = kAudioRate * kAudioFrameMs / 1000;
// Peak of the sweep; its RMS level is this over the square root of two.
constexpr double kToneAmplitude = 8000.0;

// A sine whose frequency rises from 220 Hz to 1760 Hz over 4 s and starts again, with a
// continuous phase, so every frame is steady in level and distinct in pitch.
class ToneSweep {
public:
    // The next `count` samples.
    void Next(int16_t* out, int count);

private:
    int64_t mSample = 0;
    double mPhase = 0.0;
};

class AudioEncoder {
public:
    explicit AudioEncoder(int kbps = 64);
    ~AudioEncoder();
    AudioEncoder(const AudioEncoder&) = delete;
    AudioEncoder& operator=(const AudioEncoder&) = delete;

    bool ok(std::string* why) const;
    // Encodes the next 20 ms of the sweep into one Opus packet.
    bool EncodeNext(std::vector<uint8_t>* packet);

private:
    OpusEncoder* mEncoder = nullptr;
    std::string mError;
    ToneSweep mSweep;
};

// Level of a block of 16-bit samples in RMS.
double RmsLevel(const int16_t* samples, size_t count);
// True when a received block's level lies more than 3 dB off the sweep's: a clean block
// keeps the tone's level, concealment fades it or fills in something else.
bool ToneLevelIsOff(double rms);

}  // namespace demo
