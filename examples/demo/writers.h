// Output files of the demo host: a WAV file of the received PCM and an Annex-B .h264 file
// of the received video.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>

namespace demo {

// 16-bit PCM WAV. The header is written at open with zero sizes and completed at Close,
// so a file cut short by a crash still holds its samples.
class WavWriter {
public:
    WavWriter() = default;
    ~WavWriter();
    WavWriter(const WavWriter&) = delete;
    WavWriter& operator=(const WavWriter&) = delete;

    bool Open(const std::string& path, int sample_rate, int channels, std::string* why);
    bool is_open() const { return mFile != nullptr; }
    int sample_rate() const { return mRate; }
    int channels() const { return mChannels; }
    // Interleaved samples, `bytes` a whole number of sample frames.
    bool Write(const uint8_t* data, size_t bytes);
    bool Close();
    uint64_t data_bytes() const { return mDataBytes; }

private:
    std::FILE* mFile = nullptr;
    int mRate = 0;
    int mChannels = 0;
    uint64_t mDataBytes = 0;
};

// Raw Annex-B byte stream: access units written one after another as they come.
class AnnexBWriter {
public:
    AnnexBWriter() = default;
    ~AnnexBWriter();
    AnnexBWriter(const AnnexBWriter&) = delete;
    AnnexBWriter& operator=(const AnnexBWriter&) = delete;

    bool Open(const std::string& path, std::string* why);
    bool Write(const uint8_t* data, size_t bytes);
    bool Close();
    uint64_t frames() const { return mFrames; }

private:
    std::FILE* mFile = nullptr;
    uint64_t mFrames = 0;
};

}  // namespace demo
