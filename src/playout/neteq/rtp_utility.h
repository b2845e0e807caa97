#pragma once

#include <stddef.h>
#include <stdint.h>

#include "playout/neteq/rtp_header.h"

namespace webrtc {
namespace RtpUtility {

// Byte-level RTP header parser (fixed header, CSRCs, one-byte extensions).
class RtpHeaderParser {
public:
    RtpHeaderParser(const uint8_t* rtp_data, size_t rtp_data_length);

    // True when the header is valid and the packet holds header and padding.
    bool Parse(RTPHeader* header, const RtpHeaderExtensionMap* extension_map) const;

private:
    void ParseOneByteExtensionHeader(RTPHeader* header, const RtpHeaderExtensionMap* map,
                                     const uint8_t* ptr, const uint8_t* end) const;

    const uint8_t* const rtp_data_begin_;
    const uint8_t* const rtp_data_end_;
};

}  // namespace RtpUtility
}  // namespace webrtc
