#pragma once

// The message handler of connections opened through the flat API: turns listed engine messages
// into telemetry records and forwards the host-visible ones to the host's message callback.

#include <cstdint>

#include "base/engine_service.h"

class QormContext1;

namespace vexqorm {
class EngineServiceContext;
}

// One per opened handle, registered as the handler's parameter; owned by the handle.
struct MessageHookRecord {
    // The host's message callback and its first argument; the callback may be null.
    vexqorm::MessageHandler callback = nullptr;
    void* opaque = nullptr;
    QormContext1* context = nullptr;
};

// Runs on the connection's "MessageOutputThr". Returns the host callback's result when the
// message is forwarded (ids below 30000), else 0.
int message_hook(void* record, int id, void* text, int64_t length);

// Builds and posts a normal telemetry record for the message.
void translate_message_and_send_kiv(QormContext1* ctx, int id, const void* text, int64_t length);
// Builds and posts an error record: msgid as given, args led by "code=<id>&id=<who>&".
void encapsulate_error_code_and_send_ssl(QormContext1* ctx, int id, int msgid, const void* text,
                                         int64_t length);

// The record builders over the service context alone (store and telemetry client). Nothing is
// posted when the session has no help-support id or the message text does not parse.
void PostTelemetryRecord(vexqorm::EngineServiceContext* ctx, int id, const void* text,
                         int64_t length);
void PostTelemetryErrorRecord(vexqorm::EngineServiceContext* ctx, int id, int msgid,
                              const void* text, int64_t length);

// Which list, if any, an id belongs to.
enum class TelemetryKind { kNone, kNormal, kError };
TelemetryKind TelemetryKindOf(int id);
