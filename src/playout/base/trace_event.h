#pragma once

// Trace events of the playout engine. No tracer hooks are installed, so every category reads
// as disabled and no event is emitted.
//
//   TRACE_EVENT0("webrtc", "NetEqImpl::GetAudio");

namespace webrtc {

class EventTracer {
public:
    static const unsigned char* GetCategoryEnabled(const char* name);
    static void AddTraceEvent(char phase, const unsigned char* category_enabled, const char* name);
};

namespace trace_event_internal {

// Emits a begin event now and the matching end event when it goes out of scope.
class ScopedTracer {
public:
    ScopedTracer(const char* category, const char* name);
    ~ScopedTracer();
    ScopedTracer(const ScopedTracer&) = delete;
    ScopedTracer& operator=(const ScopedTracer&) = delete;

private:
    const unsigned char* const enabled_;
    const char* const name_;
};

}  // namespace trace_event_internal
}  // namespace webrtc

#define TRACE_EVENT_CONCAT_INNER(a, b) a##b
#define TRACE_EVENT_CONCAT(a, b) TRACE_EVENT_CONCAT_INNER(a, b)
#define TRACE_EVENT0(category, name)                                                             \
    webrtc::trace_event_internal::ScopedTracer TRACE_EVENT_CONCAT(trace_event_scope_, __LINE__)( \
        category, name)
