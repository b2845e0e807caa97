// Control calls of an opened connection: the ioctl commands, the numeric parameters and their
// helpers, and the process-wide AES callbacks and telemetry flag they set.

#include <algorithm>
#include <cinttypes>
#include <cstdint>
#include <cstring>
#include <string>

#include "api/conn_manager.h"
#include "api/global_settings.h"
#include "api/qorm_context1.h"
#include "api/vex_net_internal.h"
#include "base/engine_service.h"
#include "signalling/settings.h"
#include "vexnet/vexnet.h"

extern "C" {
// There is one flag for the whole process, so a disableKiv command sent on one connection changes
// it for the others too.
VEXNET_API bool allow_data_to_kiv = true;
}

namespace {

// Key text has the shape Msid:<msid>;KeyID:<decimal>;Plaintext:<key>. For example,
// "Msid:room;KeyID:3;Plaintext:ab" gives msid "room", key id 3 and key "ab".
const char kMsidMarker[] = "Msid:";
const char kKeyIdMarker[] = ";KeyID:";
const char kPlaintextMarker[] = ";Plaintext:";

// The opened handle's context for a call that takes a stream index of 0 or 1.
QormContext1* OpenedContext(void* handle, int stream_index) {
    // Index 2 passes the range check of vex_net_ioctl but is refused here, so a command that ends
    // up in this helper answers VEXNET_EINVAL for it.
    if (stream_index != 0 && stream_index != 1) {
        return nullptr;
    }
    net_connection_t* conn = vex_net_find_handle(handle, true);
    return conn == nullptr ? nullptr : conn->context;
}

// Commands that carry no uid act on this one, the low 32 bits of the context's app private data.
uint32_t DefaultUid(QormContext1* ctx) { return static_cast<uint32_t>(ctx->GetAppPrivData()); }

// "BufferingDuration" or any beginning of it.
bool IsBufferingKey(const std::string& key) {
    static const std::string kFull = "BufferingDuration";
    // The empty key must be ruled out separately, because comparing zero characters counts as a
    // match. "Buf" passes; "buf" and "BufferingDurationMs" do not.
    return !key.empty() && key.size() <= kFull.size() && kFull.compare(0, key.size(), key) == 0;
}

// Takes one "key=value" text. Malformed text gives VEXNET_EFAIL, and a known key with a bad number
// gives VEXNET_EINVAL. "BufferingDuration=500" hands 500 to vex_net_set_buffer_duration.
int SetKeyValue(void* handle, int stream_index, const char* text) {
    if (text == nullptr) {
        return VEXNET_EINVAL;
    }
    // The split is at the first '='; a second one stays in the value, which then fails as a
    // number.
    const char* eq = strchr(text, '=');
    if (eq == nullptr || eq == text || eq[1] == '\0') {
        return VEXNET_EFAIL;
    }
    std::string key(text, static_cast<size_t>(eq - text));
    // An unknown key is accepted and ignored, so VEXNET_OK does not prove that a setting changed.
    if (!IsBufferingKey(key)) {
        return VEXNET_OK;
    }
    uint64_t ms = 0;
    if (!vex_net_read_decimal(eq + 1, ms) || ms == 0) {
        return VEXNET_EINVAL;
    }
    // Capped while unsigned, so a huge value clamps to the ceiling instead of turning negative.
    return vex_net_set_buffer_duration(handle, stream_index,
                                       static_cast<int64_t>(std::min<uint64_t>(ms, INT64_MAX)));
}

// The record works both ways: the uid is read from it and the stream description is written back
// into its info part.
int GetStreamInfo2(void* handle, int stream_index, vex_net_stream_info2_t* arg) {
    if (arg == nullptr) {
        return VEXNET_EFAIL;
    }
    // The query fills a local record, so a failed call leaves the host's info as it was.
    lur_worker_demux_info local;
    memset(&local, 0, sizeof(local));
    int result =
        vex_net_get_stream_info(handle, stream_index, static_cast<uint32_t>(arg->uid), &local);
    if (result < 0) {
        return result;
    }
    lur_worker_demux_info& out = arg->info;
    out.has_audio = local.has_audio;
    out.audio_channels = local.audio_channels;
    out.audio_sample_rate = local.audio_sample_rate;
    out.has_video = local.has_video;
    out.video_codec = local.video_codec;
    out.video_width = local.video_width;
    out.video_height = local.video_height;
    out.video_profile = local.video_profile;
    out.video_level = local.video_level;
    out.extradata_len = local.extradata_len;
    // Parameter-set bytes are copied only when there is video and the length lies between 1 and
    // the array's size, which keeps the copy inside the host's record. Bytes past that length keep
    // their old content.
    if (local.has_video && local.extradata_len > 0 &&
        local.extradata_len <= static_cast<int32_t>(sizeof(out.extradata))) {
        memcpy(out.extradata, local.extradata, static_cast<size_t>(local.extradata_len));
    }
    return result;
}

}  // namespace

// Accepts digits only: a sign, a space or a prefix such as "0x" fails, while leading zeros are
// fine. On failure out is not written.
bool vex_net_read_decimal(const char* text, uint64_t& out) {
    if (text == nullptr || *text == '\0') {
        return false;
    }
    uint64_t value = 0;
    for (const char* p = text; *p != '\0'; ++p) {
        if (*p < '0' || *p > '9') {
            return false;
        }
        const unsigned digit = static_cast<unsigned>(*p - '0');
        // Tests before multiplying, since unsigned overflow would wrap unnoticed. With value
        // 1844674407370955161, digit 5 still fits and gives UINT64_MAX, but digit 6 lowers the
        // limit to 1844674407370955160 and is refused.
        if (value > (UINT64_MAX - digit) / 10) {
            return false;
        }
        value = value * 10 + digit;
    }
    out = value;
    return true;
}

extern "C" {

// Reads an address written as decimal text. On failure the target keeps its earlier value, which
// vex_net_set_aes_handle relies on to leave an installed callback in place.
VEXNET_API int vex_net_cstring_trans_pointer(const char* text, void** out) {
    if (text == nullptr || out == nullptr) {
        return VEXNET_EINVAL;
    }
    uint64_t value = 0;
    // Zero is refused, so a null pointer is never stored. The UINTPTR_MAX test matters where
    // pointers have 32 bits, as the cast would otherwise drop the upper half.
    if (!vex_net_read_decimal(text, value) || value == 0 || value > UINTPTR_MAX) {
        return VEXNET_EINVAL;
    }
    *out = reinterpret_cast<void*>(static_cast<uintptr_t>(value));
    return VEXNET_OK;
}

// Names must match exactly, and an unknown one gives VEXNET_ENODEV. The slots belong to the
// process, not to a connection, which is why no handle is taken.
VEXNET_API int vex_net_set_aes_handle(const char* name, const char* text) {
    if (name == nullptr || text == nullptr) {
        return VEXNET_EINVAL;
    }
    void** slot = nullptr;
    if (strcmp(name, "AesInitCallback") == 0) {
        slot = &__cb_aes_init;
    } else if (strcmp(name, "AesCreateCallback") == 0) {
        slot = &__cb_aes_create;
    } else if (strcmp(name, "AesDecryptCallback") == 0) {
        slot = &__cb_aes_decrypt;
    } else if (strcmp(name, "AesFreeCallback") == 0) {
        slot = &__cb_aes_free;
    } else {
        return VEXNET_ENODEV;
    }
    return vex_net_cstring_trans_pointer(text, slot);
}

VEXNET_API int vex_net_set_input_video_bitrate(void* handle, int stream_index, int64_t bps) {
    QormContext1* ctx = OpenedContext(handle, stream_index);
    if (ctx == nullptr) {
        return VEXNET_EINVAL;
    }
    // The index was needed only for the check above; the bitrate goes to uid 1 for index 0 and
    // index 1 alike.
    ctx->SetLocalParticipantInputBitrate(1, 0, static_cast<int>(bps));
    return VEXNET_OK;
}

VEXNET_API int vex_net_set_buffer_duration(void* handle, int stream_index, int64_t ms) {
    QormContext1* ctx = OpenedContext(handle, stream_index);
    if (ctx == nullptr) {
        return VEXNET_EINVAL;
    }
    // The value lands in the connection's remote settings, shared by both stream indexes, after
    // passing through vex_net_clamp_buffering.
    vexqorm::SettingsStore(ctx->GetSetting()->mRemote.mBufferingMs, vex_net_clamp_buffering(ms));
    return VEXNET_OK;
}

VEXNET_API int vex_net_set_infocb_invoke_interval(void* handle, int stream_index, int64_t ms) {
    QormContext1* ctx = OpenedContext(handle, stream_index);
    if (ctx == nullptr) {
        return VEXNET_EINVAL;
    }
    // The context stores the interval and wakes its worker, so a shorter one takes effect without
    // waiting out the old sleep. With zero or less the worker does not sleep until a report is due
    // but keeps to its short turns.
    ctx->SetInfoCallbackInterval(ms);
    return VEXNET_OK;
}

VEXNET_API int vex_net_set_aes_key(void* handle, int stream_index, const char* text) {
    QormContext1* ctx = OpenedContext(handle, stream_index);
    if (ctx == nullptr || text == nullptr) {
        return VEXNET_EINVAL;
    }
    // Markers must come in order; the key itself is never logged.
    const char* msid = strstr(text, kMsidMarker);
    // Each search starts at the marker found before it, and a miss is carried on as null, so the
    // single test of plain covers all three markers.
    const char* keyId = msid == nullptr ? nullptr : strstr(msid, kKeyIdMarker);
    const char* plain = keyId == nullptr ? nullptr : strstr(keyId, kPlaintextMarker);
    if (plain == nullptr) {
        vexqorm::EngineService::MyPrintf(ctx, vexqorm::EngineService::kLogError,
                                         "set aes key: key text could not be parsed\n");
        return VEXNET_EFAIL;
    }
    // Later markers begin with ';', which occurs in no marker after its first character, so none
    // can start inside the one before it and the lengths computed below cannot be negative.
    msid += strlen(kMsidMarker);
    std::string msidText(msid, static_cast<size_t>(keyId - msid));
    keyId += strlen(kKeyIdMarker);
    std::string keyIdText(keyId, static_cast<size_t>(plain - keyId));
    // The key runs to the end of the text, so it may itself contain ';'.
    std::string key(plain + strlen(kPlaintextMarker));
    uint64_t id = 0;
    // The upper limit keeps the cast to int exact: 2147483647 is accepted and 2147483648 is not.
    // An empty id fails in the decimal reader.
    if (!vex_net_read_decimal(keyIdText.c_str(), id) || id > INT32_MAX) {
        vexqorm::EngineService::MyPrintf(ctx, vexqorm::EngineService::kLogError,
                                         "set aes key: bad key id [%s]\n", keyIdText.c_str());
        return VEXNET_EFAIL;
    }
    return ctx->SetAesKey(msidText, static_cast<int>(id), key);
}

VEXNET_API int vex_net_subscribe(void* handle, const char* url, bool audio, bool video) {
    net_connection_t* conn = vex_net_find_handle(handle, true);
    if (conn == nullptr || url == nullptr) {
        return VEXNET_EINVAL;
    }
    uint32_t uid = conn->context->AddRemoteParticipant(url);
    // With audio and video both false the context drops the participant and its buffers again,
    // just as vex_net_unsubscribe does.
    conn->context->Subscribe(uid, audio, video);
    return VEXNET_OK;
}

VEXNET_API int vex_net_unsubscribe(void* handle, const char* url) {
    net_connection_t* conn = vex_net_find_handle(handle, true);
    if (conn == nullptr || url == nullptr) {
        return VEXNET_EINVAL;
    }
    uint32_t uid = conn->context->GetUid(url);
    // Uid 0 is taken to mean that the url is not known to the session.
    if (uid == 0) {
        return VEXNET_EFAIL;
    }
    // Clearing both flags does more than stop the media: the context also removes the remote
    // participant and the user's output buffers.
    conn->context->Subscribe(uid, false, false);
    return VEXNET_OK;
}

namespace {

// Commands that read a stream's or the connection's state into arg. False for another command.
bool IoctlQuery(const std::string& cmd, void* handle, int stream_index, QormContext1* ctx,
                void* arg, int* result) {
    // Asks with uid 0; get_stream_info2 is the form that lets the host choose the uid.
    if (cmd == "get_stream_info") {
        *result = vex_net_get_stream_info(handle, stream_index, 0,
                                          static_cast<lur_worker_demux_info*>(arg));
        return true;
    }
    if (cmd == "get_stream_info2") {
        *result = GetStreamInfo2(handle, stream_index, static_cast<vex_net_stream_info2_t*>(arg));
        return true;
    }
    if (cmd == "get_pub_info") {
        *result = vex_net_get_pub_info(handle, 0, static_cast<int32_t*>(arg));
        return true;
    }
    // Here arg only selects the kind of state, and the answer is the return value. The context
    // answers kind 1 with the cached duration, or -1 for a user without buffers, and other kinds
    // with 0.
    if (cmd == "get_state") {
        if (arg == nullptr) {
            *result = VEXNET_EINVAL;
            return true;
        }
        *result = static_cast<int>(ctx->GetState(DefaultUid(ctx), *static_cast<int32_t*>(arg)));
        return true;
    }
    // The url goes in and the uid comes out through the same record.
    if (cmd == "get_uid_value") {
        vex_net_uid_query_t* q = static_cast<vex_net_uid_query_t*>(arg);
        if (q == nullptr || q->url == nullptr) {
            *result = VEXNET_EFAIL;
            return true;
        }
        *result = vex_net_get_uid_with_url(handle, q->url, &q->uid);
        return true;
    }
    return false;
}

// Commands that change what the connection sends or receives.
bool IoctlStreamControl(const std::string& cmd, void* handle, int stream_index, QormContext1* ctx,
                        void* arg, int* result) {
    if (cmd == "reload") {
        *result = vex_net_reload(handle);
        return true;
    }
    if (cmd == "set_input_video_bitrate") {
        if (arg == nullptr) {
            *result = VEXNET_EINVAL;
            return true;
        }
        *result =
            vex_net_set_input_video_bitrate(handle, stream_index, *static_cast<int32_t*>(arg));
        return true;
    }
    if (cmd == "unsubscribe") {
        *result = vex_net_unsubscribe(handle, static_cast<const char*>(arg));
        return true;
    }
    if (cmd == "subscribe") {
        vex_net_subscribe_arg_t* s = static_cast<vex_net_subscribe_arg_t*>(arg);
        if (s == nullptr || s->url == nullptr) {
            *result = VEXNET_EFAIL;
            return true;
        }
        *result = vex_net_subscribe(handle, s->url, s->audio, s->video);
        return true;
    }
    // This value is read as 64 bits, whereas set_input_video_bitrate reads 32, so the host must
    // pass a variable of the matching width.
    if (cmd == "InfoInterval") {
        if (arg == nullptr) {
            *result = VEXNET_EINVAL;
            return true;
        }
        *result =
            vex_net_set_infocb_invoke_interval(handle, stream_index, *static_cast<int64_t*>(arg));
        return true;
    }
    if (cmd == "set_player_delay") {
        const vex_net_player_delay_t* d = static_cast<const vex_net_player_delay_t*>(arg);
        if (d == nullptr) {
            *result = VEXNET_EINVAL;
            return true;
        }
        // A user without buffers is skipped silently by the context, and the command still reports
        // VEXNET_OK.
        ctx->SetPlayerDelay(DefaultUid(ctx), d->pts, d->delay1, d->delay2);
        *result = VEXNET_OK;
        return true;
    }
    if (cmd == "send_pli_request") {
        ctx->RemoteParticipantSendPLI(DefaultUid(ctx));
        *result = VEXNET_OK;
        return true;
    }
    return false;
}

// Decryption keys, cipher callbacks and the telemetry switch.
bool IoctlKeys(const std::string& cmd, void* handle, int stream_index, const char* command,
               void* arg, int* result) {
    if (cmd == "set_aes_key") {
        *result = vex_net_set_aes_key(handle, stream_index, static_cast<const char*>(arg));
        return true;
    }
    if (cmd == "set_key_value") {
        *result = SetKeyValue(handle, stream_index, static_cast<const char*>(arg));
        return true;
    }
    // The original C string is passed on because vex_net_set_aes_handle picks the slot by name
    // itself.
    if (cmd == "AesInitCallback" || cmd == "AesCreateCallback" || cmd == "AesDecryptCallback" ||
        cmd == "AesFreeCallback") {
        *result = vex_net_set_aes_handle(command, static_cast<const char*>(arg));
        return true;
    }
    if (cmd == "disableKiv") {
        if (arg == nullptr) {
            *result = VEXNET_EINVAL;
            return true;
        }
        // Only the exact text "true" switches telemetry off; other text, such as "TRUE" or "1",
        // switches it on again.
        allow_data_to_kiv = strcmp(static_cast<const char*>(arg), "true") != 0;
        *result = VEXNET_OK;
        return true;
    }
    return false;
}

}  // namespace

VEXNET_API int vex_net_ioctl(void* handle, int stream_index, const char* command, void* arg) {
    net_connection_t* conn = vex_net_find_handle(handle, true);
    // Index 2 gets through here and works for commands that ignore the index, such as reload.
    if (conn == nullptr || stream_index < 0 || stream_index > 2 || command == nullptr) {
        return VEXNET_EINVAL;
    }
    QormContext1* ctx = conn->context;
    const std::string cmd(command);
    int result = VEXNET_ENODEV;
    // A group returns true once it recognises the command, even if the command failed, so its
    // error code reaches the host and later groups are not tried. Only a name unknown to all three
    // falls through to the log line.
    if (IoctlQuery(cmd, handle, stream_index, ctx, arg, &result) ||
        IoctlStreamControl(cmd, handle, stream_index, ctx, arg, &result) ||
        IoctlKeys(cmd, handle, stream_index, command, arg, &result)) {
        return result;
    }
    vexqorm::EngineService::MyPrintf(ctx, vexqorm::EngineService::kLogError,
                                     "Unsupported command %s @%lld\n", command,
                                     static_cast<long long>(OS_GetTickCount()));
    return VEXNET_ENODEV;
}

VEXNET_API int vex_net_set_param(void* handle, int stream_index, int32_t type, int64_t value) {
    if (vex_net_find_handle(handle, true) == nullptr) {
        return VEXNET_EINVAL;
    }
    switch (type) {
        case 1:
            return vex_net_set_input_video_bitrate(handle, stream_index, value);
        case 2:
            return vex_net_set_buffer_duration(handle, stream_index, value);
        case 3:
            return vex_net_set_infocb_invoke_interval(handle, stream_index, value);
        // The number carries the address of the key text, which must stay readable during the
        // call. Zero turns into a null pointer and is refused.
        case 4:
            return vex_net_set_aes_key(handle, stream_index,
                                       reinterpret_cast<const char*>(static_cast<intptr_t>(value)));
        default:
            return VEXNET_EINVAL;
    }
}

// Type 0, the video cache size, is the one readable parameter; vex_net_set_param does not accept
// that number.
VEXNET_API int vex_net_get_param(void* handle, int stream_index, int32_t type, int64_t* out) {
    if (type != 0 || out == nullptr || vex_net_find_handle(handle, true) == nullptr) {
        return VEXNET_EINVAL;
    }
    return vex_net_get_video_cache_size(handle, stream_index, out);
}

}  // extern "C"
