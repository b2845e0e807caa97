/*
 * Synthesises a swept tone, encodes it to Opus and judges by level whether received PCM still
 * carries it. AudioEncoder pulls every block from its own ToneSweep, and a block that then fails
 * to encode has still advanced the sweep. Check ok() first: without an encoder, EncodeNext only
 * returns false.
 */
#include "demo/audio_source.h"

#include <opus/opus.h>

#include <cmath>

namespace demo {

void ToneSweep::Next(int16_t* out, int count) {
    constexpr double kPi = 3.14159265358979323846;
    constexpr int64_t kPeriod = 4 * kAudioRate;
    for (int i = 0; i < count; ++i, ++mSample) {
        const double t = static_cast<double>(mSample % kPeriod) / kPeriod;
        const double freq = 220.0 * std::pow(2.0, 3.0 * t);
        // Summing steps keeps the phase continuous while the frequency moves. At sample 96000, t
        // is 0.5 and freq about 622 Hz. The largest step is about 0.23 radians, so one subtraction
        // below is enough.
        mPhase += 2.0 * kPi * freq / kAudioRate;
        if (mPhase > 2.0 * kPi) mPhase -= 2.0 * kPi;
        out[i] = static_cast<int16_t>(std::lround(kToneAmplitude * std::sin(mPhase)));
    }
}

AudioEncoder::AudioEncoder(int kbps) {
    int err = 0;
    mEncoder = opus_encoder_create(kAudioRate, 1, OPUS_APPLICATION_AUDIO, &err);
    if (mEncoder == nullptr || err != OPUS_OK) {
        mError = std::string("libopus could not create an encoder: ") + opus_strerror(err);
        mEncoder = nullptr;
        return;
    }
    opus_encoder_ctl(mEncoder, OPUS_SET_BITRATE(kbps * 1000));
}

AudioEncoder::~AudioEncoder() {
    if (mEncoder != nullptr) opus_encoder_destroy(mEncoder);
}

bool AudioEncoder::ok(std::string* why) const {
    if (why != nullptr) *why = mError;
    return mEncoder != nullptr;
}

bool AudioEncoder::EncodeNext(std::vector<uint8_t>* packet) {
    if (mEncoder == nullptr) return false;
    int16_t pcm[kAudioFrameSamples];
    mSweep.Next(pcm, kAudioFrameSamples);
    // Room for opus_encode to write into; the vector is cut to the real packet length afterwards.
    packet->resize(1500);
    const opus_int32 n = opus_encode(mEncoder, pcm, kAudioFrameSamples, packet->data(),
                                     static_cast<opus_int32>(packet->size()));
    if (n <= 0) return false;
    packet->resize(static_cast<size_t>(n));
    return true;
}

double RmsLevel(const int16_t* samples, size_t count) {
    if (count == 0) return 0.0;
    double sum = 0.0;
    for (size_t i = 0; i < count; ++i) sum += static_cast<double>(samples[i]) * samples[i];
    return std::sqrt(sum / static_cast<double>(count));
}

bool ToneLevelIsOff(double rms) {
    // About 5657 for a peak of 8000, so levels from roughly 4005 to 7993 pass.
    const double expected = kToneAmplitude / std::sqrt(2.0);
    return rms < expected * 0.708 || rms > expected * 1.413;
}

}  // namespace demo
