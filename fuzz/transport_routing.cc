// Datagrams routed by SSRC (RTP and the RTCP types with a routable SSRC), the early-datagram
// cache and its replay, and event invoke ids parsed for the uid.

#include <cstddef>
#include <cstdint>
#include <string>

#include "base/engine_service.h"
#include "session/qorm_transport.h"
#include "signalling/events.h"

namespace {

class CountingListener : public vexqorm::Listener {
public:
    void OnMessage(const vexqorm::MsgParam* msg) override { mLast = msg->type; }
    void OnRtpRtcpPacket(const unsigned char* data, int length) override {
        mBytes += static_cast<size_t>(length);
        mLast = length > 0 ? data[length - 1] : 0;
    }

private:
    size_t mBytes = 0;
    uint32_t mLast = 0;
};

}  // namespace

// Input: one control byte, then the datagram. Bit 2 installs a filter for uid 12 first (no
// caching then); bit 0 installs one for uid 11 from the datagram's RTP SSRC after routing
// (replaying the cache); bit 1 also routes the datagram's bytes as an invoke id.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static vexqorm::EngineServiceContext ctx("fuzz");
    if (size < 1) {
        return 0;
    }
    const uint8_t control = data[0];
    const unsigned char* packet = data + 1;
    const int length = static_cast<int>(size - 1);

    CountingListener first;
    CountingListener second;
    vexqorm::QormTransport transport(&ctx);
    transport.RegisterReceiver(11, "rtmp://a", &first);
    transport.RegisterReceiver(12, "rtmp://b", &second);
    if (control & 4) {
        const uint32_t ssrcs[] = {0x11111111, 0x22222222};
        transport.SetSsrcFilter(12, ssrcs, 2);
    }
    transport.OnRtpRtcpPacket(packet, length);
    transport.OnRtpRtcpPacket(packet, length);
    if ((control & 1) && length >= 12) {
        const uint32_t ssrc = (static_cast<uint32_t>(packet[8]) << 24) |
                              (static_cast<uint32_t>(packet[9]) << 16) |
                              (static_cast<uint32_t>(packet[10]) << 8) | packet[11];
        transport.SetSsrcFilter(11, &ssrc, 1);
    }
    if (control & 2) {
        vexqorm::MsgOnStreamDisconnect event;
        event.invokeId = std::string(reinterpret_cast<const char*>(packet), size - 1).c_str();
        transport.OnMessage(&event);
    }
    transport.DeregisterReceiver(11, &first);
    transport.DeregisterReceiver(12, &second);
    return 0;
}
