/*
 * Wraps the byte-level parser with a lockable set of registered extensions. Registration changes
 * the shared map under the lock, while Parse works on its own copy of it. A separate static check
 * tells RTCP packets from RTP by their first two bytes.
 */
#include "playout/neteq/rtp_header_parser.h"

#include "playout/base/critical_section.h"
#include "playout/neteq/rtp_utility.h"

namespace webrtc {

namespace {

class RtpHeaderParserImpl final : public RtpHeaderParser {
public:
    bool Parse(const uint8_t* packet, size_t length, RTPHeader* header) const override {
        *header = RTPHeader();
        RtpHeaderExtensionMap map;
        {
            // Copying the map keeps the lock short; a registration made during a parse affects
            // only later packets.
            rtc::CritScope cs(&crit_);
            map = map_;
        }
        return RtpUtility::RtpHeaderParser(packet, length).Parse(header, &map);
    }

    bool RegisterRtpHeaderExtension(RTPExtensionType type, uint8_t id) override {
        rtc::CritScope cs(&crit_);
        // Fails for an id outside 1 to 14 or one held by another kind.
        return map_.RegisterByType(id, type);
    }

    bool DeregisterRtpHeaderExtension(RTPExtensionType type) override {
        rtc::CritScope cs(&crit_);
        return map_.Deregister(type);
    }

    uint8_t GetRtpHeaderExtensionId(RTPExtensionType type) override {
        rtc::CritScope cs(&crit_);
        return map_.GetId(type);
    }

private:
    rtc::CriticalSection crit_;
    RtpHeaderExtensionMap map_ RTC_GUARDED_BY(crit_);
};

}  // namespace

RtpHeaderParser* RtpHeaderParser::Create() { return new RtpHeaderParserImpl(); }

bool RtpHeaderParser::IsRtcp(const uint8_t* packet, size_t length) {
    if (packet == nullptr || length < 4 || (packet[0] >> 6) != 2) {
        return false;
    }
    const uint8_t type = packet[1];
    // A marked RTP packet with payload type 72 also has 128 + 72 = 200 here, so such payload types
    // must not share a port with RTCP.
    return type == 192 || type == 195 || (type >= 200 && type <= 207);
}

}  // namespace webrtc
