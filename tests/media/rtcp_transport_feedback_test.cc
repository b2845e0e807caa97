/*
 * Records packet arrivals in TransportFeedback objects, builds the RTCP packets and checks the
 * status chunks and receive deltas byte by byte. The usual path is SetBase, then AddReceivedPacket
 * in sequence order, then Build, then a parse whose result must agree with the original and build
 * the same bytes again. Hand-made cases pin down rounding, the choice of chunk type and long gaps,
 * while seeded random arrivals cover mixtures of them. Further tests parse into an object that
 * already held other reports, and feed in malformed packets.
 */
#include <gtest/gtest.h>

#include <memory>
#include <random>
#include <string>
#include <vector>

#include "media/rtcp/transport_feedback.h"

namespace netsdk {
namespace webrtc {
namespace rtcp {
namespace {

// Every packet built through this helper also checks that BlockLength predicts the real size,
// padding included.
std::vector<uint8_t> Build(const TransportFeedback& feedback) {
    std::vector<uint8_t> built = feedback.Build();
    EXPECT_EQ(built.size(), feedback.BlockLength());
    return built;
}

// Chunks start at byte 20: 4 header bytes, 8 for the two SSRCs and 8 for base sequence, status
// count, reference time and feedback number. Each chunk is two bytes, high byte first. The index
// is not checked, so the caller must know that the chunk exists.
uint16_t ChunkAt(const std::vector<uint8_t>& built, size_t i) {
    return static_cast<uint16_t>((built[20 + 2 * i] << 8) | built[21 + 2 * i]);
}

// Returns null when parsing fails and discards whatever was printed. GoogleTest allows one stdout
// capture at a time, so this must not be called while a test has its own capture open.
std::unique_ptr<TransportFeedback> Reparse(const std::vector<uint8_t>& built) {
    testing::internal::CaptureStdout();
    auto parsed = TransportFeedback::ParseFrom(built.data(), built.size());
    testing::internal::GetCapturedStdout();
    return parsed;
}

TEST(RtcpTransportFeedbackTest, SinglePacketLayout) {
    TransportFeedback feedback;
    feedback.SetSenderSsrc(1);
    feedback.SetMediaSsrc(2);
    feedback.SetBase(7, 0);
    feedback.SetFeedbackSequenceNumber(3);
    ASSERT_TRUE(feedback.AddReceivedPacket(7, 0));
    EXPECT_EQ(feedback.BlockLength(), 24u);
    const std::vector<uint8_t> built = Build(feedback);
    // 20 fixed bytes, one 2-byte chunk and one 1-byte delta make 23, and a zero byte fills the
    // last word: 24 / 4 - 1 = 5 in the length field. The padding bit stays clear in 0x8F. Chunk
    // 0x2001 is a run of length 1 with symbol 1, a received packet with a small delta.
    EXPECT_EQ(built,
              (std::vector<uint8_t>{0x8F, 0xCD, 0x00, 0x05, 0, 0, 0, 1, 0,    0,    0,    2,
                                    0x00, 0x07, 0x00, 0x01, 0, 0, 0, 3, 0x20, 0x01, 0x00, 0x00}));
    EXPECT_TRUE(feedback.IsConsistent());
    auto parsed = Reparse(built);
    ASSERT_NE(parsed, nullptr);
    EXPECT_TRUE(parsed->IsConsistent());
    EXPECT_EQ(parsed->GetBaseSequence(), 7);
    EXPECT_EQ(parsed->GetPacketStatusCount(), 1u);
    EXPECT_EQ(parsed->GetFeedbackSequenceNumber(), 3);

    TransportFeedback empty;
    size_t index = 0;
    uint8_t buffer[64];
    // A feedback without any packet status cannot be written, even though the buffer has room.
    EXPECT_FALSE(empty.Create(buffer, &index, sizeof(buffer), nullptr));
}

TEST(RtcpTransportFeedbackTest, DeltaRounding) {
    struct Case {
        int64_t delta_us;
        bool ok;
        int16_t ticks;
    };
    // A tick is 250 us and halves round away from zero: 125 gives 1 and -125 gives -1, while 124
    // gives 0. 63875 / 250 = 255.5 becomes 256, the first value too big for one byte. 8191750 is
    // exactly 32767 ticks, the int16_t maximum, and 8192000 would be 32768.
    const Case cases[] = {{124, true, 0},     {125, true, 1},         {-125, true, -1},
                          {63875, true, 256}, {8191750, true, 32767}, {8192000, false, 0}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.delta_us);
        TransportFeedback feedback;
        // A whole multiple of 64000 us, the unit of the reference time, so the base is held
        // exactly and the first delta equals delta_us.
        feedback.SetBase(0, 64000 * 10);
        testing::internal::CaptureStdout();
        EXPECT_EQ(feedback.AddReceivedPacket(0, 64000 * 10 + c.delta_us), c.ok);
        const std::string out = testing::internal::GetCapturedStdout();
        if (!c.ok) {
            EXPECT_EQ(out, "Delta value too large ( >= 2^16 ticks )");
            EXPECT_EQ(feedback.GetPacketStatusCount(), 0u);
            continue;
        }
        ASSERT_EQ(feedback.GetReceivedPackets().size(), 1u);
        EXPECT_EQ(feedback.GetReceivedPackets()[0].delta_ticks(), c.ticks);
        EXPECT_EQ(feedback.GetReceivedPackets()[0].delta_us(), c.ticks * 250);
        EXPECT_TRUE(feedback.IsConsistent());
        // One byte holds 0 to 255 ticks; negative or larger deltas take two. The total is then
        // rounded up to a multiple of four: 23 becomes 24, and 24 stays.
        const bool large = c.ticks < 0 || c.ticks > 255;
        EXPECT_EQ(feedback.BlockLength(), (20u + 2 + (large ? 2 : 1) + 3) & ~3u);
    }
}

TEST(RtcpTransportFeedbackTest, ChunkCoding) {
    TransportFeedback gap;
    gap.SetBase(10, 0);
    ASSERT_TRUE(gap.AddReceivedPacket(10, 0));
    ASSERT_TRUE(gap.AddReceivedPacket(13, 1000));
    // Sequence numbers 10 to 13 have statuses 1, 0, 0, 1. Two-bit marker 0xC000 plus 1 << 12 for
    // the first symbol and 1 << 6 for the fourth gives 0xD040.
    EXPECT_EQ(ChunkAt(Build(gap), 0), 0xD040);
    // Arrivals must move forward: an older number and a repeat of the last one are both refused,
    // and the count stays at 4.
    EXPECT_FALSE(gap.AddReceivedPacket(12, 2000));
    EXPECT_FALSE(gap.AddReceivedPacket(13, 2000));
    EXPECT_EQ(gap.GetPacketStatusCount(), 4u);

    // Seven mixed statuses with a large delta, then an eighth: a two-bit chunk closes.
    TransportFeedback two_bit;
    two_bit.SetBase(0, 0);
    int64_t t = 0;
    for (uint16_t seq = 0; seq < 8; seq += 2) {
        // The step before sequence 2 is 400 ticks and needs a large delta; the others are one
        // tick. With the odd numbers missing, the statuses are 1, 0, 2, 0, 1, 0, 1.
        t += seq == 2 ? 100000 : 250;
        ASSERT_TRUE(two_bit.AddReceivedPacket(seq, t));
    }
    ASSERT_TRUE(two_bit.AddReceivedPacket(7, t + 250));
    std::vector<uint8_t> built = Build(two_bit);
    // Symbol i of a two-bit chunk sits at shift 12 - 2 * i, so the 2 at index 2 lands at shift 8.
    // The eighth status goes into a run of one.
    EXPECT_EQ(ChunkAt(built, 0), 0xC000 | (1 << 12) | (2 << 8) | (1 << 4) | 1);
    EXPECT_EQ(ChunkAt(built, 1), 0x2001);
    EXPECT_TRUE(two_bit.IsConsistent());

    // Seven statuses of 0 and 1, then a 2.
    TransportFeedback small_then_large;
    small_then_large.SetBase(0, 0);
    ASSERT_TRUE(small_then_large.AddReceivedPacket(0, 0));
    ASSERT_TRUE(small_then_large.AddReceivedPacket(6, 250));
    ASSERT_TRUE(small_then_large.AddReceivedPacket(7, 100000));
    built = Build(small_then_large);
    // A one-bit chunk could hold more statuses but has no way to express a 2, so the first seven
    // close as a two-bit chunk. The large delta then starts its own run, 0x4001.
    EXPECT_EQ(ChunkAt(built, 0), 0xC000 | (1 << 12) | 1);
    EXPECT_EQ(ChunkAt(built, 1), 0x4001);

    // Fourteen statuses of 0 and 1 close a one-bit chunk when the fifteenth comes.
    TransportFeedback one_bit;
    one_bit.SetBase(0, 0);
    ASSERT_TRUE(one_bit.AddReceivedPacket(0, 0));
    ASSERT_TRUE(one_bit.AddReceivedPacket(13, 250));
    ASSERT_TRUE(one_bit.AddReceivedPacket(14, 500));
    built = Build(one_bit);
    // The first of 14 statuses is at bit 13 and the last at bit 0, with 0x8000 marking the one-bit
    // form.
    EXPECT_EQ(ChunkAt(built, 0), 0x8000 | (1 << 13) | 1);
    EXPECT_EQ(ChunkAt(built, 1), 0x2001);

    // 8191 equal statuses fit one run-length chunk; the 8192nd opens another.
    TransportFeedback run;
    run.SetBase(0, 0);
    for (uint16_t seq = 0; seq < 8192; ++seq) {
        ASSERT_TRUE(run.AddReceivedPacket(seq, 0));
    }
    built = Build(run);
    // The run length has 13 bits, so 0x3FFF is symbol 1 with the maximum of 8191.
    EXPECT_EQ(ChunkAt(built, 0), 0x3FFF);
    EXPECT_EQ(ChunkAt(built, 1), 0x2001);
    EXPECT_TRUE(run.IsConsistent());
    auto parsed = Reparse(built);
    ASSERT_NE(parsed, nullptr);
    EXPECT_EQ(parsed->GetReceivedPackets().size(), 8192u);
    EXPECT_TRUE(parsed->IsConsistent());
}

TEST(RtcpTransportFeedbackTest, RandomArrivalsRoundTrip) {
    // The fixed seed makes a failing round, named by SCOPED_TRACE, repeatable.
    std::mt19937_64 rng(99);
    for (int round = 0; round < 300; ++round) {
        SCOPED_TRACE(round);
        const uint16_t base = static_cast<uint16_t>(rng());
        // Below 2^23 units: the wire's signed 24 bits give larger ones back negative.
        const int64_t base_time = static_cast<int64_t>(rng() % (uint64_t{1} << 23)) * 64000 +
                                  static_cast<int64_t>(rng() % 64000);
        TransportFeedback feedback;
        feedback.SetBase(base, base_time);
        feedback.SetFeedbackSequenceNumber(static_cast<uint8_t>(round));
        struct Arrival {
            uint16_t seq;
            int64_t time;
        };
        std::vector<Arrival> arrivals;
        uint16_t seq = base;
        // Starts from the base time the object reports, not from base_time, since a remainder
        // below one 64000 us unit does not fit in the reference time.
        int64_t time = feedback.GetBaseTimeUs() + static_cast<int64_t>(rng() % 64000);
        const int count = 1 + static_cast<int>(rng() % 400);
        for (int i = 0; i < count; ++i) {
            const uint64_t kind = rng() % 10;
            // Kind 0 advances by 1 to 20 and so leaves up to 19 packets missing; the cast lets the
            // number wrap past 65535.
            seq = static_cast<uint16_t>(seq + (kind == 0 ? 1 + rng() % 20 : 1));
            if (i == 0) {
                // The first arrival may be up to two after the base, so reports can begin with
                // not-received statuses.
                seq = static_cast<uint16_t>(base + rng() % 3);
            }
            // Mostly small steps, some large and some backwards jumps.
            const int64_t step = kind == 1   ? -static_cast<int64_t>(rng() % 5000)
                                 : kind == 2 ? static_cast<int64_t>(rng() % 2000000)
                                             : static_cast<int64_t>(rng() % 60000);
            time += step;
            // No arrival may be refused here. Steps stay below 2 s, or 8000 ticks, far from the
            // 32767 limit, and 400 arrivals advance by at most 20 each, well within a 16-bit
            // status count.
            ASSERT_TRUE(feedback.AddReceivedPacket(seq, time));
            arrivals.push_back({seq, time});
        }
        ASSERT_TRUE(feedback.IsConsistent());
        const std::vector<uint8_t> built = Build(feedback);
        auto parsed = Reparse(built);
        ASSERT_NE(parsed, nullptr);
        EXPECT_TRUE(parsed->IsConsistent());
        EXPECT_EQ(parsed->GetBaseSequence(), base);
        EXPECT_EQ(parsed->GetBaseTimeUs(), feedback.GetBaseTimeUs());
        EXPECT_EQ(parsed->GetPacketStatusCount(), feedback.GetPacketStatusCount());
        EXPECT_EQ(parsed->BlockLength(), built.size());
        const auto& received = parsed->GetReceivedPackets();
        ASSERT_EQ(received.size(), arrivals.size());
        // Replays the deltas as a receiver of the report would. The result may differ from the
        // true arrival time by at most 125 us, half a tick.
        int64_t rebuilt = parsed->GetBaseTimeUs();
        for (size_t i = 0; i < received.size(); ++i) {
            rebuilt += received[i].delta_us();
            EXPECT_EQ(received[i].sequence_number(), arrivals[i].seq);
            // Each delta is rounded against the rebuilt time, so errors never add up.
            EXPECT_LE(std::abs(rebuilt - arrivals[i].time), 125);
        }
        // Building the parsed object again must give the same bytes, so parsing has to preserve
        // the chunks as well as the packets.
        EXPECT_EQ(parsed->Build(), built);
    }
}

// The participant parses every report into one object: each parse must leave what a fresh
// object would hold, whatever came before it, a failed parse included.
TEST(RtcpTransportFeedbackTest, ParsingIntoAReusedObjectMatchesAFreshOne) {
    std::mt19937_64 rng(7);
    TransportFeedback reused;
    // Long and short reports alternate, so later parses meet storage a longer one left.
    const int counts[] = {300, 2, 120, 1, 0, 45, 400, 3};
    for (int round = 0; round < 8; ++round) {
        SCOPED_TRACE(round);
        const uint16_t base = static_cast<uint16_t>(rng());
        TransportFeedback feedback;
        feedback.SetBase(base, static_cast<int64_t>(rng() % 1000000) * 64000);
        feedback.SetFeedbackSequenceNumber(static_cast<uint8_t>(round));
        uint16_t seq = base;
        int64_t time = feedback.GetBaseTimeUs();
        // A report of no statuses is written as one of a single packet whose count says 0.
        const bool empty = counts[round] == 0;
        for (int i = 0; i < (empty ? 1 : counts[round]); ++i) {
            // Steps reach almost 280 ticks, so both one-byte and two-byte deltas occur.
            time += static_cast<int64_t>(rng() % 70000);
            ASSERT_TRUE(feedback.AddReceivedPacket(seq, time));
            seq = static_cast<uint16_t>(seq + 1 + rng() % 3);
        }
        std::vector<uint8_t> built = Build(feedback);
        if (empty) {
            // Bytes 14 and 15 hold the status count, after the header, the two SSRCs and the base
            // sequence.
            built[14] = 0;
            built[15] = 0;
        }
        CommonHeader header;
        ASSERT_TRUE(header.Parse(built.data(), built.size()));
        testing::internal::CaptureStdout();
        const bool parsed = reused.Parse(header);
        // The capture must end here, before Reparse opens its own.
        testing::internal::GetCapturedStdout();
        auto fresh = Reparse(built);
        ASSERT_EQ(parsed, fresh != nullptr);
        if (!parsed) {
            // After a failed parse nothing of the preceding report may remain. The next round then
            // checks that the object is still usable.
            EXPECT_EQ(reused.GetPacketStatusCount(), 0u);
            EXPECT_TRUE(reused.GetReceivedPackets().empty());
            continue;
        }
        EXPECT_EQ(reused.GetBaseSequence(), fresh->GetBaseSequence());
        EXPECT_EQ(reused.GetBaseTimeUs(), fresh->GetBaseTimeUs());
        EXPECT_EQ(reused.GetFeedbackSequenceNumber(), fresh->GetFeedbackSequenceNumber());
        EXPECT_EQ(reused.GetPacketStatusCount(), fresh->GetPacketStatusCount());
        const auto& a = reused.GetReceivedPackets();
        const auto& b = fresh->GetReceivedPackets();
        ASSERT_EQ(a.size(), b.size());
        for (size_t i = 0; i < a.size(); ++i) {
            EXPECT_EQ(a[i].sequence_number(), b[i].sequence_number());
            EXPECT_EQ(a[i].delta_us(), b[i].delta_us());
        }
        EXPECT_TRUE(reused.IsConsistent());
        EXPECT_EQ(reused.Build(), built);
    }
}

// Long gaps of not-received statuses: chunks and deltas exactly as one status at a time gives.
TEST(RtcpTransportFeedbackTest, LongGaps) {
    struct Arrival {
        uint16_t seq;
        int64_t time_us;
    };
    struct Case {
        const char* name;
        std::vector<Arrival> arrivals;
        size_t accepted;  // the first ones; the rest are refused
        // Counts missing packets too: from the base sequence through the last status, both
        // included.
        size_t status_count;
        // Everything from byte 20 to the end of the packet, including the zero padding.
        std::vector<uint8_t> chunks_and_deltas;
    };
    // In "two full runs" the first chunk takes packet 0 and 13 missing ones, two runs of 8191
    // follow, and 0x0E14 is a run of 3604: 14 + 16382 + 3604 = 20000, so packet 20000 opens the
    // last chunk. In "after a large delta", 0xDA00 holds 1, 2, 2 and four zeros, and the deltas
    // 0x0190 and 0xFE70 are 400 and -400 ticks. In "status count limit", sequence 1 would need
    // 65538 statuses, beyond 16 bits; its refused add still leaves one not-received status after
    // the 65534 accepted ones.
    const std::vector<Case> cases = {
        {"two full runs",
         {{0, 0}, {20000, 250}},
         2,
         20001,
         {0xA0, 0x00, 0x1F, 0xFF, 0x1F, 0xFF, 0x0E, 0x14, 0x20, 0x01, 0x00, 0x01}},
        {"run after one received",
         {{0, 0}, {8192, 250}, {8193, 500}},
         3,
         8194,
         {0xA0, 0x00, 0x1F, 0xF2, 0x20, 0x02, 0x00, 0x01, 0x01, 0x00, 0x00, 0x00}},
        {"after a large delta",
         {{3, 0}, {4, 100000}, {5, 0}, {16000, 250}},
         4,
         15998,
         {0xDA, 0x00, 0x1F, 0xFF, 0x1E, 0x77, 0x20, 0x01, 0x00, 0x01, 0x90, 0xFE, 0x70, 0x01, 0x00,
          0x00}},
        {"after a two-bit chunk",
         {{0, 0}, {6, 250}, {7, 500}, {8199, 750}, {8200, 1000}},
         5,
         8201,
         {0xA0, 0xC0, 0x1F, 0xF9, 0x20, 0x02, 0x00, 0x01, 0x01, 0x01, 0x01, 0x00}},
        {"after a run of received",
         {{0, 0},
          {1, 250},
          {2, 250},
          {3, 250},
          {4, 250},
          {5, 250},
          {6, 250},
          {7, 250},
          {16390, 500}},
         9,
         16391,
         {0xBF, 0xC0, 0x1F, 0xFF, 0x1F, 0xF9, 0x20, 0x01, 0x00, 0x01,
          0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00}},
        {"wrapping gaps",
         {{65530, 0}, {30000, 250}, {62000, 500}, {62010, 750}},
         4,
         62017,
         {0xA0, 0x00, 0x1F, 0xFF, 0x1F, 0xFF, 0x1F, 0xFF, 0x15, 0x2B, 0xA0, 0x00, 0x1F, 0xFF,
          0x1F, 0xFF, 0x1F, 0xFF, 0x1C, 0xF5, 0xA0, 0x08, 0x00, 0x01, 0x01, 0x01, 0x00, 0x00}},
        {"status count limit",
         {{0, 0}, {32767, 250}, {65533, 500}, {1, 750}},
         3,
         65535,
         {0xA0, 0x00, 0x1F, 0xFF, 0x1F, 0xFF, 0x1F, 0xFF, 0x1F, 0xF4, 0xA0, 0x00, 0x1F, 0xFF,
          0x1F, 0xFF, 0x1F, 0xFF, 0x1F, 0xF3, 0xD0, 0x00, 0x00, 0x01, 0x01, 0x00, 0x00, 0x00}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TransportFeedback feedback;
        feedback.SetSenderSsrc(1);
        feedback.SetMediaSsrc(2);
        // Base and first arrival coincide in number and time, so each report starts with a
        // received status and a delta of 0.
        feedback.SetBase(c.arrivals[0].seq, 0);
        feedback.SetFeedbackSequenceNumber(9);
        for (size_t i = 0; i < c.arrivals.size(); ++i) {
            // Accepted arrivals form a prefix of the list, so the index alone tells the expected
            // result.
            EXPECT_EQ(feedback.AddReceivedPacket(c.arrivals[i].seq, c.arrivals[i].time_us),
                      i < c.accepted);
        }
        EXPECT_EQ(feedback.GetPacketStatusCount(), c.status_count);
        const std::vector<uint8_t> built = Build(feedback);
        ASSERT_GE(built.size(), 20u);
        EXPECT_EQ(std::vector<uint8_t>(built.begin() + 20, built.end()), c.chunks_and_deltas);
        EXPECT_TRUE(feedback.IsConsistent());
        auto parsed = Reparse(built);
        ASSERT_NE(parsed, nullptr);
        EXPECT_EQ(parsed->GetPacketStatusCount(), c.status_count);
        EXPECT_EQ(parsed->Build(), built);
    }
}

TEST(RtcpTransportFeedbackTest, ParseFailures) {
    TransportFeedback feedback;
    feedback.SetBase(0, 0);
    ASSERT_TRUE(feedback.AddReceivedPacket(0, 0));
    ASSERT_TRUE(feedback.AddReceivedPacket(1, 100000));
    std::vector<uint8_t> built = Build(feedback);
    // 20 fixed bytes, one chunk, a 1-byte and a 2-byte delta make 25, padded to 28.
    ASSERT_EQ(built.size(), 28u);

    // Reference time 80 00 00 is the most negative base time.
    std::vector<uint8_t> negative = built;
    // Bytes 16 to 18 are a signed 24-bit reference time: 0x800000 is -8388608 units of 64000 us.
    negative[16] = 0x80;
    negative[17] = 0;
    negative[18] = 0;
    auto parsed = Reparse(negative);
    ASSERT_NE(parsed, nullptr);
    EXPECT_EQ(parsed->GetBaseTimeUs(), -8388608LL * 64000);

    struct Case {
        const char* name;
        std::vector<uint8_t> bytes;
        std::string printed;
    };
    std::vector<uint8_t> zero_count = built;
    zero_count[14] = 0;
    zero_count[15] = 0;
    std::vector<uint8_t> invalid = built;
    invalid[20] = 0xF0;  // two-bit chunk with the symbol 3 first
    invalid[21] = 0x00;
    // Two statuses with 2-byte deltas, but room for only one delta.
    const std::vector<uint8_t> short_deltas = {0x8F, 0xCD, 0, 5, 0, 0, 0, 0, 0,    0,    0, 0,
                                               0,    0,    0, 2, 0, 0, 0, 0, 0x40, 0x02, 0, 1};
    std::vector<uint8_t> big_count = built;
    big_count[15] = 200;  // more statuses than the chunks and deltas hold
    // Length 4 leaves 16 payload bytes, enough for the fixed fields but not for a 2-byte chunk,
    // hence the minimum of 18.
    std::vector<uint8_t> tiny = {0x8F, 0xCD, 0x00, 0x04, 0, 0, 0, 0, 0, 0,
                                 0,    0,    0,    0,    0, 1, 0, 0, 0, 0};
    const std::vector<Case> cases = {
        {"empty", zero_count, "Empty feedback messages not allowed."},
        {"invalid symbol", invalid, "Invalid delta_size for seq_no 0"},
        {"too small", tiny,
         "Buffer too small (16 bytes) to fit a FeedbackPacket. Minimum size = 18"},
        {"short deltas", short_deltas, "Buffer overflow while parsing packet."},
        {"overflow", big_count, "Buffer overflow while parsing packet."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        CommonHeader header;
        // The common header has to parse in each case, so the failure and its message come from
        // the feedback parser itself.
        ASSERT_TRUE(header.Parse(c.bytes.data(), c.bytes.size()));
        TransportFeedback target;
        testing::internal::CaptureStdout();
        EXPECT_FALSE(target.Parse(header));
        EXPECT_EQ(testing::internal::GetCapturedStdout(), c.printed);
        // A rejected packet must leave no partly parsed statuses behind, even when the error only
        // appears among the deltas.
        EXPECT_EQ(target.GetPacketStatusCount(), 0u);
        EXPECT_TRUE(target.GetReceivedPackets().empty());
    }
    // Format 1 instead of 15, and no payload: ParseFrom answers with null.
    EXPECT_EQ(Reparse(std::vector<uint8_t>{0x81, 0xCD, 0, 0}), nullptr);
}

}  // namespace
}  // namespace rtcp
}  // namespace webrtc
}  // namespace netsdk
