/*
 * Each call draws one test picture into a reused I420 frame and has libx264 compress it into one
 * Annex-B access unit. The constructor sets the parameters and opens the encoder; if a step fails,
 * the encoder pointer stays null and a reason is stored, so ok() reports it and Encode returns
 * false. Frame indices should rise from call to call, because the index serves as the timestamp
 * and the encoder keeps state between pictures.
 */
#include "demo/video_encoder.h"

#include <cstring>

extern "C" {
#include <x264.h>
}

namespace demo {

VideoEncoder::VideoEncoder(const VideoSettings& s) : mSettings(s), mFrame(s.width, s.height) {
    x264_param_t p;
    if (x264_param_default_preset(&p, "veryfast", "zerolatency") < 0) {
        mError = "libx264 has no veryfast/zerolatency preset";
        return;
    }
    p.i_width = s.width;
    p.i_height = s.height;
    p.i_csp = X264_CSP_I420;
    p.i_fps_num = static_cast<uint32_t>(s.fps);
    p.i_fps_den = 1;
    p.i_timebase_num = 1;
    // The time base is one frame period, so a timestamp step of 1 is one frame and Encode can pass
    // the index unchanged.
    p.i_timebase_den = static_cast<uint32_t>(s.fps);
    p.b_vfr_input = 0;
    // With the defaults, 30 fps * 2 s allows at most 60 frames between key frames.
    p.i_keyint_max = s.fps * s.keyint_seconds;
    p.i_keyint_min = s.fps * s.keyint_seconds;
    p.i_scenecut_threshold = 0;  // key frames exactly on the 2 s grid
    p.i_bframe = 0;
    p.i_threads = 1;
    p.b_repeat_headers = 1;
    p.b_annexb = 1;
    p.rc.i_rc_method = X264_RC_ABR;
    p.rc.i_bitrate = s.kbps;
    p.rc.i_vbv_max_bitrate = s.kbps;
    // Half a second at the target rate: 1000 kbps gives a 500 kbit buffer, which limits how large
    // a single picture can get.
    p.rc.i_vbv_buffer_size = s.kbps / 2;
    p.i_log_level = X264_LOG_ERROR;
    if (x264_param_apply_profile(&p, "main") < 0) {
        mError = "libx264 refused the main profile";
        return;
    }
    mEncoder = x264_encoder_open(&p);
    if (mEncoder == nullptr) mError = "libx264 could not open an encoder";
}

VideoEncoder::~VideoEncoder() {
    if (mEncoder != nullptr) x264_encoder_close(mEncoder);
}

bool VideoEncoder::ok(std::string* why) const {
    if (why != nullptr) *why = mError;
    return mEncoder != nullptr;
}

bool VideoEncoder::Encode(int64_t index, int64_t clock_ms, EncodedVideo* out, bool key) {
    if (mEncoder == nullptr) return false;
    DrawTestPattern(mFrame, index, clock_ms);
    x264_picture_t in;
    x264_picture_t pic;
    x264_picture_init(&in);
    in.img.i_csp = X264_CSP_I420;
    in.img.i_plane = 3;
    in.img.plane[0] = mFrame.y.data();
    in.img.plane[1] = mFrame.u.data();
    in.img.plane[2] = mFrame.v.data();
    in.img.i_stride[0] = mFrame.width;
    in.img.i_stride[1] = mFrame.width / 2;
    in.img.i_stride[2] = mFrame.width / 2;
    in.i_pts = index;
    in.i_type = key ? X264_TYPE_IDR : X264_TYPE_AUTO;
    x264_nal_t* nals = nullptr;
    int count = 0;
    const int bytes = x264_encoder_encode(mEncoder, &nals, &count, &in, &pic);
    // Negative means an error and zero means no output for this picture; either way *out is left
    // untouched.
    if (bytes <= 0 || count <= 0) return false;
    // The payloads of one picture lie back to back in the encoder's buffer.
    out->annexb.assign(nals[0].p_payload, nals[0].p_payload + bytes);
    out->key = pic.b_keyframe != 0;
    out->index = pic.i_pts;
    return true;
}

}  // namespace demo
