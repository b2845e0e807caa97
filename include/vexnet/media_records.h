#ifndef VEXNET_MEDIA_RECORDS_H
#define VEXNET_MEDIA_RECORDS_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define LUR_EXTRADATA_SIZE 10240

/* What a subscription carries, as far as it is known. */
typedef struct lur_worker_demux_info {
    int32_t has_audio;
    int32_t audio_channels;
    int32_t audio_sample_rate;
    int32_t has_video;
    int32_t video_codec;
    int32_t video_width;
    int32_t video_height;
    int32_t video_profile;
    int32_t video_level;
    uint8_t extradata[LUR_EXTRADATA_SIZE]; /* video parameter sets, Annex-B */
    int32_t extradata_len;
} lur_worker_demux_info;

#ifdef __cplusplus
}
#endif

#endif
