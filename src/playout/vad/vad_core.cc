/*
 * Decides for each frame whether it holds speech, by comparing how well a noise model and a speech
 * model, each with two Gaussians per frequency band, explain the band features. Input at higher
 * rates is first brought down to 8 kHz, and WebRtcVad_CalcVad8khz then extracts the features and
 * passes them to GmmProbability. That function also adapts the models with its own decision, so
 * the instance carries means, deviations, filter states and hang-over from frame to frame and
 * frames must arrive in order. WebRtcVad_InitCore has to run first, as it loads the starting
 * models and the thresholds.
 */
#include "playout/vad/vad_core.h"

#include <string.h>

#include "playout/dsp/fixed_point.h"
#include "playout/dsp/signal_processing_library.h"

namespace {

// Mixture weights (Q7), band 0 .. 5 for Gaussian 0, then Gaussian 1.
constexpr int16_t kNoiseDataWeights[kTableSize] = {34, 62, 72, 66, 53, 25, 94, 66, 56, 62, 75, 103};
// A Gaussian's entry is channel + k * kNumChannels. The two weights of a band add up to 128, which
// is 1.0 in Q7, so changing one means changing its partner.
constexpr int16_t kSpeechDataWeights[kTableSize] = {48, 82, 45, 87, 50, 47, 80, 46, 83, 41, 78, 81};
// Starting models (Q7).
constexpr int16_t kNoiseDataMeans[kTableSize] = {6738, 4892, 7065, 6715, 6771, 3369,
                                                 7646, 3863, 7820, 7266, 5020, 4362};
constexpr int16_t kSpeechDataMeans[kTableSize] = {8306, 10085, 10078, 11823, 11843, 6309,
                                                  9473, 9571,  10879, 7581,  8180,  7483};
constexpr int16_t kNoiseDataStds[kTableSize] = {378, 1064, 493, 582, 688, 593,
                                                474, 697,  475, 688, 421, 455};
constexpr int16_t kSpeechDataStds[kTableSize] = {555, 505, 567, 524,  585,  1231,
                                                 509, 828, 492, 1540, 1079, 850};

// The weights add up to 66, so a log ratio of 1 in every band gives a sum of 66. Higher bands
// count more.
constexpr int16_t kSpectrumWeight[kNumChannels] = {6, 8, 10, 12, 14, 16};
// Smallest gap between the speech and noise averages, in Q5: 544 is 17.0.
constexpr int16_t kMinimumDifference[kNumChannels] = {544, 544, 576, 576, 576, 576};
// Ceilings for the weighted averages of the means, in Q7.
constexpr int16_t kMaximumSpeech[kNumChannels] = {11392, 11392, 11520, 11520, 11520, 11520};
constexpr int16_t kMaximumNoise[kNumChannels] = {9216, 9088, 8960, 8832, 8704, 8576};
constexpr int16_t kMinimumMean[kNumGaussians] = {640, 768};
// 3.0 in Q7, the floor for the deviations of both models.
constexpr int16_t kMinStd = 384;

// About 0.02 for noise against 0.2 for speech, so speech means follow a frame ten times faster.
constexpr int16_t kNoiseUpdateConst = 655;    // Q15
constexpr int16_t kSpeechUpdateConst = 6554;  // Q15
// About 0.6, the share of the gap to the tracked minimum that noise means close per analysed
// frame.
constexpr int16_t kBackEta = 154;             // Q8
constexpr int16_t kMaxSpeechFrames = 6;

// Thresholds per mode, for 10, 20 and 30 ms frames.
constexpr int16_t kOverHangMax1[4][3] = {{8, 4, 3}, {8, 4, 3}, {6, 3, 2}, {6, 3, 2}};
constexpr int16_t kOverHangMax2[4][3] = {{14, 7, 5}, {14, 7, 5}, {9, 5, 3}, {9, 5, 3}};
// Compared with four times the log ratio of a single band. For 24 a ratio of 6 is not enough,
// since 24 is not above 24, but 7 is.
constexpr int16_t kLocalThreshold[4][3] = {{24, 21, 24}, {37, 32, 37}, {82, 78, 82}, {94, 94, 94}};
// Compared with the weighted sum over all bands, where equality already counts as speech.
constexpr int16_t kGlobalThreshold[4][3] = {
    {57, 48, 57}, {100, 80, 100}, {285, 260, 285}, {1100, 1050, 1100}};

constexpr int kInitCheck = 42;

// Both Gaussians' means of a band weighted by their mixture weights (Q14), after moving each
// mean by offset.
int32_t WeightedAverage(int16_t* data, int16_t offset, const int16_t* weights) {
    int32_t weighted_average = 0;
    for (int k = 0; k < kNumGaussians; ++k) {
        // The shift is written back into the model; an offset of 0 only reads the average.
        data[k * kNumChannels] = static_cast<int16_t>(data[k * kNumChannels] + offset);
        weighted_average += data[k * kNumChannels] * weights[k * kNumChannels];
    }
    return weighted_average;
}

// Divides magnitudes and restores the sign.
int16_t SignedDiv(int32_t num, int32_t den) {
    // A zero divisor yields no step instead of a division fault.
    if (den == 0) {
        return 0;
    }
    // Negating in 64 bits keeps the lowest 32-bit value from overflowing.
    const int64_t magnitude = (num < 0 ? -static_cast<int64_t>(num) : num) / den;
    return webrtc::spl::SatW16(num < 0 ? -magnitude : magnitude);
}

int16_t GmmProbability(VadInstT* self, int16_t* features, int16_t total_power,
                       size_t frame_length) {
    // Any length other than 80 or 160 samples takes the 30 ms thresholds.
    const int idx = frame_length == 80 ? 0 : frame_length == 160 ? 1 : 2;
    const int16_t overhead1 = self->over_hang_max_1[idx];
    const int16_t overhead2 = self->over_hang_max_2[idx];
    const int16_t individual_test = self->individual[idx];
    const int16_t total_test = self->total[idx];

    int16_t vadflag = 0;
    // Quieter frames skip both the tests and the adaptation and count as non-speech, but they
    // still run through the hang-over below.
    if (total_power > kMinEnergy) {
        int16_t delta_n[kTableSize];
        int16_t delta_s[kTableSize];
        int16_t ngprvec[kTableSize] = {0};
        int16_t sgprvec[kTableSize] = {0};
        int32_t sum_log_likelihood_ratios = 0;

        for (int channel = 0; channel < kNumChannels; ++channel) {
            int32_t noise_probability[kNumGaussians];
            int32_t speech_probability[kNumGaussians];
            int32_t h0_test = 0;
            int32_t h1_test = 0;
            for (int k = 0; k < kNumGaussians; ++k) {
                const int gaussian = channel + k * kNumChannels;
                noise_probability[k] =
                    kNoiseDataWeights[gaussian] *
                    WebRtcVad_GaussianProbability(features[channel], self->noise_means[gaussian],
                                                  self->noise_stds[gaussian], &delta_n[gaussian]);
                h0_test += noise_probability[k];  // Q27
                speech_probability[k] =
                    kSpeechDataWeights[gaussian] *
                    WebRtcVad_GaussianProbability(features[channel], self->speech_means[gaussian],
                                                  self->speech_stds[gaussian], &delta_s[gaussian]);
                h1_test += speech_probability[k];
            }

            // log2 of the likelihood ratio from the normalisation shifts.
            const int shifts_h0 = h0_test == 0 ? 31 : WebRtcSpl_NormW32(h0_test);
            const int shifts_h1 = h1_test == 0 ? 31 : WebRtcSpl_NormW32(h1_test);
            const int log_likelihood_ratio = shifts_h0 - shifts_h1;
            sum_log_likelihood_ratios += log_likelihood_ratio * kSpectrumWeight[channel];
            // One band that stands out is enough, whatever the weighted sum says later.
            if (log_likelihood_ratio * 4 > individual_test) {
                vadflag = 1;
            }

            // How much each Gaussian explains the frame (Q14).
            const int16_t h0 = static_cast<int16_t>(h0_test >> 12);
            if (h0 > 0) {
                // Clearing the low 12 bits matches the shift that made h0, so the quotient cannot
                // exceed 16384. With a share of 3000 out of 4000 Gaussian 0 gets 12288 and
                // Gaussian 1 the remaining 4096.
                const int32_t p0 = static_cast<int32_t>(
                    (static_cast<uint32_t>(noise_probability[0]) & 0xFFFFF000u) << 2);
                ngprvec[channel] = static_cast<int16_t>(WebRtcSpl_DivW32W16(p0, h0));
                ngprvec[channel + kNumChannels] = static_cast<int16_t>(16384 - ngprvec[channel]);
            } else {
                // With hardly any likelihood left, Gaussian 0 takes the whole frame and Gaussian 1
                // keeps its zero.
                ngprvec[channel] = 16384;
            }
            const int16_t h1 = static_cast<int16_t>(h1_test >> 12);
            // Otherwise both shares stay zero and the frame itself moves neither the speech means
            // nor the deviations.
            if (h1 > 0) {
                const int32_t p0 = static_cast<int32_t>(
                    (static_cast<uint32_t>(speech_probability[0]) & 0xFFFFF000u) << 2);
                sgprvec[channel] = static_cast<int16_t>(WebRtcSpl_DivW32W16(p0, h1));
                sgprvec[channel + kNumChannels] = static_cast<int16_t>(16384 - sgprvec[channel]);
            }
        }
        if (sum_log_likelihood_ratios >= total_test) {
            vadflag = 1;
        }

        // Adapt the models.
        int16_t maxspe = 12800;
        for (int channel = 0; channel < kNumChannels; ++channel) {
            const int16_t feature_minimum = WebRtcVad_FindMinimum(self, features[channel], channel);
            int32_t noise_global_mean =
                WeightedAverage(&self->noise_means[channel], 0, &kNoiseDataWeights[channel]);
            // From Q14 to Q8, to be comparable with the minimum below.
            const int16_t noise_global_q8 = static_cast<int16_t>(noise_global_mean >> 6);

            for (int k = 0; k < kNumGaussians; ++k) {
                const int gaussian = channel + k * kNumChannels;
                // The old values are copied because the deviation updates need the means that
                // delta_n and delta_s were computed from.
                const int16_t nmk = self->noise_means[gaussian];
                const int16_t smk = self->speech_means[gaussian];
                int16_t nsk = self->noise_stds[gaussian];
                int16_t ssk = self->speech_stds[gaussian];

                int32_t nmk2 = nmk;
                // On speech frames the noise means feel only the long-term pull, so a talker is
                // not learned as noise.
                if (!vadflag) {
                    const int32_t delt = (ngprvec[gaussian] * delta_n[gaussian]) >> 11;  // Q14
                    // Q14 times Q15 is Q29; the shift brings it to Q7.
                    nmk2 = nmk + ((delt * kNoiseUpdateConst) >> 22);
                }
                // Long-term pull towards the tracked minimum.
                const int32_t ndelt = (feature_minimum << 4) - noise_global_q8;
                // A gap of 1.0, 256 in Q8, gives 256 * 154 >> 9 = 77, about 0.6 in Q7. This runs
                // on speech frames as well.
                int32_t nmk3 = nmk2 + ((ndelt * kBackEta) >> 9);
                // Bounds in Q7 that depend on Gaussian and band: for Gaussian 0 in band 0 they are
                // 640 and 9216, and the upper one falls by 128 per band.
                const int32_t low_limit = (k + 5) << 7;
                const int32_t high_limit = (72 + k - channel) << 7;
                if (nmk3 < low_limit) {
                    nmk3 = low_limit;
                }
                if (nmk3 > high_limit) {
                    nmk3 = high_limit;
                }
                self->noise_means[gaussian] = static_cast<int16_t>(nmk3);

                // Just one model learns its spread from a frame, the one that the decision chose.
                if (vadflag) {
                    const int32_t delt = (sgprvec[gaussian] * delta_s[gaussian]) >> 11;  // Q14
                    const int32_t step_q8 = (delt * kSpeechUpdateConst) >> 21;
                    // Rounds the Q8 step to Q7.
                    int32_t smk2 = smk + ((step_q8 + 1) >> 1);
                    // maxspe is 12800 for band 0 and the ceiling of the band before for the
                    // others, as it is reassigned only further down. The margin of 640 is 5.0 in
                    // Q7.
                    const int32_t maxmu = maxspe + 640;
                    if (smk2 < kMinimumMean[k]) {
                        smk2 = kMinimumMean[k];
                    }
                    if (smk2 > maxmu) {
                        smk2 = maxmu;
                    }
                    self->speech_means[gaussian] = static_cast<int16_t>(smk2);

                    const int32_t diff_q4 = features[channel] - ((smk + 4) >> 3);
                    // The squared distance in units of the variance, minus 1.0. A feature more
                    // than one deviation from the mean widens the Gaussian, a closer one narrows
                    // it.
                    const int32_t t = ((delta_s[gaussian] * diff_q4) >> 3) - 4096;  // Q12
                    const int32_t u = ((sgprvec[gaussian] >> 2) * t) >> 4;          // Q20
                    // The factor 10 and two extra bits in the shift by 8 slow the change to about
                    // a fortieth; 128 rounds that shift.
                    const int32_t step = SignedDiv(u, ssk * 10) + 128;              // Q13
                    ssk = static_cast<int16_t>(ssk + (step >> 8));
                    if (ssk < kMinStd) {
                        ssk = kMinStd;
                    }
                    self->speech_stds[gaussian] = ssk;
                } else {
                    const int32_t diff_q4 = features[channel] - (nmk >> 3);
                    const int32_t t = ((delta_n[gaussian] * diff_q4) >> 3) - 4096;  // Q12
                    // The product is in Q24. Four bits of the shift lead to Q20 and the other ten
                    // scale by 2^-10, so noise deviations change at a rate of about 0.001.
                    const int64_t u =
                        (static_cast<int64_t>((ngprvec[gaussian] + 2) >> 2) * t) >> 14;  // Q20
                    const int32_t step = SignedDiv(webrtc::spl::SatW32(u), nsk) + 32;    // Q13
                    nsk = static_cast<int16_t>(nsk + (step >> 6));
                    if (nsk < kMinStd) {
                        nsk = kMinStd;
                    }
                    self->noise_stds[gaussian] = nsk;
                }
            }

            // Keep speech and noise models apart.
            noise_global_mean =
                WeightedAverage(&self->noise_means[channel], 0, &kNoiseDataWeights[channel]);
            // Both averages are taken again because the loop above has just moved the means.
            int32_t speech_global_mean =
                WeightedAverage(&self->speech_means[channel], 0, &kSpeechDataWeights[channel]);
            const int32_t diff = (speech_global_mean >> 9) - (noise_global_mean >> 9);
            if (diff < kMinimumDifference[channel]) {
                // The gap still missing, in Q5. Speech moves up by 13/16 of it and noise down by
                // 3/16, in Q7: for 40 missing, speech gains 130 and noise loses 30, together 160,
                // which is 40 in Q5.
                const int32_t r = kMinimumDifference[channel] - diff;
                speech_global_mean = WeightedAverage(&self->speech_means[channel],
                                                     static_cast<int16_t>((13 * r) >> 2),
                                                     &kSpeechDataWeights[channel]);
                noise_global_mean = WeightedAverage(&self->noise_means[channel],
                                                    static_cast<int16_t>(-((3 * r) >> 2)),
                                                    &kNoiseDataWeights[channel]);
            }

            // And keep them from drifting too high.
            maxspe = kMaximumSpeech[channel];
            // Uses the averages after any separation step. Both Gaussians drop by the same excess,
            // so their distance is kept.
            int32_t excess = (speech_global_mean >> 7) - maxspe;
            if (excess > 0) {
                for (int k = 0; k < kNumGaussians; ++k) {
                    self->speech_means[channel + k * kNumChannels] = static_cast<int16_t>(
                        self->speech_means[channel + k * kNumChannels] - excess);
                }
            }
            // An average of 9300 in band 0 is 84 over its ceiling of 9216, so both noise means
            // drop by 84.
            excess = (noise_global_mean >> 7) - kMaximumNoise[channel];
            if (excess > 0) {
                for (int k = 0; k < kNumGaussians; ++k) {
                    self->noise_means[channel + k * kNumChannels] = static_cast<int16_t>(
                        self->noise_means[channel + k * kNumChannels] - excess);
                }
            }
        }
        // Counts only the frames that passed the energy test.
        self->frame_counter++;
    }

    // Hang-over: speech is held for a while after it stops.
    if (!vadflag) {
        // Held frames return 2 plus the remaining count, which tells them apart from the 1 of
        // detected speech. A hang-over of 4 gives 6, 5, 4, 3 and then 0.
        if (self->over_hang > 0) {
            vadflag = static_cast<int16_t>(2 + self->over_hang);
            self->over_hang--;
        }
        // Held frames break the run too, so the long hang-over has to be earned again.
        self->num_of_speech = 0;
    } else {
        self->num_of_speech++;
        // The seventh speech frame in a row and those after it earn the longer hang-over. In mode
        // 0 with 10 ms frames that is 14 held frames instead of 8.
        if (self->num_of_speech > kMaxSpeechFrames) {
            self->num_of_speech = kMaxSpeechFrames;
            self->over_hang = overhead2;
        } else {
            self->over_hang = overhead1;
        }
    }
    return vadflag;
}

}  // namespace

int WebRtcVad_InitCore(VadInstT* self) {
    if (!self) {
        return -1;
    }
    self->vad = 1;
    self->frame_counter = 0;
    self->over_hang = 0;
    self->num_of_speech = 0;
    memset(self->downsampling_filter_states, 0, sizeof(self->downsampling_filter_states));
    WebRtcSpl_ResetResample48khzTo8khz(&self->state_48_to_8);
    memcpy(self->noise_means, kNoiseDataMeans, sizeof(self->noise_means));
    memcpy(self->speech_means, kSpeechDataMeans, sizeof(self->speech_means));
    memcpy(self->noise_stds, kNoiseDataStds, sizeof(self->noise_stds));
    memcpy(self->speech_stds, kSpeechDataStds, sizeof(self->speech_stds));
    memset(self->index_vector, 0, sizeof(self->index_vector));
    for (int16_t& value : self->low_value_vector) {
        value = 10000;
    }
    memset(self->upper_state, 0, sizeof(self->upper_state));
    memset(self->lower_state, 0, sizeof(self->lower_state));
    memset(self->hp_filter_state, 0, sizeof(self->hp_filter_state));
    for (int16_t& value : self->mean_value) {
        value = 1600;
    }
    // Fills the thresholds and hang-over lengths that GmmProbability reads.
    if (WebRtcVad_set_mode_core(self, 0) != 0) {
        return -1;
    }
    // Set last, so the mark appears only once the whole state is in place.
    self->init_flag = kInitCheck;
    return 0;
}

int WebRtcVad_set_mode_core(VadInstT* self, int mode) {
    // A mode out of range leaves the current thresholds as they are. A valid one replaces only the
    // thresholds, so the adapted models and a running hang-over survive the change.
    if (mode < 0 || mode > 3) {
        return -1;
    }
    memcpy(self->over_hang_max_1, kOverHangMax1[mode], sizeof(self->over_hang_max_1));
    memcpy(self->over_hang_max_2, kOverHangMax2[mode], sizeof(self->over_hang_max_2));
    memcpy(self->individual, kLocalThreshold[mode], sizeof(self->individual));
    memcpy(self->total, kGlobalThreshold[mode], sizeof(self->total));
    return 0;
}

int WebRtcVad_CalcVad48khz(VadInstT* inst, const int16_t* speech_frame, size_t frame_length) {
    // Room for 30 ms at 8 kHz, so frame_length may be at most 1440.
    int16_t speech_nb[240];
    int32_t tmp_mem[480 + 256] = {0};
    const size_t kFrameLen10ms48khz = 480;
    const size_t kFrameLen10ms8khz = 80;
    // The resampler takes blocks of 10 ms, so the frame has to be a multiple of 480 samples.
    // state_48_to_8 carries the filters across blocks and calls.
    const size_t num_10ms_frames = frame_length / kFrameLen10ms48khz;
    for (size_t i = 0; i < num_10ms_frames; ++i) {
        WebRtcSpl_Resample48khzTo8khz(speech_frame, &speech_nb[i * kFrameLen10ms8khz],
                                      &inst->state_48_to_8, tmp_mem);
        speech_frame += kFrameLen10ms48khz;
    }
    return WebRtcVad_CalcVad8khz(inst, speech_nb, frame_length / 6);
}

int WebRtcVad_CalcVad32khz(VadInstT* inst, const int16_t* speech_frame, size_t frame_length) {
    int16_t speech_wb[480];
    int16_t speech_nb[240];
    // Halves the rate twice. Each stage has filter states of its own, and sharing them would mix
    // the histories of two signals.
    WebRtcVad_Downsampling(speech_frame, speech_wb, &inst->downsampling_filter_states[0],
                           frame_length);
    WebRtcVad_Downsampling(speech_wb, speech_nb, &inst->downsampling_filter_states[2],
                           frame_length / 2);
    return WebRtcVad_CalcVad8khz(inst, speech_nb, frame_length / 4);
}

int WebRtcVad_CalcVad16khz(VadInstT* inst, const int16_t* speech_frame, size_t frame_length) {
    int16_t speech_nb[240];
    // Uses the same states as the second stage at 32 kHz, which also goes from 16 to 8 kHz.
    WebRtcVad_Downsampling(speech_frame, speech_nb, &inst->downsampling_filter_states[2],
                           frame_length);
    return WebRtcVad_CalcVad8khz(inst, speech_nb, frame_length / 2);
}

int WebRtcVad_CalcVad8khz(VadInstT* inst, const int16_t* speech_frame, size_t frame_length) {
    int16_t feature_vector[kNumChannels];
    const int16_t total_power =
        WebRtcVad_CalculateFeatures(inst, speech_frame, frame_length, feature_vector);
    // The result is also kept in the instance: 0 for no speech, anything above for speech or
    // hang-over.
    inst->vad = GmmProbability(inst, feature_vector, total_power, frame_length);
    return inst->vad;
}
