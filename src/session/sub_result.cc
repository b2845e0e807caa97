/*
 * Gives each video track description its own parameter-set buffer, either copied from another
 * description or assembled from separate units. Both ways allocate through Realloc, which sets
 * pointer and length together, so a failed allocation leaves null and 0.
 */
#include "session/sub_result.h"

#include <cstdlib>
#include <cstring>
#include <limits>

namespace vexqorm {

namespace {

constexpr uint8_t kStartCode[4] = {0, 0, 0, 1};

uint8_t* AppendUnit(uint8_t* out, const uint8_t* unit, uint32_t len) {
    memcpy(out, kStartCode, sizeof(kStartCode));
    memcpy(out + sizeof(kStartCode), unit, len);
    return out + sizeof(kStartCode) + len;
}

}  // namespace

VideoSubResult::VideoSubResult(const VideoSubResult& other) { CopyFields(other); }

// Self-assignment must stop here, since Realloc(0) would free the very bytes to be copied. The old
// buffer is dropped first because CopyFields leaves it alone when the other object has none.
VideoSubResult& VideoSubResult::operator=(const VideoSubResult& other) {
    if (this != &other) {
        Realloc(0);
        CopyFields(other);
    }
    return *this;
}

VideoSubResult::~VideoSubResult() { free(mParamSets); }

void VideoSubResult::CopyFields(const VideoSubResult& other) {
    mHaveVideo = other.mHaveVideo;
    mMsid = other.mMsid;
    mSsrc = other.mSsrc;
    mPayloadType = other.mPayloadType;
    mCodec = other.mCodec;
    mWidth = other.mWidth;
    mHeight = other.mHeight;
    mProfile = other.mProfile;
    mLevel = other.mLevel;
    if (other.mParamSetsLen > 0 && other.mParamSets != nullptr) {
        Realloc(other.mParamSetsLen);
        if (mParamSets != nullptr) {
            memcpy(mParamSets, other.mParamSets, static_cast<size_t>(mParamSetsLen));
        }
    }
}

void VideoSubResult::Realloc(int32_t size) {
    free(mParamSets);
    mParamSets = nullptr;
    mParamSetsLen = 0;
    if (size > 0) {
        mParamSets = static_cast<uint8_t*>(malloc(static_cast<size_t>(size)));
        if (mParamSets != nullptr) {
            mParamSetsLen = size;
        }
    }
}

// The sources must not point into mParamSets, which Realloc frees before they are read. Input
// refused before that point leaves the old sets in place; a failed allocation loses them.
void VideoSubResult::CopySpsPps(const uint8_t* vps, uint32_t vpsLen, const uint8_t* sps,
                                uint32_t spsLen, const uint8_t* pps, uint32_t ppsLen) {
    if (spsLen == 0 || ppsLen == 0 || sps == nullptr || pps == nullptr) {
        return;
    }
    bool withVps = vpsLen > 0 && vps != nullptr;
    // Summed in 64 bits so that the lengths cannot wrap before the int32 limit is checked. An SPS
    // of 20 bytes and a PPS of 4 need 32; a VPS of 24 makes it 60.
    uint64_t total = static_cast<uint64_t>(spsLen) + ppsLen + 8;
    if (withVps) {
        total += static_cast<uint64_t>(vpsLen) + 4;
    }
    if (total > static_cast<uint64_t>(std::numeric_limits<int32_t>::max())) {
        return;
    }
    Realloc(static_cast<int32_t>(total));
    if (mParamSets == nullptr) {
        return;
    }
    uint8_t* out = mParamSets;
    if (withVps) {
        out = AppendUnit(out, vps, vpsLen);
    }
    out = AppendUnit(out, sps, spsLen);
    AppendUnit(out, pps, ppsLen);
}

}  // namespace vexqorm
