/*
 * Pins down how a PacketBuffer orders, replaces, drops and times packets, and when it empties
 * itself. Packets mostly come from MakePacket, go in one at a time and are read back through
 * PeekNextPacket, GetNextPacket or Drain. The list tests add a decoder database and the two
 * current payload types, which InsertPacketList updates from one call to the next. The last test
 * sends the same records round through TakeSpare, InsertPacketList and RecycleAll, so anything
 * left by one round would show in the next.
 */
#include <memory>
#include <optional>
#include <vector>

#include "gtest/gtest.h"
#include "playout/base/tick_timer.h"
#include "playout/codecs/audio_decoder_factory.h"
#include "playout/neteq/decoder_database.h"
#include "playout/neteq/packet_buffer.h"

namespace webrtc {
namespace {

// The payload is one byte, the low 8 bits of seq, so 77 gives 0x4D. It may not be left empty, as
// the buffer refuses a packet without payload.
Packet MakePacket(uint32_t timestamp, uint16_t seq = 0, uint8_t pt = 111, int codec_level = 0,
                  int red_level = 0) {
    Packet p;
    p.timestamp = timestamp;
    p.sequence_number = seq;
    p.payload_type = pt;
    p.priority = Packet::Priority(codec_level, red_level);
    const uint8_t byte = static_cast<uint8_t>(seq);
    p.payload.SetData(&byte, 1);
    return p;
}

std::vector<uint32_t> Drain(PacketBuffer* buffer) {
    std::vector<uint32_t> out;
    while (std::optional<Packet> p = buffer->GetNextPacket()) {
        out.push_back(p->timestamp);
    }
    return out;
}

// The timestamp decides first, then the sequence number, then the levels, where the lower one
// comes first. Both numbers compare with wrap-around: 0xFFFFFFF0 is before 0x10 because the
// forward distance is 0x20, and 65535 is before 0. A forward distance of 0x7FFFFFFE still means
// before, 0x7FFFFFFF no longer does. In the last row everything is equal, so a is not before b.
TEST(PacketOrderTest, Table) {
    struct Case {
        uint32_t ts_a, ts_b;
        uint16_t seq_a, seq_b;
        int codec_a, codec_b, red_a, red_b;
        bool a_before_b;
    } cases[] = {
        {100, 200, 0, 0, 0, 0, 0, 0, true},
        {200, 100, 0, 0, 0, 0, 0, 0, false},
        {0xFFFFFFF0u, 0x10, 0, 0, 0, 0, 0, 0, true},
        {0x10, 0xFFFFFFF0u, 0, 0, 0, 0, 0, 0, false},
        {0, 0x7FFFFFFFu, 0, 0, 0, 0, 0, 0, false},
        {0, 0x7FFFFFFEu, 0, 0, 0, 0, 0, 0, true},
        {5, 5, 65535, 0, 0, 0, 0, 0, true},
        {5, 5, 0, 65535, 0, 0, 0, 0, false},
        {5, 5, 7, 7, 0, 1, 0, 0, true},
        {5, 5, 7, 7, 1, 0, 0, 0, false},
        {5, 5, 7, 7, 0, 0, 0, 1, true},
        {5, 5, 7, 7, 0, 0, 1, 1, false},
    };
    for (const Case& c : cases) {
        const Packet a = MakePacket(c.ts_a, c.seq_a, 111, c.codec_a, c.red_a);
        const Packet b = MakePacket(c.ts_b, c.seq_b, 111, c.codec_b, c.red_b);
        EXPECT_EQ(c.a_before_b, a < b)
            << c.ts_a << "/" << c.seq_a << " vs " << c.ts_b << "/" << c.seq_b;
    }
}

// The two compare equal although p has a waiting time and c has none, so operator== does not take
// waiting_time into account.
TEST(PacketTest, CloneCopiesHeaderAndPayloadOnly) {
    TickTimer timer;
    Packet p = MakePacket(10, 3, 96, 1, 2);
    p.waiting_time.emplace(timer);
    const Packet c = p.Clone();
    EXPECT_EQ(p, c);
    EXPECT_EQ(96, c.payload_type);
    ASSERT_EQ(1u, c.payload.size());
    EXPECT_EQ(3, c.payload[0]);
    EXPECT_FALSE(c.waiting_time);
    EXPECT_TRUE(Packet().Empty());
}

// gtest builds a new fixture for each test, so no packets or ticks carry over. timer_ is declared
// before buffer_ and so outlives it, which matters because the buffer is given its address.
class PacketBufferTest : public ::testing::Test {
protected:
    TickTimer timer_;
    PacketBuffer buffer_{10, &timer_};
};

TEST_F(PacketBufferTest, KeepsTimestampOrderAcrossWrapAround) {
    // The values span 0x800 across zero and arrive out of order. A plain unsigned sort would put
    // 0x0 first and 0xFFFFFFF0 last.
    for (uint32_t ts : {0x10u, 0xFFFFFFF0u, 0x00000400u, 0xFFFFFC00u, 0x0u}) {
        EXPECT_EQ(PacketBuffer::kOK, buffer_.InsertPacket(MakePacket(ts)));
    }
    uint32_t next = 0;
    EXPECT_EQ(PacketBuffer::kOK, buffer_.NextTimestamp(&next));
    EXPECT_EQ(0xFFFFFC00u, next);
    EXPECT_EQ((std::vector<uint32_t>{0xFFFFFC00u, 0xFFFFFFF0u, 0x0u, 0x10u, 0x400u}),
              Drain(&buffer_));
}

TEST_F(PacketBufferTest, OnePacketPerTimestampByPriority) {
    // Both packets of a row have timestamp 100 and compete for one place. In the last row level 1
    // with number 5 beats level 0 with number 6, because levels count only between equal sequence
    // numbers.
    struct Case {
        int first_codec, second_codec;
        uint16_t first_seq, second_seq;
        int kept_codec;
        uint16_t kept_seq;
    } cases[] = {
        {0, 1, 5, 5, 0, 5},                      // lower codec level stays, whichever came first
        {1, 0, 5, 5, 0, 5}, {0, 0, 5, 5, 0, 5},  // equal: first stays
        {0, 0, 5, 4, 0, 4},                      // older sequence number wins
        {1, 0, 5, 6, 1, 5},                      // sequence order comes before priority
    };
    for (const Case& c : cases) {
        PacketBuffer buffer(10, &timer_);
        EXPECT_EQ(0, buffer.InsertPacket(MakePacket(100, c.first_seq, 111, c.first_codec)));
        EXPECT_EQ(0, buffer.InsertPacket(MakePacket(100, c.second_seq, 111, c.second_codec)));
        ASSERT_EQ(1u, buffer.NumPacketsInBuffer());
        EXPECT_EQ(c.kept_seq, buffer.PeekNextPacket()->sequence_number);
        EXPECT_EQ(c.kept_codec, buffer.PeekNextPacket()->priority.codec_level);
    }
}

TEST_F(PacketBufferTest, FullBufferIsFlushedForTheNewPacket) {
    for (uint32_t i = 0; i < 10; ++i) {
        EXPECT_EQ(PacketBuffer::kOK, buffer_.InsertPacket(MakePacket(i * 960, i)));
    }
    // kFlushed is not a refusal: the ten stored packets go and the new one is in the buffer
    // afterwards.
    EXPECT_EQ(PacketBuffer::kFlushed, buffer_.InsertPacket(MakePacket(50000, 77)));
    EXPECT_EQ(1u, buffer_.NumPacketsInBuffer());
    EXPECT_EQ(77, buffer_.PeekNextPacket()->sequence_number);
    int packets = 0, capacity = 0;
    buffer_.BufferStat(&packets, &capacity);
    EXPECT_EQ(1, packets);
    EXPECT_EQ(10, capacity);
}

TEST_F(PacketBufferTest, ResultCodes) {
    uint32_t ts = 0;
    // The empty payload makes this packet invalid. It is not stored, so the calls below still meet
    // an empty buffer.
    EXPECT_EQ(PacketBuffer::kInvalidPacket, buffer_.InsertPacket(Packet()));
    EXPECT_EQ(PacketBuffer::kBufferEmpty, buffer_.NextTimestamp(&ts));
    EXPECT_EQ(PacketBuffer::kBufferEmpty, buffer_.NextHigherTimestamp(0, &ts));
    EXPECT_EQ(PacketBuffer::kBufferEmpty, buffer_.DiscardNextPacket());
    EXPECT_EQ(nullptr, buffer_.PeekNextPacket());
    EXPECT_FALSE(buffer_.GetNextPacket().has_value());
    EXPECT_EQ(0, buffer_.DiscardOldPackets(100, 0));

    buffer_.InsertPacket(MakePacket(0xFFFFFF00u));
    EXPECT_EQ(PacketBuffer::kInvalidPointer, buffer_.NextTimestamp(nullptr));
    EXPECT_EQ(PacketBuffer::kInvalidPointer, buffer_.NextHigherTimestamp(0, nullptr));
    // Plain unsigned comparison, no wrap-around.
    EXPECT_EQ(PacketBuffer::kOK, buffer_.NextHigherTimestamp(0x10, &ts));
    // With wrap-around 0xFFFFFF00 would lie 0x110 before 0x10; as a plain number it is higher and
    // is found.
    EXPECT_EQ(0xFFFFFF00u, ts);
    EXPECT_EQ(PacketBuffer::kNotFound, buffer_.NextHigherTimestamp(0xFFFFFF01u, &ts));
    EXPECT_EQ(PacketBuffer::kOK, buffer_.DiscardNextPacket());
    EXPECT_TRUE(buffer_.Empty());
}

// Inserted at tick 5 and taken out at tick 8, the packet has waited 3 ticks; the time before it
// came does not count.
TEST_F(PacketBufferTest, WaitingTimeStartsAtInsertion) {
    timer_.Increment(5);
    buffer_.InsertPacket(MakePacket(1));
    timer_.Increment(3);
    std::optional<Packet> p = buffer_.GetNextPacket();
    ASSERT_TRUE(p && p->waiting_time);
    EXPECT_EQ(3u, p->waiting_time->ElapsedTicks());
}

TEST_F(PacketBufferTest, DiscardOldPacketsStopsAtLimitOrFirstNewer) {
    for (uint32_t ts : {100u, 200u, 300u, 400u}) {
        buffer_.InsertPacket(MakePacket(ts));
    }
    // 100 and 200 go. 300 equals the limit and is not older than it, so a second call with 300
    // finds nothing.
    EXPECT_EQ(2, buffer_.DiscardOldPackets(300, 0));
    EXPECT_EQ(2u, buffer_.NumPacketsInBuffer());
    EXPECT_EQ(0, buffer_.DiscardAllOldPackets(300));
    // With a horizon only packets within it count as obsolete.
    EXPECT_EQ(0, buffer_.DiscardOldPackets(1000, 500));
    // The packets left, 300 and 400, are 700 and 600 behind the limit. Both lie outside the
    // horizon of 500 used above and inside 750.
    EXPECT_EQ(2, buffer_.DiscardOldPackets(1000, 750));
    EXPECT_TRUE(buffer_.Empty());
    buffer_.InsertPacket(MakePacket(500, 0, 96));
    buffer_.InsertPacket(MakePacket(600, 0, 111));
    buffer_.DiscardPacketsWithPayloadType(111);
    ASSERT_EQ(1u, buffer_.NumPacketsInBuffer());
    EXPECT_EQ(96, buffer_.PeekNextPacket()->payload_type);
}

// Obsolete means before the limit with wrap-around and, unless the horizon is 0, less than the
// horizon behind it. With limit 200 and horizon 50, 160 is 40 behind and obsolete, while 150 is
// exactly 50 behind and is not. At exactly half the range the larger number is the newer one: 0 is
// obsolete against 0x80000000, but not the reverse.
TEST(PacketBufferObsoleteTest, Table) {
    struct Case {
        uint32_t t, limit, horizon;
        bool obsolete;
    } cases[] = {
        {7, 7, 0, false},           {0, 0x80000000u, 0, true},
        {0x80000000u, 0, 0, false}, {100, 200, 0, true},
        {200, 100, 0, false},       {0xFFFFFFF0u, 0x10, 0, true},
        {100, 200, 50, false},      {160, 200, 50, true},
        {150, 200, 50, false},      {0xFFFFFFF0u, 0x10, 0x30, true},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(c.obsolete, PacketBuffer::IsObsoleteTimestamp(c.t, c.limit, c.horizon))
            << c.t << " " << c.limit << " " << c.horizon;
    }
}

// A frame with a chosen length and no audio: the sample count needs Duration alone, and Decode
// returns no result.
class FixedDurationFrame : public AudioDecoder::EncodedAudioFrame {
public:
    explicit FixedDurationFrame(size_t duration) : duration_(duration) {}
    size_t Duration() const override { return duration_; }
    std::optional<DecodeResult> Decode(rtc::ArrayView<int16_t>) const override {
        return std::nullopt;
    }

private:
    const size_t duration_;
};

TEST_F(PacketBufferTest, NumSamplesInBuffer) {
    for (uint32_t i = 0; i < 3; ++i) {
        buffer_.InsertPacket(MakePacket(i * 960));
    }
    EXPECT_EQ(2880u, buffer_.NumSamplesInBuffer(960));

    // Here the frames give the durations. a adds 480, fec is skipped for its codec level of 1, and
    // unknown reports 0 and so counts as 480 again, 960 in all. The 100 passed in is not used, as
    // a has already set a last duration.
    PacketBuffer framed(10, &timer_);
    Packet a = MakePacket(0);
    a.frame = std::make_unique<FixedDurationFrame>(480);
    Packet fec = MakePacket(480, 1, 111, 1);
    fec.frame = std::make_unique<FixedDurationFrame>(960);
    Packet unknown = MakePacket(960);
    unknown.frame = std::make_unique<FixedDurationFrame>(0);
    framed.InsertPacket(std::move(a));
    framed.InsertPacket(std::move(fec));
    framed.InsertPacket(std::move(unknown));
    // 480, redundant skipped, unknown duration repeats the last one.
    EXPECT_EQ(960u, framed.NumSamplesInBuffer(100));
}

class PacketBufferListTest : public PacketBufferTest {
protected:
    void SetUp() override {
        ASSERT_EQ(0, db_.RegisterPayload(111, NetEqDecoder::kDecoderOpus, "opus"));
        ASSERT_EQ(0, db_.RegisterPayload(96, NetEqDecoder::kDecoderOpus_2ch, "opus"));
        ASSERT_EQ(0, db_.RegisterPayload(101, NetEqDecoder::kDecoderAVT48kHz, "dtmf"));
        ASSERT_EQ(0, db_.RegisterPayload(13, NetEqDecoder::kDecoderCNGnb, "cn"));
        ASSERT_EQ(0, db_.RegisterPayload(14, NetEqDecoder::kDecoderCNGswb48kHz, "cn"));
    }

    DecoderDatabase db_{CreateBuiltinAudioDecoderFactory()};
    // Both types start without a value, so the first packet sets its type and is not taken for a
    // change.
    std::optional<uint8_t> current_pt_;
    std::optional<uint8_t> current_cng_pt_;
};

// The rows are one sequence: each starts from the packets and types the row before it left, so
// they cannot be reordered. Result 1 means a flush came before the insertion. When 96 follows 111,
// the three stored packets go and the new one stays, hence a count of 1.
TEST_F(PacketBufferListTest, FlushRules) {
    struct Step {
        uint8_t pt;
        int expected_result;
        size_t expected_packets;
        std::optional<uint8_t> expected_pt;
        std::optional<uint8_t> expected_cng_pt;
    } steps[] = {
        {111, 0, 1, 111, std::nullopt},
        {111, 0, 2, 111, std::nullopt},
        {101, 0, 3, 111, std::nullopt},  // DTMF: no flush, types unchanged
        {96, 1, 1, 96, std::nullopt},    // speech type change flushes
        {14, 0, 2, 96, 14},              // first comfort noise
        {111, 1, 1, 111, std::nullopt},  // speech with a current CN type: same rate, pt changed
        {14, 0, 2, 111, 14},
        {13, 1, 1, std::nullopt, 13},    // comfort-noise type change flushes, clears speech
        {111, 1, 1, 111, std::nullopt},  // 8 kHz CN vs 48 kHz speech flushes
    };
    uint32_t ts = 0;
    for (const Step& s : steps) {
        PacketList list;
        // A new timestamp per step keeps packets from replacing each other, which would change the
        // counts.
        ts += 960;
        list.push_back(MakePacket(ts, static_cast<uint16_t>(ts), s.pt));
        EXPECT_EQ(s.expected_result,
                  buffer_.InsertPacketList(&list, db_, &current_pt_, &current_cng_pt_))
            << int{s.pt};
        EXPECT_TRUE(list.empty());
        EXPECT_EQ(s.expected_packets, buffer_.NumPacketsInBuffer()) << int{s.pt};
        EXPECT_EQ(s.expected_pt, current_pt_) << int{s.pt};
        EXPECT_EQ(s.expected_cng_pt, current_cng_pt_) << int{s.pt};
    }
}

TEST_F(PacketBufferListTest, InvalidPacketStopsTheList) {
    PacketList list;
    list.push_back(MakePacket(960, 1, 111));
    list.push_back(Packet());
    // Type 111 is registered, so it is the missing payload that makes this packet invalid.
    list.back().payload_type = 111;
    list.push_back(MakePacket(1920, 2, 111));
    EXPECT_EQ(PacketBuffer::kInvalidPacket,
              buffer_.InsertPacketList(&list, db_, &current_pt_, &current_cng_pt_));
    // The packet before the bad one stays in the buffer and the one after it is not inserted, yet
    // the list is emptied, so a caller has nothing left to retry.
    EXPECT_TRUE(list.empty());
    EXPECT_EQ(1u, buffer_.NumPacketsInBuffer());
}

// Records come back from every way a packet leaves the buffer and go out again as new ones:
// nothing of the previous packet may show, and order, duplicates and discards stay as with
// fresh records.
TEST_F(PacketBufferListTest, RecycledRecordsCarryNothingOver) {
    // TakeSpare appends one record to the list, so list.back() is valid. RED level, waiting time
    // and frame are not set here, so anything an earlier use left in them would reach the buffer.
    auto insert = [this](uint32_t ts, uint16_t seq, int codec_level) {
        PacketList list;
        buffer_.TakeSpare(&list);
        Packet& p = list.back();
        p.timestamp = ts;
        p.sequence_number = seq;
        p.payload_type = 111;
        p.priority.codec_level = codec_level;
        const uint8_t byte = static_cast<uint8_t>(seq);
        p.payload.SetData(&byte, 1);
        return buffer_.InsertPacketList(&list, db_, &current_pt_, &current_cng_pt_);
    };
    const uint8_t big[300] = {9};
    for (int round = 0; round < 3; ++round) {
        const uint32_t base = static_cast<uint32_t>(round) * 100000u;
        // Late in arrival order, a duplicate and a better copy of one timestamp.
        EXPECT_EQ(PacketBuffer::kOK, insert(base + 1920, 2, 0));
        // Level 1 is stored, level 0 takes its place, and the second level 1 loses to it. Six
        // insertions thus leave four packets.
        EXPECT_EQ(PacketBuffer::kOK, insert(base + 960, 1, 1));
        EXPECT_EQ(PacketBuffer::kOK, insert(base + 960, 1, 0));
        EXPECT_EQ(PacketBuffer::kOK, insert(base + 960, 1, 1));
        EXPECT_EQ(PacketBuffer::kOK, insert(base + 2880, 3, 0));
        EXPECT_EQ(PacketBuffer::kOK, insert(base + 3840, 4, 0));
        ASSERT_EQ(4u, buffer_.NumPacketsInBuffer());
        timer_.Increment(2);

        PacketList decoded;
        ASSERT_TRUE(buffer_.MoveNextPacketTo(&decoded));
        // Refers to the record inside decoded, so it may be read only until RecycleAll takes that
        // record away.
        const Packet& first = decoded.back();
        EXPECT_EQ(base + 960, first.timestamp);
        EXPECT_EQ(0, first.priority.codec_level);
        ASSERT_EQ(1u, first.payload.size());
        EXPECT_EQ(1, first.payload[0]);
        ASSERT_TRUE(first.waiting_time);
        // This is 2 in each round although the timer stands at 2, 4 and then 6: a reused record
        // starts its waiting time anew.
        EXPECT_EQ(2u, first.waiting_time->ElapsedTicks());
        EXPECT_FALSE(first.frame);
        // A record that held a larger payload is as empty as a new one.
        decoded.back().payload.SetData(big, sizeof(big));
        buffer_.RecycleAll(&decoded);
        EXPECT_TRUE(decoded.empty());

        std::optional<Packet> second = buffer_.GetNextPacket();
        ASSERT_TRUE(second);
        EXPECT_EQ(base + 1920, second->timestamp);
        // 2880 is dropped, while 3840 equals the limit and is left for DiscardNextPacket.
        EXPECT_EQ(1, buffer_.DiscardOldPackets(base + 3840, 0));
        EXPECT_EQ(PacketBuffer::kOK, buffer_.DiscardNextPacket());
        EXPECT_TRUE(buffer_.Empty());

        PacketList fresh;
        buffer_.TakeSpare(&fresh);
        const Packet& spare = fresh.back();
        EXPECT_TRUE(spare.Empty());
        EXPECT_EQ(0u, spare.timestamp);
        EXPECT_EQ(0, spare.sequence_number);
        EXPECT_EQ(Packet::Priority(), spare.priority);
        EXPECT_FALSE(spare.waiting_time);
        buffer_.RecycleAll(&fresh);
    }
    EXPECT_EQ(PacketBuffer::kBufferEmpty, buffer_.DiscardNextPacket());
    PacketList none;
    EXPECT_FALSE(buffer_.MoveNextPacketTo(&none));
    EXPECT_TRUE(none.empty());
}

}  // namespace
}  // namespace webrtc
