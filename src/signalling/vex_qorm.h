#pragma once

// The signalling client as the rest of the system sees it.

#include <memory>

#include "base/engine_service.h"
#include "signalling/commands.h"
#include "signalling/events.h"
#include "signalling/settings.h"

namespace vexqorm {

class VexQormInternal;

class VexQorm {
public:
    // Null when the listener is null. Chooses the SFU address and starts the client's
    // threads; may wait up to 4000 ms for a host-name lookup.
    static VexQorm* Create(EngineServiceContext* ctx, Listener* listener, SfuUrl& url);
    static void Destroy(VexQorm* client);

    // The address used when the SFU's host name does not resolve (dotted IPv4, port 20003).
    // Unset by default: the client then reports the failure and sends nothing. False, and
    // nothing changed, for text that is not a dotted IPv4 address; null or empty unsets it.
    static bool SetFallbackSfuAddress(const char* ip);

    VexQorm(const VexQorm&) = delete;
    VexQorm& operator=(const VexQorm&) = delete;

    // True when a copy was queued; false when 100 commands are waiting.
    bool QueueCommand(const SigCmdParam* cmd);
    // Sends while connected, else drops; always false.
    bool QueueRtpPacket(const void* data, int length);
    // "sfu_ip" and "sfu_port".
    bool GetProperty(const char* name, char* buffer, int size);

protected:
    VexQorm(EngineServiceContext* ctx, Listener* listener, SfuUrl& url);
    virtual ~VexQorm();

private:
    std::unique_ptr<VexQormInternal> mImpl;
};

}  // namespace vexqorm
