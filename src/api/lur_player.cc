// The player plug-in table and the process-wide preconfiguration it reads at every open.

#include "vexnet/lur_player.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <new>
#include <string>

#include "api/conn_manager.h"
#include "api/global_settings.h"
#include "api/glue.h"
#include "api/vex_net_internal.h"
#include "base/engine_service.h"
#include "signalling/vex_qorm.h"
#include "signalling/wire/media_params.h"
#include "telemetry/kiv_client.h"

namespace {

// The buffer is 8 bytes larger than the longest stored prefix, so the text in it is always
// followed by zero bytes.
constexpr size_t kHelpPrefixSize = 72;
constexpr size_t kHelpPrefixMax = 64;

// Written by qorm_preconfig without a lock; the host sets them before its first open.
net_log_callback_t __cb_log = nullptr;
void* __log__cb_opaque = nullptr;
bool __internal_log_to_console = false;
bool __internal_log_to_file = false;
bool __internal_log_to_server = false;
int32_t __internal_log_level = vexqorm::EngineService::kLogInfo;
net_message_callback_t __cb_message = nullptr;
void* __msg_cb_opaque = nullptr;
net_aacd_create_t __cb_aacd_create = nullptr;
net_aacd_decode_t __cb_aacd_decode = nullptr;
net_aacd_close_t __cb_aacd_close = nullptr;
char __helpidprefix[kHelpPrefixSize] = {0};
// The telemetry peers as set so far; each key is checked together with the others.
KivSettings g_telemetry;

// Only the exact lower-case text counts: "TRUE", "1" and an empty value all read as false, and the
// switches below report no error for them.
bool IsTrue(const char* value) { return strcmp(value, "true") == 0; }

// A non-zero decimal address into out and VEXNET_OK; VEXNET_EINVAL (out unchanged) otherwise.
template <typename T>
int ReadPointerKey(const char* value, T& out) {
    void* p = nullptr;
    if (vex_net_cstring_trans_pointer(value, &p) != VEXNET_OK) {
        return VEXNET_EINVAL;
    }
    // Keys and values are plain text, so the host passes a callback or its opaque argument as a
    // decimal address; the cast gives the number its type back.
    out = reinterpret_cast<T>(p);
    return VEXNET_OK;
}

// Codec and profile are set as a pair, so choosing "opus" after "aac-he" also puts the profile
// back from 4 to 0. Names are matched case-sensitively, and an unknown one leaves both fields as
// they were.
int SetAudioFormat(const char* value) {
    static const struct {
        const char* name;
        int32_t format;
        int32_t profile;
    } kFormats[] = {
        {"aac", brix::kRtcpAppAudioCodecAAC, 1},    {"aac-lc", brix::kRtcpAppAudioCodecAAC, 1},
        {"aac-he", brix::kRtcpAppAudioCodecAAC, 4}, {"aac-he2", brix::kRtcpAppAudioCodecAAC, 28},
        {"opus", brix::kRtcpAppAudioCodecOpus, 0},  {"g722", brix::kRtcpAppAudioCodecG722, 0}};
    for (const auto& f : kFormats) {
        if (strcmp(value, f.name) == 0) {
            global_settings.mLocal.mAudioCodec = f.format;
            global_settings.mLocal.mAacProfile = f.profile;
            return VEXNET_OK;
        }
    }
    return VEXNET_EINVAL;
}

int SetSampleRate(const char* value) {
    uint64_t rate = 0;
    // The upper bound keeps the later casts to int32_t from changing the value.
    if (!vex_net_read_decimal(value, rate) || rate > INT32_MAX) {
        return VEXNET_EINVAL;
    }
    if (!vex_net_supported_sample_rate(static_cast<int64_t>(rate))) {
        return VEXNET_EINVAL;
    }
    // Both rates take the same value; they travel separately into the record as sample_rate and
    // sample_rate2.
    global_settings.mLocal.mSampleRate = static_cast<int32_t>(rate);
    global_settings.mLocal.mRtpRate = static_cast<int32_t>(rate);
    return VEXNET_OK;
}

int SetChannels(const char* value) {
    uint64_t channels = 0;
    if (!vex_net_read_decimal(value, channels) || (channels != 1 && channels != 2)) {
        return VEXNET_EINVAL;
    }
    global_settings.mLocal.mChannels = static_cast<int32_t>(channels);
    return VEXNET_OK;
}

int SetBufferingDuration(const char* value) {
    uint64_t ms = 0;
    // Zero is refused here rather than raised to the lower limit by the clamp.
    if (!vex_net_read_decimal(value, ms) || ms == 0) {
        return VEXNET_EINVAL;
    }
    // Capped while unsigned: a huge value would turn negative as int64 and land on the floor.
    global_settings.mRemote.mBufferingMs =
        vex_net_clamp_buffering(static_cast<int64_t>(std::min<uint64_t>(ms, 1000)));
    // Asking for a fixed duration also turns the dynamic jitter buffer off, and no key of this
    // table turns it on again.
    global_settings.mRemote.mDynamicJitterBuffer = false;
    return VEXNET_OK;
}

int SetLogLevel(const char* value) {
    uint64_t level = 0;
    if (!vex_net_read_decimal(value, level) || level > vexqorm::EngineService::kLogDetail) {
        return VEXNET_EINVAL;
    }
    __internal_log_level = static_cast<int32_t>(level);
    return VEXNET_OK;
}

void SetHelpPrefix(const char* value) {
    // The limit applies to the encoded text, so a space uses one of the 64 characters and a slash
    // ("%2F") uses three.
    std::string encoded = URLEncode(value).substr(0, kHelpPrefixMax);
    // Clearing the whole buffer first removes the tail of a longer prefix set earlier and supplies
    // the terminator.
    memset(__helpidprefix, 0, sizeof(__helpidprefix));
    memcpy(__helpidprefix, encoded.data(), encoded.size());
}

// The new value is tried in a copy that also holds the values accepted so far. g_telemetry changes
// only after KivSetSettings accepts the whole set, so a refused value is not carried into the
// check of the next key.
int SetTelemetry(std::string KivSettings::*field, const char* value) {
    KivSettings next = g_telemetry;
    next.*field = value;
    if (!KivSetSettings(next)) {
        return VEXNET_EINVAL;
    }
    g_telemetry = next;
    return VEXNET_OK;
}

namespace {

// Where logs and engine messages go. False for a key of another group.
bool PreconfigLogKey(const std::string& k, const char* value, int* result) {
    // The return value says only whether the key belongs to this group; the outcome goes through
    // result. A known key with a bad value therefore returns true with VEXNET_EINVAL, which ends
    // the search in qorm_preconfig.
    if (k == "LogCallback") {
        *result = ReadPointerKey(value, __cb_log);
        return true;
    }
    if (k == "LogCbParam") {
        *result = ReadPointerKey(value, __log__cb_opaque);
        return true;
    }
    if (k == "LogToConsole") {
        __internal_log_to_console = IsTrue(value);
        *result = VEXNET_OK;
        return true;
    }
    if (k == "LogToFile") {
        __internal_log_to_file = IsTrue(value);
        *result = VEXNET_OK;
        return true;
    }
    if (k == "LogToServer") {
        __internal_log_to_server = IsTrue(value);
        *result = VEXNET_OK;
        return true;
    }
    if (k == "LogLevel") {
        *result = SetLogLevel(value);
        return true;
    }
    if (k == "MessageCallback") {
        *result = ReadPointerKey(value, __cb_message);
        return true;
    }
    if (k == "MessageCbParam") {
        *result = ReadPointerKey(value, __msg_cb_opaque);
        return true;
    }
    return false;
}

// Defaults of the connections opened through the table: buffering, formats and the host's
// decoder and cipher callbacks.
bool PreconfigMediaKey(const std::string& k, const char* key, const char* value, int* result) {
    if (k == "HighInterleaveDelay") {
        global_settings.mHighInterleaveDelay = IsTrue(value);
        *result = VEXNET_OK;
        return true;
    }
    if (k == "BufferingDuration") {
        *result = SetBufferingDuration(value);
        return true;
    }
    if (k == "AudioFormat") {
        *result = SetAudioFormat(value);
        return true;
    }
    if (k == "AudioSampleRate") {
        *result = SetSampleRate(value);
        return true;
    }
    if (k == "AudioChannels") {
        *result = SetChannels(value);
        return true;
    }
    if (k == "AacdCreateCallback") {
        *result = ReadPointerKey(value, __cb_aacd_create);
        return true;
    }
    if (k == "AacdDecodeCallback") {
        *result = ReadPointerKey(value, __cb_aacd_decode);
        return true;
    }
    if (k == "AacdCloseCallback") {
        *result = ReadPointerKey(value, __cb_aacd_close);
        return true;
    }
    // The four names share one setter, so the key is passed along with the value.
    if (k == "AesCreateCallback" || k == "AesInitCallback" || k == "AesDecryptCallback" ||
        k == "AesFreeCallback") {
        *result = vex_net_set_aes_handle(key, value);
        return true;
    }
    if (k == "RtcMode") {
        // The value is inverted: "true" stores 0 and anything else stores 1. Both directions get
        // the same mode.
        uint8_t mode = IsTrue(value) ? 0 : 1;
        global_settings.mLocal.mTrackMode = mode;
        global_settings.mRemote.mTrackMode = mode;
        *result = VEXNET_OK;
        return true;
    }
    if (k == "VideoCodec") {
        // Any name other than "h265" or "hevc" selects H.264. The choice is stored even though the
        // result is VEXNET_ENODEV, the code an unknown key also gets; disablePadding,
        // HelpSupportIDPrefix and disableKiv behave the same way.
        global_settings.mLocal.mVideoCodec =
            (strcmp(value, "h265") == 0 || strcmp(value, "hevc") == 0)
                ? brix::kRtcpAppVideoCodecH265
                : brix::kRtcpAppVideoCodecH264;
        *result = VEXNET_ENODEV;
        return true;
    }
    if (k == "disablePadding") {
        // The key disables while the field enables, hence the swapped values.
        global_settings.mLocal.mPaddingEnable = IsTrue(value) ? 0 : 1;
        *result = VEXNET_ENODEV;
        return true;
    }
    return false;
}

// Help id, server address and telemetry.
bool PreconfigServiceKey(const std::string& k, const char* value, int* result) {
    if (k == "HelpSupportIDPrefix") {
        SetHelpPrefix(value);
        *result = VEXNET_ENODEV;
        return true;
    }
    if (k == "disableKiv") {
        // Inverted as well: "true" clears the flag, and any other text sets it.
        global_settings.mTelemetry = !IsTrue(value);
        *result = VEXNET_ENODEV;
        return true;
    }
    if (k == "FallbackSfuAddress") {
        *result = vexqorm::VexQorm::SetFallbackSfuAddress(value) ? VEXNET_OK : VEXNET_EINVAL;
        return true;
    }
    if (k == "TelemetryAuthInfo") {
        *result = SetTelemetry(&KivSettings::auth_info, value);
        return true;
    }
    if (k == "TelemetryTokenUrl") {
        *result = SetTelemetry(&KivSettings::token_url, value);
        return true;
    }
    if (k == "TelemetryLogEndpoint") {
        *result = SetTelemetry(&KivSettings::endpoint, value);
        return true;
    }
    return false;
}

}  // namespace

// Offers the key to the three groups in turn and stops at the first that claims it. Settings made
// here reach a connection only when qorm_open collects them, so they must come before the open
// they are meant for.
int qorm_preconfig(const char* key, const char* value) {
    if (key == nullptr || value == nullptr) {
        return VEXNET_EINVAL;
    }
    const std::string k(key);
    int result = VEXNET_ENODEV;
    if (PreconfigLogKey(k, value, &result) || PreconfigMediaKey(k, key, value, &result) ||
        PreconfigServiceKey(k, value, &result)) {
        return result;
    }
    return VEXNET_ENODEV;
}

qorm_stream_t* qorm_open(const char* url, const char* mode) {
    // Only the first character of mode counts, so "rb" opens a subscriber just as "r" does.
    if (url == nullptr || mode == nullptr || (mode[0] != 'r' && mode[0] != 'w')) {
        return nullptr;
    }
    const bool subscribe = mode[0] == 'r';
    net_conn_cfg_t record;
    // Defaults go in first, because qorm_collect_config overwrites only the fields it knows.
    net_conn_cfg_init(&record);
    qorm_collect_config(&record);
    net_connection_t* handle = vex_net_create_connection(&record);
    if (handle == nullptr) {
        return nullptr;
    }
    net_stream_cfg_t stream;
    // Zeroing leaves every stream field except url at zero or null.
    memset(&stream, 0, sizeof(stream));
    stream.url = url;
    int result =
        subscribe ? vex_net_subscribe_open(handle, &stream) : vex_net_publish_open(handle, &stream);
    // A result of zero or more is the stream index; it is kept beside the handle and passed to
    // each later read, write and ioctl.
    if (result >= 0) {
        vex_net_post_eopen_and_version(handle, "old", subscribe ? "sub" : "pub");
        // The non-throwing new keeps exceptions from crossing the table's C-style interface. On
        // null, control falls through to the same cleanup as a failed open, so the connection is
        // not leaked.
        qorm_stream_t* opened = new (std::nothrow) qorm_stream_t{handle, result};
        if (opened != nullptr) {
            return opened;
        }
    }
    vex_net_destroy_connection(handle);
    return nullptr;
}

// Ends both the connection and the wrapper, so the pointer must not be used afterwards. Null is
// accepted and does nothing.
void qorm_close(qorm_stream_t* stream) {
    if (stream == nullptr) {
        return;
    }
    vex_net_destroy_connection(stream->handle);
    delete stream;
}

// The null-stream code differs by call: VEXNET_EFAIL here, VEXNET_EREAD from qorm_read and
// VEXNET_EINVAL from qorm_write.
int qorm_ioctl(qorm_stream_t* stream, const char* command, void* arg) {
    if (stream == nullptr) {
        return VEXNET_EFAIL;
    }
    return vex_net_ioctl(stream->handle, stream->stream_index, command, arg);
}

int qorm_read(lur_frame** out, qorm_stream_t* stream) {
    if (stream == nullptr) {
        return VEXNET_EREAD;
    }
    return vex_net_read(stream->handle, stream->stream_index, out);
}

int qorm_write(lur_frame** in, qorm_stream_t* stream) {
    if (stream == nullptr) {
        return VEXNET_EINVAL;
    }
    return vex_net_write(stream->handle, stream->stream_index, in);
}

// The entries are positional, so their order must follow the fields of lur_funcs_t. The leading 2
// is the same version that get_lur_funcs accepts.
const lur_funcs_t kLurFuncs = {2,          qorm_preconfig, qorm_open, qorm_close,
                               qorm_ioctl, qorm_read,      qorm_write};

}  // namespace

extern "C" {

// The table is static, so the caller never frees it; any version other than 2 gets null.
VEXNET_API const lur_funcs_t* get_lur_funcs(int32_t version) {
    return version == 2 ? &kLurFuncs : nullptr;
}

// Takes a snapshot by value, so a later qorm_preconfig call does not alter a record already
// filled. The track mode and the cipher callbacks are not copied here; they stay in the
// process-wide variables.
VEXNET_API void qorm_collect_config(net_conn_cfg_t* record) {
    if (record == nullptr) {
        return;
    }
    record->log_callback = __cb_log;
    record->log_opaque = __log__cb_opaque;
    record->log_to_console = __internal_log_to_console;
    record->log_to_file = __internal_log_to_file;
    record->log_to_server = __internal_log_to_server;
    record->log_level = __internal_log_level;
    record->message_callback = __cb_message;
    record->message_opaque = __msg_cb_opaque;
    record->aacd_create = __cb_aacd_create;
    record->aacd_decode = __cb_aacd_decode;
    record->aacd_close = __cb_aacd_close;
    // The byte count is the size of the destination, so help_prefix in the record must not grow
    // beyond kHelpPrefixSize, or the copy would read past the source.
    memcpy(record->help_prefix, __helpidprefix, sizeof(record->help_prefix));
    record->high_interleave_delay = global_settings.mHighInterleaveDelay;
    record->remote.buffering_duration = global_settings.mRemote.mBufferingMs;
    record->remote.dynamic_jitter_buffer = global_settings.mRemote.mDynamicJitterBuffer;
    record->local.audio_format = global_settings.mLocal.mAudioCodec;
    record->local.aac_profile = global_settings.mLocal.mAacProfile;
    record->local.sample_rate = global_settings.mLocal.mSampleRate;
    record->local.sample_rate2 = global_settings.mLocal.mRtpRate;
    record->local.channels = global_settings.mLocal.mChannels;
    record->local.reserved_flag = global_settings.mLocal.mConnFlag;
    record->local.video_codec = global_settings.mLocal.mVideoCodec;
    record->local.padding = global_settings.mLocal.mPaddingEnable;
}

}  // extern "C"
