// Build and parse time of a full subscribe response: four H.265 video tracks and one audio
// track with parameter sets and play configuration, close to the 2048-byte datagram limit.

#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "signalling/wire/brix_rtcp_app.h"

namespace {

using namespace brix;

constexpr uint8_t kTagCode = 1;
constexpr uint8_t kTagDesc = 2;
constexpr uint8_t kTagMiniSdp = 4;
constexpr uint8_t kTagTraceId = 6;
constexpr uint8_t kTagPlayConfig = 15;
constexpr uint8_t kTagSessionParams = 23;

// The ramp wraps at 256: starting from 0x42, byte 190 is 0 again, so longer buffers contain zeros
// as well.
BrixBuffer Filled(size_t size, uint8_t first) {
    std::vector<uint8_t> bytes(size);
    for (size_t i = 0; i < size; ++i) {
        bytes[i] = static_cast<uint8_t>(first + i);
    }
    BrixBuffer buffer;
    buffer.set_data(bytes.data(), bytes.size());
    return buffer;
}

struct SubscribeResponse {
    RtcpAppMiniSDP sdp;
    RtcpAppReqSessionParams session;
    BrixBuffer desc = "ok";
    BrixBuffer traceid = "0000000B-sub-3-AbCdEfGhIjKl";
    BrixBuffer playconfig;
};

// Fills every part with fixed content so that the build and parse benchmarks work on the same
// message.
SubscribeResponse MakeResponse() {
    SubscribeResponse rsp;
    RtcpAppMediaParamAudio audio;
    audio.enable = true;
    audio.pt = 111;
    audio.msid = "stream-audio-0";
    audio.ssrc = 0x1000;
    audio.audio_config.SetConfig(kRtcpAppAudioCodecOpus, 48000, 2);
    audio.trans_config.SetTransConfig(kRtcpAppDirectionSendRecv, true, false, false, true);
    audio.red.SetConfig(kRtcpAppRedAudio, 127);
    rsp.sdp.audios.push_back(audio);
    for (uint32_t i = 0; i < 4; ++i) {
        RtcpAppMediaParamVideo video;
        video.enable = true;
        video.pt = 96;
        video.msid = ("stream-video-" + std::to_string(i)).c_str();
        video.ssrc = 0x2000 + i;
        video.codec = kRtcpAppVideoCodecH265;
        video.trans_config.SetTransConfig(kRtcpAppDirectionSendRecv, true, false, false, false);
        // The three parameter sets take 24 + 300 + 60 = 384 bytes per track, 1536 for four tracks.
        // That leaves 512 of the 2048 bytes for everything else, so enlarging any of them can
        // break the size check in the build benchmark.
        video.vps = Filled(24, 0x40);
        video.sps = Filled(300, 0x42);
        video.pps = Filled(60, 0x44);
        rsp.sdp.videos.push_back(video);
    }
    rsp.session.token = Filled(64, 'A');
    rsp.session.common_media_params.valid = true;
    rsp.session.common_media_params.rtp_ext.AddExt(kRtcpAppRtpExtGlobalDelay, 14);
    rsp.session.common_media_params.rtp_ext.AddExt(kRtcpAppRtpExtTransportSequence, 5);
    rsp.session.common_media_params.rtp_ext.AddExt(kRtcpAppRtpExtCompositionTime, 12);
    rsp.session.common_media_params.srtp.lib_srtp_ver = "20";
    rsp.session.common_media_params.cc_type.SetCCType(kRtcpAppCCSendSide);
    rsp.playconfig = std::string(100, 'p');
    return rsp;
}

// Serialises the response into out and returns its length, or 0 with out untouched when it exceeds
// capacity. Nested parts get their own writer, which must be complete before it is written into
// the message as one tagged value.
size_t BuildResponse(const SubscribeResponse& rsp, BrixRtcpAppWriter& app, uint8_t* out,
                     size_t capacity) {
    TLVWriter message(kBrixRtcpAppFinalRsp, 102);
    TLVWriter sdp;
    BuildMiniSdp(rsp.sdp, sdp);
    message.Write(kTagMiniSdp, sdp);
    // The explicit type sets the width of the code; a bare 200 would be an int.
    message.Write<uint16_t>(kTagCode, 200);
    message.Write(kTagDesc, rsp.desc);
    message.Write(kTagTraceId, rsp.traceid);
    message.Write(kTagPlayConfig, rsp.playconfig);
    TLVWriter session;
    BuildSessionParams(rsp.session, session);
    message.Write(kTagSessionParams, session);
    // The result is only a view, so its bytes are copied into the caller's buffer before
    // returning.
    const ByteView packet = app.Write(kBrixRtcpAppSubscribe, message.GetData());
    if (packet.size > capacity) {
        return 0;
    }
    std::copy(packet.data, packet.data + packet.size, out);
    return packet.size;
}

// Adds up the tracks of each parsed final response, so the benchmark can prove that the parser
// really delivered them.
class CountingHandler : public BrixRtcpAppInterface::BrixRtcpAppHandlerInterface {
public:
    void OnRequest(RtcpAppMsg&) override {}
    void OnFinalResponse(RtcpAppMsg& msg) override {
        // The cast is unchecked and holds only because the one packet fed in is a subscribe
        // response; another message type would need a test of the type first.
        const auto* rsp = static_cast<const RtcpAppRspSubscribe*>(msg.body);
        tracks += rsp->mini_sdp.videos.size() + rsp->mini_sdp.audios.size();
    }
    void OnTempResponse(RtcpAppMsg&) override {}
    void OnMobility() override {}

    size_t tracks = 0;
};

void BM_BuildSubscribeResponse(benchmark::State& state) {
    const SubscribeResponse rsp = MakeResponse();
    BrixRtcpAppWriter app(0xAABBCCDD);
    // Twice the datagram limit, so a response somewhat too large is still built and its real size
    // shows in the counter, instead of the 0 returned for a full buffer.
    uint8_t out[4096];
    size_t length = 0;
    for (auto _ : state) {
        length = BuildResponse(rsp, app, out, sizeof(out));
        benchmark::DoNotOptimize(out);
    }
    state.counters["bytes"] = static_cast<double>(length);
    // Every iteration builds the same message, so checking the last length once, outside the timed
    // loop, is enough.
    if (length == 0 || length > 2048) {
        state.SkipWithError("response does not fit one datagram");
    }
}
BENCHMARK(BM_BuildSubscribeResponse);

void BM_ParseSubscribeResponse(benchmark::State& state) {
    const SubscribeResponse rsp = MakeResponse();
    BrixRtcpAppWriter app(0xAABBCCDD);
    uint8_t packet[4096];
    // The packet is built once before the loop; only parsing is timed.
    const size_t length = BuildResponse(rsp, app, packet, sizeof(packet));
    CountingHandler handler;
    BrixRtcpApp codec(&handler, 0x01020304);
    for (auto _ : state) {
        benchmark::DoNotOptimize(codec.ParseRtcpApp(packet, length));
    }
    state.counters["bytes"] = static_cast<double>(length);
    // One audio and four video tracks per parse: 1000 iterations must count 5000. The handler is
    // created anew on each call of this function, so its total matches this run's iterations. A
    // change to the track count in MakeResponse has to be repeated here.
    if (handler.tracks != 5 * static_cast<size_t>(state.iterations())) {
        state.SkipWithError("tracks were lost in parsing");
    }
}
BENCHMARK(BM_ParseSubscribeResponse);

}  // namespace
