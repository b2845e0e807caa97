/*
 * Carries frames between the host and an opened connection and answers its questions about the
 * stream. Reading takes the context's next frame and turns it into a host frame; writing copies a
 * host frame into an engine frame of the configured codec, frees the host's one and passes the
 * copy on to be sent. The stream info call is meant to be polled: it holds its answer back until
 * the arrived packets agree with the description or one kind has been missing for too long. Each
 * call first checks the handle and the stream index, 1 for a subscription and 0 for a publication.
 */
#include <cstdint>
#include <memory>
#include <new>

#include "api/conn_manager.h"
#include "api/frame_convert.h"
#include "api/qorm_context1.h"
#include "base/engine_messages.h"
#include "base/engine_service.h"
#include "signalling/wire/media_params.h"

using vexqorm::EngineService;

namespace {

// How long a stream of which only one kind has arrived waits for the other before it is taken
// as single-kind; answering sooner would make the host give up a track that is merely late.
constexpr int64_t kOneKindWaitMs = 1500;

// G722 is the fallthrough for every other number. That holds because vex_net_normalize_config lets
// only AAC, Opus and G722 into the settings.
std::unique_ptr<Plexa::StreamFrameBase> MakeAudioFrame(int32_t audioFormat) {
    if (audioFormat == brix::kRtcpAppAudioCodecAAC) {
        return std::make_unique<Plexa::StreamFrameAac>();
    }
    if (audioFormat == brix::kRtcpAppAudioCodecOpus) {
        return std::make_unique<Plexa::StreamFrameOpus>();
    }
    return std::make_unique<Plexa::StreamFrameG722>();
}

// The engine frame for a host frame, or null when it cannot be converted.
std::unique_ptr<Plexa::StreamFrameBase> FromHost(QormContext1* ctx, const lur_frame& in) {
    // The codec comes from the connection's settings, not from the frame, which only says whether
    // it is video (type 0) or audio (any other type).
    const vexqorm::CdnSettings* settings = ctx->GetSetting();
    if (in.type != 0) {
        std::unique_ptr<Plexa::StreamFrameBase> frame =
            MakeAudioFrame(settings->mLocal.mAudioCodec);
        auto* audio = static_cast<Plexa::StreamFrameAudioGeneric*>(frame.get());
        audio->SetUid(in.uid);
        // Copies the payload, which lets vex_net_write free the host's frame as soon as this
        // function has returned.
        audio->CopyFrame(in.data, in.size);
        audio->SetPts(in.pts);
        audio->SetDts(in.dts);
        audio->SetDuration(static_cast<int>(in.duration), 1);
        return frame;
    }
    const int32_t codec = settings->mLocal.mVideoCodec;
    std::unique_ptr<Plexa::StreamFrameVideo> video;
    if (codec == brix::kRtcpAppVideoCodecH264) {
        video = std::make_unique<Plexa::StreamFrameH264>();
    } else if (codec == brix::kRtcpAppVideoCodecH265) {
        video = std::make_unique<Plexa::StreamFrameHEVC>();
    } else {
        EngineService::MyPrintf(ctx, EngineService::kLogError, "Unknown videocodec type %d\n",
                                codec);
        return nullptr;
    }
    video->SetUid(in.uid);
    video->SetBits(in.data, in.size, false);
    video->SetPts(in.pts);
    video->SetDts(in.dts);
    video->SetDuration(static_cast<int>(in.duration), 1);
    video->SetFlag(in.flag);
    video->mPusherDelay.stamp1 = in.delay_stamp1;
    video->mPusherDelay.stamp2 = in.delay_stamp2;
    // The local arrival time, kept next to the two stamps the host supplied with the frame.
    video->mPusherDelay.enterTick = OS_GetTickCount();
    if (codec == brix::kRtcpAppVideoCodecH264) {
        // The NALU framing is remembered in the context from frame to frame: the conversion starts
        // from the last known one, and the value is stored back only after it succeeded. A frame
        // that fails leaves it unchanged and is refused.
        int framing = ctx->GetH26XNaluPrefixType();
        if (!ConvertH264ToAnnexB(video->Bits(), video->mSize, framing)) {
            return nullptr;
        }
        ctx->SetH26XNaluPrefixType(framing);
    } else if (!ConvertHevcToAnnexB(video->Bits(), video->mSize)) {
        Plexa::PrintAssertFail("convert_to_hevc_frame", __LINE__);
    }
    return video;
}

}  // namespace

extern "C" {

// Returns 1 with a frame in *out, 0 with null in *out when there is nothing to hand over, and
// VEXNET_EREAD for bad arguments, in which case *out is not written.
VEXNET_API int vex_net_read(void* handle, int stream_index, lur_frame** out) {
    net_connection_t* conn = vex_net_find_handle(handle, true);
    if (conn == nullptr || stream_index != 1 || out == nullptr) {
        return VEXNET_EREAD;
    }
    *out = nullptr;
    // The engine frame belongs to this function from here on and is freed on every return, also
    // when it is not converted.
    std::unique_ptr<Plexa::StreamFrameBase> frame(conn->context->GetFrameRoundRobin());
    if (!frame) {
        return 0;
    }
    const Plexa::StreamFormat format = frame->GetFormat();
    // Only decoded audio and the two video formats go to the host. Any other format is logged and
    // dropped, and the host sees 0 as if no frame were ready.
    if (format != Plexa::kStreamFormatPcm && format != Plexa::kStreamFormatH264 &&
        format != Plexa::kStreamFormatHEVC) {
        EngineService::MyPrintf(conn->context, EngineService::kLogError, "Unknown frame type %d\n",
                                static_cast<int>(format));
        return 0;
    }
    *out = frame_to_host(*frame);
    return *out != nullptr ? 1 : 0;
}

// On success a host frame with a free function is gone and must not be touched again. On any error
// it still belongs to the host, since all failing returns come before the free.
VEXNET_API int vex_net_write(void* handle, int stream_index, lur_frame** in) {
    net_connection_t* conn = vex_net_find_handle(handle, true);
    if (conn == nullptr || stream_index != 0 || in == nullptr || *in == nullptr) {
        return VEXNET_EINVAL;
    }
    lur_frame* host = *in;
    // Nothing is copied from a frame without payload.
    if (host->data == nullptr || host->size <= 0) {
        return VEXNET_EINVAL;
    }
    std::unique_ptr<Plexa::StreamFrameBase> frame = FromHost(conn->context, *host);
    if (!frame) {
        return VEXNET_EFAIL;
    }
    // The payload was copied above; without a free function the host keeps its frame.
    if (host->free_func != nullptr) {
        // The free function is the host's code and may take its own locks, so it must not be
        // entered with a library lock held.
        osal::AssertNoLockHeld("frame free");
        host->free_func(host);
    }
    // Ownership of the copy passes to the context with release, so nothing is freed here
    // afterwards.
    conn->context->SendFrame(frame.release());
    return VEXNET_OK;
}

// VEXNET_EAGAIN asks the host to call again later; VEXNET_OK means that the has_audio and
// has_video fields are final enough to set up its tracks.
VEXNET_API int vex_net_get_stream_info(void* handle, int stream_index, uint32_t uid,
                                       lur_worker_demux_info* info) {
    net_connection_t* conn = vex_net_find_handle(handle, true);
    if (conn == nullptr || (stream_index != 0 && stream_index != 1) || info == nullptr) {
        return VEXNET_EINVAL;
    }
    QormContext1* ctx = conn->context;
    // Zero stands for the connection's own stream, whose uid StartStream stored as private data.
    if (uid == 0) {
        uid = static_cast<uint32_t>(ctx->GetAppPrivData());
    }
    if (ctx->GetConnState() != 2) {
        return VEXNET_ENOTCONN;
    }
    ctx->GetStreamInfo(uid, info);
    // Neither kind is described yet, so packet times could not settle anything.
    if (info->has_audio == 0 && info->has_video == 0) {
        return VEXNET_EAGAIN;
    }
    // These are tick times of the first packets, and 0 means that none of this kind has arrived.
    int64_t audioRx = 0;
    int64_t videoRx = 0;
    ctx->GetPacketRecvInfo(uid, audioRx, videoRx);
    if (audioRx > 0 && videoRx > 0) {
        EngineService::MyPrintf(ctx, EngineService::kLogInfo, "have audio and video\n");
        return VEXNET_OK;
    }
    // The description itself rules video out, so there is nothing to wait for once audio has
    // arrived.
    if (audioRx > 0 && info->has_video == 0) {
        EngineService::MyPrintf(ctx, EngineService::kLogInfo, "audio only\n");
        return VEXNET_OK;
    }
    if (videoRx > 0 && info->has_audio == 0) {
        EngineService::MyPrintf(ctx, EngineService::kLogInfo, "video only\n");
        return VEXNET_OK;
    }
    const int64_t now = OS_GetTickCount();
    int64_t audioFrames = 0;
    int64_t videoFrames = 0;
    ctx->GetPacketRecvCount(uid, audioFrames, videoFrames);
    // Here the description promises video but no packet of it has come. With first audio at tick
    // 10000, a call at 11500 still gets VEXNET_EAGAIN and one at 11501 gets audio only, provided
    // that at least two audio frames were counted; a single early frame is not taken as a running
    // stream.
    if (audioRx > 0 && now - audioRx > kOneKindWaitMs && audioFrames > 1) {
        EngineService::MyPrintf(ctx, EngineService::kLogInfo,
                                "video not come. treat as audio only @%lld\n",
                                static_cast<long long>(now));
        EngineService::PostEngineMessage(ctx, vexqorm::kEngineMsgAudioOnly, "", 0, "");
        // Overrides the description in the host's record, so that it does not set up a track for
        // which nothing has arrived.
        info->has_video = 0;
        return VEXNET_OK;
    }
    // The mirror case, with the same wait and the same minimum of two frames, now counted for
    // video.
    if (videoRx > 0 && now - videoRx > kOneKindWaitMs && videoFrames > 1) {
        EngineService::MyPrintf(ctx, EngineService::kLogInfo,
                                "audio not come. treat as video only @%lld\n",
                                static_cast<long long>(now));
        EngineService::PostEngineMessage(ctx, vexqorm::kEngineMsgVideoOnly, "", 0, "");
        info->has_audio = 0;
        return VEXNET_OK;
    }
    // Reached when nothing has arrived yet, or when one kind is still within its waiting time.
    return VEXNET_EAGAIN;
}

VEXNET_API int vex_net_get_pub_info(void* handle, int stream_index, int32_t out[2]) {
    net_connection_t* conn = vex_net_find_handle(handle, true);
    if (conn == nullptr || stream_index != 0 || out == nullptr) {
        return VEXNET_EINVAL;
    }
    bool audio = false;
    bool video = false;
    conn->context->GetLocalParticipantInfo(1, audio, video);
    // Both flags are written even when neither kind is there and the call answers VEXNET_EAGAIN.
    out[0] = audio ? 1 : 0;
    out[1] = video ? 1 : 0;
    return audio || video ? VEXNET_OK : VEXNET_EAGAIN;
}

VEXNET_API int vex_net_get_video_cache_size(void* handle, int stream_index, int64_t* out) {
    net_connection_t* conn = vex_net_find_handle(handle, true);
    if (conn == nullptr || (stream_index != 0 && stream_index != 1) || out == nullptr) {
        return VEXNET_EINVAL;
    }
    *out = conn->context->GetState(static_cast<uint32_t>(conn->context->GetAppPrivData()), 1);
    // A negative state signals failure; the host's output then holds that negative number, not a
    // size.
    return *out < 0 ? VEXNET_EFAIL : VEXNET_OK;
}

}  // extern "C"
