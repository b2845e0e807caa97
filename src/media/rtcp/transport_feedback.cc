/*
 * Builds, parses and checks feedback that tells which packets of a sequence range arrived and
 * when. For building, SetBase comes first; AddReceivedPacket then turns each arrival time into a
 * tick delta, fills gaps with not-received statuses and adds to the open chunk, and Create writes
 * it all out. Parse goes the other way and leaves the same state, with its last chunk still open.
 * The status count, byte size, last timestamp, chunks and packets_ have to change together, and
 * IsConsistent recomputes them to compare.
 */
#include "media/rtcp/transport_feedback.h"

#include <algorithm>
#include <iostream>

#include "media/rtcp/byte_io.h"
#include "media/rtcp/sequence_number.h"

namespace netsdk {
namespace webrtc {
namespace rtcp {

// Transport-wide feedback, RTPFB FMT 15 (draft-holmer-rmcat-transport-wide-cc-extensions-01):
// after the common feedback part, the first transport-wide sequence number, how many follow,
// the reference time in multiples of 64 ms and a feedback packet counter; then packet status
// chunks and one receive delta per received packet, in 250 us units (one byte when small,
// two bytes signed when large or negative).
//
//  0                   1                   2                   3
//  0 1 2 3 4 5 6 7 8 9 0 1 2 3 4 5 6 7 8 9 0 1 2 3 4 5 6 7 8 9 0 1
// +-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+
// |      base sequence number     |      packet status count      |
// +-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+
// |                 reference time                | fb pkt. count |
// +-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+
// |          packet chunk         |         packet chunk          |
// :                     recv delta ... (padded to 32 bits)        :
//
// A chunk with the top bit 0 is a run: 2 bits of status and a 13-bit run length. With the top
// bit 1 it is a status vector: 14 one-bit or 7 two-bit symbols. Status: 0 not received,
// 1 small delta, 2 large or negative delta.

namespace {

// Common header, common feedback part and the fixed fields before the first chunk: 20 bytes.
constexpr size_t kHeaderSizeBytes = 4 + 8 + 8;
constexpr size_t kChunkSizeBytes = 2;
// Counted without the common header: the 16 fixed bytes plus one chunk, since a message needs at
// least one status.
constexpr size_t kMinPayloadSizeBytes = 8 + 8 + 2;
// Microseconds per unit of reference time: 256 ticks of 250 us are 64000 us.
constexpr int64_t kBaseScaleFactor = int64_t{TransportFeedback::kDeltaScaleFactor} * 256;
// The reference time has 24 bits, so it repeats after 2^24 units, about 12.4 days.
constexpr int64_t kTimeWrapPeriodUs = (int64_t{1} << 24) * kBaseScaleFactor;
// The most the 16-bit length field can express: 262144 bytes are 65536 words, stored as 65535.
constexpr size_t kMaxSizeBytes = (1 << 16) * 4;

}  // namespace

TransportFeedback::LastChunk::LastChunk() { Clear(); }

void TransportFeedback::LastChunk::Clear() {
    std::fill(std::begin(delta_sizes_), std::end(delta_sizes_), DeltaSize{0});
    size_ = 0;
    // True for an empty chunk, so that the first status added starts a run.
    all_same_ = true;
    has_large_delta_ = false;
}

// A status fits if one encoding can still hold the whole chunk: 7 of any kind as two-bit symbols,
// 14 without a large delta as one-bit symbols, or a longer run of one status. Seven mixed small
// and missing statuses thus accept another small one but not a large one.
bool TransportFeedback::LastChunk::CanAdd(DeltaSize delta_size) const {
    if (size_ < kMaxTwoBitCapacity) {
        return true;
    }
    if (size_ < kMaxOneBitCapacity && !has_large_delta_ && delta_size != kLarge) {
        return true;
    }
    if (size_ < kMaxRunLengthCapacity && all_same_ && delta_sizes_[0] == delta_size) {
        return true;
    }
    return false;
}

// Needs a prior CanAdd or Emit. Statuses beyond the array are only counted, as a chunk that long
// is a run described by its first entry. The store comes before the comparison so that a first
// status is compared with itself and not with a leftover entry.
void TransportFeedback::LastChunk::Add(DeltaSize delta_size) {
    if (size_ < kMaxVectorCapacity) {
        delta_sizes_[size_] = delta_size;
    }
    ++size_;
    all_same_ = all_same_ && delta_size == delta_sizes_[0];
    has_large_delta_ = has_large_delta_ || delta_size == kLarge;
}

// Only a run of missing packets can grow by many at once. An empty chunk gives 0 too, so its first
// status goes through AddDeltaSize, which counts the chunk's bytes.
size_t TransportFeedback::LastChunk::NotReceivedRoom() const {
    if (size_ == 0 || !all_same_ || delta_sizes_[0] != 0) {
        return 0;
    }
    return kMaxRunLengthCapacity - size_;
}

// The count must not exceed NotReceivedRoom. The flags stay valid because the chunk remains a run
// of zeros, but the array is filled since a later different status can turn the run into a vector.
void TransportFeedback::LastChunk::AddNotReceived(size_t count) {
    const size_t end = size_ + count;
    for (size_t i = size_; i < std::min(end, kMaxVectorCapacity); ++i) {
        delta_sizes_[i] = 0;
    }
    size_ = static_cast<uint16_t>(end);
}

// Called when CanAdd has refused the next status. A run or 14 one-bit symbols leave the chunk
// empty; otherwise the first 7 go out as two-bit symbols. With 10 mixed small and missing statuses
// and a large one next, 7 are emitted and 3 move to the front.
uint16_t TransportFeedback::LastChunk::Emit() {
    if (all_same_) {
        const uint16_t chunk = EncodeRunLength();
        Clear();
        return chunk;
    }
    if (size_ == kMaxOneBitCapacity) {
        const uint16_t chunk = EncodeOneBit();
        Clear();
        return chunk;
    }
    const uint16_t chunk = EncodeTwoBit(kMaxTwoBitCapacity);
    size_ = static_cast<uint16_t>(size_ - kMaxTwoBitCapacity);
    // The flags are rebuilt from the remaining statuses, because the one that broke the run may
    // have just gone out.
    all_same_ = true;
    has_large_delta_ = false;
    for (size_t i = 0; i < size_; ++i) {
        const DeltaSize delta_size = delta_sizes_[kMaxTwoBitCapacity + i];
        delta_sizes_[i] = delta_size;
        all_same_ = all_same_ && delta_size == delta_sizes_[0];
        has_large_delta_ = has_large_delta_ || delta_size == kLarge;
    }
    return chunk;
}

// Encodes without emptying the chunk, so Create can be const and repeatable. More than 7 mixed
// statuses contain no large delta, by the rule in CanAdd, so one bit each is enough.
uint16_t TransportFeedback::LastChunk::EncodeLast() const {
    if (all_same_) {
        return EncodeRunLength();
    }
    if (size_ <= kMaxTwoBitCapacity) {
        return EncodeTwoBit(size_);
    }
    return EncodeOneBit();
}

// max_size cuts off the unused symbols of a last vector or the excess of a run. The chunk 0x2005
// has status 1 and length 5; with max_size 3 it yields three small deltas.
void TransportFeedback::LastChunk::Decode(uint16_t chunk, size_t max_size) {
    if ((chunk & 0x8000) == 0) {
        size_ = static_cast<uint16_t>(std::min<size_t>(chunk & 0x1fff, max_size));
        const DeltaSize delta_size = (chunk >> 13) & 0x03;
        has_large_delta_ = delta_size >= kLarge;
        all_same_ = true;
        std::fill(std::begin(delta_sizes_), std::end(delta_sizes_), delta_size);
    } else if ((chunk & 0x4000) == 0) {
        size_ = static_cast<uint16_t>(std::min(kMaxOneBitCapacity, max_size));
        has_large_delta_ = false;
        all_same_ = false;
        for (size_t i = 0; i < size_; ++i) {
            // The first symbol is the highest one below the two type bits: i = 0 shifts by 13, i =
            // 13 by 0.
            delta_sizes_[i] = (chunk >> (kMaxOneBitCapacity - 1 - i)) & 0x01;
        }
    } else {
        size_ = static_cast<uint16_t>(std::min(kMaxTwoBitCapacity, max_size));
        // Set without looking at the symbols. Together with all_same_ false it makes CanAdd stop
        // at 7 statuses for a chunk read in this form.
        has_large_delta_ = true;
        all_same_ = false;
        for (size_t i = 0; i < size_; ++i) {
            delta_sizes_[i] = (chunk >> (2 * (kMaxTwoBitCapacity - 1 - i))) & 0x03;
        }
    }
}

void TransportFeedback::LastChunk::AppendTo(std::vector<DeltaSize>* deltas) const {
    // A run can be longer than the array, so it is expanded from the first entry.
    if (all_same_) {
        deltas->insert(deltas->end(), size_, delta_sizes_[0]);
    } else {
        deltas->insert(deltas->end(), delta_sizes_, delta_sizes_ + size_);
    }
}

// Valid for statuses 0 and 1 only; a 2 would set a bit of the neighbouring symbol.
uint16_t TransportFeedback::LastChunk::EncodeOneBit() const {
    uint16_t chunk = 0x8000;
    for (size_t i = 0; i < size_; ++i) {
        chunk = static_cast<uint16_t>(chunk | (delta_sizes_[i] << (kMaxOneBitCapacity - 1 - i)));
    }
    return chunk;
}

// The size is a parameter because Emit wants just the first 7 of a longer chunk. Statuses 1, 2, 0
// give 0xc000 | 0x1000 | 0x0800 = 0xd800, with the unused symbols left 0.
uint16_t TransportFeedback::LastChunk::EncodeTwoBit(size_t size) const {
    uint16_t chunk = 0xc000;
    for (size_t i = 0; i < size; ++i) {
        chunk =
            static_cast<uint16_t>(chunk | (delta_sizes_[i] << (2 * (kMaxTwoBitCapacity - 1 - i))));
    }
    return chunk;
}

uint16_t TransportFeedback::LastChunk::EncodeRunLength() const {
    // The status takes two bits, so the top bit stays 0 and marks a run: 100 missing packets give
    // 0x0064.
    return static_cast<uint16_t>((delta_sizes_[0] << 13) | size_);
}

TransportFeedback::TransportFeedback()
    : base_seq_no_(0),
      num_seq_no_(0),
      base_time_ticks_(0),
      feedback_seq_(0),
      last_timestamp_us_(0),
      size_bytes_(kHeaderSizeBytes) {}

// Must precede the first packet, as gaps and deltas count from here. The time is cut to whole 64
// ms units, and the first delta starts from the cut value, which is what a reader sees: 1000000 us
// gives 15 units or 960000 us, so a packet at 1000000 us gets a delta of 160 ticks.
void TransportFeedback::SetBase(uint16_t base_sequence, int64_t ref_timestamp_us) {
    base_seq_no_ = base_sequence;
    base_time_ticks_ =
        static_cast<int32_t>((ref_timestamp_us % kTimeWrapPeriodUs) / kBaseScaleFactor);
    last_timestamp_us_ = GetBaseTimeUs();
}

int64_t TransportFeedback::GetBaseTimeUs() const {
    return int64_t{base_time_ticks_} * kBaseScaleFactor;
}

// Sequence numbers must rise, with wrap-around taken into account; a repeated or older one returns
// false.
bool TransportFeedback::AddReceivedPacket(uint16_t sequence_number, int64_t timestamp_us) {
    int64_t delta_full = 0;
    // Signed overflow is undefined in C++, so the subtraction is checked before its result is
    // used.
    if (__builtin_sub_overflow(timestamp_us, last_timestamp_us_, &delta_full)) {
        std::cout << "Delta value too large ( >= 2^16 ticks )";
        return false;
    }
    delta_full %= kTimeWrapPeriodUs;
    // A step of more than half the wrap period is taken as a small step back: the period minus
    // 1000 us becomes -1000 us.
    if (delta_full > kTimeWrapPeriodUs / 2) {
        delta_full -= kTimeWrapPeriodUs;
    }
    // Integer division cuts toward zero, so half a tick is added away from zero to round to the
    // nearest: 380 us gives 505 / 250 = 2 and -380 us gives -2.
    delta_full += delta_full < 0 ? -(kDeltaScaleFactor / 2) : kDeltaScaleFactor / 2;
    delta_full /= kDeltaScaleFactor;
    // The cast changes any value that a two-byte delta cannot hold, which limits a step to about
    // 8.19 s either way.
    const auto delta = static_cast<int16_t>(delta_full);
    if (delta != delta_full) {
        std::cout << "Delta value too large ( >= 2^16 ticks )";
        return false;
    }

    uint16_t next_seq_no = static_cast<uint16_t>(base_seq_no_ + num_seq_no_);
    if (sequence_number != next_seq_no) {
        // In an empty message this is the base minus one, so the base packet itself may be
        // missing. With base 10 and a first packet 13, the statuses for 10, 11 and 12 are added as
        // not received.
        const uint16_t last_seq_no = static_cast<uint16_t>(next_seq_no - 1);
        if (!IsNewerSequenceNumber(sequence_number, last_seq_no)) {
            return false;
        }
        if (!AddMissingPackets(static_cast<uint16_t>(sequence_number - next_seq_no))) {
            return false;
        }
    }

    // One unsigned byte holds 0 to 255 ticks. The status value equals the number of delta bytes,
    // which is why it can be added to size_bytes_ below.
    const LastChunk::DeltaSize delta_size = (delta >= 0 && delta <= 0xff) ? 1 : 2;
    if (!AddDeltaSize(delta_size)) {
        return false;
    }
    packets_.emplace_back(sequence_number, delta);
    // Advances by the rounded delta and not to timestamp_us, so rounding errors do not pile up and
    // a reader arrives at the same time.
    last_timestamp_us_ += int64_t{delta} * kDeltaScaleFactor;
    size_bytes_ += delta_size;
    return true;
}

// Counts the status and its chunk bytes, while the delta bytes are left to the caller. The limits
// are tested before anything changes, so false leaves the object as it was.
bool TransportFeedback::AddDeltaSize(LastChunk::DeltaSize delta_size) {
    if (num_seq_no_ == kMaxReportedPackets) {
        return false;
    }
    // An open chunk has its 2 bytes counted already; an empty one gets them with its first status.
    const size_t add_chunk_size = last_chunk_.Empty() ? kChunkSizeBytes : 0;
    if (size_bytes_ + delta_size + add_chunk_size > kMaxSizeBytes) {
        return false;
    }
    if (last_chunk_.CanAdd(delta_size)) {
        size_bytes_ += add_chunk_size;
        last_chunk_.Add(delta_size);
        ++num_seq_no_;
        return true;
    }
    if (size_bytes_ + delta_size + kChunkSizeBytes > kMaxSizeBytes) {
        return false;
    }
    encoded_chunks_.push_back(last_chunk_.Emit());
    size_bytes_ += kChunkSizeBytes;
    // Emit leaves at most 6 statuses, so this one fits without asking CanAdd again.
    last_chunk_.Add(delta_size);
    ++num_seq_no_;
    return true;
}

// A gap of thousands of packets lengthens a run chunk in a few steps instead of one per packet.
bool TransportFeedback::AddMissingPackets(size_t count) {
    while (count > 0) {
        // Zero unless the open chunk is a run of missing packets, so single steps lead up to such
        // a run. For 20 missing after one small delta, 13 fill the one-bit chunk, the next opens a
        // new chunk and the last 6 are added at once.
        const size_t run =
            std::min({count, last_chunk_.NotReceivedRoom(), kMaxReportedPackets - num_seq_no_});
        if (run > 0) {
            // The size stays the same, as the run grows inside a chunk already counted.
            last_chunk_.AddNotReceived(run);
            num_seq_no_ = static_cast<uint16_t>(num_seq_no_ + run);
            count -= run;
            continue;
        }
        if (!AddDeltaSize(0)) {
            return false;
        }
        --count;
    }
    return true;
}

// Keeps the base sequence, base time and feedback counter, so deltas count from the base again.
void TransportFeedback::Clear() {
    num_seq_no_ = 0;
    last_timestamp_us_ = GetBaseTimeUs();
    packets_.clear();
    encoded_chunks_.clear();
    last_chunk_.Clear();
    size_bytes_ = kHeaderSizeBytes;
}

// Rounds up to whole words: one small delta takes 20 + 2 + 1 = 23 bytes and becomes 24.
size_t TransportFeedback::BlockLength() const { return (size_bytes_ + 3) & ~size_t{3}; }

bool TransportFeedback::Create(uint8_t* packet, size_t* index, size_t max_length,
                               PacketReadyCallback* callback) const {
    if (num_seq_no_ == 0) {
        return false;
    }
    while (*index + BlockLength() > max_length) {
        if (!OnBufferFull(packet, index, callback)) {
            return false;
        }
    }
    // Fixed before the header moves the index. The zero bytes at the end run up to here, so the
    // packet is as long as its header says.
    const size_t position_end = *index + BlockLength();
    CreateHeader(kFeedbackMessageType, kPacketType, HeaderLength(), packet, index);
    CreateCommonFeedback(packet + *index);
    *index += kCommonFeedbackLength;

    ByteWriter<uint16_t>::WriteBigEndian(packet + *index, base_seq_no_);
    ByteWriter<uint16_t>::WriteBigEndian(packet + *index + 2, num_seq_no_);
    ByteWriter<int32_t, 3>::WriteBigEndian(packet + *index + 4, base_time_ticks_);
    packet[*index + 7] = feedback_seq_;
    *index += 8;

    for (uint16_t chunk : encoded_chunks_) {
        ByteWriter<uint16_t>::WriteBigEndian(packet + *index, chunk);
        *index += kChunkSizeBytes;
    }
    // The open chunk is not in encoded_chunks_ and has to follow it, since chunks are in sequence
    // order.
    if (!last_chunk_.Empty()) {
        ByteWriter<uint16_t>::WriteBigEndian(packet + *index, last_chunk_.EncodeLast());
        *index += kChunkSizeBytes;
    }
    for (const ReceivedPacket& received : packets_) {
        const int16_t delta = received.delta_ticks();
        // The same range as in AddReceivedPacket, which counted one byte for such a delta.
        if (delta >= 0 && delta <= 0xff) {
            packet[(*index)++] = static_cast<uint8_t>(delta);
        } else {
            ByteWriter<int16_t>::WriteBigEndian(packet + *index, delta);
            *index += 2;
        }
    }
    while (*index < position_end) {
        packet[(*index)++] = 0;
    }
    return true;
}

bool TransportFeedback::Parse(const CommonHeader& packet) {
    const size_t end = packet.payload_size_bytes();
    if (end < kMinPayloadSizeBytes) {
        std::cout << "Buffer too small (" << end
                  << " bytes) to fit a FeedbackPacket. Minimum size = " << kMinPayloadSizeBytes;
        return false;
    }
    const uint8_t* const payload = packet.payload();
    ParseCommonFeedback(payload);
    base_seq_no_ = ByteReader<uint16_t>::ReadBigEndian(payload + 8);
    const uint16_t status_count = ByteReader<uint16_t>::ReadBigEndian(payload + 10);
    base_time_ticks_ = ByteReader<int32_t, 3>::ReadBigEndian(payload + 12);
    feedback_seq_ = payload[15];
    // Has to follow the read of base_time_ticks_, from which Clear derives last_timestamp_us_.
    Clear();

    if (status_count == 0) {
        std::cout << "Empty feedback messages not allowed.";
        return false;
    }

    size_t index = 16;
    // The buffer belongs to the object, and clear() keeps its capacity for a later Parse.
    std::vector<LastChunk::DeltaSize>& delta_sizes = parsed_delta_sizes_;
    delta_sizes.clear();
    delta_sizes.reserve(status_count);
    // Even a run of length 0 uses up 2 bytes, so the loop ends at the payload's end at the latest.
    // With 20 statuses in two one-bit chunks, the second is cut to 6.
    while (delta_sizes.size() < status_count) {
        if (index + kChunkSizeBytes > end) {
            std::cout << "Buffer overflow while parsing packet.";
            Clear();
            return false;
        }
        const uint16_t chunk = ByteReader<uint16_t>::ReadBigEndian(payload + index);
        index += kChunkSizeBytes;
        encoded_chunks_.push_back(chunk);
        last_chunk_.Decode(chunk, status_count - delta_sizes.size());
        last_chunk_.AppendTo(&delta_sizes);
    }
    // The last chunk read stays the open one.
    encoded_chunks_.pop_back();
    num_seq_no_ = status_count;

    uint16_t seq_no = base_seq_no_;
    for (LastChunk::DeltaSize delta_size : delta_sizes) {
        // One check serves every status because its value is also its byte count. A status of 3
        // that passes it ends in the default case.
        if (index + delta_size > end) {
            std::cout << "Buffer overflow while parsing packet.";
            Clear();
            return false;
        }
        switch (delta_size) {
            case 0:
                break;
            case 1: {
                const int16_t delta = payload[index];
                packets_.emplace_back(seq_no, delta);
                last_timestamp_us_ += int64_t{delta} * kDeltaScaleFactor;
                index += 1;
                break;
            }
            case 2: {
                const int16_t delta = ByteReader<int16_t>::ReadBigEndian(payload + index);
                packets_.emplace_back(seq_no, delta);
                last_timestamp_us_ += int64_t{delta} * kDeltaScaleFactor;
                index += 2;
                break;
            }
            default:
                Clear();
                std::cout << "Invalid delta_size for seq_no " << seq_no;
                return false;
        }
        ++seq_no;
    }
    // Counts what was read, without trailing zero bytes; BlockLength rounds up again.
    size_bytes_ = CommonHeader::kHeaderSizeBytes + index;
    return true;
}

// Reads one packet from the start of the buffer and ignores what follows it. Null means a bad
// header, another type or format, or a body that Parse refused.
std::unique_ptr<TransportFeedback> TransportFeedback::ParseFrom(const uint8_t* buffer,
                                                                size_t length) {
    CommonHeader header;
    if (!header.Parse(buffer, length)) {
        return nullptr;
    }
    if (header.type() != kPacketType || header.fmt() != kFeedbackMessageType) {
        return nullptr;
    }
    auto feedback = std::make_unique<TransportFeedback>();
    if (!feedback->Parse(header)) {
        return nullptr;
    }
    return feedback;
}

// Expands the chunks back into statuses and walks them beside packets_. Each nonzero status must
// meet the next delta with the expected sequence number, and no delta may be left over. Time and
// size are summed on the way and compared with the stored values.
bool TransportFeedback::IsConsistent() const {
    size_t packet_size = kHeaderSizeBytes;
    std::vector<LastChunk::DeltaSize> delta_sizes;
    LastChunk chunk_decoder;
    for (uint16_t chunk : encoded_chunks_) {
        // Vector chunks before the open one are full and runs carry their length, so the limit
        // need not shrink as in Parse.
        chunk_decoder.Decode(chunk, kMaxReportedPackets);
        chunk_decoder.AppendTo(&delta_sizes);
        packet_size += kChunkSizeBytes;
    }
    if (!last_chunk_.Empty()) {
        last_chunk_.AppendTo(&delta_sizes);
        packet_size += kChunkSizeBytes;
    }
    if (num_seq_no_ != delta_sizes.size()) {
        std::cout << delta_sizes.size() << " packets encoded. Expected " << num_seq_no_;
        return false;
    }
    int64_t timestamp_us = GetBaseTimeUs();
    auto packet_it = packets_.begin();
    uint16_t seq_no = base_seq_no_;
    for (LastChunk::DeltaSize delta_size : delta_sizes) {
        if (delta_size > 0) {
            if (packet_it == packets_.end()) {
                std::cout << "Failed to find delta for seq_no " << seq_no;
                return false;
            }
            if (packet_it->sequence_number() != seq_no) {
                std::cout << "Expected to find delta for seq_no " << seq_no
                          << ". Next delta is for " << packet_it->sequence_number();
                return false;
            }
            if (delta_size == 1 &&
                (packet_it->delta_ticks() < 0 || packet_it->delta_ticks() > 0xff)) {
                std::cout << "Delta " << packet_it->delta_ticks() << " for seq_no " << seq_no
                          << " doesn't fit into one byte";
                return false;
            }
            // Starts from the base time and adds up tick-rounded deltas, just as
            // last_timestamp_us_ was formed.
            timestamp_us += packet_it->delta_us();
            ++packet_it;
        }
        packet_size += delta_size;
        ++seq_no;
    }
    if (packet_it != packets_.end()) {
        std::cout << "Unencoded delta for seq_no " << packet_it->sequence_number();
        return false;
    }
    if (timestamp_us != last_timestamp_us_) {
        std::cout << "Last timestamp mismatch. Calculated: " << timestamp_us
                  << ". Saved: " << last_timestamp_us_;
        return false;
    }
    if (size_bytes_ != packet_size) {
        std::cout << "Rtcp packet size mismatch. Calculated: " << packet_size
                  << ". Saved: " << size_bytes_;
        return false;
    }
    return true;
}

}  // namespace rtcp
}  // namespace webrtc
}  // namespace netsdk
