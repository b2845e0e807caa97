#pragma once

// Full intra request (RFC 5104): asks each listed sender for a key frame.

#include <cstddef>
#include <cstdint>
#include <vector>

#include "media/rtcp/psfb.h"

namespace netsdk {
namespace webrtc {
namespace rtcp {

class Fir : public Psfb {
public:
    static constexpr uint8_t kFeedbackMessageType = 4;

    struct Request {
        uint32_t ssrc = 0;
        uint8_t seq_nr = 0;
    };

    bool Parse(const CommonHeader& packet);

    void AddRequestTo(uint32_t ssrc, uint8_t seq_num) { items_.push_back(Request{ssrc, seq_num}); }
    const std::vector<Request>& requests() const { return items_; }

    size_t BlockLength() const override;
    bool Create(uint8_t* packet, size_t* index, size_t max_length,
                PacketReadyCallback* callback) const override;

private:
    static constexpr size_t kFciLength = 8;

    std::vector<Request> items_;
};

}  // namespace rtcp
}  // namespace webrtc
}  // namespace netsdk
