#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "base/engine_service.h"
#include "session/packet_statistics.h"
#include "stats_test_packets.h"
#include "support/recording_sink.h"

namespace {

using Plexa::PacketStatistcs;
using vextest::MakeRtp;

constexpr uint64_t kSeqOffset = 65536;

struct Report {
    uint8_t fraction = 0xEE;
    uint32_t lost = 0xEEEE;
    uint32_t ext_highest = 0;
    uint32_t jitter = 0;
    uint64_t expected = 0;
    uint64_t received = 0;
    uint64_t bytes = 0;
};

Report GetReport(PacketStatistcs& stats, int slot) {
    Report r;
    stats.getReport(slot, r.fraction, r.lost, r.ext_highest, r.jitter, r.expected, r.received,
                    r.bytes);
    return r;
}

void Receive(PacketStatistcs& stats, uint16_t seq, uint32_t ts = 0, int64_t rx_ms = 1000,
             size_t payload = 100) {
    const std::vector<uint8_t> p = MakeRtp(seq, ts, payload);
    uint64_t useq = 0;
    uint64_t uts = 0;
    ASSERT_TRUE(stats.onOneRtpPacket(p.data(), p.size(), &useq, &uts, rx_ms));
}

// The window must be ascending without holes, its 16-bit numbers matching the unwrapped ones.
void ExpectConsistentWindow(const std::vector<PacketStatistcs::pack_info>& window) {
    for (size_t i = 0; i < window.size(); ++i) {
        EXPECT_EQ(window[i].mSeq, static_cast<uint16_t>(window[i].mUnwrappedSeq)) << i;
        if (i > 0) {
            ASSERT_EQ(window[i].mUnwrappedSeq, window[i - 1].mUnwrappedSeq + 1) << i;
        }
    }
}

TEST(StatsPacketStatisticsTest, FirstPacketMakesNineteenCandidatesBeforeIt) {
    PacketStatistcs stats(nullptr, 600);
    Receive(stats, 1000, 5000);
    const auto window = stats.GetWindow();
    ASSERT_EQ(window.size(), 20u);
    for (int i = 0; i < 19; ++i) {
        EXPECT_TRUE(window[i].mIsGap);
        EXPECT_EQ(window[i].mSeq, 981 + i);
        EXPECT_EQ(window[i].mReceiveCount, 0);
    }
    EXPECT_FALSE(window[19].mIsGap);
    EXPECT_EQ(window[19].mReceiveCount, 1);
    EXPECT_EQ(window[19].mTs, 5000u);
    const std::vector<uint16_t> nack = stats.GetNackList();
    ASSERT_EQ(nack.size(), 19u);
    EXPECT_EQ(nack.front(), 981);
    EXPECT_EQ(nack.back(), 999);
}

// A NACK pass is only worth waking for while this holds.
TEST(StatsPacketStatisticsTest, MissingPacketsLastUntilTheyArrive) {
    PacketStatistcs stats(nullptr, 600);
    EXPECT_FALSE(stats.HasMissingPackets());
    Receive(stats, 1000, 5000);
    EXPECT_TRUE(stats.HasMissingPackets());
    for (uint16_t seq = 981; seq < 1000; ++seq) {
        Receive(stats, seq, 5000);
    }
    EXPECT_FALSE(stats.HasMissingPackets());
    Receive(stats, 1002, 5000);
    EXPECT_TRUE(stats.HasMissingPackets());
    Receive(stats, 1001, 5000);
    EXPECT_FALSE(stats.HasMissingPackets());
}

TEST(StatsPacketStatisticsTest, UnwrapsAcrossSequenceWrap) {
    PacketStatistcs stats(nullptr, 600);
    const uint16_t seqs[] = {65534, 65535, 0, 1, 65535};
    const uint64_t expected[] = {131070, 131071, 131072, 131073, 131071};
    for (size_t i = 0; i < 5; ++i) {
        const std::vector<uint8_t> p = MakeRtp(seqs[i], 0xFFFFFF00u + 100 * i);
        uint64_t useq = 0;
        uint64_t uts = 0;
        ASSERT_TRUE(stats.onOneRtpPacket(p.data(), p.size(), &useq, &uts, 1000));
        EXPECT_EQ(useq, expected[i]);
    }
    const auto window = stats.GetWindow();
    ExpectConsistentWindow(window);
    // The repeated 65535 is a duplicate of a received packet.
    EXPECT_EQ(window[window.size() - 3].mReceiveCount, 2);
    EXPECT_EQ(GetReport(stats, 1).ext_highest, 65537u);
}

TEST(StatsPacketStatisticsTest, ShortDatagramIsIgnored) {
    PacketStatistcs stats(nullptr, 50);
    const uint8_t bytes[11] = {0x80, 96, 0, 1};
    uint64_t useq = 77;
    uint64_t uts = 88;
    EXPECT_FALSE(stats.onOneRtpPacket(bytes, sizeof(bytes), &useq, &uts, 1000));
    EXPECT_FALSE(stats.onOneRtpPacket(nullptr, 100, &useq, &uts, 1000));
    EXPECT_EQ(useq, 77u);
    EXPECT_EQ(uts, 88u);
    EXPECT_TRUE(stats.GetWindow().empty());
    const Report r = GetReport(stats, 2);
    EXPECT_EQ(r.expected, 0u);
    EXPECT_EQ(r.received, 0u);
    EXPECT_EQ(r.lost, 0u);
}

TEST(StatsPacketStatisticsTest, WindowStaysBoundedUnderLossAndReorder) {
    for (int size : {50, 600}) {
        PacketStatistcs stats(nullptr, size);
        uint16_t seq = 40000;
        for (int i = 0; i < 3000; ++i) {
            // Drop every seventh, swap every eleventh pair.
            seq = static_cast<uint16_t>(seq + 1);
            if (i % 7 == 3) {
                continue;
            }
            const uint16_t sent = i % 11 == 5   ? static_cast<uint16_t>(seq + 1)
                                  : i % 11 == 6 ? static_cast<uint16_t>(seq - 1)
                                                : seq;
            Receive(stats, sent);
            ASSERT_LE(stats.GetWindow().size(), static_cast<size_t>(size));
        }
        const auto window = stats.GetWindow();
        EXPECT_EQ(window.size(), static_cast<size_t>(size));
        ExpectConsistentWindow(window);
    }
}

// The missing-packet answers are kept as the window changes; they must match the window's
// records through loss, reordering, duplicates, jumps either way and both trims.
TEST(StatsPacketStatisticsTest, MissingPacketAnswersFollowTheWindow) {
    for (int size : {50, 600}) {
        SCOPED_TRACE(size);
        PacketStatistcs stats(nullptr, size);
        std::mt19937 rng(7);
        uint16_t seq = 65000;
        uint32_t ts = 0;
        for (int i = 0; i < 4000; ++i) {
            const uint32_t pick = rng() % 100;
            if (pick < 60) {
                seq = static_cast<uint16_t>(seq + 1 + (pick < 8 ? rng() % 4 : 0));
                ts += 960;
                Receive(stats, seq, ts);
            } else if (pick < 85) {
                Receive(stats, static_cast<uint16_t>(seq - rng() % 80), ts);
            } else if (pick < 88) {
                seq = static_cast<uint16_t>(seq + 100 + rng() % 1000);
                ts += 96000;
                Receive(stats, seq, ts);
            } else if (pick < 90) {
                Receive(stats, static_cast<uint16_t>(seq - 1000 - rng() % 3000), ts);
            } else if (pick < 95) {
                const auto window = stats.GetWindow();
                if (!window.empty()) {
                    stats.SetWindowMinSeq(window[rng() % window.size()].mUnwrappedSeq);
                }
            } else {
                const auto window = stats.GetWindow();
                if (!window.empty()) {
                    stats.SetWindowMinUts(
                        static_cast<int64_t>(window[rng() % window.size()].mUnwrappedTs));
                }
            }
            std::vector<uint16_t> missing;
            for (const auto& record : stats.GetWindow()) {
                if (record.mReceiveCount == 0) {
                    missing.push_back(record.mSeq);
                }
            }
            ASSERT_EQ(stats.HasMissingPackets(), !missing.empty()) << "step " << i;
            ASSERT_EQ(stats.GetNackList(), missing) << "step " << i;
        }
    }
}

TEST(StatsPacketStatisticsTest, LargeJumpInsertsAtMostOneWindow) {
    PacketStatistcs stats(nullptr, 600);
    Receive(stats, 100);
    Receive(stats, 101);
    // 32000 ahead: only the last 599 places before it can stay in the window.
    Receive(stats, 32101);
    auto window = stats.GetWindow();
    ASSERT_EQ(window.size(), 600u);
    ExpectConsistentWindow(window);
    EXPECT_EQ(window.back().mSeq, 32101);
    EXPECT_EQ(window.back().mReceiveCount, 1);
    EXPECT_EQ(window.front().mSeq, 32101 - 599);
    EXPECT_EQ(stats.GetNackList().size(), 599u);

    // A very late packet far behind a full window is not recorded.
    Receive(stats, 101);
    EXPECT_EQ(stats.GetWindow().front().mSeq, 32101 - 599);

    // A nearer jump over a full window keeps the newest window: the places it adds push out
    // as many of the oldest records and no more.
    PacketStatistcs full(nullptr, 600);
    for (uint16_t seq = 1000; seq < 1600; ++seq) {
        Receive(full, seq);
    }
    Receive(full, 1899);
    window = full.GetWindow();
    ASSERT_EQ(window.size(), 600u);
    ExpectConsistentWindow(window);
    EXPECT_EQ(window.front().mSeq, 1300);
    EXPECT_EQ(window.front().mReceiveCount, 1);
    EXPECT_EQ(window.back().mSeq, 1899);
    EXPECT_EQ(full.GetNackList().size(), 299u);

    // Behind a window with room: only the places that fit are filled.
    PacketStatistcs small(nullptr, 50);
    Receive(small, 30000);
    Receive(small, 100);
    window = small.GetWindow();
    ASSERT_EQ(window.size(), 50u);
    ExpectConsistentWindow(window);
    EXPECT_EQ(window.back().mSeq, 30000);
}

TEST(StatsPacketStatisticsTest, AlternatingHalfRangeJumpsStayBounded) {
    // Each step is read as the nearest value, which walks the unwrapped numbers down
    // past zero; the window must survive it.
    PacketStatistcs stats(nullptr, 50);
    uint16_t seq = 0;
    for (int i = 0; i < 20; ++i) {
        Receive(stats, seq);
        seq = static_cast<uint16_t>(seq + 32769);
        ASSERT_LE(stats.GetWindow().size(), 50u);
    }
    ExpectConsistentWindow(stats.GetWindow());
}

TEST(StatsPacketStatisticsTest, DuplicatesCountButAreNotInOrder) {
    PacketStatistcs stats(nullptr, 600);
    for (uint16_t s = 1; s <= 10; ++s) {
        Receive(stats, s);
    }
    Receive(stats, 5);
    Receive(stats, 5);
    const Report r = GetReport(stats, 1);
    EXPECT_EQ(r.expected, 10u);
    EXPECT_EQ(r.received, 12u);
    EXPECT_EQ(r.lost, 0u);
    EXPECT_EQ(r.fraction, 0);
    EXPECT_EQ(stats.GetWindow().back().mReceiveCount, 1);
    EXPECT_EQ(stats.GetWindow()[19 + 4].mReceiveCount, 3);
    // Ten expected, nine after the first raised the highest.
    EXPECT_NEAR(stats.getLossRateInInterval(2), 0.1f, 1e-6);
}

TEST(StatsPacketStatisticsTest, ReportCountsPerSlotInterval) {
    PacketStatistcs stats(nullptr, 600);
    for (uint16_t s = 1; s <= 100; ++s) {
        if (s % 10 == 0 && s != 100) {
            continue;
        }
        Receive(stats, s, s * 960u, 1000, 88);
    }
    Receive(stats, 20, 0, 1000, 88);  // a late retransmission
    Report r = GetReport(stats, 1);
    EXPECT_EQ(r.expected, 100u);
    EXPECT_EQ(r.received, 92u);
    EXPECT_EQ(r.lost, 8u);
    EXPECT_EQ(r.fraction, 8 * 256 / 100);
    EXPECT_EQ(r.ext_highest, 100u);
    EXPECT_EQ(r.bytes, 92u * 100u);

    // Another slot has its own marks.
    r = GetReport(stats, 4);
    EXPECT_EQ(r.expected, 100u);

    // Nothing since the last report of slot 1.
    r = GetReport(stats, 1);
    EXPECT_EQ(r.expected, 0u);
    EXPECT_EQ(r.received, 0u);
    EXPECT_EQ(r.bytes, 0u);
    EXPECT_EQ(r.fraction, 0);
    EXPECT_EQ(r.lost, 0u);

    // 100 expected, 90 received in the next interval.
    for (uint16_t s = 101; s <= 200; ++s) {
        if (s % 10 != 5) {
            Receive(stats, s);
        }
    }
    r = GetReport(stats, 1);
    EXPECT_EQ(r.expected, 100u);
    EXPECT_EQ(r.received, 90u);
    EXPECT_EQ(r.lost, 10u);
    EXPECT_EQ(r.fraction, 25);
}

TEST(StatsPacketStatisticsTest, SlotOutsideRangeWritesNothing) {
    PacketStatistcs stats(nullptr, 50);
    Receive(stats, 1);
    for (int slot : {-1, 6}) {
        const Report r = GetReport(stats, slot);
        EXPECT_EQ(r.fraction, 0xEE);
        EXPECT_EQ(r.lost, 0xEEEEu);
        EXPECT_EQ(stats.getLossRateInInterval(slot), -1.0f);
    }
}

TEST(StatsPacketStatisticsTest, LateAndReorderedPacketsCountAsLostInLossRate) {
    PacketStatistcs stats(nullptr, 600);
    EXPECT_EQ(stats.getLossRateInInterval(3), 0.0f);
    for (uint16_t s : {1, 2, 4, 3, 5}) {
        Receive(stats, s);
    }
    // Five expected; 2, 4 and 5 raised the highest.
    EXPECT_NEAR(stats.getLossRateInInterval(3), 0.4f, 1e-6);
    for (uint16_t s = 6; s <= 15; ++s) {
        Receive(stats, s);
    }
    EXPECT_NEAR(stats.getLossRateInInterval(3), 0.0f, 1e-6);
    EXPECT_EQ(stats.getLossRateInInterval(3), 0.0f);
}

TEST(StatsPacketStatisticsTest, JitterInTimestampUnits) {
    PacketStatistcs stats(nullptr, 600);
    stats.SetClockRate(90000);
    // 40 ms apart, 3600 ticks apart: no jitter.
    for (int i = 0; i < 10; ++i) {
        Receive(stats, static_cast<uint16_t>(i), 3600u * i, 10000 + 40 * i);
    }
    EXPECT_EQ(GetReport(stats, 1).jitter, 0u);
    // 10 ms late: the transit moves by 900 ticks, the estimate by 900 / 16.
    Receive(stats, 10, 36000, 10000 + 400 + 10);
    EXPECT_EQ(GetReport(stats, 1).jitter, 56u);
    // Back on time: another 900-tick change.
    Receive(stats, 11, 39600, 10000 + 440);
    EXPECT_EQ(GetReport(stats, 1).jitter, static_cast<uint32_t>(56.25 + (900 - 56.25) / 16));
}

TEST(StatsPacketStatisticsTest, FloorStopsRecordingButNotCounting) {
    PacketStatistcs stats(nullptr, 600);
    for (uint16_t s = 1; s <= 30; ++s) {
        Receive(stats, s);
    }
    stats.SetWindowMinSeq(kSeqOffset + 25);
    auto window = stats.GetWindow();
    ASSERT_EQ(window.size(), 5u);
    EXPECT_EQ(window.front().mSeq, 26);
    // A lower bound later does not move the floor back.
    stats.SetWindowMinSeq(kSeqOffset + 3);
    EXPECT_EQ(stats.GetWindow().size(), 5u);

    Receive(stats, 20);
    Receive(stats, 25);
    window = stats.GetWindow();
    EXPECT_EQ(window.size(), 5u);
    EXPECT_EQ(window.front().mSeq, 26);
    EXPECT_EQ(GetReport(stats, 1).received, 32u);

    // The floor keeps at least one record.
    stats.SetWindowMinSeq(kSeqOffset + 1000);
    window = stats.GetWindow();
    ASSERT_EQ(window.size(), 1u);
    EXPECT_EQ(window.front().mSeq, 30);
}

// A window that filled up gives its memory back as it is trimmed; the records, their order
// across the ring's wrap and the count of missing ones must come through each move.
TEST(StatsPacketStatisticsTest, TrimmedFullWindowKeepsItsRecords) {
    PacketStatistcs stats(nullptr, 600);
    for (uint16_t s = 1; s <= 700; ++s) {
        if (s != 690) {
            Receive(stats, s);
        }
    }
    ASSERT_EQ(stats.GetWindow().size(), 600u);
    EXPECT_TRUE(stats.HasMissingPackets());

    stats.SetWindowMinSeq(kSeqOffset + 660);
    auto window = stats.GetWindow();
    ASSERT_EQ(window.size(), 40u);
    ExpectConsistentWindow(window);
    EXPECT_EQ(window.front().mSeq, 661);
    EXPECT_EQ(window.back().mSeq, 700);
    EXPECT_TRUE(stats.HasMissingPackets());

    Receive(stats, 690);
    EXPECT_FALSE(stats.HasMissingPackets());
    for (uint16_t s = 701; s <= 1300; ++s) {
        Receive(stats, s);
    }
    window = stats.GetWindow();
    ASSERT_EQ(window.size(), 600u);
    ExpectConsistentWindow(window);
    EXPECT_EQ(window.back().mSeq, 1300);
}

TEST(StatsPacketStatisticsTest, TimestampBoundDropsOldRecordsAndGaps) {
    PacketStatistcs stats(nullptr, 50);
    const uint64_t k32 = uint64_t{1} << 32;
    for (uint16_t s = 1; s <= 10; ++s) {
        Receive(stats, s, 960u * s);
    }
    EXPECT_EQ(stats.GetWindow().size(), 29u);
    // The 19 gap records (timestamp 0) and the packets up to timestamp 4800 go.
    stats.SetWindowMinUts(static_cast<int64_t>(k32 + 4800));
    auto window = stats.GetWindow();
    ASSERT_EQ(window.size(), 5u);
    EXPECT_EQ(window.front().mSeq, 6);
    stats.SetWindowMinUts(static_cast<int64_t>(k32 + 100000));
    EXPECT_EQ(stats.GetWindow().size(), 1u);
}

TEST(StatsPacketStatisticsTest, NackTimeRules) {
    PacketStatistcs stats(nullptr, 600);
    Receive(stats, 100);
    Receive(stats, 105);  // 101..104 missing

    // A received packet, and one outside the window, are refused.
    EXPECT_FALSE(stats.update_nack_time(100, 1000, 20, 1000));
    EXPECT_FALSE(stats.update_nack_time(5000, 1000, 20, 1000));

    // Budget -1 (the default): each packet is NACKed once.
    EXPECT_TRUE(stats.update_nack_time(101, 1000, 20, -1));
    EXPECT_FALSE(stats.update_nack_time(101, 1100, 20, -1));

    // A repeat within the interval is refused; after it, accepted while within budget.
    EXPECT_TRUE(stats.update_nack_time(102, 1000, 50, 100000));
    EXPECT_FALSE(stats.update_nack_time(102, 1049, 50, 100000));
    EXPECT_TRUE(stats.update_nack_time(102, 1050, 50, 100000));

    // Ten NACKs at most.
    int accepted = 0;
    for (int i = 0; i < 20; ++i) {
        accepted += stats.update_nack_time(103, 2000 + 100 * i, 20, 100000) ? 1 : 0;
    }
    EXPECT_EQ(accepted, 10);

    // Budget: no NACK once now - first NACK reaches budget - interval.
    EXPECT_TRUE(stats.update_nack_time(104, 1000, 20, 200));
    EXPECT_TRUE(stats.update_nack_time(104, 1179, 20, 200));
    EXPECT_FALSE(stats.update_nack_time(104, 1200, 20, 200));

    // A packet that arrives after its NACK is no longer a candidate.
    Receive(stats, 101);
    EXPECT_FALSE(stats.update_nack_time(101, 5000, 20, 100000));
    const std::vector<uint16_t> nack = stats.GetNackList();
    EXPECT_EQ(std::count(nack.begin(), nack.end(), 101), 0);
}

// What was NACKed stays known after the window is trimmed past it, for one window's worth
// of numbers; what was only missing, or only received, never was.
TEST(StatsPacketStatisticsTest, NumbersAskedForOutliveTheirRecords) {
    PacketStatistcs stats(nullptr, 10);
    Receive(stats, 100);
    Receive(stats, 104);  // 101..103 missing
    EXPECT_TRUE(stats.update_nack_time(101, 1000, 20, 1000));
    EXPECT_TRUE(stats.update_nack_time(102, 1000, 20, 1000));
    // Asked again: still one entry.
    EXPECT_TRUE(stats.update_nack_time(102, 1100, 20, 1000));
    stats.SetWindowMinSeq(kSeqOffset + 104);
    EXPECT_TRUE(stats.AskedFor(kSeqOffset + 101));
    EXPECT_TRUE(stats.AskedFor(kSeqOffset + 102));
    EXPECT_FALSE(stats.AskedFor(kSeqOffset + 103));
    EXPECT_FALSE(stats.AskedFor(kSeqOffset + 100));
    EXPECT_FALSE(stats.AskedFor(kSeqOffset + 104));

    // Nine more first NACKs fill the ten kept: 101 goes, 102 stays.
    for (uint16_t seq = 106; seq < 124; seq += 2) {
        Receive(stats, seq);
        EXPECT_TRUE(stats.update_nack_time(static_cast<uint16_t>(seq - 1), 2000, 20, 1000));
    }
    EXPECT_FALSE(stats.AskedFor(kSeqOffset + 101));
    EXPECT_TRUE(stats.AskedFor(kSeqOffset + 102));
    EXPECT_TRUE(stats.AskedFor(kSeqOffset + 121));
}

TEST(StatsPacketStatisticsTest, NackLookupAcrossWrap) {
    PacketStatistcs stats(nullptr, 600);
    Receive(stats, 65530);
    Receive(stats, 3);  // 65531..65535, 0..2 missing
    for (uint16_t s : {65533, 0, 2}) {
        EXPECT_TRUE(stats.update_nack_time(s, 1000, 20, -1)) << s;
    }
    EXPECT_FALSE(stats.update_nack_time(3, 1000, 20, -1));
    EXPECT_FALSE(stats.update_nack_time(100, 1000, 20, -1));
}

// The NACK lookup, wrapped or not, finds the record a search from the oldest would find:
// every 16-bit id is tried against windows on both sides of the wrap and across it.
TEST(StatsPacketStatisticsTest, NackLookupMatchesSearchFromOldest) {
    struct Case {
        const char* name;
        int window_size;
        std::vector<uint16_t> arrivals;
        bool wrapped;
    };
    // Arrivals from `first` on, every `every`-th one missing.
    auto run = [](uint16_t first, int count, int every) {
        std::vector<uint16_t> seqs;
        for (int i = 0; i < count; ++i) {
            if (i % every != 0) {
                seqs.push_back(static_cast<uint16_t>(first + i));
            }
        }
        return seqs;
    };
    // Arrivals that leave exactly [first, first + size - 1] in the window: the first packet's
    // 19 candidates in front, then every `every`-th place missing.
    auto window = [](uint16_t first, int size, int every) {
        std::vector<uint16_t> seqs;
        for (int i = 19; i < size; ++i) {
            if (i == 19 || i % every != 0) {
                seqs.push_back(static_cast<uint16_t>(first + i));
            }
        }
        return seqs;
    };
    const std::vector<Case> cases = {
        {"full window across the wrap after drops", 600, run(65200, 900, 4), true},
        {"first record at 65535", 600, window(65535, 600, 3), true},
        {"last record at 65535", 600, window(65535 - 599, 600, 5), false},
        {"first record at 0", 600, window(0, 600, 7), false},
        {"last record at 0", 600, window(65535 - 598, 600, 4), true},
        {"no wrap", 600, window(30000, 400, 2), false},
        {"small window across the wrap", 50, run(65500, 60, 3), true},
        {"late packet put in front across the wrap", 600, {5, 6, 9, 65500, 65530}, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        PacketStatistcs stats(nullptr, c.window_size);
        for (uint16_t seq : c.arrivals) {
            Receive(stats, seq);
        }
        const std::vector<PacketStatistcs::pack_info> before = stats.GetWindow();
        ExpectConsistentWindow(before);
        ASSERT_FALSE(before.empty());
        ASSERT_EQ(c.wrapped, before.front().mSeq > before.back().mSeq);
        std::vector<int> candidates(65536, -1);
        for (size_t i = before.size(); i-- > 0;) {
            candidates[before[i].mSeq] = static_cast<int>(i);
        }
        for (int pass = 0; pass < 2; ++pass) {
            const int64_t now = 1000 + 20 * pass;
            for (uint32_t id = 0; id < 65536; ++id) {
                const int place = candidates[id];
                const bool expected = place >= 0 && before[place].mReceiveCount == 0;
                ASSERT_EQ(expected,
                          stats.update_nack_time(static_cast<uint16_t>(id), now, 20, 100000))
                    << "id " << id << " pass " << pass;
            }
        }
        const std::vector<PacketStatistcs::pack_info> after = stats.GetWindow();
        ASSERT_EQ(after.size(), before.size());
        for (size_t i = 0; i < after.size(); ++i) {
            const bool candidate = before[i].mReceiveCount == 0;
            EXPECT_EQ(after[i].mNackCount, candidate ? 2 : 0) << i;
            EXPECT_EQ(after[i].mFirstNackTime, candidate ? 1000 : 0) << i;
            EXPECT_EQ(after[i].mLastNackTime, candidate ? 1020 : 0) << i;
        }
    }
}

TEST(StatsPacketStatisticsTest, TransportMonitorSlotLogsNackEvaluation) {
    vexqorm::EngineServiceContext ctx("stats");
    vextest::RecordingSink sink;
    ctx.SetLogFunc(true, &vextest::RecordingSink::OnLog, &sink, false, false, false,
                   vexqorm::EngineService::kLogDetail);
    PacketStatistcs stats(&ctx, 50);
    Receive(stats, 1000);
    for (uint16_t s = 1001; s <= 1030; ++s) {
        if (s % 3 != 0) {
            Receive(stats, s);
        }
    }
    // Window of 50 records (980..1030 minus the oldest): recover two of the missing ones.
    Receive(stats, 1002);
    Receive(stats, 1005);
    GetReport(stats, 1);
    EXPECT_TRUE(sink.Logs().empty());
    GetReport(stats, 0);
    ASSERT_TRUE(sink.WaitForLogs(1, std::chrono::seconds(5)));
    const auto logs = sink.Logs();
    EXPECT_EQ(logs[0].level, vexqorm::EngineService::kLogInfo);
    // Oldest 33 records: 981..999 are gaps (19) plus 1002, 1005, 1008, 1011 (4 gaps, 2 back).
    EXPECT_EQ(logs[0].text,
              "Check range:  50 packets, lost  23, recovered   2 (0.09), efficiency 1.00\n");
}

}  // namespace
