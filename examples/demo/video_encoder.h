// H.264 encoding of the test pattern with libx264: Annex-B access units, parameter sets
// repeated in every key frame, no B-frames, constant frame rate.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "demo/test_pattern.h"

struct x264_t;

namespace demo {

struct VideoSettings {
    int width = 640;
    int height = 360;
    int fps = 30;
    int kbps = 1000;
    int keyint_seconds = 2;
};

struct EncodedVideo {
    std::vector<uint8_t> annexb;  // every NAL unit of the picture with start codes
    bool key = false;
    int64_t index = 0;  // frame number from 0
};

class VideoEncoder {
public:
    explicit VideoEncoder(const VideoSettings& settings);
    ~VideoEncoder();
    VideoEncoder(const VideoEncoder&) = delete;
    VideoEncoder& operator=(const VideoEncoder&) = delete;

    // False with a reason when libx264 refused the settings.
    bool ok(std::string* why) const;
    // Draws frame `index` with the clock at `clock_ms` and encodes it, as a key frame when
    // `key` asks for one (a receiver's picture request); false when the encoder produced
    // nothing for this picture.
    bool Encode(int64_t index, int64_t clock_ms, EncodedVideo* out, bool key = false);
    const VideoSettings& settings() const { return mSettings; }

private:
    VideoSettings mSettings;
    x264_t* mEncoder = nullptr;
    std::string mError;
    I420Frame mFrame;
};

}  // namespace demo
