#pragma once

// Telephone events received in RTP, parsed and queued until their time to play.

#include <stddef.h>
#include <stdint.h>

#include <list>

namespace webrtc {

struct DtmfEvent {
    uint32_t timestamp = 0;
    int event_no = 0;
    int volume = 0;
    int duration = 0;
    bool end_bit = false;

    DtmfEvent() = default;
    DtmfEvent(uint32_t ts, int ev, int vol, int dur, bool end)
        : timestamp(ts), event_no(ev), volume(vol), duration(dur), end_bit(end) {}
};

// Telephone events (RFC 4733) waiting to be played, kept in timestamp order.
class DtmfBuffer {
public:
    enum BufferReturnCodes {
        kOK = 0,
        kInvalidPointer,
        kPayloadTooShort,
        kInvalidEventParameters,
        kInvalidSampleRate,
    };

    // fs_hz is 8000, 16000, 32000 or 48000.
    explicit DtmfBuffer(int fs_hz);
    DtmfBuffer(const DtmfBuffer&) = delete;
    DtmfBuffer& operator=(const DtmfBuffer&) = delete;
    virtual ~DtmfBuffer();

    virtual void Flush();
    // Reads the first event of an RFC 4733 payload.
    static int ParseEvent(uint32_t rtp_timestamp, const uint8_t* payload, size_t payload_length,
                          DtmfEvent* event);
    // Merges an update of a buffered event into it.
    virtual int InsertEvent(const DtmfEvent& event);
    // True when an event is to be played at current_timestamp; event may be null.
    virtual bool GetEvent(uint32_t current_timestamp, DtmfEvent* event);
    virtual size_t Length() const { return buffer_.size(); }
    virtual bool Empty() const { return buffer_.empty(); }
    virtual int SetSampleRate(int fs_hz);

private:
    using DtmfList = std::list<DtmfEvent>;

    // True when a belongs before b.
    static bool CompareEvents(const DtmfEvent& a, const DtmfEvent& b);
    static bool SameEvent(const DtmfEvent& a, const DtmfEvent& b);
    bool MergeEvent(DtmfList::iterator it, const DtmfEvent& event);

    int max_extrapolation_samples_ = 0;
    int frame_len_samples_ = 0;
    DtmfList buffer_;
};

}  // namespace webrtc
