// Signalling datagrams from the server, decoded by the codec and handled by the client's
// response and request handlers (track arrays, parameter sets, AAC configurations).

#include <cstddef>
#include <cstdint>

#include "media/bitstream/aac_config.h"
#include "signalling/vex_qorm_internal.h"

namespace {

class NullListener : public vexqorm::Listener {
public:
    void OnMessage(const vexqorm::MsgParam* msg) override { delete msg->Duplicate(); }
    void OnRtpRtcpPacket(const unsigned char*, int) override {}
};

vexqorm::VexQormInternal& Client() {
    static vexqorm::EngineServiceContext ctx("fuzz");
    static NullListener listener;
    static vexqorm::SfuUrl url = [] {
        vexqorm::SfuUrl u;
        u.mIp = "127.0.0.1";
        u.mPort = "9";
        return u;
    }();
    static vexqorm::VexQormInternal* client = new vexqorm::VexQormInternal(&ctx, &listener, url);
    return *client;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static brix::BrixRtcpApp codec;
    static bool registered = [] {
        codec.RegisterHandler(&Client());
        return true;
    }();
    (void)registered;
    codec.ParseRtcpApp(data, size);
    uint32_t profile = 0;
    uint32_t rate = 0;
    uint32_t channels = 0;
    kelvo::parse_aac_config(data, static_cast<int>(size), profile, rate, channels);
    return 0;
}
