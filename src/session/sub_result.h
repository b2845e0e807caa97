#pragma once

// The negotiated audio and video tracks of a subscription.

#include <cstdint>
#include <string>

#include "signalling/wire/media_params.h"

namespace vexqorm {

// Negotiated description of a subscription's audio track.
struct AudioSubResult {
    AudioSubResult() = default;
    AudioSubResult(const AudioSubResult& other) = default;
    AudioSubResult& operator=(const AudioSubResult& other) = default;

    bool mHaveAudio = false;
    std::string mMsid;
    uint32_t mSsrc = 0;
    uint32_t mPayloadType = 1;
    // A brix::RtcpAppAudioCodecType.
    int32_t mCodec = brix::kRtcpAppAudioCodecOpus;
    int32_t mProfile = 0;
    int32_t mSampleRate = 48000;
    int32_t mChannels = 1;
    int32_t mRtpRate = 48000;
};

// Negotiated description of a subscription's video track. Owns its parameter-set buffer;
// copies never share it.
class VideoSubResult {
public:
    VideoSubResult() = default;
    VideoSubResult(const VideoSubResult& other);
    VideoSubResult& operator=(const VideoSubResult& other);
    virtual ~VideoSubResult();

    // Drops the buffer; allocates `size` bytes when size > 0 (left empty when that fails).
    void Realloc(int32_t size);
    // Writes the sets in Annex-B form, each after a 4-byte start code. The VPS is given for
    // H.265 only. Does nothing without both an SPS and a PPS.
    void CopySpsPps(const uint8_t* vps, uint32_t vpsLen, const uint8_t* sps, uint32_t spsLen,
                    const uint8_t* pps, uint32_t ppsLen);

    bool mHaveVideo = false;
    std::string mMsid;
    uint32_t mSsrc = 0;
    uint32_t mPayloadType = 0;
    // A brix::RtcpAppVideoCodecType.
    int32_t mCodec = 0;
    int32_t mParamSetsLen = 0;
    uint8_t* mParamSets = nullptr;
    int32_t mWidth = 960;
    int32_t mHeight = 540;
    int32_t mProfile = 66;
    int32_t mLevel = 51;

private:
    void CopyFields(const VideoSubResult& other);
};

}  // namespace vexqorm
