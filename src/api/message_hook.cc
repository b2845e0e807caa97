#include "api/message_hook.h"

#include <cstdio>
#include <cstring>
#include <map>
#include <string>

#include "api/qorm_context1.h"
#include "base/engine_messages.h"
#include "base/store_handle.h"

namespace {

constexpr int kErrorMsgId = 150;

const int kNormalIds[] = {
    vexqorm::kEngineMsgHelpSupportId,     vexqorm::kEngineMsgConnectTraceId,
    vexqorm::kEngineMsgPublishTraceId,    vexqorm::kEngineMsgSubscribeTraceId,
    vexqorm::kEngineMsgStreamOpened,      vexqorm::kEngineMsgConnectionDestroyed,
    vexqorm::kEngineMsgSfuAddress,        vexqorm::kEngineMsgPublishSent,
    vexqorm::kEngineMsgSubscribeSent,     vexqorm::kEngineMsgSubscribedStream,
    vexqorm::kEngineMsgPublishAccepted,   vexqorm::kEngineMsgFirstDatagram,
    vexqorm::kEngineMsgFirstVideoFrame,   vexqorm::kEngineMsgAudioOutputStarted,
    vexqorm::kEngineMsgPublishedVideo,    vexqorm::kEngineMsgPublishedAudio,
    vexqorm::kEngineMsgPublishStatistics, vexqorm::kEngineMsgSubscribeStatistics,
    vexqorm::kEngineMsgVideoFrozen,       vexqorm::kEngineMsgAudioFrozen,
    vexqorm::kEngineMsgSendDelay,         vexqorm::kEngineMsgPlayDelay,
    vexqorm::kEngineMsgConnectResent};
// 20020, 20032 and 20056 are filed as errors too, though this library never posts them.
const int kErrorIds[] = {vexqorm::kEngineMsgSfuAddressRefused,
                         vexqorm::kEngineMsgForbidden,
                         vexqorm::kEngineMsgConnected,
                         vexqorm::kEngineMsgConnectFailed,
                         vexqorm::kEngineMsgSubscribeFailed,
                         vexqorm::kEngineMsgNotFound,
                         vexqorm::kEngineMsgVideoOnly,
                         vexqorm::kEngineMsgAudioOnly,
                         20020,
                         vexqorm::kEngineMsgPublishFailed,
                         vexqorm::kEngineMsgPublishNoTrack,
                         20032,
                         vexqorm::kEngineMsgStreamSilent,
                         vexqorm::kEngineMsgStreamRecovered,
                         vexqorm::kEngineMsgStreamStopped,
                         vexqorm::kEngineMsgConnectionLost,
                         20056,
                         vexqorm::kEngineMsgRefused611};

struct SessionFacts {
    std::string help_support_id;
    std::string sdk_version;
    std::string os;
    std::string os_version;
    std::string device_type;
    std::string uuid;
    std::string browser_type;
    std::string browser_version;
};

SessionFacts ReadSessionFacts(vexqorm::EngineServiceContext* ctx) {
    Plexa::StoreHandle state(ctx, 0, Plexa::StoreHandle::kState);
    SessionFacts f;
    f.help_support_id = state.GetString("help_support_id");
    f.sdk_version = state.GetString("sdk_version");
    f.os = state.GetString("os");
    f.os_version = state.GetString("os_version");
    f.device_type = state.GetString("device_type");
    f.uuid = state.GetString("uuid");
    f.browser_type = state.GetString("browser_type");
    f.browser_version = state.GetString("browser_version");
    return f;
}

// The text stops at its terminator or at length, whichever comes first, so a text handed in
// without a terminator is never read past its end.
std::string BoundedText(const void* text, int64_t length) {
    const char* p = static_cast<const char*>(text);
    if (length <= 0) {
        return std::string(p);
    }
    return std::string(p, strnlen(p, static_cast<size_t>(length)));
}

// One telemetry record, as it reaches the log service: one Log of a LogGroup (see
// telemetry/log_group.cc) whose Content pairs are these keys and values, in key order. Every
// key but "args" is always present; "args" is left out when a normal message carries none.
//
// +-------+--------------------------------------------------------+
// | key   | value                                                  |
// +-------+--------------------------------------------------------+
// | args  | normal: the message's arguments                        |
// |       | error: "code=<id>&id=<user>&" then the arguments       |
// | bt    | browser type               (session state)             |
// | bv    | browser version            (session state)             |
// | dt    | device type                (session state)             |
// | hlpid | help-support id; without it no record is made          |
// | msgid | normal: the message id; error: the id it is filed under|
// | os    | operating system           (session state)             |
// | osv   | operating system version   (session state)             |
// | sdkv  | library version            (session state)             |
// | tm    | the message's time stamp, decimal                      |
// | uuid  | device id                  (session state)             |
// +-------+--------------------------------------------------------+
void BuildAndPost(vexqorm::EngineServiceContext* ctx, int id, int msgid, bool error,
                  const void* text, int64_t length) {
    if (ctx == nullptr || text == nullptr) {
        return;
    }
    SessionFacts facts = ReadSessionFacts(ctx);
    if (facts.help_support_id.empty()) {
        return;
    }
    std::string message = BoundedText(text, length);
    int64_t when = 0;
    std::string where;
    uint32_t who = 0;
    std::string args;
    if (!parse_message_string(message.c_str(), length, when, where, who, args)) {
        return;
    }
    std::map<std::string, std::string> record;
    record["msgid"] = std::to_string(error ? msgid : id);
    record["hlpid"] = facts.help_support_id;
    record["tm"] = std::to_string(when);
    record["sdkv"] = facts.sdk_version;
    record["os"] = facts.os;
    record["osv"] = facts.os_version;
    record["dt"] = facts.device_type;
    record["uuid"] = facts.uuid;
    record["bt"] = facts.browser_type;
    record["bv"] = facts.browser_version;
    if (error) {
        char head[64];
        snprintf(head, sizeof(head), "code=%d&id=%u&", id, who);
        record["args"] = head + args;
    } else if (!args.empty()) {
        record["args"] = args;
    }
    vexqorm::EngineService::PostMessageToKiv(ctx, &record);
}

}  // namespace

TelemetryKind TelemetryKindOf(int id) {
    for (int n : kNormalIds) {
        if (n == id) {
            return TelemetryKind::kNormal;
        }
    }
    for (int e : kErrorIds) {
        if (e == id) {
            return TelemetryKind::kError;
        }
    }
    return TelemetryKind::kNone;
}

void PostTelemetryRecord(vexqorm::EngineServiceContext* ctx, int id, const void* text,
                         int64_t length) {
    BuildAndPost(ctx, id, id, false, text, length);
}

void PostTelemetryErrorRecord(vexqorm::EngineServiceContext* ctx, int id, int msgid,
                              const void* text, int64_t length) {
    BuildAndPost(ctx, id, msgid, true, text, length);
}

void translate_message_and_send_kiv(QormContext1* ctx, int id, const void* text, int64_t length) {
    PostTelemetryRecord(ctx, id, text, length);
}

void encapsulate_error_code_and_send_ssl(QormContext1* ctx, int id, int msgid, const void* text,
                                         int64_t length) {
    PostTelemetryErrorRecord(ctx, id, msgid, text, length);
}

int message_hook(void* param, int id, void* text, int64_t length) {
    MessageHookRecord* record = static_cast<MessageHookRecord*>(param);
    if (record == nullptr || record->context == nullptr) {
        return 0;
    }
    QormContext1* ctx = record->context;
    if (vexqorm::SettingsLoad(ctx->GetSetting()->mTelemetry)) {
        switch (TelemetryKindOf(id)) {
            case TelemetryKind::kNormal:
                translate_message_and_send_kiv(ctx, id, text, length);
                break;
            case TelemetryKind::kError:
                encapsulate_error_code_and_send_ssl(ctx, id, kErrorMsgId, text, length);
                break;
            case TelemetryKind::kNone:
                break;
        }
    }
    if (record->callback != nullptr && id < vexqorm::kEngineMsgFirstInternal) {
        return record->callback(record->opaque, id, text, length);
    }
    return 0;
}
