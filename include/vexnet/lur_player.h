/*
 * vexnet: player plug-in table.
 *
 * A media player that loads the library as a plug-in asks get_lur_funcs(2) for the table
 * below, configures the process once with qorm_preconfig key/value pairs, then opens streams
 * by URL alone. Every open takes a snapshot of the preconfiguration (qorm_collect_config), so
 * later pairs change only later opens. Preconfiguration is plain process-wide data without a
 * lock: set it from one thread before the first open.
 *
 * Preconfiguration keys (values compared exactly; "true" is the only true):
 *   "HighInterleaveDelay"   "true"/other                                   0
 *   "BufferingDuration"     ms, clamped to [100, 1000]; turns the adaptive buffer off;
 *                           0 or unreadable: -22                            0
 *   "LogCallback", "LogCbParam"          decimal address (see below)       0 / -22
 *   "LogToConsole", "LogToFile", "LogToServer"   "true"/other               0
 *   "LogLevel"              0 to 3; otherwise -22                           0
 *   "MessageCallback", "MessageCbParam"  decimal address                   0 / -22
 *   "AudioFormat"           "aac", "aac-lc", "aac-he", "aac-he2", "opus", "g722"; other -22
 *   "AudioSampleRate"       44100, 48000, 16000, 8000, 32000, 22050, 24000; other -22
 *   "AudioChannels"         1 or 2; other -22
 *   "AacdCreateCallback", "AacdDecodeCallback", "AacdCloseCallback"  decimal address
 *   "HelpSupportIDPrefix"   text, URL-encoded and cut to 64 characters      -19
 *   "AesCreateCallback", "AesInitCallback", "AesDecryptCallback", "AesFreeCallback"
 *                           decimal address: vex_net_set_aes_handle         its result
 *   "RtcMode"               "true": RTC track naming of later opens         0
 *   "VideoCodec"            "h265" or "hevc": H.265; anything else H.264    -19
 *   "disableKiv"            "true": telemetry off in the process-wide record -19
 *   "disablePadding"        "true": the publisher sends no padding          -19
 *   any other key                                                          -19
 * Addresses of the library's peers, unset by default (the library then reaches none of them):
 *   "FallbackSfuAddress"    dotted IPv4 address used when the SFU's host name does not
 *                           resolve; empty unsets it; anything else -22     0
 *   "TelemetryAuthInfo"     the 16 printable ASCII characters the token service expects;
 *                           set it before the token-service URL; other -22  0
 *   "TelemetryTokenUrl"     token service, "https://" and a host (no path); "http://" only
 *                           for a loopback host; empty unsets it; other -22 0
 *   "TelemetryLogEndpoint"  log service, the same form; other -22          0
 *   Telemetry is uploaded only when both addresses are set; a refused value leaves the
 *   previous one in place.
 * Numeric values ("BufferingDuration", "LogLevel", "AudioSampleRate", "AudioChannels") and
 * callback and user pointers (the decimal value of the address) are decimal digits only: an
 * empty text, a sign, a space or any other character anywhere, and a value beyond 64 bits (or
 * beyond a pointer) are refused with -22 and leave the previous value in place, as is 0 for a
 * pointer; "12abc" never passes as 12. The library calls whatever address it is given: pass
 * only functions of your own process, never text from outside it.
 */
#ifndef VEXNET_LUR_PLAYER_H
#define VEXNET_LUR_PLAYER_H

#include "vexnet/vexnet.h"

#ifdef __cplusplus
extern "C" {
#endif

/* An opened stream of the player table. */
typedef struct qorm_stream_t {
    net_connection_t* handle;
    int32_t stream_index; /* 0 publish, 1 subscribe */
} qorm_stream_t;

typedef struct lur_funcs_t {
    int32_t version; /* 2 */
    /* 0, -22 for a null key or value, -19 as listed above. */
    int (*preconfig)(const char* key, const char* value);
    /* mode "r..." subscribes, "w..." publishes; null on any failure or another mode. */
    qorm_stream_t* (*open)(const char* url, const char* mode);
    /* Destroys the connection and frees the record; null is ignored. */
    void (*close)(qorm_stream_t* stream);
    /* vex_net_ioctl on the stream; -1 for a null record. */
    int (*ioctl)(qorm_stream_t* stream, const char* command, void* arg);
    /* vex_net_read; -2 for a null record (and for a publishing stream). */
    int (*read)(lur_frame** out, qorm_stream_t* stream);
    /* vex_net_write; -22 for a null record. */
    int (*write)(lur_frame** in, qorm_stream_t* stream);
} lur_funcs_t;

/* The table for version 2; null for any other version. */
VEXNET_API const lur_funcs_t* get_lur_funcs(int32_t version);

#ifdef __cplusplus
}
#endif

#endif
