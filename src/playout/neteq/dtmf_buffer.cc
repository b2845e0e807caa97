/*
 * Parses telephone events from RTP payloads, merges repeated reports of the same event, and tells
 * the player which event applies at a given timestamp. ParseEvent only decodes; InsertEvent checks
 * the ranges and keeps the list sorted, which GetEvent relies on when it cuts an event off at the
 * start of the next. GetEvent also removes events that are finished or overdue, so it changes the
 * buffer.
 */
#include "playout/neteq/dtmf_buffer.h"

#include <algorithm>

#include "playout/base/checks.h"
#include "playout/base/logging.h"

namespace webrtc {

DtmfBuffer::DtmfBuffer(int fs_hz) { SetSampleRate(fs_hz); }

DtmfBuffer::~DtmfBuffer() = default;

void DtmfBuffer::Flush() { buffer_.clear(); }

int DtmfBuffer::ParseEvent(uint32_t rtp_timestamp, const uint8_t* payload, size_t payload_length,
                           DtmfEvent* event) {
    RTC_CHECK(payload);
    RTC_CHECK(event);
    if (payload_length < 4) {
        RTC_LOG(LS_WARNING) << "ParseEvent payload too short";
        return kPayloadTooShort;
    }
    event->event_no = payload[0];
    event->end_bit = (payload[1] & 0x80) != 0;
    // The mask drops the reserved bit next to the end bit, leaving 0 to 63.
    event->volume = payload[1] & 0x3F;
    // Big-endian, in timestamp units: bytes 0x03 and 0x20 give 800.
    event->duration = payload[2] << 8 | payload[3];
    event->timestamp = rtp_timestamp;
    return kOK;
}

// ParseEvent passes on any event number and a zero duration, so the ranges are enforced here.
int DtmfBuffer::InsertEvent(const DtmfEvent& event) {
    if (event.event_no < 0 || event.event_no > 15 || event.volume < 0 || event.volume > 63 ||
        event.duration <= 0 || event.duration > 65535) {
        RTC_LOG(LS_WARNING) << "InsertEvent invalid parameters";
        return kInvalidEventParameters;
    }
    for (auto it = buffer_.begin(); it != buffer_.end(); ++it) {
        if (MergeEvent(it, event)) {
            return kOK;
        }
    }
    buffer_.push_back(event);
    buffer_.sort(CompareEvents);
    return kOK;
}

bool DtmfBuffer::GetEvent(uint32_t current_timestamp, DtmfEvent* event) {
    auto it = buffer_.begin();
    while (it != buffer_.end()) {
        // Taken before any erase, which would invalidate the iterator.
        auto next = std::next(it);
        // Comparisons are plain unsigned, in 64 bits so the end cannot wrap.
        uint64_t event_end = static_cast<uint64_t>(it->timestamp) + it->duration;
        if (!it->end_bit) {
            // Without an end bit the tone may continue a little, but not into the next one.
            event_end += max_extrapolation_samples_;
            if (next != buffer_.end()) {
                event_end = std::min<uint64_t>(event_end, next->timestamp);
            }
        }
        if (current_timestamp >= it->timestamp && current_timestamp <= event_end) {
            if (event) {
                *event = *it;
            }
            // The event goes once the current frame reaches its end. At 8000 Hz, an event from
            // 1000 lasting 800 is removed by the call at 1720, as 1720 + 80 = 1800.
            if (it->end_bit &&
                static_cast<uint64_t>(current_timestamp) + frame_len_samples_ >= event_end) {
                buffer_.erase(it);
            }
            return true;
        }
        if (current_timestamp > event_end) {
            // An overdue event that has ended, or is the last in the list, is still reported once.
            // One without an end bit that has a successor is dropped and the scan goes on.
            if (it->end_bit || next == buffer_.end()) {
                if (event) {
                    *event = *it;
                }
                buffer_.erase(it);
                return true;
            }
            buffer_.erase(it);
        }
        it = next;
    }
    return false;
}

// At 8000 Hz this gives 560 samples (70 ms) of extrapolation and 80 samples (10 ms) per frame. An
// unsupported rate leaves both values unchanged.
int DtmfBuffer::SetSampleRate(int fs_hz) {
    if (fs_hz != 8000 && fs_hz != 16000 && fs_hz != 32000 && fs_hz != 48000) {
        return kInvalidSampleRate;
    }
    max_extrapolation_samples_ = 7 * fs_hz / 100;
    frame_len_samples_ = fs_hz / 100;
    return kOK;
}

// Updates of one event repeat its start timestamp, so the timestamp and number together identify
// it.
bool DtmfBuffer::SameEvent(const DtmfEvent& a, const DtmfEvent& b) {
    return a.event_no == b.event_no && a.timestamp == b.timestamp;
}

bool DtmfBuffer::MergeEvent(DtmfList::iterator it, const DtmfEvent& event) {
    if (!SameEvent(*it, event)) {
        return false;
    }
    // An ended event is final; later retransmissions do not extend it.
    if (!it->end_bit) {
        it->duration = std::max(event.duration, it->duration);
    }
    if (event.end_bit) {
        it->end_bit = true;
    }
    return true;
}

// The unsigned difference orders events across a timestamp wrap: 4294967290 comes before 10,
// because the difference is 16. Equal timestamps are handled first, since a difference of 0 would
// place each before the other.
bool DtmfBuffer::CompareEvents(const DtmfEvent& a, const DtmfEvent& b) {
    if (a.timestamp == b.timestamp) {
        return a.event_no < b.event_no;
    }
    return static_cast<uint32_t>(b.timestamp - a.timestamp) < 0x7FFFFFFFu;
}

}  // namespace webrtc
