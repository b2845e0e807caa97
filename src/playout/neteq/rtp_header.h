/*
 * Holds the plain data that header parsing fills in, and the table that links negotiated extension
 * ids to extension kinds. Optional values mostly come with a has_ flag, and a value is meaningful
 * only when its flag is set. The table is kept in two arrays, one for each lookup direction, which
 * registration and deregistration must update together.
 */
#pragma once

// The parsed RTP header and its extensions as the playout engine receives them.

#include <stddef.h>
#include <stdint.h>

#include "playout/base/stream_id.h"

namespace webrtc {

struct VideoSendTiming {
    uint8_t flags = 0;
    uint16_t encode_start_delta_ms = 0;
    uint16_t encode_finish_delta_ms = 0;
    uint16_t packetization_finish_delta_ms = 0;
    uint16_t pacer_exit_delta_ms = 0;
    uint16_t network_timestamp_delta_ms = 0;
    uint16_t network2_timestamp_delta_ms = 0;
};

// There is no has_ flag here: parsed delays are zero or more, so -1 means that none was received.
struct PlayoutDelay {
    int min_ms = -1;
    int max_ms = -1;
};

struct H264RtpExtendedInformation {
    // A parsed id is masked to 15 bits, so it can never equal this default.
    uint16_t picture_id = 0xFFFF;  // 15 bits when present
    uint16_t flags = 0;
    uint16_t extra = 0;
};

struct RTPHeaderExtension {
    bool has_transmission_time_offset = false;
    int32_t transmission_time_offset = 0;
    bool has_absolute_send_time = false;
    uint32_t absolute_send_time = 0;
    bool has_transport_sequence_number = false;
    uint16_t transport_sequence_number = 0;

    bool has_audio_ranking_level = false;
    bool ranking_voice = false;
    bool rank_out = false;
    uint8_t ranking_level = 0;

    uint16_t second_sequence_number = 0;

    bool has_audio_level = false;
    bool voice_activity = false;
    uint8_t audio_level = 0;

    bool has_video_rotation = false;
    int video_rotation = 0;  // degrees

    bool has_video_content_type = false;
    uint8_t video_content_type = 0;

    bool has_video_timing = false;
    VideoSendTiming video_timing;

    PlayoutDelay playout_delay;

    bool has_picture_id = false;
    H264RtpExtendedInformation h264_info;

    StreamId stream_id;
    StreamId repaired_stream_id;

    uint64_t reserved = 0;
};

struct RTPHeader {
    // The CSRC count is a 4-bit field, so 15 entries hold the largest possible list.
    static constexpr size_t kMaxCsrcs = 15;

    bool marker = false;
    uint8_t payload_type = 0;
    uint16_t sequence_number = 0;
    uint32_t timestamp = 0;
    uint32_t ssrc = 0;
    uint8_t num_csrcs = 0;
    uint32_t csrcs[kMaxCsrcs] = {};
    size_t padding_length = 0;
    // Covers the fixed part, the CSRC list and the whole extension block, so the payload starts at
    // this offset.
    size_t header_length = 0;
    int payload_type_frequency = 0;
    RTPHeaderExtension extension;
};

// The values index ids_, so they must stay contiguous from 0, with the last enumerator one past
// the real kinds. A new kind also needs a row in the URI table, or it cannot be registered.
enum RTPExtensionType : int {
    kRtpExtensionNone = 0,
    kRtpExtensionTransmissionTimeOffset = 1,
    kRtpExtensionAudioLevel = 2,
    kRtpExtensionAbsoluteSendTime = 3,
    kRtpExtensionVideoRotation = 4,
    kRtpExtensionTransportSequenceNumber = 5,
    kRtpExtensionPlayoutDelay = 6,
    kRtpExtensionVideoContentType = 7,
    kRtpExtensionVideoTiming = 8,
    kRtpExtensionRtpStreamId = 9,
    kRtpExtensionRepairedRtpStreamId = 10,
    kRtpExtensionAudioRankingLevel = 11,
    kRtpExtensionPictureId = 12,
    kRtpExtensionNumberOfExtensions = 13,
};

// Ids 1 to 14 of the one-byte header-extension form mapped to extension kinds.
class RtpHeaderExtensionMap {
public:
    static constexpr int kMinId = 1;
    static constexpr int kMaxId = 14;
    // Zero can mark "not registered" because valid ids start at 1.
    static constexpr uint8_t kInvalidId = 0;

    RtpHeaderExtensionMap();

    bool RegisterByType(int id, RTPExtensionType type);
    bool RegisterByUri(int id, const char* uri);
    bool Deregister(RTPExtensionType type);

    // kRtpExtensionNone for an unregistered or invalid id.
    RTPExtensionType GetType(int id) const;
    // kInvalidId when the kind is not registered.
    uint8_t GetId(RTPExtensionType type) const;

    static const char* UriOf(RTPExtensionType type);

private:
    bool Register(int id, RTPExtensionType type);

    // Indexed by id; slot 0 stays unused. For a registered kind, types_[ids_[kind]] == kind.
    RTPExtensionType types_[kMaxId + 1];
    uint8_t ids_[kRtpExtensionNumberOfExtensions];
};

}  // namespace webrtc
