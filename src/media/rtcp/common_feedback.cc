#include "media/rtcp/common_feedback.h"

#include "media/rtcp/byte_io.h"

namespace netsdk {
namespace webrtc {
namespace rtcp {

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
