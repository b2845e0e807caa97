/*
 * vexnet: flat connection API.
 *
 * A host creates a connection handle from a connection record, opens it once, either for
 * publishing (stream index 0) or for subscribing (stream index 1), reads decoded frames from
 * a subscribing handle or writes encoded frames to a publishing one, and destroys the handle
 * at the end. The library runs its own threads behind every opened handle; the session
 * starts, reconnects and stops by itself.
 *
 * Threads: every call may come from any host thread. Only the library's table of live
 * handles is locked per call, so a host must not destroy a handle while another call on it
 * runs, must not open one handle from two threads at once, and reads one handle from one
 * thread. A handle that was never created or is already destroyed is refused with the call's
 * error code and never dereferenced.
 *
 * Result codes (the VEXNET_* names below): 0 success (publish open returns 0 and subscribe
 * open 1, the stream indices; read returns 1 with a frame and 0 without); -22 invalid argument
 * or an unregistered or unopened handle; -19 unsupported command, key or callback name; -35 not
 * ready; -57 not connected; -1 operation failed; -2 read on a bad handle, stream or out
 * pointer. Each call lists its own codes below.
 *
 * Usable from C and C++; the structures hold only C types and keep their field order and
 * widths.
 */
#ifndef VEXNET_VEXNET_H
#define VEXNET_VEXNET_H

#include <stdarg.h>
#include <stdbool.h>
#include <stdint.h>
#include <string.h>

#include "vexnet/media_records.h"

#ifdef __cplusplus
extern "C" {
#endif

#if defined(__GNUC__)
#define VEXNET_API __attribute__((visibility("default")))
#else
#define VEXNET_API
#endif

/* Result codes. The values are fixed: hosts compare against the numbers. The negative ones
 * follow the errno numbering of the platform the library was first built for. */
#define VEXNET_OK 0           /* success */
#define VEXNET_EFAIL (-1)     /* operation failed */
#define VEXNET_EREAD (-2)     /* read on a bad handle, stream or out pointer */
#define VEXNET_ENODEV (-19)   /* unsupported command, key or callback name */
#define VEXNET_EINVAL (-22)   /* invalid argument, or an unregistered or unopened handle */
#define VEXNET_EAGAIN (-35)   /* not ready yet: ask again later */
#define VEXNET_ENOTCONN (-57) /* not connected */

/* Audio formats of net_conn_cfg_t.local.audio_format, sent to the server as they are. */
#define VEXNET_AUDIO_AAC 1  /* AAC */
#define VEXNET_AUDIO_OPUS 2 /* Opus */
#define VEXNET_AUDIO_G722 3 /* G.722 */

/* Video codecs of net_conn_cfg_t.local.video_codec, sent to the server as they are. */
#define VEXNET_VIDEO_H264 1 /* H.264 */
#define VEXNET_VIDEO_H265 2 /* H.265 */

/* Levels of the lines given to net_log_callback_t, most severe first. */
#define VEXNET_LOG_ERROR 0
#define VEXNET_LOG_WARNING 1
#define VEXNET_LOG_INFO 2
#define VEXNET_LOG_DETAIL 3

/* Host log sink: a printf-style format and its arguments. It may call the library; a line the
 * library would log during such a call, on the callback's own thread, is dropped instead of
 * entering the callback again. The library never holds one of its locks while calling it: a line
 * logged under a lock, and any line logged while such lines wait, comes later, in order,
 * possibly from another library thread of the connection, as a format without conversions
 * (each % doubled). */
typedef int (*net_log_callback_t)(void* opaque, int level, const char* format, va_list args);
/* Host message sink: engine message id and its text, length including the terminator. Called
 * on the library's message output thread; ids of 30000 and above are not passed on. Every id,
 * its meaning and its text: docs/messages.md (installed in share/doc/vexnet). */
typedef int (*net_message_callback_t)(void* opaque, int id, void* text, int64_t length);
/* Host AAC decoder: create (sample rate, channels) -> decoder handle. */
typedef void* (*net_aacd_create_t)(int sample_rate, int channels);
/* Decode one access unit into 16-bit PCM; out_bytes holds the room on entry and the bytes
 * written on return. 0 on success. */
typedef int (*net_aacd_decode_t)(void* decoder, const uint8_t* in, int in_len, uint8_t* out,
                                 unsigned* out_bytes);
typedef void (*net_aacd_close_t)(void* decoder);

/* The connection record. The library copies it whole at create; the host's record is not
 * kept. Fill it with net_conn_cfg_init first, then change what you need. */
typedef struct net_conn_cfg_t {
    net_log_callback_t log_callback; /* null: no host log */
    void* log_opaque;
    bool log_to_console; /* the next four are used only without a log callback */
    bool log_to_file;
    bool log_to_server;
    int32_t log_level;                       /* VEXNET_LOG_INFO */
    net_message_callback_t message_callback; /* null: no messages */
    void* message_opaque;
    net_aacd_create_t aacd_create; /* the first AAC decoder given in a process stays */
    net_aacd_decode_t aacd_decode;
    net_aacd_close_t aacd_close;
    /* Prefix of the help-support id that names the session in logs and telemetry; read only
     * within these 72 bytes. Empty: "emptyappid". */
    char help_prefix[72];
    bool high_interleave_delay; /* true */
    struct _remote_config {
        /* Fixed buffering of subscribed media in ms: -1 (default) gives 1500 ms with the
         * adaptive buffer as set below; any other value is clamped to [100, 1000] and turns
         * the adaptive buffer off. */
        int64_t buffering_duration;
        bool dynamic_jitter_buffer; /* true */
    } remote;
    struct _local_config {
        int32_t audio_format; /* VEXNET_AUDIO_AAC (default), _OPUS or _G722 */
        /* AAC object type 1, 4 or 28 with AAC; 0 with Opus and G.722. Any other pair of format
         * and profile becomes AAC with profile 1. */
        int32_t aac_profile;
        int32_t sample_rate;  /* 44100, 48000 (default), 16000, 8000, 32000, 22050, 24000 */
        int32_t sample_rate2; /* set to sample_rate by the library */
        int32_t channels;     /* 1 (default) or 2 */
        bool reserved_flag;   /* false */
        int32_t video_codec;  /* VEXNET_VIDEO_H264 (default) or _H265 */
        int32_t padding;      /* 1 padding allowed (default), 0 forbidden */
    } local;
} net_conn_cfg_t;

/* The record's defaults. */
static inline void net_conn_cfg_init(net_conn_cfg_t* cfg) {
    memset(cfg, 0, sizeof(*cfg));
    cfg->log_level = VEXNET_LOG_INFO;
    cfg->high_interleave_delay = true;
    cfg->remote.buffering_duration = -1;
    cfg->remote.dynamic_jitter_buffer = true;
    cfg->local.audio_format = VEXNET_AUDIO_AAC;
    cfg->local.aac_profile = 1;
    cfg->local.sample_rate = 48000;
    cfg->local.sample_rate2 = 48000;
    cfg->local.channels = 1;
    cfg->local.video_codec = VEXNET_VIDEO_H264;
    cfg->local.padding = 1;
}

/* Opaque connection handle. */
typedef struct net_connection_t net_connection_t;

/* Open parameters; only url is read. */
typedef struct net_stream_cfg_t {
    int64_t reserved0;
    /* Stream URL, for example "rtmp://host/app/stream". Options may follow an "@", joined by
     * "&": subaudio=no, subvideo=no, audiorate=44100|48000, sfu_ip=ADDR, sfu_port=PORT,
     * jitterbuffer=MS (100..10000), audio_msid=TEXT, video_msid=TEXT. "?...trackmode=quvane"
     * selects the RTC track naming. */
    const char* url;
    int64_t reserved1;
} net_stream_cfg_t;

/* One media frame, in both directions. */
typedef struct lur_frame {
    uint8_t* data; /* payload; in read frames a copy owned by the frame */
    int32_t size;  /* payload bytes */
    int32_t type;  /* 1 audio, 0 video */
    int64_t pts;   /* ms */
    int64_t dts;   /* ms; audio: equal to pts */
    /* video: 1 key frame, 2 incomplete, 4 carries parameter sets, 8 parameter sets changed;
     * audio: 0 */
    uint32_t flag;
    uint32_t duration; /* ms; read PCM frames carry theirs, video frames 0 */
    /* Releases the frame. Set by the library in every frame it returns. In a written frame it
     * is the host's choice: set, the library calls it once when it takes the frame; null, the
     * library never releases anything and the frame stays the host's (see vex_net_write). */
    void (*free_func)(struct lur_frame* frame);
    uint32_t uid;         /* user the frame belongs to (read) or is stamped with (write) */
    int64_t delay_stamp1; /* host time stamps carried with a written video frame */
    int64_t delay_stamp2;
    uint8_t reserved[136]; /* never read or written by the library */
} lur_frame;

/* ---- Connection ---------------------------------------------------------------------- */

/* Validates and normalises a copy of cfg and returns a new handle; null for a null record or
 * when memory runs out. */
VEXNET_API net_connection_t* vex_net_create_connection(const net_conn_cfg_t* cfg);

/* Opens the handle for publishing and starts the session in the background: 0 (the publish
 * stream index); -1 for an unregistered handle, a null record or URL, a handle already opened
 * (one open per handle) or a failed build. */
VEXNET_API int vex_net_publish_open(void* handle, net_stream_cfg_t* stream);

/* Opens the handle for subscribing and starts the session in the background: 1 (the
 * subscribe stream index); -1 as for vex_net_publish_open. */
VEXNET_API int vex_net_subscribe_open(void* handle, net_stream_cfg_t* stream);

/* Change nothing: 0 for a registered handle, the matching stream index (0 publish, 1
 * subscribe) and, for the updates, a non-null record; else -1. */
VEXNET_API int vex_net_publish_update(void* handle, int stream_index, net_stream_cfg_t* stream);
VEXNET_API int vex_net_subscribe_update(void* handle, int stream_index, net_stream_cfg_t* stream);
VEXNET_API int vex_net_publish_close(void* handle, int stream_index);
VEXNET_API int vex_net_subscribe_close(void* handle, int stream_index);

/* Restarts the session of an opened handle: 0; -22 for an unregistered or unopened handle. */
VEXNET_API int vex_net_reload(void* handle);

/* uid of the participant opened for url: 0; -1 when none has that URL; -22 for an
 * unregistered or unopened handle, a null URL or a null out pointer. */
VEXNET_API int vex_net_get_uid_with_url(void* handle, const char* url, int* uid);

/* Stops the session, joins the library's threads and frees the handle: 0; -1 for an
 * unregistered handle (for example one already destroyed). Must not run while another call
 * on the same handle runs, nor from inside a library callback. */
VEXNET_API int vex_net_destroy_connection(void* handle);

/* ---- Frame exchange ------------------------------------------------------------------ */

/* Next decoded frame of a subscribing handle, round-robin over its users: 1 with *out set to
 * a frame the host owns from then on (release it once with its free_func); 0 with *out = null
 * when nothing is waiting; -2 for an unregistered or unopened handle, a stream index other
 * than 1 or a null out pointer. Audio: interleaved 16-bit PCM (rate and channels from
 * vex_net_get_stream_info). Video: Annex-B, parameter sets in key frames. */
VEXNET_API int vex_net_read(void* handle, int stream_index, lur_frame** out);

/* Hands one encoded frame to the publisher of a publishing handle. Audio in the configured
 * format (AAC, Opus or G.722); video H.264 or H.265, Annex-B or four-byte big-endian length
 * prefixes. The library copies the payload during the call and keeps no pointer into the
 * host's record or data once it returns. 0: the frame was taken; with a free_func the library
 * has released the host's frame through it, and with a null free_func the record and its data
 * stay with the host, which frees or reuses them as it likes (a frame on the host's stack is
 * fine). -1: it could not be converted and stays with the host; -22 for an unregistered or
 * unopened handle, a stream index other than 0, a null pointer, a null frame, null data or a
 * size of 0 or less (the frame stays with the host). The library calls free_func only on 0. */
VEXNET_API int vex_net_write(void* handle, int stream_index, lur_frame** in);

/* What a subscription carries; uid 0 means the handle's own subscription. 0 with the record
 * filled; -57 while not connected; -35 while nothing is known yet (ask again later); -22 for
 * an unregistered or unopened handle, a stream index other than 0 or 1 or a null record. */
VEXNET_API int vex_net_get_stream_info(void* handle, int stream_index, uint32_t uid,
                                       lur_worker_demux_info* info);

/* out[0] = audio published, out[1] = video published (0/1): 0 when at least one is 1, else
 * -35; -22 for an unregistered or unopened handle, a stream index other than 0 or a null out
 * pointer. */
VEXNET_API int vex_net_get_pub_info(void* handle, int stream_index, int32_t out[2]);

/* Media buffered for the handle's subscription in ms: 0, or -1 when unknown; -22 for an
 * unregistered or unopened handle, a stream index other than 0 or 1 or a null out pointer. */
VEXNET_API int vex_net_get_video_cache_size(void* handle, int stream_index, int64_t* out);

/* ---- Control and process-wide configuration ------------------------------------------ */

/* Numbers passed as text (callback pointers of the AES ioctl commands, vex_net_set_aes_handle
 * and qorm_preconfig, and every numeric value of "set_key_value" and qorm_preconfig) are
 * decimal digits only. An empty text, a sign, a space or any other character anywhere, and a
 * value beyond 64 bits (or beyond a pointer) are refused with -22, as is 0 where a pointer is
 * read: "12abc", "-1" and " 7" never pass. The library calls whatever address it is given:
 * pass only functions of your own process, never text from outside it. */

/* Argument of the "subscribe" command. */
typedef struct vex_net_subscribe_arg_t {
    const char* url;
    bool audio;
    bool video;
} vex_net_subscribe_arg_t;

/* Argument of the "get_uid_value" command: uid is written. */
typedef struct vex_net_uid_query_t {
    const char* url;
    int32_t uid;
} vex_net_uid_query_t;

/* Argument of the "set_player_delay" command: two player delay values and the pts (ms) of the
 * frame they belong to. */
typedef struct vex_net_player_delay_t {
    int64_t delay1;
    int64_t delay2;
    int64_t pts;
} vex_net_player_delay_t;

/* Argument of the "get_stream_info2" command: the user asked about, then its record. */
typedef struct vex_net_stream_info2_t {
    int32_t uid;
    lur_worker_demux_info info;
} vex_net_stream_info2_t;

/* Control call of an opened handle; stream_index 0, 1 or 2. Commands and their arguments:
 *   "get_stream_info"          lur_worker_demux_info*   as vex_net_get_stream_info, uid 0
 *   "get_stream_info2"         vex_net_stream_info2_t*  the same for the record's uid; -1 null
 *   "reload"                   none                     vex_net_reload
 *   "get_pub_info"             int32_t[2]               vex_net_get_pub_info
 *   "set_input_video_bitrate"  int32_t* (bps)           the publisher's encoder input rate
 *   "get_state"                int32_t* (type)          type 1: buffered media in ms
 *   "set_aes_key"              const char*              vex_net_set_aes_key
 *   "set_key_value"            const char* "key=value"  "BufferingDuration" (or a beginning
 *                                                       of it) = ms: vex_net_set_buffer_duration,
 *                                                       0 or a value that is not digits only
 *                                                       -22; other keys 0; no "=", nothing
 *                                                       before it or after it -1; null -22
 *   "get_uid_value"            vex_net_uid_query_t*     vex_net_get_uid_with_url; -1 null
 *   "subscribe"                vex_net_subscribe_arg_t* vex_net_subscribe; -1 null
 *   "unsubscribe"              const char* url          vex_net_unsubscribe
 *   "InfoInterval"             int64_t* (ms)            statistics report interval
 *   "set_player_delay"         vex_net_player_delay_t*  0
 *   "send_pli_request"         none                     asks the sender for a key frame; 0
 *   "AesInitCallback", "AesCreateCallback", "AesDecryptCallback", "AesFreeCallback"
 *                              const char* (decimal)    vex_net_set_aes_handle
 *   "disableKiv"               const char*              allow_data_to_kiv = (text != "true")
 * Commands that read through arg return -22 for a null arg (except where -1 is listed). -22
 * for an unregistered or unopened handle, another stream index or a null command; -19 for an
 * unknown command (logged at VEXNET_LOG_ERROR). */
VEXNET_API int vex_net_ioctl(void* handle, int stream_index, const char* command, void* arg);

/* type 1 input video bitrate (bps), 2 buffer duration (ms), 3 report interval (ms), 4 AES key
 * text (value is a const char*); -22 for other types or an unregistered or unopened handle. */
VEXNET_API int vex_net_set_param(void* handle, int stream_index, int32_t type, int64_t value);
/* type 0: vex_net_get_video_cache_size; -22 otherwise. */
VEXNET_API int vex_net_get_param(void* handle, int stream_index, int32_t type, int64_t* out);

/* The helpers return 0, or -22 for an unregistered or unopened handle or a stream index other
 * than 0 and 1. */
VEXNET_API int vex_net_set_input_video_bitrate(void* handle, int stream_index, int64_t bps);
/* Clamped to [100, 1000] ms; acts on the running connection's subscriber settings. */
VEXNET_API int vex_net_set_buffer_duration(void* handle, int stream_index, int64_t ms);
/* Statistics report interval in ms (4000 by default). */
VEXNET_API int vex_net_set_infocb_invoke_interval(void* handle, int stream_index, int64_t ms);
/* Stream key as "Msid:<msid>;KeyID:<decimal id>;Plaintext:<key>", markers in this order, the id
 * digits only (at most 2147483647). The key store's result; -1 when the text does not parse
 * (the key is never logged); -22 for null text. */
VEXNET_API int vex_net_set_aes_key(void* handle, int stream_index, const char* text);
/* Adds (or finds) the subscribing participant of url and subscribes it: 0; -22 for a null
 * url. */
VEXNET_API int vex_net_subscribe(void* handle, const char* url, bool audio, bool video);
/* Removes the participant of url and its buffers: 0; -1 when none has that url; -22 for null.
 * On return the stream's stop is on its way to the server, ahead of any later subscribe of the
 * url, and reads no longer see it; its threads end on their own and are joined later, never
 * inside this call, which a host callback may therefore make. */
VEXNET_API int vex_net_unsubscribe(void* handle, const char* url);
/* name "AesInitCallback", "AesCreateCallback", "AesDecryptCallback" or "AesFreeCallback" with
 * the callback as decimal text: the process-wide cipher callback used by later subscribe
 * opens. 0; -22 for null or refused text; -19 for another name. Set them before opening. */
VEXNET_API int vex_net_set_aes_handle(const char* name, const char* text);
/* Reads a non-zero decimal address into *out: 0; -22 otherwise (out unchanged). */
VEXNET_API int vex_net_cstring_trans_pointer(const char* text, void** out);

/* The process-wide cipher callbacks and the flag of the "disableKiv" command (nothing in the
 * library depends on the flag). */
extern VEXNET_API void* __cb_aes_create;
extern VEXNET_API void* __cb_aes_init;
extern VEXNET_API void* __cb_aes_decrypt;
extern VEXNET_API void* __cb_aes_free;
extern VEXNET_API bool allow_data_to_kiv;

/* Fills a connection record from the process-wide preconfiguration (see lur_player.h). */
VEXNET_API void qorm_collect_config(net_conn_cfg_t* record);

#ifdef __cplusplus
}
#endif

#endif
