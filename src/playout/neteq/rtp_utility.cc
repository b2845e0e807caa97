/*
 * Decodes an RTP header from raw bytes in network byte order. Parse checks the length before each
 * variable-sized part, fills the fixed fields and CSRC list, then hands a one-byte extension block
 * to an element loop. The loop uses the caller's map to turn ids into kinds, and ParseElement
 * stores each value it recognises. Fields are written as parsing proceeds, so a failed parse can
 * leave the header partly filled.
 */
#include "playout/neteq/rtp_utility.h"

namespace webrtc {
namespace RtpUtility {

namespace {

constexpr size_t kRtpMinParseLength = 12;
constexpr uint16_t kOneByteExtensionProfile = 0xBEDE;

// The read helpers do no bounds checks; callers must have made sure that the bytes exist.
uint16_t ReadU16(const uint8_t* p) { return static_cast<uint16_t>((p[0] << 8) | p[1]); }

uint32_t ReadU24(const uint8_t* p) {
    return (static_cast<uint32_t>(p[0]) << 16) | (static_cast<uint32_t>(p[1]) << 8) | p[2];
}

// The cast comes before the shift because a top byte of 0x80 or more would not fit a signed int.
uint32_t ReadU32(const uint8_t* p) { return (static_cast<uint32_t>(p[0]) << 24) | ReadU24(p + 1); }

// Fills the fields of one element; false for a length the kind does not allow.
bool ParseElement(RTPExtensionType type, const uint8_t* data, size_t len, RTPHeaderExtension* ext) {
    switch (type) {
        case kRtpExtensionTransmissionTimeOffset: {
            if (len != 3) {
                return false;
            }
            const uint32_t raw = ReadU24(data);
            // Sign-extends 24 bits: 0xFFFFFF becomes 16777215 - 16777216 = -1.
            ext->transmission_time_offset = (raw & 0x800000) ? static_cast<int32_t>(raw) - 0x1000000
                                                             : static_cast<int32_t>(raw);
            ext->has_transmission_time_offset = true;
            return true;
        }
        case kRtpExtensionAudioLevel:
            if (len != 1) {
                return false;
            }
            // The top bit is the voice flag and the low seven the level: 0x85 means voice at level
            // 5.
            ext->voice_activity = (data[0] & 0x80) != 0;
            ext->audio_level = data[0] & 0x7F;
            ext->has_audio_level = true;
            return true;
        case kRtpExtensionAbsoluteSendTime:
            if (len != 3) {
                return false;
            }
            ext->absolute_send_time = ReadU24(data);
            ext->has_absolute_send_time = true;
            return true;
        case kRtpExtensionVideoRotation:
            if (len != 1) {
                return false;
            }
            // Only the two low bits count, so 3 gives 270 degrees.
            ext->video_rotation = (data[0] & 0x03) * 90;
            ext->has_video_rotation = true;
            return true;
        case kRtpExtensionTransportSequenceNumber:
            if (len != 2) {
                return false;
            }
            ext->transport_sequence_number = ReadU16(data);
            ext->has_transport_sequence_number = true;
            return true;
        case kRtpExtensionPlayoutDelay: {
            if (len != 3) {
                return false;
            }
            const uint32_t raw = ReadU24(data);
            // Two 12-bit fields in steps of 10 ms: 0x00A014 holds 10 and 20, giving 100 ms and 200
            // ms.
            ext->playout_delay.min_ms = static_cast<int>(raw >> 12) * 10;
            ext->playout_delay.max_ms = static_cast<int>(raw & 0xFFF) * 10;
            return true;
        }
        case kRtpExtensionVideoContentType:
            if (len != 1) {
                return false;
            }
            // An unknown content type is dropped without an error, so the elements after it are
            // still parsed.
            if (data[0] < 2) {
                ext->video_content_type = data[0];
                ext->has_video_content_type = true;
            }
            return true;
        case kRtpExtensionVideoTiming: {
            // One flags byte plus six 16-bit deltas.
            if (len != 13) {
                return false;
            }
            VideoSendTiming& t = ext->video_timing;
            t.flags = data[0];
            t.encode_start_delta_ms = ReadU16(data + 1);
            t.encode_finish_delta_ms = ReadU16(data + 3);
            t.packetization_finish_delta_ms = ReadU16(data + 5);
            t.pacer_exit_delta_ms = ReadU16(data + 7);
            t.network_timestamp_delta_ms = ReadU16(data + 9);
            t.network2_timestamp_delta_ms = ReadU16(data + 11);
            ext->has_video_timing = true;
            return true;
        }
        case kRtpExtensionRtpStreamId:
            // The text in the packet has no terminator, so its length has to be passed along.
            ext->stream_id.Set(reinterpret_cast<const char*>(data), len);
            return true;
        case kRtpExtensionRepairedRtpStreamId:
            ext->repaired_stream_id.Set(reinterpret_cast<const char*>(data), len);
            return true;
        case kRtpExtensionAudioRankingLevel:
            if (len != 1) {
                return false;
            }
            ext->ranking_voice = (data[0] & 0x80) != 0;
            ext->ranking_level = data[0] & 0x7F;
            ext->rank_out = false;
            ext->has_audio_ranking_level = true;
            return true;
        case kRtpExtensionPictureId:
            if (len != 6) {
                return false;
            }
            // The top bit is masked off, which keeps a received id distinct from the 0xFFFF
            // default.
            ext->h264_info.picture_id = ReadU16(data) & 0x7FFF;
            ext->h264_info.flags = ReadU16(data + 2);
            ext->h264_info.extra = ReadU16(data + 4);
            ext->has_picture_id = true;
            return true;
        case kRtpExtensionNone:
        case kRtpExtensionNumberOfExtensions:
            break;
    }
    return true;
}

}  // namespace

// Null data also gives a null end, so the length comes out as 0 and Parse rejects it.
RtpHeaderParser::RtpHeaderParser(const uint8_t* rtp_data, size_t rtp_data_length)
    : rtp_data_begin_(rtp_data), rtp_data_end_(rtp_data ? rtp_data + rtp_data_length : nullptr) {}

bool RtpHeaderParser::Parse(RTPHeader* header, const RtpHeaderExtensionMap* extension_map) const {
    const size_t length = static_cast<size_t>(rtp_data_end_ - rtp_data_begin_);
    if (rtp_data_begin_ == nullptr || length < kRtpMinParseLength) {
        return false;
    }
    const uint8_t* const data = rtp_data_begin_;
    if ((data[0] >> 6) != 2) {
        return false;
    }
    const bool has_padding = (data[0] & 0x20) != 0;
    const bool has_extension = (data[0] & 0x10) != 0;
    const uint8_t cc = data[0] & 0x0F;
    // Each CSRC takes four bytes, so two of them make 12 + 8 = 20. The check below must come
    // before the CSRC reads.
    size_t header_length = kRtpMinParseLength + 4u * cc;
    if (header_length > length) {
        return false;
    }

    header->marker = (data[1] & 0x80) != 0;
    header->payload_type = data[1] & 0x7F;
    header->sequence_number = ReadU16(data + 2);
    header->timestamp = ReadU32(data + 4);
    header->ssrc = ReadU32(data + 8);
    // The packet's last byte holds the padding count. It is not validated until the final
    // comparison.
    header->padding_length = has_padding ? data[length - 1] : 0;
    header->num_csrcs = cc;
    for (size_t i = 0; i < cc; ++i) {
        header->csrcs[i] = ReadU32(data + kRtpMinParseLength + 4 * i);
    }

    RTPHeaderExtension& ext = header->extension;
    ext = RTPHeaderExtension();

    if (has_extension) {
        // The subtraction cannot wrap, because header_length was checked against length above.
        if (length - header_length < 4) {
            return false;
        }
        const uint16_t profile = ReadU16(data + header_length);
        // The length field counts 32-bit words and leaves out its own four-byte preamble: a value
        // of 2 means 8 more bytes.
        const size_t extension_length = 4u * ReadU16(data + header_length + 2);
        header_length += 4;
        if (length - header_length < extension_length) {
            return false;
        }
        // Blocks with another profile are not decoded, but they still count towards the header
        // length.
        if (profile == kOneByteExtensionProfile) {
            const uint8_t* block = data + header_length;
            ParseOneByteExtensionHeader(header, extension_map, block, block + extension_length);
        }
        header_length += extension_length;
    }
    // Set before the padding check so that it is available even when that check fails;
    // test::Packet relies on this to accept a header-only packet.
    header->header_length = header_length;
    return length >= header_length + header->padding_length;
}

// Walks the elements from ptr to end. It reports no errors: when it stops early, the values stored
// so far stay and Parse carries on, since the block's total length is already known.
void RtpHeaderParser::ParseOneByteExtensionHeader(RTPHeader* header,
                                                  const RtpHeaderExtensionMap* map,
                                                  const uint8_t* ptr, const uint8_t* end) const {
    while (ptr < end) {
        const uint8_t id = *ptr >> 4;
        // The low four bits hold the length minus one: 0x32 is id 3 followed by three data bytes.
        const size_t len = (*ptr & 0x0F) + 1u;
        if (id == 0) {
            ++ptr;  // padding byte
            continue;
        }
        // Id 15 ends the block, whatever follows it.
        if (id == 15) {
            return;
        }
        // An element that runs past the block must not be read. ptr < end holds here, so the
        // difference is not negative.
        if (static_cast<size_t>(end - ptr - 1) < len) {
            return;
        }
        // Without a map, or for an unregistered id, the element is skipped by its length.
        const RTPExtensionType type = map ? map->GetType(id) : kRtpExtensionNone;
        if (type != kRtpExtensionNone && !ParseElement(type, ptr + 1, len, &header->extension)) {
            return;
        }
        ptr += 1 + len;
    }
}

}  // namespace RtpUtility
}  // namespace webrtc
