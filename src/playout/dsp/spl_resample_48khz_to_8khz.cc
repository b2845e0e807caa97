#include "playout/dsp/spl_resample_48khz_to_8khz.h"

#include <string.h>

#include "playout/dsp/fixed_point.h"

using webrtc::spl::SatW16;
using webrtc::spl::SatW32;
using webrtc::spl::ShiftRight;

namespace {

// Q14 coefficients of the two three-stage all-pass branches.
constexpr int32_t kBranchA[3] = {3050, 9368, 15063};
constexpr int32_t kBranchB[3] = {821, 6110, 12382};

// Three first-order all-pass sections y = x_prev + c (x - y_prev); state holds the input and
// the three section outputs of the previous sample.
int32_t AllPassChain(int32_t x, const int32_t* coefficients, int32_t* state) {
    int32_t in = x;
    for (int section = 0; section < 3; ++section) {
        const int64_t diff = static_cast<int64_t>(in) - state[section + 1];
        const int32_t y = SatW32(state[section] + ShiftRight(coefficients[section] * diff, 14));
        state[section] = in;
        in = y;
    }
    state[3] = in;
    return in;
}

int32_t Average(int32_t a, int32_t b) {
    return static_cast<int32_t>(ShiftRight(static_cast<int64_t>(a) + b + 1, 1));
}

// 3-to-2 taps (Q15); the second output uses them mirrored.
constexpr int32_t kTaps[8] = {778, -2050, 1087, 23285, 12903, -3783, 441, 222};

}  // namespace

void WebRtcSpl_DownBy2ShortToInt(const int16_t* in, int32_t len, int32_t* out, int32_t* state) {
    for (int32_t i = 0; i < len / 2; ++i) {
        const int32_t a = AllPassChain(in[2 * i], kBranchA, state);
        const int32_t b = AllPassChain(in[2 * i + 1], kBranchB, state + 4);
        out[i] = Average(a, b);
    }
}

void WebRtcSpl_DownBy2IntToShort(const int32_t* in, int32_t len, int16_t* out, int32_t* state) {
    for (int32_t i = 0; i < len / 2; ++i) {
        const int32_t a = AllPassChain(in[2 * i], kBranchA, state);
        const int32_t b = AllPassChain(in[2 * i + 1], kBranchB, state + 4);
        out[i] = SatW16(Average(a, b));
    }
}

void WebRtcSpl_LPBy2IntToInt(const int32_t* in, int32_t len, int32_t* out, int32_t* state) {
    // Polyphase at the full rate: each branch runs once on the even and once on the odd
    // sub-stream.
    for (int32_t i = 0; i + 1 < len; i += 2) {
        const int32_t odd_a = AllPassChain(in[i + 1], kBranchA, state + 12);
        const int32_t even_b = AllPassChain(in[i], kBranchB, state + 4);
        const int32_t even_a = AllPassChain(in[i], kBranchA, state);
        const int32_t previous_odd_b = state[8 + 3];
        AllPassChain(in[i + 1], kBranchB, state + 8);
        out[i] = Average(even_a, previous_odd_b);
        out[i + 1] = Average(odd_a, even_b);
    }
}

void WebRtcSpl_Resample48khzTo32khz(const int32_t* in, int32_t* out, size_t K) {
    for (size_t block = 0; block < K; ++block) {
        int64_t first = 16384;
        int64_t second = 16384;
        for (int k = 0; k < 8; ++k) {
            first += static_cast<int64_t>(kTaps[k]) * in[k];
            second += static_cast<int64_t>(kTaps[7 - k]) * in[k + 1];
        }
        out[0] = SatW32(ShiftRight(first, 15));
        out[1] = SatW32(ShiftRight(second, 15));
        in += 3;
        out += 2;
    }
}

void WebRtcSpl_ResetResample48khzTo8khz(WebRtcSpl_State48khzTo8khz* state) {
    memset(state, 0, sizeof(*state));
}

void WebRtcSpl_Resample48khzTo8khz(const int16_t* in, int16_t* out,
                                   WebRtcSpl_State48khzTo8khz* state, int32_t* tmpmem) {
    // 48 -> 24 kHz into tmpmem[256 .. 496).
    WebRtcSpl_DownBy2ShortToInt(in, 480, tmpmem + 256, state->S_48_24);
    // Low-pass at 24 kHz into tmpmem[16 .. 256).
    WebRtcSpl_LPBy2IntToInt(tmpmem + 256, 240, tmpmem + 16, state->S_24_24);
    // 24 -> 16 kHz with 8 samples of history before the block.
    memcpy(tmpmem + 8, state->S_24_16, 8 * sizeof(int32_t));
    memcpy(state->S_24_16, tmpmem + 248, 8 * sizeof(int32_t));
    WebRtcSpl_Resample48khzTo32khz(tmpmem + 8, tmpmem, 80);
    // 16 -> 8 kHz.
    WebRtcSpl_DownBy2IntToShort(tmpmem, 160, out, state->S_16_8);
}
