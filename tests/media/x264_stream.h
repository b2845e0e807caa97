/*
 * Encodes a synthetic 160x96 clip with libx264 and returns its pictures in memory. EncodeX264
 * turns an X264Config into encoder parameters, feeds generated frames one by one, then drains the
 * frames the encoder still holds. Each picture is copied out as it appears, next to the parameters
 * the encoder settled on. If the profile is refused or the encoder does not open, the stream comes
 * back without pictures.
 */
#pragma once

// Real H.264 streams for the bitstream tests, encoded by libx264 from a configuration.

#include <cstdint>
#include <string>
#include <vector>

extern "C" {
#include <x264.h>
}

namespace kelvo {

// One libx264 configuration; the defaults give a small high-profile stream with B-frames.
struct X264Config {
    std::string name;
    const char* profile = "high";
    int bframes = 3;
    int b_pyramid = X264_B_PYRAMID_NONE;
    int keyint = 12;
    int frames = 40;
    int refs = 3;
    int slices = 1;
    bool interlaced = false;
    bool jvt_matrices = false;
    bool vbv = false;
    int sar[2] = {1, 1};
    // VUI fields; -1 keeps the encoder's default.
    int overscan = -1;
    int video_format = -1;
    int full_range = -1;
    int colour[3] = {-1, -1, -1};  // primaries, transfer, matrix
    int chroma_loc = -1;
};

// One output picture of the encoder, in decoding order.
struct X264Picture {
    std::vector<uint8_t> annexb;
    int64_t pts = 0;
    bool idr = false;
};

struct X264Stream {
    x264_param_t param{};  // as the encoder applied it
    std::vector<X264Picture> pictures;
};

// Encodes a moving pattern so that the encoder makes real P and B decisions.
inline X264Stream EncodeX264(const X264Config& c) {
    X264Stream out;
    x264_param_t p;
    x264_param_default_preset(&p, "fast", nullptr);
    p.i_width = 160;
    p.i_height = 96;
    p.i_csp = X264_CSP_I420;
    p.i_fps_num = 25;
    p.i_fps_den = 1;
    // Fixed thread counts keep the output from depending on the number of cores.
    p.i_threads = 1;
    p.i_lookahead_threads = 1;
    // Repeats SPS and PPS at each keyframe, so decoding can start at any IDR picture.
    p.b_repeat_headers = 1;
    p.b_annexb = 1;
    p.i_log_level = X264_LOG_NONE;
    // With scene cuts off and closed GOPs, only the interval places IDR pictures: 40 frames at the
    // default 12 give them at frames 0, 12, 24 and 36.
    p.i_keyint_max = c.keyint;
    p.i_keyint_min = c.keyint;
    p.i_scenecut_threshold = 0;
    p.b_open_gop = 0;
    p.i_bframe = c.bframes;
    p.i_bframe_pyramid = c.b_pyramid;
    p.i_bframe_adaptive = X264_B_ADAPT_NONE;
    p.i_frame_reference = c.refs;
    p.i_slice_count = c.slices;
    p.b_interlaced = c.interlaced ? 1 : 0;
    p.b_tff = 1;
    p.vui.i_sar_width = c.sar[0];
    p.vui.i_sar_height = c.sar[1];
    if (c.overscan >= 0) p.vui.i_overscan = c.overscan;
    if (c.video_format >= 0) p.vui.i_vidformat = c.video_format;
    if (c.full_range >= 0) p.vui.b_fullrange = c.full_range;
    // The first entry decides for all three, so a caller that sets it must set the others too.
    if (c.colour[0] >= 0) {
        p.vui.i_colorprim = c.colour[0];
        p.vui.i_transfer = c.colour[1];
        p.vui.i_colmatrix = c.colour[2];
    }
    if (c.chroma_loc >= 0) p.vui.i_chroma_loc = c.chroma_loc;
    if (c.jvt_matrices) p.i_cqm_preset = X264_CQM_JVT;
    // HRD signalling needs a VBV rate and buffer size; 300 kbit at 300 kbit/s is one second of
    // buffer.
    if (c.vbv) {
        p.rc.i_rc_method = X264_RC_ABR;
        p.rc.i_bitrate = 300;
        p.rc.i_vbv_max_bitrate = 300;
        p.rc.i_vbv_buffer_size = 300;
        p.b_vfr_input = 0;
        p.i_nal_hrd = X264_NAL_HRD_VBR;
    }
    // Comes after the other settings because it may restrict them: baseline, for example, turns
    // B-frames off.
    if (x264_param_apply_profile(&p, c.profile) < 0) return out;
    x264_t* encoder = x264_encoder_open(&p);
    if (encoder == nullptr) return out;
    x264_encoder_parameters(encoder, &out.param);

    x264_picture_t in;
    x264_picture_alloc(&in, X264_CSP_I420, p.i_width, p.i_height);
    // The NAL units of one call lie back to back, so the first payload pointer and the byte count
    // cover the whole picture. The bytes are copied because the next encode call may overwrite
    // them. Zero bytes means the encoder is still holding frames back.
    auto collect = [&](int bytes, x264_nal_t* nals, const x264_picture_t& pic) {
        if (bytes <= 0) return;
        X264Picture picture;
        picture.annexb.assign(nals[0].p_payload, nals[0].p_payload + bytes);
        picture.pts = pic.i_pts;
        picture.idr = pic.i_type == X264_TYPE_IDR;
        out.pictures.push_back(std::move(picture));
    };
    for (int f = 0; f < c.frames; ++f) {
        for (int y = 0; y < p.i_height; ++y) {
            for (int x = 0; x < p.i_width; ++x) {
                // At x = 0, y = 0, frame 1 this is (3 ^ 1) * 5 + 7 = 17; larger results wrap
                // modulo 256 in the cast.
                const int v = ((x + 3 * f) ^ (y + f)) * 5 + ((x * y + 7 * f) % 13);
                in.img.plane[0][y * in.img.i_stride[0] + x] = static_cast<uint8_t>(v);
            }
        }
        for (int plane = 1; plane < 3; ++plane) {
            for (int y = 0; y < p.i_height / 2; ++y) {
                for (int x = 0; x < p.i_width / 2; ++x) {
                    in.img.plane[plane][y * in.img.i_stride[plane] + x] =
                        static_cast<uint8_t>(128 + ((x + y + f * plane) % 32));
                }
            }
        }
        in.i_pts = f;
        x264_nal_t* nals = nullptr;
        int count = 0;
        x264_picture_t pic;
        const int bytes = x264_encoder_encode(encoder, &nals, &count, &in, &pic);
        collect(bytes, nals, pic);
    }
    // Lookahead and B-frames delay output, so a null input is passed until nothing is left;
    // without this the last pictures would be missing.
    while (x264_encoder_delayed_frames(encoder) > 0) {
        x264_nal_t* nals = nullptr;
        int count = 0;
        x264_picture_t pic;
        const int bytes = x264_encoder_encode(encoder, &nals, &count, nullptr, &pic);
        if (bytes < 0) break;
        collect(bytes, nals, pic);
    }
    x264_picture_clean(&in);
    x264_encoder_close(encoder);
    return out;
}

}  // namespace kelvo
