/*
 * Reports each category as disabled through a pointer to a zero byte, which ScopedTracer reads at
 * both ends of its scope to decide whether to emit.
 */
#include "playout/base/trace_event.h"

namespace webrtc {

namespace {
const unsigned char kDisabled = 0;
}  // namespace

const unsigned char* EventTracer::GetCategoryEnabled(const char*) { return &kDisabled; }

void EventTracer::AddTraceEvent(char, const unsigned char*, const char*) {}

namespace trace_event_internal {

// Only the name pointer is kept, so the string must outlive the scope.
ScopedTracer::ScopedTracer(const char* category, const char* name)
    : enabled_(EventTracer::GetCategoryEnabled(category)), name_(name) {
    if (*enabled_) {
        EventTracer::AddTraceEvent('B', enabled_, name_);
    }
}

ScopedTracer::~ScopedTracer() {
    if (*enabled_) {
        EventTracer::AddTraceEvent('E', enabled_, name_);
    }
}

}  // namespace trace_event_internal
}  // namespace webrtc
