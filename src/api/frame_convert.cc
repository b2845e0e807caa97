/*
 * Turns encoded video from the host into start-code form inside the caller's buffer, and wraps
 * engine frames in host records. The rewriting works in place because a length prefix and the
 * start code are both four bytes, so no NAL data moves. H.264 framing is detected once and then
 * cached through framing, while H.265 input is tested on every call. In the other direction
 * frame_to_host selects by format and alloc_frame copies the payload, so the record does not
 * depend on the engine frame's buffer.
 */
#include "api/frame_convert.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

constexpr uint8_t kStartCode[4] = {0, 0, 0, 1};

uint32_t ReadBe32(const uint8_t* p) {
    return (static_cast<uint32_t>(p[0]) << 24) | (static_cast<uint32_t>(p[1]) << 16) |
           (static_cast<uint32_t>(p[2]) << 8) | static_cast<uint32_t>(p[3]);
}

// Walks the payload as length prefixes without writing; true when it ends exactly at the end.
bool WalkEndsAtSize(const uint8_t* data, int64_t size) {
    int64_t pos = 0;
    // Needs at least one byte after the prefix, so a bare prefix at the end stops the walk at size
    // - 4 and the result is false.
    while (pos + 4 < size) {
        const int64_t length = ReadBe32(data + pos);
        if (length > kMaxH264NalLength) {
            break;
        }
        pos += length + 4;
    }
    return pos == size;
}

}  // namespace

//  Length-prefixed input, one NAL unit after the other:
//  +---------------------+-------------+---------------------+-----
//  | length (4, BE)      | NAL unit    | length (4, BE)      | ...
//  +---------------------+-------------+---------------------+-----
//  becomes, in place, 00 00 00 01 | NAL unit | 00 00 00 01 | ...
bool RewriteLengthPrefixesH264(uint8_t* data, int64_t size) {
    int64_t pos = 0;
    while (pos + 4 < size) {
        const int64_t length = ReadBe32(data + pos);
        if (length > kMaxH264NalLength) {
            return false;
        }
        // The length was read above, before its bytes are overwritten here. When a later length is
        // refused, the earlier prefixes have already been replaced.
        std::memcpy(data + pos, kStartCode, 4);
        pos += length + 4;
    }
    return pos == size;
}

bool ConvertH264ToAnnexB(uint8_t* data, int64_t size, int& framing) {
    if (data == nullptr || size <= 4) {
        return false;
    }
    int detected = framing;
    bool treatAsLength = false;
    if (detected == -1) {
        if (data[0] != 0 || data[1] != 0) {
            // A non-zero first byte means a length of at least 16777216, which the rewrite below
            // then refuses.
            detected = 1;
        } else if (data[2] == 0 && (data[3] == 1 || data[3] == 0)) {
            detected = 0;
        } else if (data[2] == 1) {
            // 00 00 01 may be a three-byte start code or a length of 256 to 511 bytes.
            if (WalkEndsAtSize(data, size)) {
                // With 00 00 01 2C and size 304, the length 300 plus 4 lands exactly on 304.
                // detected stays -1, so framing is not cached and the next frame is examined
                // afresh.
                treatAsLength = true;
            } else {
                detected = 0;
            }
        } else {
            // Here the prefix reads as a length of 2 to 255 or 512 to 65535.
            detected = 1;
        }
    }
    if (detected != 0 || treatAsLength) {
        if (!RewriteLengthPrefixesH264(data, size)) {
            return false;
        }
    }
    if (detected == 0 || detected == 1) {
        framing = detected;
    }
    return true;
}

bool ConvertHevcToAnnexB(uint8_t* data, int64_t size) {
    if (data == nullptr || size <= 4) {
        return true;
    }
    if ((data[0] == 0 && data[1] == 0 && data[2] == 1) ||
        (data[1] == 0 && data[2] == 0 && data[3] == 1)) {
        return true;
    }
    int64_t pos = 0;
    while (pos + 4 < size) {
        const int64_t length = ReadBe32(data + pos);
        // Checked before the write: in 20 bytes, a length of 6 moves pos to 10, then a length of
        // 50 gives 64 and ends the walk.
        if (pos + 4 + length > size) {
            break;
        }
        std::memcpy(data + pos, kStartCode, 4);
        pos += length + 4;
    }
    return pos == size;
}

lur_frame* alloc_frame(const uint8_t* src, int32_t size, int32_t type, uint32_t uid) {
    auto* frame = static_cast<lur_frame*>(std::calloc(1, sizeof(lur_frame)));
    if (frame == nullptr) {
        return nullptr;
    }
    const size_t bytes = size > 0 ? static_cast<size_t>(size) : 0;
    // At least one byte is requested because malloc(0) may return null, which would look like a
    // failed allocation.
    frame->data = static_cast<uint8_t*>(std::malloc(bytes > 0 ? bytes : 1));
    if (frame->data == nullptr) {
        std::free(frame);
        return nullptr;
    }
    if (src != nullptr && bytes > 0) {
        std::memcpy(frame->data, src, bytes);
    }
    frame->size = size > 0 ? size : 0;
    frame->type = type;
    frame->uid = uid;
    frame->flag = 0;
    frame->free_func = free_frame;
    return frame;
}

void free_frame(lur_frame* frame) {
    if (frame == nullptr) {
        return;
    }
    std::free(frame->data);
    std::free(frame);
}

lur_frame* frame_to_host(const Plexa::StreamFrameBase& frame) {
    const Plexa::StreamFormat format = frame.GetFormat();
    const auto uid = static_cast<uint32_t>(frame.GetUid());
    if (format == Plexa::kStreamFormatPcm) {
        const auto& pcm = static_cast<const Plexa::StreamFramePcm&>(frame);
        // Widened before multiplying, so the range check sees the full product before it is
        // narrowed for alloc_frame.
        const int64_t bytes = static_cast<int64_t>(pcm.GetSamples()) * pcm.GetBytesPerSample();
        if (bytes < 0 || bytes > INT32_MAX) {
            return nullptr;
        }
        lur_frame* out = alloc_frame(reinterpret_cast<const uint8_t*>(pcm.GetBuffer()),
                                     static_cast<int32_t>(bytes), 1, uid);
        if (out != nullptr) {
            out->pts = pcm.GetPts();
            out->dts = pcm.GetPts();
            out->duration = static_cast<uint32_t>(pcm.GetDuration());
        }
        return out;
    }
    if (format == Plexa::kStreamFormatH264 || format == Plexa::kStreamFormatHEVC) {
        const auto& video = static_cast<const Plexa::StreamFrameVideo&>(frame);
        lur_frame* out = alloc_frame(video.Bits(), video.mSize, 0, uid);
        if (out != nullptr) {
            out->pts = video.GetPts();
            out->dts = video.GetDts();
            out->duration = 0;
            out->flag = video.GetFlag();
        }
        return out;
    }
    return nullptr;
}
