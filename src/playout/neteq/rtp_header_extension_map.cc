/*
 * Maintains the two-way mapping between extension ids and kinds, using a table of URIs to
 * recognise the kinds it supports. Both public registration methods check their input against that
 * table and then go through Register, which keeps the two arrays consistent. The lookups check
 * their argument's range before indexing and answer with the "none" value instead of failing.
 */
#include <string.h>

#include "playout/neteq/rtp_header.h"

namespace webrtc {

namespace {

struct ExtensionUri {
    RTPExtensionType type;
    const char* uri;
};

constexpr ExtensionUri kExtensionUris[] = {
    {kRtpExtensionTransmissionTimeOffset, "urn:ietf:params:rtp-hdrext:toffset"},
    {kRtpExtensionAudioLevel, "urn:ietf:params:rtp-hdrext:ssrc-audio-level"},
    {kRtpExtensionAbsoluteSendTime, "http://www.webrtc.org/experiments/rtp-hdrext/abs-send-time"},
    {kRtpExtensionVideoRotation, "urn:3gpp:video-orientation"},
    {kRtpExtensionTransportSequenceNumber,
     "http://www.ietf.org/id/draft-holmer-rmcat-transport-wide-cc-extensions-01"},
    {kRtpExtensionPlayoutDelay, "http://www.webrtc.org/experiments/rtp-hdrext/playout-delay"},
    {kRtpExtensionVideoContentType,
     "http://www.webrtc.org/experiments/rtp-hdrext/video-content-type"},
    {kRtpExtensionVideoTiming, "http://www.webrtc.org/experiments/rtp-hdrext/video-timing"},
    {kRtpExtensionRtpStreamId, "urn:ietf:params:rtp-hdrext:sdes:rtp-stream-id"},
    {kRtpExtensionRepairedRtpStreamId, "urn:ietf:params:rtp-hdrext:sdes:repaired-rtp-stream-id"},
    {kRtpExtensionAudioRankingLevel, "urn:vexnet:rtp-hdrext:audio-ranking-level"},
    {kRtpExtensionPictureId, "urn:vexnet:rtp-hdrext:picture-id"},
};

}  // namespace

// The arrays have no initialisers of their own, so they must be filled before Register reads them.
RtpHeaderExtensionMap::RtpHeaderExtensionMap() {
    for (auto& type : types_) {
        type = kRtpExtensionNone;
    }
    for (auto& id : ids_) {
        id = kInvalidId;
    }
}

const char* RtpHeaderExtensionMap::UriOf(RTPExtensionType type) {
    for (const auto& entry : kExtensionUris) {
        if (entry.type == type) {
            return entry.uri;
        }
    }
    return nullptr;
}

bool RtpHeaderExtensionMap::RegisterByType(int id, RTPExtensionType type) {
    // The URI serves only as a validity test. It is null for the two sentinel kinds and for
    // out-of-range values, which keeps Register from indexing ids_ with them.
    const char* uri = UriOf(type);
    return uri != nullptr && Register(id, type);
}

bool RtpHeaderExtensionMap::RegisterByUri(int id, const char* uri) {
    if (uri == nullptr) {
        return false;
    }
    for (const auto& entry : kExtensionUris) {
        // The match is exact and case-sensitive.
        if (strcmp(entry.uri, uri) == 0) {
            return Register(id, entry.type);
        }
    }
    return false;
}

bool RtpHeaderExtensionMap::Register(int id, RTPExtensionType type) {
    if (id < kMinId || id > kMaxId) {
        return false;
    }
    // An id held by another kind is not taken over; that kind must be deregistered first.
    // Registering the same pair again succeeds.
    if (types_[id] != kRtpExtensionNone && types_[id] != type) {
        return false;
    }
    // A kind has at most one id. Moving one from id 3 to id 5 clears types_[3] first, otherwise
    // both ids would resolve to it.
    if (ids_[type] != kInvalidId) {
        types_[ids_[type]] = kRtpExtensionNone;
    }
    types_[id] = type;
    ids_[type] = static_cast<uint8_t>(id);
    return true;
}

// Succeeds for a valid kind even when it was not registered; false means only that the argument is
// out of range.
bool RtpHeaderExtensionMap::Deregister(RTPExtensionType type) {
    if (type <= kRtpExtensionNone || type >= kRtpExtensionNumberOfExtensions) {
        return false;
    }
    const uint8_t id = ids_[type];
    if (id != kInvalidId) {
        types_[id] = kRtpExtensionNone;
    }
    ids_[type] = kInvalidId;
    return true;
}

RTPExtensionType RtpHeaderExtensionMap::GetType(int id) const {
    if (id < kMinId || id > kMaxId) {
        return kRtpExtensionNone;
    }
    return types_[id];
}

uint8_t RtpHeaderExtensionMap::GetId(RTPExtensionType type) const {
    if (type <= kRtpExtensionNone || type >= kRtpExtensionNumberOfExtensions) {
        return kInvalidId;
    }
    return ids_[type];
}

}  // namespace webrtc
