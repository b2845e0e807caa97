// The transport-wide stamp and the send-record log the audio sender and the pacer share.

#include <gtest/gtest.h>

#include <deque>
#include <random>
#include <vector>

#include "send/send_records.h"
#include "send/transport_sequence_number.h"

namespace {

using Plexa::rtp_data_r;
using Plexa::SendRecordLog;
using Plexa::StampTransportSequence;
using Plexa::TransportSequenceNumber;

// Walks the ways a stamp can be refused and checks that a refusal leaves the packet, the caller's
// number and the counter alone. The field is two bytes wide, so at offset 14 it needs a packet of
// at least 16 bytes: size 16 fits, size 15 does not. Offset 0 stands for a packet without the
// field.
TEST(StampTransportSequence, WritesOnlyWhereThePacketHasRoom) {
    struct Case {
        const char* name;
        bool enabled;
        bool withCounter;
        int size;
        int pos;
        bool stamped;
    };
    const Case cases[] = {
        {"enabled with room", true, true, 20, 14, true},
        {"field ends at the last byte", true, true, 16, 14, true},
        {"not enabled", false, true, 20, 14, false},
        {"no counter", true, false, 20, 14, false},
        {"no field", true, true, 20, 0, false},
        {"field past the end", true, true, 15, 14, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TransportSequenceNumber tsn;
        // Drawing 0 here means the stamp has to carry 1, which a zeroed field could not imitate.
        EXPECT_EQ(0, tsn.GetTranSeqNum());
        // The 0xEE fill makes a stray write visible when the whole buffer is compared below.
        std::vector<uint8_t> bytes(static_cast<size_t>(c.size), 0xEE);
        uint16_t number = 0x1234;
        EXPECT_EQ(c.stamped, StampTransportSequence(c.withCounter ? &tsn : nullptr, c.enabled,
                                                    bytes.data(), c.size, c.pos, &number));
        if (c.stamped) {
            EXPECT_EQ(1, number);
            // The number goes out high byte first, so 1 is written as 00 01.
            EXPECT_EQ(0x00, bytes[static_cast<size_t>(c.pos)]);
            EXPECT_EQ(0x01, bytes[static_cast<size_t>(c.pos) + 1]);
            // The next draw being 2 shows that the stamp used exactly one number.
            EXPECT_EQ(2, tsn.GetTranSeqNum());
        } else {
            // Nothing is written and no number is used up.
            EXPECT_EQ(0x1234, number);
            EXPECT_EQ(std::vector<uint8_t>(static_cast<size_t>(c.size), 0xEE), bytes);
            EXPECT_EQ(1, tsn.GetTranSeqNum());
        }
    }
}

TEST(SendRecordLog, KeepsTheNewestRecordsAndFindsTheNewestMatch) {
    // Five records go into three slots with the numbers 0, 1, 2, 3, 0, so number 0 is both evicted
    // and present. Dropping the old 0 must not take the newer one out of the lookup.
    SendRecordLog log(3);
    for (int i = 0; i < 5; ++i) {
        rtp_data_r r;
        r.transport_seq = static_cast<uint16_t>(i % 4);
        r.rtp_seq = i;
        r.size = 100 + i;
        r.send_time_ms = 1000 + i;
        log.Add(r);
    }
    // Kept: seq 2 (rtp 2), 3 (rtp 3), 0 (rtp 4); the first 0 and 1 are gone.
    rtp_data_r found;
    ASSERT_TRUE(log.Find(0, &found));
    EXPECT_EQ(4, found.rtp_seq);
    EXPECT_EQ(104, found.size);
    EXPECT_EQ(1004, found.send_time_ms);
    EXPECT_FALSE(log.Find(1, &found));
    // A null output asks only whether the number is present.
    EXPECT_TRUE(log.Find(2, nullptr));
    EXPECT_TRUE(log.Find(3, nullptr));
}

// The log is reached through an index; a newest-first scan of the same records is the
// reference it must agree with, hits and misses, across the number's wrap and with repeats.
TEST(SendRecordLog, IndexedLookupAgreesWithANewestFirstScan) {
    struct Case {
        const char* name;
        size_t capacity;
        // The transport number of the i-th record sent.
        uint16_t (*number)(int i, std::mt19937& rng);
    };
    // The sequences wrap at different points: 65000 + i reaches 0 at i = 536, 65400 + 2 * i at i =
    // 68, and the random numbers span 65400 to 65535 and then 0 to 163. With i % 5 * 1024, five
    // numbers share seven slots, so duplicates sit in the log at the same time.
    const Case cases[] = {
        {"in order across the wrap", 1000,
         [](int i, std::mt19937&) { return static_cast<uint16_t>(65000 + i); }},
        {"every other number (the other sender takes the rest)", 100,
         [](int i, std::mt19937&) { return static_cast<uint16_t>(65400 + 2 * i); }},
        {"one number for all (numbering off)", 3, [](int, std::mt19937&) { return uint16_t{0}; }},
        {"few numbers repeating", 7,
         [](int i, std::mt19937&) { return static_cast<uint16_t>(i % 5 * 1024); }},
        {"random", 100,
         [](int, std::mt19937& rng) { return static_cast<uint16_t>(rng() % 300 + 65400); }},
        {"a single record", 1,
         [](int i, std::mt19937&) { return static_cast<uint16_t>(65534 + i % 3); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A fixed seed gives the same numbers on each run, so a failure can be repeated.
        std::mt19937 rng(7);
        SendRecordLog log(c.capacity);
        std::deque<rtp_data_r> reference;
        for (int i = 0; i < 2500; ++i) {
            rtp_data_r r;
            r.transport_seq = c.number(i, rng);
            r.rtp_seq = i;
            r.size = 100 + i;
            r.send_time_ms = 5000 + i;
            log.Add(r);
            reference.push_back(r);
            // Trimmed after each push, so the reference holds just the records the log should
            // still have.
            if (reference.size() > c.capacity) {
                reference.pop_front();
            }
            // Probing scans the reference for each number, so it runs only at multiples of 97 and
            // on the last 100 records.
            if (i % 97 != 0 && i < 2400) {
                continue;
            }
            // Probe the numbers around everything sent so far, hits and misses alike.
            for (int probe = -40; probe < 40; ++probe) {
                // The cast wraps the probe: 20 below number 5 is 65521.
                const uint16_t seq = static_cast<uint16_t>(r.transport_seq + probe);
                const rtp_data_r* want = nullptr;
                for (auto it = reference.rbegin(); it != reference.rend(); ++it) {
                    if (it->transport_seq == seq) {
                        want = &*it;
                        break;
                    }
                }
                rtp_data_r got;
                ASSERT_EQ(want != nullptr, log.Find(seq, &got)) << "seq " << seq << " at " << i;
                if (want != nullptr) {
                    EXPECT_EQ(want->rtp_seq, got.rtp_seq);
                    EXPECT_EQ(want->size, got.size);
                    EXPECT_EQ(want->send_time_ms, got.send_time_ms);
                }
            }
        }
    }
}

// With no slots, Add must keep neither the record nor an index entry for it, so a lookup right
// afterwards misses.
TEST(SendRecordLog, WithoutCapacityKeepsNothing) {
    SendRecordLog log(0);
    rtp_data_r r;
    r.transport_seq = 9;
    log.Add(r);
    EXPECT_FALSE(log.Find(9, nullptr));
}

}  // namespace
