/* A publish-and-subscribe session through the public header only, built once as C and once as
 * C++ from the same source (api_e2e_body.inc). */
#ifndef VEX_TESTS_E2E_API_E2E_BODY_H
#define VEX_TESTS_E2E_API_E2E_BODY_H

#ifdef __cplusplus
extern "C" {
#endif

typedef struct e2e_result {
    int ok;               /* 1 when every check held */
    char message[512];    /* the first failed check */
    int video_written;    /* frames the library took */
    int video_read;       /* video frames read back, in order, without a gap, each with the
                           * NAL units that were written */
    int audio_read;       /* PCM frames read back */
    int audio_loud;       /* PCM frames after the start-up that carry the tone */
    int host_frees;       /* host frames released by the library */
    int frames_taken;     /* writes that returned 0 */
    int kept_by_host;     /* of them, frames written without a free function, whose record
                           * and bytes the host reused as soon as the write returned */
    int stream_info_rate; /* audio sample rate reported by the stream information */
    int stream_info_width;
    int stream_info_height;
} e2e_result;

/* Publishes H.264 and Opus on one connection and subscribes to them on another, both through
 * the loopback media server on 127.0.0.1:port, for `seconds` of media. */
void vex_e2e_pubsub_c(int port, const char* stream, int seconds, e2e_result* out);
void vex_e2e_pubsub_cxx(int port, const char* stream, int seconds, e2e_result* out);

#ifdef __cplusplus
}
#endif

#endif
