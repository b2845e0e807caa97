/*
 * Turns the host's connection record and stream URL into a running engine context and tears it
 * down again. Creating a connection only copies and normalizes the record; opening it builds the
 * context, wires up messages, logging and decoder functions, strips the options from the URL and
 * starts the one stream. Settings are layered in that order, so a URL option wins over the record.
 * The connection's context pointer carries the state: it is null until an open succeeds, a second
 * open is refused while it is set, and destroying the connection deletes the context before the
 * connection itself.
 */
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <memory>
#include <new>

#include "api/conn_manager.h"
#include "api/global_settings.h"
#include "api/glue.h"
#include "api/message_hook.h"
#include "api/qorm_context1.h"
#include "api/vex_net_internal.h"
#include "base/engine_messages.h"
#include "base/engine_service.h"
#include "base/store_handle.h"
#include "base/text_utils.h"
#include "osal/osal.h"
#include "receive/audio_jitter_buffer.h"
#include "session/aes_dec.h"
#include "signalling/wire/media_params.h"

using vexqorm::EngineService;

const char* const kVexNetVersionText =
    "1.8.0_network6f235ed_build44ace4b_tinylur2304eb9_osalf4fc39f_date2021.08.06.15:41";

namespace {

// The record's numbers go to the engine and the server unconverted.
static_assert(VEXNET_AUDIO_AAC == brix::kRtcpAppAudioCodecAAC &&
              VEXNET_AUDIO_OPUS == brix::kRtcpAppAudioCodecOpus &&
              VEXNET_AUDIO_G722 == brix::kRtcpAppAudioCodecG722);
static_assert(VEXNET_VIDEO_H264 == brix::kRtcpAppVideoCodecH264 &&
              VEXNET_VIDEO_H265 == brix::kRtcpAppVideoCodecH265);
static_assert(VEXNET_LOG_ERROR == EngineService::kLogError &&
              VEXNET_LOG_WARNING == EngineService::kLogWarning &&
              VEXNET_LOG_INFO == EngineService::kLogInfo &&
              VEXNET_LOG_DETAIL == EngineService::kLogDetail);

constexpr size_t kPrefixField = sizeof(net_conn_cfg_t::help_prefix);
// Counted after encoding, where one input byte may take three characters, so 64 characters hold as
// few as 21 fully escaped bytes.
constexpr size_t kMaxEncoded = 64;

// Codec and profile are judged as a pair: Opus with profile 1 fails although both numbers are
// valid elsewhere in the list.
bool IsSupportedAudioPair(int32_t format, int32_t profile) {
    return (format == brix::kRtcpAppAudioCodecAAC &&
            (profile == 1 || profile == 4 || profile == 28)) ||
           (format == brix::kRtcpAppAudioCodecOpus && profile == 0) ||
           (format == brix::kRtcpAppAudioCodecG722 && profile == 0);
}

// The value of an option: from after its name up to the next "&" (the option text always
// ends with one).
std::string OptionValue(const std::string& options, size_t at, const char* name) {
    // The name includes its "=", so the value starts right behind it. For "@sfu_port=8000&" with
    // at = 1, start is 10, the next "&" is at 14 and the result is the four characters "8000".
    const size_t start = at + std::strlen(name);
    const size_t end = options.find('&', start);
    return options.substr(start, end == std::string::npos ? std::string::npos : end - start);
}

// The host's AAC decoder functions as the first subscribe open gave them. The engine is given
// the calls below instead, which stop a debug build wherever one is reached with a library
// lock held: the host's functions may take locks of its own that its threads hold while
// calling the library.
struct HostAacd {
    // Guards the three pointers only while they are read or written; it is released before any of
    // them is called.
    osal::mutex lock;
    net_aacd_create_t create VEX_GUARDED_BY(lock) = nullptr;
    net_aacd_decode_t decode VEX_GUARDED_BY(lock) = nullptr;
    net_aacd_close_t close VEX_GUARDED_BY(lock) = nullptr;
};

// A function-local static, built on first use and shared by all connections of the process, so the
// functions are not kept per connection.
HostAacd& Aacd() {
    static HostAacd table;
    return table;
}

// The pointer is copied inside the inner block and called after the lock is gone; calling it under
// the lock would break the very rule asserted on the first line. No null check is needed:
// InstallAacd hands this wrapper out only for a set that has a create function, and such a set is
// never replaced.
void* CheckedAacdCreate(int sampleRate, int channels) {
    osal::AssertNoLockHeld("aac decoder create");
    net_aacd_create_t create;
    {
        osal::lock_guard<osal::mutex> g(Aacd().lock);
        create = Aacd().create;
    }
    return create(sampleRate, channels);
}

// Runs like CheckedAacdCreate: the assertion comes before the table's own lock is taken, since it
// would otherwise fire on that lock.
int CheckedAacdDecode(void* decoder, const uint8_t* in, int inLength, uint8_t* out,
                      unsigned* outBytes) {
    osal::AssertNoLockHeld("aac decoder decode");
    net_aacd_decode_t decode;
    {
        osal::lock_guard<osal::mutex> g(Aacd().lock);
        decode = Aacd().decode;
    }
    return decode(decoder, in, inLength, out, outBytes);
}

// The decoder passed in came from the host's create function, so it has to go back to the close
// function of the same set. That is why the table never mixes functions of two connections.
void CheckedAacdClose(void* decoder) {
    osal::AssertNoLockHeld("aac decoder close");
    net_aacd_close_t close;
    {
        osal::lock_guard<osal::mutex> g(Aacd().lock);
        close = Aacd().close;
    }
    close(decoder);
}

// The first set with a create function stays, as in the audio buffer.
void InstallAacd(const net_conn_cfg_t& cfg) {
    HostAacd& table = Aacd();
    {
        osal::lock_guard<osal::mutex> g(table.lock);
        // Only the create function decides whether the table is taken. A set without one leaves it
        // open, and the next subscribe open replaces all three pointers together.
        if (table.create != nullptr) {
            return;
        }
        table.create = cfg.aacd_create;
        table.decode = cfg.aacd_decode;
        table.close = cfg.aacd_close;
    }
    // Called after the table's lock is released. A function the host did not give is passed on as
    // null rather than as its wrapper, so the audio buffer can see that it is absent and the
    // wrapper never calls a null pointer.
    Plexa::AudioJitterBuffer::SetAacd(
        cfg.aacd_create != nullptr ? reinterpret_cast<void*>(&CheckedAacdCreate) : nullptr,
        cfg.aacd_decode != nullptr ? reinterpret_cast<void*>(&CheckedAacdDecode) : nullptr,
        cfg.aacd_close != nullptr ? reinterpret_cast<void*>(&CheckedAacdClose) : nullptr);
}

}  // namespace

// Letters and digits pass, a space becomes "+", and every other byte becomes "%" with two
// upper-case hex digits, including "-", "." and "_". So "a b.c" gives "a+b%2Ec".
std::string URLEncode(const std::string& text) {
    static const char kHex[] = "0123456789ABCDEF";
    std::string out;
    // Three characters per byte is the worst case, so the string never grows while it is filled.
    out.reserve(text.size() * 3);
    // The unsigned type matters for bytes above 0x7F: 0xE9 must give the indexes 14 and 9, while a
    // signed char could give a negative index into kHex.
    for (unsigned char c : text) {
        if ((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) {
            out.push_back(static_cast<char>(c));
        } else if (c == ' ') {
            out.push_back('+');
        } else {
            out.push_back('%');
            out.push_back(kHex[c >> 4]);
            out.push_back(kHex[c & 0xF]);
        }
    }
    return out;
}

// Matches exactly, with no rounding to a near rate; vex_net_normalize_config replaces a refused
// rate with 48000.
bool vex_net_supported_sample_rate(int64_t rate) {
    static const int64_t kRates[] = {44100, 48000, 16000, 8000, 32000, 22050, 24000};
    for (int64_t r : kRates) {
        if (r == rate) {
            return true;
        }
    }
    return false;
}

// Limits a host's explicit buffering time to 100 to 1000 ms: 20 gives 100, 250 stays and 5000
// gives 1000. The special value -1 must be handled before the call, as it would become 100 here.
int64_t vex_net_clamp_buffering(int64_t ms) { return ms < 100 ? 100 : (ms > 1000 ? 1000 : ms); }

// Repairs the record in place instead of rejecting it, so opening can use the values without
// checking them again. It must run just once per record: a second pass would escape the "%" signs
// of the prefix again and would clamp the default of 1500 ms down to 1000.
void vex_net_normalize_config(net_conn_cfg_t& cfg) {
    // The prefix is read only within its field, whether the host terminated it or not.
    std::string prefix(cfg.help_prefix, strnlen(cfg.help_prefix, kPrefixField));
    // An empty prefix would leave the help id starting with a bare "-", so a fixed text stands in
    // for it.
    if (cfg.help_prefix[0] == '\0') {
        prefix = "emptyappid";
    }
    std::string encoded = URLEncode(prefix).substr(0, kMaxEncoded);
    // Clears what is left of a longer host prefix. The copy below writes no terminator of its own;
    // the bytes after the encoded text are zero because of this line.
    std::memset(cfg.help_prefix, 0, kPrefixField);
    std::memcpy(cfg.help_prefix, encoded.data(), encoded.size());

    // With -1 the host leaves the choice open: it gets 1500 ms, above the clamp's upper limit, and
    // its dynamic jitter buffer switch stays as given. Any other value is clamped and also
    // switches the dynamic buffer off.
    if (cfg.remote.buffering_duration == -1) {
        cfg.remote.buffering_duration = 1500;
    } else {
        cfg.remote.buffering_duration = vex_net_clamp_buffering(cfg.remote.buffering_duration);
        cfg.remote.dynamic_jitter_buffer = false;
    }
    if (!vex_net_supported_sample_rate(cfg.local.sample_rate)) {
        cfg.local.sample_rate = 48000;
    }
    // Set after the rate is repaired, so both rates always agree and whatever the host put into
    // the second one is ignored.
    cfg.local.sample_rate2 = cfg.local.sample_rate;
    if (cfg.local.channels != 1 && cfg.local.channels != 2) {
        cfg.local.channels = 1;
    }
    if (cfg.local.video_codec != brix::kRtcpAppVideoCodecH264 &&
        cfg.local.video_codec != brix::kRtcpAppVideoCodecH265) {
        cfg.local.video_codec = brix::kRtcpAppVideoCodecH264;
    }
    // Codec and profile are replaced together, because changing only one of them could still leave
    // a pair that is not supported. Opus with profile 4, for example, becomes AAC with profile 1.
    if (!IsSupportedAudioPair(cfg.local.audio_format, cfg.local.aac_profile)) {
        cfg.local.audio_format = brix::kRtcpAppAudioCodecAAC;
        cfg.local.aac_profile = 1;
    }
}

// Joins prefix, encoded domain, "mac", UTC time and 16 random characters with "-", so two opens of
// the same URL still get different ids. The prefix is not encoded here because
// vex_net_normalize_config has already done that; a null prefix counts as empty.
std::string vex_net_build_help(const char* prefix, const std::string& domain) {
    std::string id = prefix != nullptr ? prefix : "";
    id += "-";
    id += URLEncode(domain).substr(0, kMaxEncoded);
    id += "-mac-";
    id += GetUTCTimeWithoutTimeZoneString();
    id += "-";
    id += GenerateRandomString(16);
    return id;
}

// Expects a normalized record, since the values are copied without checks.
void vex_net_copy_usr_config(const net_conn_cfg_t& cfg, vexqorm::CdnSettings& settings) {
    settings.mHighInterleaveDelay = cfg.high_interleave_delay;
    settings.mRemote.mBufferingMs = cfg.remote.buffering_duration;
    settings.mRemote.mDynamicJitterBuffer = cfg.remote.dynamic_jitter_buffer;
    settings.mLocal.mAudioCodec = cfg.local.audio_format;
    settings.mLocal.mAacProfile = cfg.local.aac_profile;
    settings.mLocal.mSampleRate = cfg.local.sample_rate;
    settings.mLocal.mRtpRate = cfg.local.sample_rate2;
    settings.mLocal.mChannels = cfg.local.channels;
    settings.mLocal.mConnFlag = cfg.local.reserved_flag;
    settings.mLocal.mVideoCodec = cfg.local.video_codec;
    settings.mLocal.mPaddingEnable = cfg.local.padding;
    // The record has no track mode, so both directions start from the process-wide settings.
    // During an open, ApplyTrackMode then overwrites them from the URL.
    settings.mLocal.mTrackMode = global_settings.mLocal.mTrackMode;
    settings.mRemote.mTrackMode = global_settings.mRemote.mTrackMode;
}

namespace {

// Track mode travels in the query, before any "@" options are cut off.
void ApplyTrackMode(const std::string& url, vexqorm::CdnSettings& settings) {
    // The search starts at the "?", so the same text in the path has no effect. Without a query,
    // or with any other track mode, the result is 1; both directions always get the same value.
    const size_t query = url.find('?');
    const uint8_t mode =
        (query != std::string::npos && url.find("trackmode=quvane", query) != std::string::npos)
            ? 0
            : 1;
    settings.mLocal.mTrackMode = mode;
    settings.mRemote.mTrackMode = mode;
}

void ApplyAudioRate(vexqorm::EngineServiceContext* ctx, const std::string& options,
                    vexqorm::CdnSettings& settings) {
    // A missing option leaves the setting alone, while a present one always writes it.
    // "audiorate=44100" stores 44100, "audiorate=32000" is logged and stores 0, and a value that
    // is not a number stores 0 without a log line.
    const size_t pos = options.find("audiorate=");
    if (pos == std::string::npos) {
        return;
    }
    int rate = 0;
    if (std::sscanf(options.c_str() + pos, "audiorate=%d", &rate) != 1) {
        rate = 0;
    }
    // 0 forces nothing, so a refused rate falls back to the stream's own.
    if (rate != 0 && rate != 48000 && rate != 44100) {
        EngineService::MyPrintf(ctx, EngineService::kLogError,
                                "Invalid parameter: audio sample rate %d not supported.\n", rate);
        rate = 0;
    }
    settings.mRemote.mForceSampleRate = rate;
}

// Copies one SFU address option into its fixed field. `maxLength` stays below the field size so
// the field keeps its terminating NUL for the C-string readers of the settings.
template <size_t N>
void ApplySfuField(vexqorm::EngineServiceContext* ctx, const std::string& options, const char* name,
                   size_t maxLength, const char* invalidLog, char (&field)[N],
                   vexqorm::CdnSettings& settings) {
    const size_t pos = options.find(name);
    if (pos == std::string::npos) {
        return;
    }
    const std::string value = OptionValue(options, pos, name);
    // A value that is empty or too long is refused as a whole, not cut, and the field keeps its
    // content. With a limit of 14, a port text of 15 characters only produces the log line with
    // its length.
    if (!value.empty() && value.size() <= maxLength) {
        // The whole field is cleared first, so a shorter value leaves no tail of an earlier one
        // and is followed by zeros.
        std::memset(field, 0, N);
        std::memcpy(field, value.data(), value.size());
        // One accepted field is enough to switch the override on; address and port are handled by
        // separate calls.
        settings.mSfuOverride = true;
    } else {
        EngineService::MyPrintf(ctx, EngineService::kLogError, invalidLog,
                                static_cast<int>(value.size()));
    }
}

void ApplyJitterBuffer(vexqorm::EngineServiceContext* ctx, const std::string& options,
                       vexqorm::CdnSettings& settings) {
    // Runs after the record was copied into the settings, so an accepted value replaces the
    // record's buffering time. The dynamic jitter buffer switch is not touched.
    const size_t pos = options.find("jitterbuffer=");
    if (pos == std::string::npos) {
        return;
    }
    long long ms = 0;
    if (std::sscanf(options.c_str() + pos, "jitterbuffer=%lld", &ms) != 1) {
        ms = 0;
    }
    // Zero, a negative number and text that is no number all end in the error branch and keep the
    // current buffering time. Of the accepted values, 50 becomes 100, 3000 stays and 20000 becomes
    // 10000.
    if (ms > 0) {
        // Wider than the [100, 1000] of the connection record: a URL may ask for up to 10 s.
        ms = ms < 100 ? 100 : (ms > 10000 ? 10000 : ms);
        settings.mRemote.mBufferingMs = ms;
        EngineService::MyPrintf(ctx, EngineService::kLogDetail,
                                "set parameter: jitterbuffer %lld \n", ms);
    } else {
        EngineService::MyPrintf(ctx, EngineService::kLogError,
                                "Invalid parameter: jitterbuffer %lld not supported.\n", ms);
    }
}

void ApplyMsidOverrides(vexqorm::EngineServiceContext* ctx, const std::string& options,
                        vexqorm::CdnSettings& settings) {
    // One row per option: the name to search for, the scan format that repeats this name, the log
    // text and the setter to call. Name and format must be changed together, as the scan starts
    // where the name was found.
    struct MsidOption {
        const char* name;
        const char* format;
        const char* log;
        void (vexqorm::CdnSettings::*set)(const char*);
    };
    // The scan width keeps a value within the 128-byte msid fields of the participant records.
    static const MsidOption kMsids[] = {
        {"audio_msid=", "audio_msid=%127[^&]", "Override audio msid with %s\n",
         &vexqorm::CdnSettings::set_audio_msid},
        {"video_msid=", "video_msid=%127[^&]", "Override video msid with %s\n",
         &vexqorm::CdnSettings::set_video_msid},
    };
    for (const MsidOption& option : kMsids) {
        const size_t pos = options.find(option.name);
        if (pos == std::string::npos) {
            continue;
        }
        // Room for the 127 characters the scan format allows plus the terminator; widening the one
        // requires widening the other.
        char msid[128] = {0};
        // The "%[" conversion needs at least one character, so "audio_msid=&" converts nothing and
        // the text stays empty. It is then reported as an error and the setter is not called.
        if (std::sscanf(options.c_str() + pos, option.format, msid) != 1) {
            msid[0] = '\0';
        }
        EngineService::MyPrintf(ctx, EngineService::kLogInfo, option.log, msid);
        if (msid[0] != '\0') {
            (settings.*option.set)(msid);
        } else {
            EngineService::MyPrintf(ctx, EngineService::kLogError,
                                    "Invalid parameter: empty string.\n");
        }
    }
}

}  // namespace

// Shortens url in place to what the server may see and spreads the options over the settings and
// the returned audio and video switches. The order counts: track mode is read from the uncut URL,
// and the options are copied out before the cut.
NetUrlOptions vex_net_apply_url_options(vexqorm::EngineServiceContext* ctx, std::string& url,
                                        vexqorm::CdnSettings& settings) {
    NetUrlOptions result;
    ApplyTrackMode(url, settings);
    // Reset on each call, so the override is on only if this URL brings an accepted SFU field.
    settings.mSfuOverride = false;

    // Everything from the first "@" on is option text. For "x?trackmode=quvane@subvideo=no" the
    // URL becomes "x?trackmode=quvane" and the options "@subvideo=no&". Without an "@" the
    // settings below stay as they came from the record.
    const size_t at = url.find('@');
    if (at == std::string::npos) {
        return result;
    }
    // The trailing "&" lets every value end at the next "&"; the server never sees the options.
    const std::string options = url.substr(at) + "&";
    url.resize(at);

    if (options.find("subaudio=no") != std::string::npos) {
        result.audio = false;
    }
    if (options.find("subvideo=no") != std::string::npos) {
        result.video = false;
    }
    ApplyAudioRate(ctx, options, settings);
    ApplySfuField(ctx, options, "sfu_ip=", 62, "Invalid parameter: suf_ip len %d\n",
                  settings.mSfuIp, settings);
    ApplySfuField(ctx, options, "sfu_port=", 14, "Invalid parameter: suf_port len %d\n",
                  settings.mSfuPort, settings);
    ApplyJitterBuffer(ctx, options, settings);
    ApplyMsidOverrides(ctx, options, settings);
    return result;
}

// Posts through the handle's context and silently does nothing without one, so the context must be
// stored in the handle before this is called. Text beyond 255 characters would be cut by snprintf.
void vex_net_post_eopen_and_version(net_connection_t* handle, const char* entry, const char* mode) {
    if (handle == nullptr || handle->context == nullptr) {
        return;
    }
    char text[256];
    std::snprintf(text, sizeof(text), "entry:%s, mode:%s", entry, mode);
    EngineService::PostEngineMessage(handle->context, vexqorm::kEngineMsgStreamOpened, "", 0, text);
}

namespace {

// The context's message thread reads the hook record, so DeleteContext frees it only after the
// context.
bool InstallMessageHook(QormContext1* ctx, const net_conn_cfg_t& cfg) {
    // The unique_ptr owns the record until the handler is set. If the allocation fails, the caller
    // gives up the open and its own unique_ptr deletes the context.
    std::unique_ptr<MessageHookRecord> hook(new (std::nothrow) MessageHookRecord);
    if (!hook) {
        return false;
    }
    // All fields are filled before the handler is installed, because the message thread may read
    // the record from then on.
    hook->callback = cfg.message_callback;
    hook->opaque = cfg.message_opaque;
    hook->context = ctx;
    // Ownership leaves the unique_ptr here; DeleteContext gets the pointer back through
    // GetMsgParam.
    ctx->SetMsgHandler(message_hook, hook.release());
    return true;
}

// A host log callback takes every line from the info level up; without one, the record's
// console, file and server switches and its level apply.
void ApplyLogSettings(QormContext1* ctx, const net_conn_cfg_t& cfg) {
    if (cfg.log_callback != nullptr) {
        ctx->SetLogFunc(true, cfg.log_callback, cfg.log_opaque, false, false, false,
                        EngineService::kLogInfo);
    } else {
        // The plain cast of the host's level relies on the static assertions at the top, which
        // keep both sets of numbers equal.
        ctx->SetLogFunc(false, nullptr, nullptr, cfg.log_to_console, cfg.log_to_file,
                        cfg.log_to_server, static_cast<EngineService::loglevel>(cfg.log_level));
    }
}

// The start lines, kEngineMsgHelpSupportId with the help id, and the session facts of the
// statistics.
void ReportOpen(QormContext1* ctx, const std::string& helpId) {
    // Taken once, so the start line in the log and the stored open_time show the same moment.
    const int64_t openTick = OS_GetTickCount();
    EngineService::MyPrintf(ctx, EngineService::kLogInfo, "Start @%lld, Net sdk version %s\n",
                            static_cast<long long>(openTick), kVexNetVersionText);
    EngineService::MyPrintf(ctx, EngineService::kLogInfo, "OS: %s\n", "Mac");
    const std::string trace = "trace:" + helpId;
    EngineService::PostEngineMessage(ctx, vexqorm::kEngineMsgHelpSupportId, "", 0, trace.c_str());
    EngineService::MyPrintf(ctx, EngineService::kLogInfo, "help support id: <%s>\n",
                            helpId.c_str());
    Plexa::StoreHandle facts(ctx, 0, Plexa::StoreHandle::kState);
    facts.Set("help_support_id", helpId);
    facts.Set("sdk_version", kVexNetVersionText);
    facts.Set("os", "Mac");
    // Stored as empty strings, so these keys are present in the facts although no value is known
    // here.
    for (const char* key :
         {"os_version", "device_type", "uuid", "browser_type", "browser_version"}) {
        facts.Set(key, "");
    }
    facts.Set("open_time", openTick);
}

// The connection's one stream: a subscriber for 'r', else the publisher; its uid is kept as
// the context's private data for the calls that name no uid.
void StartStream(QormContext1* context, const std::string& url, char mode,
                 const NetUrlOptions& options) {
    // The uid is stored before the stream is started, so a call that names no uid can resolve it
    // from the first moment. Publish takes no uid, while Subscribe names the participant just
    // added.
    if (mode == 'r') {
        const uint32_t uid = context->AddRemoteParticipant(url.c_str());
        context->SetAppPrivData(uid);
        context->Subscribe(uid, options.audio, options.video);
    } else {
        const uint32_t uid = context->AddLocalParticipant(url.c_str());
        context->SetAppPrivData(uid);
        context->Publish(options.audio, options.video);
    }
}

}  // namespace

// Returns null only if the context or its hook record cannot be allocated; the handle's context is
// then still null and the connection can be opened again. On success the handle owns the context
// and the returned pointer is just a view of it.
QormContext1* vex_net_build_context(net_connection_t* handle, const net_stream_cfg_t* stream,
                                    char mode) {
    const net_conn_cfg_t& cfg = handle->cfg;
    const std::string helpId = vex_net_build_help(cfg.help_prefix, GetDomainFromUrl(stream->url));

    std::unique_ptr<QormContext1> ctx(new (std::nothrow) QormContext1(helpId.c_str()));
    if (!ctx) {
        return nullptr;
    }
    vexqorm::CdnSettings* settings = ctx->GetSetting();
    // Must come before the URL options are applied, otherwise the record would overwrite them.
    vex_net_copy_usr_config(cfg, *settings);

    if (!InstallMessageHook(ctx.get(), cfg)) {
        return nullptr;
    }
    ApplyLogSettings(ctx.get(), cfg);

    // Only a subscription installs the decoder and decryption functions, and it does so before
    // Start, so they are in place when the first media arrives.
    if (mode == 'r') {
        InstallAacd(cfg);
        Plexa::AesDec::SetFunc(__cb_aes_create, __cb_aes_init, __cb_aes_decrypt, __cb_aes_free);
    }

    // Comes after the hook and the log settings, so the message and the start lines already take
    // the routes the host asked for.
    ReportOpen(ctx.get(), helpId);

    // A copy, because applying the options shortens the string and the host's own text must stay
    // as it is.
    std::string url = stream->url;
    const NetUrlOptions options = vex_net_apply_url_options(ctx.get(), url, *settings);

    // The handle holds the context before the start: the open message is posted through it.
    handle->context = ctx.release();
    QormContext1* context = handle->context;
    vex_net_post_eopen_and_version(handle, "all", mode == 'r' ? "sub" : "pub");
    // Gets the URL without its options, and runs before StartStream adds the participant.
    context->Start(url.c_str());
    StartStream(context, url, mode, options);
    return context;
}

namespace {

// Deletes an engine context and then the hook record its message thread used.
void DeleteContext(QormContext1* context) {
    // Fetched first, since the context can no longer be asked for it once deleted.
    auto* hook = static_cast<MessageHookRecord*>(context->GetMsgParam());
    delete context;
    delete hook;
}

// Shared by both open calls; mode 'r' subscribes and 'w' publishes. The lookup with false also
// returns a connection that has no context yet, which is the normal case here.
int Open(void* handle, net_stream_cfg_t* stream, char mode) {
    net_connection_t* conn = vex_net_find_handle(handle, false);
    if (conn == nullptr || stream == nullptr || stream->url == nullptr) {
        return VEXNET_EFAIL;
    }
    vex_net_debug_init();
    // One connection carries one stream: after a successful open, any further open fails, whether
    // it reads or writes, until the host creates a new connection.
    if (conn->context != nullptr) {
        return VEXNET_EFAIL;
    }
    return vex_net_build_context(conn, stream, mode) != nullptr ? VEXNET_OK : VEXNET_EFAIL;
}

}  // namespace

extern "C" {

// Allocates and lists the connection without starting anything; the engine comes with the open
// call.
VEXNET_API net_connection_t* vex_net_create_connection(const net_conn_cfg_t* cfg) {
    if (cfg == nullptr) {
        return nullptr;
    }
    auto* conn = new (std::nothrow) net_connection_t;
    if (conn == nullptr) {
        return nullptr;
    }
    // A flat copy: the host may drop its record afterwards, but what its callback and opaque
    // pointers refer to must outlive the connection.
    std::memcpy(&conn->cfg, cfg, sizeof(conn->cfg));
    vex_net_normalize_config(conn->cfg);
    // Set before the connection is listed, so a lookup can never return one with an undefined
    // context pointer or an unrepaired record.
    conn->context = nullptr;
    VexNetConnManager::instance().add(conn);
    return conn;
}

VEXNET_API int vex_net_publish_open(void* handle, net_stream_cfg_t* stream) {
    return Open(handle, stream, 'w') == VEXNET_OK ? VEXNET_OK : VEXNET_EFAIL;
}

// The 1 returned here is the index that the subscribe update and close calls and vex_net_read ask
// for; the publish side uses 0.
VEXNET_API int vex_net_subscribe_open(void* handle, net_stream_cfg_t* stream) {
    // A subscription answers with its stream index.
    return Open(handle, stream, 'r') == VEXNET_OK ? 1 : VEXNET_EFAIL;
}

// Checks the handle, the index and the record pointer and leaves the running stream unchanged.
VEXNET_API int vex_net_publish_update(void* handle, int stream_index, net_stream_cfg_t* stream) {
    return VexNetConnManager::instance().find(handle) && stream_index == 0 && stream != nullptr
               ? VEXNET_OK
               : VEXNET_EFAIL;
}

VEXNET_API int vex_net_subscribe_update(void* handle, int stream_index, net_stream_cfg_t* stream) {
    return VexNetConnManager::instance().find(handle) && stream_index == 1 && stream != nullptr
               ? VEXNET_OK
               : VEXNET_EFAIL;
}

// Only checks its arguments. The publication runs on until vex_net_destroy_connection deletes the
// context.
VEXNET_API int vex_net_publish_close(void* handle, int stream_index) {
    return VexNetConnManager::instance().find(handle) && stream_index == 0 ? VEXNET_OK
                                                                           : VEXNET_EFAIL;
}

// As with publishing, the subscription itself ends with vex_net_destroy_connection.
VEXNET_API int vex_net_subscribe_close(void* handle, int stream_index) {
    return VexNetConnManager::instance().find(handle) && stream_index == 1 ? VEXNET_OK
                                                                           : VEXNET_EFAIL;
}

VEXNET_API int vex_net_reload(void* handle) {
    // Looked up with true, after which the context is used without a null check; this call is for
    // opened connections.
    net_connection_t* conn = vex_net_find_handle(handle, true);
    if (conn == nullptr) {
        return VEXNET_EINVAL;
    }
    conn->context->ReLoad();
    return VEXNET_OK;
}

VEXNET_API int vex_net_get_uid_with_url(void* handle, const char* url, int* uid) {
    net_connection_t* conn = vex_net_find_handle(handle, true);
    if (conn == nullptr || url == nullptr || uid == nullptr) {
        return VEXNET_EINVAL;
    }
    const uint32_t found = conn->context->GetUid(url);
    // A uid of 0 means that no participant has this URL; the host's output is then left unwritten.
    if (found == 0) {
        return VEXNET_EFAIL;
    }
    *uid = static_cast<int>(found);
    return VEXNET_OK;
}

// Also accepts a connection that was never opened, which has no context to delete.
VEXNET_API int vex_net_destroy_connection(void* handle) {
    net_connection_t* conn = vex_net_find_handle(handle, false);
    if (conn == nullptr) {
        return VEXNET_EFAIL;
    }
    // Unlisted first, so no other host call finds the connection while it is torn down.
    VexNetConnManager::instance().remove(conn);
    if (conn->context != nullptr) {
        // Message and log line go out while the context still exists, as both are sent through it.
        EngineService::PostEngineMessage(conn->context, vexqorm::kEngineMsgConnectionDestroyed, "",
                                         0, "");
        EngineService::MyPrintf(conn->context, EngineService::kLogInfo,
                                "Stop and delete net sdk stack @%lld\n",
                                static_cast<long long>(OS_GetTickCount()));
        DeleteContext(conn->context);
        conn->context = nullptr;
    }
    // Freed last, because the context is reached through it up to this point; the host's handle is
    // invalid from here on.
    delete conn;
    return VEXNET_OK;
}

}  // extern "C"
