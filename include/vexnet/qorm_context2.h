// vexnet: the exported facade class.
//
// QormContext2 drives one engine context directly with the library's frame objects, for hosts
// that link the library's frame classes. Any host thread may call it, the log callback and the
// handler among them: a call holds the object's lock only to find the running context, never
// while the context works, and Stop waits for the calls inside the context before it stops it.
// Frames are taken one GetOneFrame at a time. Unlike the flat API it installs no message hook: the
// handler given to Start receives every engine message, ids of 30000 and above included, and no
// telemetry records are made. The context runs with the settings record's defaults except for the
// auto-reconnect switch.
#ifndef VEXNET_QORM_CONTEXT2_H
#define VEXNET_QORM_CONTEXT2_H

#include <cstdint>
#include <memory>

#include "vexnet/vexnet.h"

class QormContext1;
namespace Plexa {
class StreamFrameBase;
}

class VEXNET_API QormContext2 {
public:
    // The name (copied; null allowed) names the engine context of every Start.
    explicit QormContext2(const char* name);
    // Call Stop first: a context still running is reported on standard output, then stopped.
    virtual ~QormContext2();
    QormContext2(const QormContext2&) = delete;
    QormContext2& operator=(const QormContext2&) = delete;

    // Starts a context for url when none runs (a second Start changes nothing). The first
    // argument is not used. Logging goes to the log callback at VEXNET_LOG_INFO and up; messages go
    // to the handler.
    void Start(const char* unused, const char* url, net_log_callback_t log, void* logOpaque,
               net_message_callback_t handler, void* handlerOpaque, bool autoReconnect);
    // Stops and deletes the context; waits for the calls inside it and for its worker thread.
    // Start may run again after.
    void Stop();

    // The participant's uid, or 0 without a context.
    uint32_t AddLocalParticipant(const char* url);
    uint32_t AddRemoteParticipant(const char* url);
    int32_t GetUserCount();
    void Publish(bool audio, bool video);
    // Both false removes the user.
    void Subscribe(uint32_t uid, bool audio, bool video);
    // The next frame, owned by the caller, or null (also without a context).
    Plexa::StreamFrameBase* GetOneFrame();
    // Consumes the frame; without a context it is deleted.
    void SendOneFrame(Plexa::StreamFrameBase* frame);

private:
    struct Calls;
    class Call;

    std::unique_ptr<char[]> mName;
    std::unique_ptr<QormContext1> mContext;
    std::unique_ptr<Calls> mCalls;
};

#endif
