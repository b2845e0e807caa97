#pragma once

// AAC values shared by the sender's ADTS writer and the publish request's AudioSpecificConfig.

int aac_profile_to_object_type(int profile);
// Index into the MPEG-4 sampling-frequency table; 15 when the rate is not in it.
int aac_sample_rate_to_freq_index(int rate);
int aac_channels_to_config(int channels);
