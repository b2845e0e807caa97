#pragma once

// Transport-wide congestion control feedback: arrival times of packets by their transport-wide
// sequence number, in status chunks and receive deltas.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "media/rtcp/rtpfb.h"

namespace netsdk {
namespace webrtc {
namespace rtcp {

class TransportFeedback : public Rtpfb {
public:
    class ReceivedPacket {
    public:
        ReceivedPacket(uint16_t sequence_number, int16_t delta_ticks)
            : sequence_number_(sequence_number), delta_ticks_(delta_ticks) {}

        uint16_t sequence_number() const { return sequence_number_; }
        int16_t delta_ticks() const { return delta_ticks_; }
        int32_t delta_us() const { return delta_ticks_ * kDeltaScaleFactor; }

    private:
        uint16_t sequence_number_;
        int16_t delta_ticks_;
    };

    // The open status chunk: symbols 0 not received, 1 small delta, 2 large delta, 3 invalid.
    class LastChunk {
    public:
        using DeltaSize = uint8_t;

        LastChunk();

        bool Empty() const { return size_ == 0; }
        void Clear();
        bool CanAdd(DeltaSize delta_size) const;
        void Add(DeltaSize delta_size);
        // How many more not-received statuses a held run of them takes; 0 unless it is one.
        size_t NotReceivedRoom() const;
        // Same as `count` calls of Add(0), for a count within NotReceivedRoom().
        void AddNotReceived(size_t count);
        // Closes the largest chunk the held statuses allow; statuses left over stay held.
        uint16_t Emit();
        uint16_t EncodeLast() const;
        // Takes at most `max_size` statuses from `chunk`.
        void Decode(uint16_t chunk, size_t max_size);
        void AppendTo(std::vector<DeltaSize>* deltas) const;

    private:
        static constexpr size_t kMaxRunLengthCapacity = 0x1fff;
        static constexpr size_t kMaxOneBitCapacity = 14;
        static constexpr size_t kMaxTwoBitCapacity = 7;
        static constexpr size_t kMaxVectorCapacity = kMaxOneBitCapacity;
        static constexpr DeltaSize kLarge = 2;

        uint16_t EncodeOneBit() const;
        uint16_t EncodeTwoBit(size_t size) const;
        uint16_t EncodeRunLength() const;

        DeltaSize delta_sizes_[kMaxVectorCapacity];
        uint16_t size_;
        bool all_same_;
        bool has_large_delta_;
    };

    static constexpr uint8_t kFeedbackMessageType = 15;
    static constexpr int kDeltaScaleFactor = 250;
    static constexpr size_t kMaxReportedPackets = 0xffff;

    TransportFeedback();

    void SetBase(uint16_t base_sequence, int64_t ref_timestamp_us);
    void SetFeedbackSequenceNumber(uint8_t feedback_sequence) { feedback_seq_ = feedback_sequence; }
    bool AddReceivedPacket(uint16_t sequence_number, int64_t timestamp_us);

    uint16_t GetBaseSequence() const { return base_seq_no_; }
    int64_t GetBaseTimeUs() const;
    size_t GetPacketStatusCount() const { return num_seq_no_; }
    const std::vector<ReceivedPacket>& GetReceivedPackets() const { return packets_; }
    uint8_t GetFeedbackSequenceNumber() const { return feedback_seq_; }

    bool Parse(const CommonHeader& packet);
    static std::unique_ptr<TransportFeedback> ParseFrom(const uint8_t* buffer, size_t length);
    void Clear();
    // Self-check of a built or parsed packet; prints the first mismatch.
    bool IsConsistent() const;

    size_t BlockLength() const override;
    bool Create(uint8_t* packet, size_t* index, size_t max_length,
                PacketReadyCallback* callback) const override;

private:
    bool AddDeltaSize(LastChunk::DeltaSize delta_size);
    bool AddMissingPackets(size_t count);

    uint16_t base_seq_no_;
    uint16_t num_seq_no_;
    int32_t base_time_ticks_;
    uint8_t feedback_seq_;
    int64_t last_timestamp_us_;
    std::vector<ReceivedPacket> packets_;
    std::vector<uint16_t> encoded_chunks_;
    LastChunk last_chunk_;
    size_t size_bytes_;
    // Parse's scratch, kept so that an object parsed into again reuses it.
    std::vector<LastChunk::DeltaSize> parsed_delta_sizes_;
};

}  // namespace rtcp
}  // namespace webrtc
}  // namespace netsdk
