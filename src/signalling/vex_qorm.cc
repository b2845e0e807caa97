/*
 * Forwards the public client calls to the VexQormInternal that each VexQorm owns, which keeps the
 * implementation out of the public header.
 */
#include "signalling/vex_qorm.h"

#include "signalling/vex_qorm_internal.h"

namespace vexqorm {

VexQorm* VexQorm::Create(EngineServiceContext* ctx, Listener* listener, SfuUrl& url) {
    if (listener == nullptr) {
        return nullptr;
    }
    return new VexQorm(ctx, listener, url);
}

// Deleting the client runs the core's destructor, which gives queued commands about 100 ms to
// drain and then joins the command thread.
void VexQorm::Destroy(VexQorm* client) { delete client; }

bool VexQorm::SetFallbackSfuAddress(const char* ip) {
    return VexQormInternal::SetFallbackAddress(ip);
}

VexQorm::VexQorm(EngineServiceContext* ctx, Listener* listener, SfuUrl& url)
    : mImpl(std::make_unique<VexQormInternal>(ctx, listener, url)) {}

// Defined here because unique_ptr needs the complete VexQormInternal type to delete it.
VexQorm::~VexQorm() = default;

bool VexQorm::QueueCommand(const SigCmdParam* cmd) { return mImpl->QueueCommand(cmd); }

bool VexQorm::QueueRtpPacket(const void* data, int length) {
    return mImpl->QueueRtpPacket(data, length);
}

bool VexQorm::GetProperty(const char* name, char* buffer, int size) {
    return mImpl->GetProperty(name, buffer, size);
}

}  // namespace vexqorm
