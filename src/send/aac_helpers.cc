/*
 * Maps AAC profile, sample rate and channel count to the codes MPEG-4 audio headers use.
 */
#include "send/aac_helpers.h"

namespace {

const int kSampleRates[] = {96000, 88200, 64000, 48000, 44100, 32000, 24000,
                            22050, 16000, 12000, 11025, 8000,  7350};

}  // namespace

int aac_profile_to_object_type(int profile) { return profile + 1; }

int aac_sample_rate_to_freq_index(int rate) {
    for (int i = 0; i < static_cast<int>(sizeof(kSampleRates) / sizeof(kSampleRates[0])); ++i) {
        if (kSampleRates[i] == rate) {
            return i;
        }
    }
    return 15;
}

int aac_channels_to_config(int channels) {
    if (channels >= 1 && channels <= 6) {
        return channels;
    }
    // Eight channels take configuration 7; seven, like other counts outside 1 to 6, gives 0.
    return channels == 8 ? 7 : 0;
}
