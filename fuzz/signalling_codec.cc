// A whole received datagram through the signalling codec; the handler reads every field of
// every record it is handed and answers final responses as the signalling socket does.

#include <cstddef>
#include <cstdint>

#include "signalling/wire/brix_rtcp_app.h"

namespace {

using namespace brix;

// Folds the size and then each byte into one number, so a buffer whose size exceeds its storage is
// read past its end right here, where a memory checker can catch it. Bytes {1, 2} start at 2, then
// give 2 * 31 + 1 = 63 and 63 * 31 + 2 = 1955. An empty buffer gives 0, and overflow simply wraps
// because the sum is unsigned.
uint64_t Touch(const BrixBuffer& buffer) {
    uint64_t sum = buffer.size();
    for (size_t i = 0; i < buffer.size(); ++i) {
        sum = sum * 31 + buffer.data()[i];
    }
    return sum;
}

// Reads rtp_ext, cc_type and rtx_padding twice: once as raw bytes through the buffer overload,
// then through their own accessors, which interpret those bytes.
uint64_t Touch(const RtcpAppMediaParamCommon& common) {
    uint64_t sum = common.valid + common.sdp_version + Touch(common.rtp_ext) +
                   Touch(common.srtp.lib_srtp_ver) + common.srtp.enc_type +
                   Touch(common.srtp.server_key) + Touch(common.srtp.server_salt) +
                   Touch(common.srtp.client_key) + Touch(common.srtp.client_salt) +
                   Touch(common.cc_type) + Touch(common.rtx_padding);
    // Zeroed so that the sum stays defined even if an accessor leaves its outputs alone; type is
    // used again below for the padding query.
    uint8_t type = 0;
    uint8_t id = 0;
    for (int i = 0; i < common.rtp_ext.ExtNum(); ++i) {
        common.rtp_ext.GetExt(i, type, id);
        sum += type + id;
    }
    uint32_t ssrc = 0;
    common.rtx_padding.GetRtxPaddingConfig(type, ssrc);
    return sum + ssrc + common.cc_type.SendSideCCEnable() + common.cc_type.RecvSideCCEnable();
}

uint64_t Touch(const RtcpAppRspSessionParams& params) {
    return Touch(params.token) + params.version + Touch(params.redirect.redirect_text1) +
           params.redirect.redirect_number + Touch(params.redirect.redirect_text2) +
           Touch(params.common_media_params);
}

// Holds the reads that audio and video tracks have in common. The scratch variables are not
// cleared between accessors, so a call that writes nothing adds the earlier values again, which
// does no harm to a sum.
uint64_t TouchOptions(const RtcpAppTransConfig& trans, const RtcpAppFecAlgConfig& fec_alg,
                      const RtcpAppFecTransConfig& fec_trans, const RtcpAppRtxConfig& rtx,
                      const RtcpAppRedConfig& red) {
    uint8_t a = 0;
    uint8_t b = 0;
    uint32_t c = 0;
    uint32_t d = 0;
    uint64_t sum = trans.Direction() + trans.NackEnable() + trans.RtxEnable() + trans.FecEnable() +
                   trans.RedEnable() + fec_alg.CheckEnable(1);
    fec_trans.GetConfig(a, b, c, d);
    sum += a + b + c + d;
    rtx.GetRtxConfig(a, b, c);
    sum += a + b + c;
    red.GetConfig(a, b);
    return sum + a + b + Touch(fec_alg) + Touch(fec_trans) + Touch(rtx) + Touch(red);
}

// Either track list may be empty; its loop then adds nothing and the common parameters are still
// read.
uint64_t Touch(const RtcpAppMiniSDP& sdp) {
    uint64_t sum = Touch(sdp.common_media_params);
    for (const RtcpAppMediaParamAudio& audio : sdp.audios) {
        sum +=
            audio.enable + audio.pt + Touch(audio.msid) + audio.ssrc + audio.audio_config.Codec() +
            audio.audio_config.SampleRate() + audio.audio_config.Channels() +
            Touch(audio.aac_config) + audio.opus_config.InbandFecEnable() +
            audio.opus_config.DtxEnable() +
            TouchOptions(audio.trans_config, audio.fec_alg, audio.fec_trans, audio.rtx, audio.red);
    }
    for (const RtcpAppMediaParamVideo& video : sdp.videos) {
        sum +=
            video.enable + video.pt + Touch(video.msid) + video.ssrc + video.codec +
            TouchOptions(video.trans_config, video.fec_alg, video.fec_trans, video.rtx, video.red) +
            Touch(video.sps) + Touch(video.pps) + Touch(video.vps);
    }
    return sum;
}

// Starting from the count keeps empty items visible: two empty buffers give 2, while an empty list
// gives 0. It has to be declared ahead of the functions that pass msids lists.
uint64_t Touch(const std::vector<BrixBuffer>& list) {
    uint64_t sum = list.size();
    for (const BrixBuffer& item : list) {
        sum += Touch(item);
    }
    return sum;
}

uint64_t Touch(const RtcpAppRspPublish& rsp) {
    return Touch(rsp.mini_sdp) + rsp.code + Touch(rsp.desc) + Touch(rsp.traceid) +
           Touch(rsp.playconfig) + Touch(rsp.session_params);
}

uint64_t Touch(const RtcpAppRspPublishUpdate& rsp) {
    return rsp.code + Touch(rsp.desc) + Touch(rsp.msids) + Touch(rsp.mini_sdp);
}

uint64_t Touch(const RtcpAppRspCodeDesc& rsp) { return rsp.code + Touch(rsp.desc); }

// Keeps a borrowed pointer to the codec it is registered with, because replies are built by that
// same codec; the codec must therefore outlive the handler.
class TouchingHandler : public BrixRtcpAppInterface::BrixRtcpAppHandlerInterface {
public:
    explicit TouchingHandler(BrixRtcpApp* codec) : mCodec(codec) {}

    // The body is untyped, so sub_type alone decides the cast: each case must name the record type
    // the codec builds for that sub type, or the reads run over the wrong layout.
    void OnRequest(RtcpAppMsg& msg) override {
        sum += msg.msg_id + msg.ssrc;
        switch (msg.sub_type) {
            case kBrixRtcpAppStop: {
                const auto& req = *static_cast<const RtcpAppReqStop*>(msg.body);
                sum += Touch(req.url) + req.code + Touch(req.desc);
                RtcpAppRspStop rsp;
                rsp.code = 200;
                Answer(msg, kBrixRtcpAppFinalRsp, &rsp);
                break;
            }
            // Unlike the other two requests, this one is read but gets no answer.
            case kBrixRtcpAppMediaControl: {
                const auto& req = *static_cast<const RtcpAppReqMediaControl*>(msg.body);
                sum += Touch(req.url) + Touch(req.msids) + req.control;
                break;
            }
            case kBrixRtcpAppNotification: {
                const auto& req = *static_cast<const RtcpAppReqNotify*>(msg.body);
                sum += req.notify_type + Touch(req.data) + req.notify_extra + req.first_kbps +
                       req.second_kbps;
                // The response lives on this stack frame, which is enough because Answer passes it
                // to the builder before the case ends.
                RtcpAppRspNotify rsp;
                rsp.code = 200;
                Answer(msg, kBrixRtcpAppFinalRsp, &rsp);
                break;
            }
            // An unlisted sub type ends the run as a crash, so a request newly delivered by the
            // codec needs its own case here first.
            default:
                __builtin_trap();
        }
    }

    // The casts also select the Touch overload, so the type named in a case determines which
    // fields are read.
    void OnFinalResponse(RtcpAppMsg& msg) override {
        sum += msg.msg_id + msg.ssrc;
        switch (msg.sub_type) {
            case kBrixRtcpAppConnect: {
                const auto& rsp = *static_cast<const RtcpAppRspConnect*>(msg.body);
                sum += rsp.code + Touch(rsp.desc) + Touch(rsp.traceid) + Touch(rsp.session_params);
                break;
            }
            case kBrixRtcpAppPublish:
                sum += Touch(*static_cast<const RtcpAppRspPublish*>(msg.body));
                break;
            case kBrixRtcpAppSubscribe:
                sum += Touch(*static_cast<const RtcpAppRspSubscribe*>(msg.body));
                break;
            case kBrixRtcpAppPublishUpdate:
                sum += Touch(*static_cast<const RtcpAppRspPublishUpdate*>(msg.body));
                break;
            case kBrixRtcpAppSubscribeUpdate:
                sum += Touch(*static_cast<const RtcpAppRspSubscribeUpdate*>(msg.body));
                break;
            case kBrixRtcpAppStop:
                sum += Touch(*static_cast<const RtcpAppRspStop*>(msg.body));
                break;
            case kBrixRtcpAppDisconnect:
                sum += Touch(*static_cast<const RtcpAppRspDisconnect*>(msg.body));
                break;
            case kBrixRtcpAppHeartbeat:
                sum += Touch(*static_cast<const RtcpAppRspHearBeat*>(msg.body));
                break;
            case kBrixRtcpAppMtuDetect: {
                const auto& rsp = *static_cast<const RtcpAppRspMtuDetect*>(msg.body);
                sum += rsp.code + Touch(rsp.desc) + rsp.mtu;
                break;
            }
            case kBrixRtcpAppNotification:
                sum += Touch(*static_cast<const RtcpAppRspNotify*>(msg.body));
                break;
            default:
                __builtin_trap();
        }
        // Reached from every listed case. The acknowledgement carries the received body back, so
        // the builder gets a record that already matches sub_type.
        Answer(msg, kBrixRtcpAppFinalRspAck, msg.body);
    }

    // Needs no switch, since the body is read as the same record whatever the sub type, and
    // nothing is sent back.
    void OnTempResponse(RtcpAppMsg& msg) override {
        sum += msg.msg_id + msg.ssrc + msg.sub_type +
               Touch(static_cast<const RtcpAppRspTemp*>(msg.body)->traceid);
    }

    void OnMobility() override { ++sum; }

    // Gives the reads a use. It grows across inputs because the handler is static, and no decision
    // depends on it.
    uint64_t sum = 0;

private:
    // Copies msg_id and sub_type so that the reply pairs with its message; the other fields keep
    // the defaults of RtcpAppMsg. The built bytes are dropped and only the returned value is
    // added, so this exercises the builder within a 4096-byte limit.
    void Answer(const RtcpAppMsg& msg, uint32_t kind, void* body) {
        RtcpAppMsg answer;
        answer.msg_id = msg.msg_id;
        answer.sub_type = msg.sub_type;
        answer.msg_type = kind;
        answer.body = body;
        uint8_t out[4096];
        sum += mCodec->BuildRtcpApp(answer, out, sizeof(out));
    }

    BrixRtcpApp* mCodec;
};

}  // namespace

// The codec and handler are built on the first input and then kept, so whatever state the codec
// holds carries over to later inputs, and a result may depend on the inputs before it. The codec
// is declared first because the handler takes its address; static objects are destroyed in reverse
// order, so the handler also goes first.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static BrixRtcpApp codec(nullptr, 0x01020304);
    static TouchingHandler handler(&codec);
    codec.RegisterHandler(&handler);
    codec.ParseRtcpApp(data, size);
    return 0;
}
