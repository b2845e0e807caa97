#include "media/rtcp/common_feedback.h"

#include "media/rtcp/byte_io.h"

namespace netsdk {
namespace webrtc {
namespace rtcp {

// The part every feedback message shares (RFC 4585 6.1), after the common header whose count
// field holds the message type (FMT); PT 205 is transport-layer, 206 payload-specific.
//
// +-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+
// |V=2|P|   FMT   |       PT      |             length            |
// +-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+
// |                  SSRC of packet sender                        |
// +-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+
// |                  SSRC of media source                         |
// +-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+
// :            feedback control information (FCI)                 :

void CommonFeedback::ParseCommonFeedback(const uint8_t* payload) {
    sender_ssrc_ = ByteReader<uint32_t>::ReadBigEndian(payload);
    media_ssrc_ = ByteReader<uint32_t>::ReadBigEndian(payload + 4);
}

void CommonFeedback::CreateCommonFeedback(uint8_t* payload) const {
    ByteWriter<uint32_t>::WriteBigEndian(payload, sender_ssrc_);
    ByteWriter<uint32_t>::WriteBigEndian(payload + 4, media_ssrc_);
}

}  // namespace rtcp
}  // namespace webrtc
}  // namespace netsdk
