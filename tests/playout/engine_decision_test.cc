/*
 * Checks the parts that steer playout against numbers worked out by hand: the decision logic that
 * picks an operation for a 10 ms block, the level filter it uses, the jitter absorber that holds
 * packets back, and the tracker that counts packets left undecoded. The decision tests share a
 * fixture of real components, built afresh for each test, and the test plays the engine's part by
 * reporting expands and advancing ticks. The absorber and tracker tests feed sequence numbers
 * directly, in two cases across the 16-bit wrap.
 */
#include <memory>
#include <vector>

#include "gtest/gtest.h"
#include "playout/audio/sync_buffer.h"
#include "playout/base/tick_timer.h"
#include "playout/codecs/audio_decoder_factory.h"
#include "playout/neteq/audio_jitter_absorber.h"
#include "playout/neteq/audio_packet_tracking.h"
#include "playout/neteq/background_noise.h"
#include "playout/neteq/buffer_level_filter.h"
#include "playout/neteq/cloud_rtc_experience_config.h"
#include "playout/neteq/decision_logic.h"
#include "playout/neteq/decoder_database.h"
#include "playout/neteq/delay_manager.h"
#include "playout/neteq/delay_peak_detector.h"
#include "playout/neteq/expand.h"
#include "playout/neteq/packet_buffer.h"
#include "playout/neteq/random_vector.h"
#include "playout/neteq/statistics_calculator.h"

namespace webrtc {
namespace {

constexpr int kFs = 16000;
constexpr size_t kOutput = 160;
constexpr uint8_t kPt = 100;

// Real components around one decision logic at 16 kHz, 20 ms packets.
class DecisionFixture : public ::testing::Test {
protected:
    DecisionFixture()
        : database_(CreateBuiltinAudioDecoderFactory()),
          peak_detector_(&tick_timer_),
          delay_manager_(50, &peak_detector_, &tick_timer_),
          packet_buffer_(50, &tick_timer_),
          background_noise_(1),
          sync_buffer_(1, 8640 * 2),
          expand_(&background_noise_, &sync_buffer_, &random_vector_, &stats_, kFs, 1) {
        // MakePacket stamps this payload type on its packets, so the database has to know it
        // before the logic is asked about one.
        database_.RegisterPayload(kPt, SdpAudioFormat("aac", kFs, 1));
        logic_.reset(DecisionLogic::Create(kFs, kOutput, 0, &database_, packet_buffer_,
                                           &delay_manager_, &filter_, &tick_timer_, false));
        // Step the read position back by the overlap, so that the samples expand cross-fades with
        // lie ahead of it as unplayed audio.
        sync_buffer_.set_next_index(sync_buffer_.next_index() - expand_.overlap_length());
        // This makes 16000 the timestamp that is due next: a packet stamped 16000 continues the
        // audio, while one stamped 16320 leaves a gap of two 160-sample blocks.
        sync_buffer_.set_end_timestamp(16000);
        // Keep this and the next call in step: 320 samples at 16 kHz are the 20 ms given to the
        // delay manager.
        logic_->set_packet_length_samples(320);
        delay_manager_.SetPacketAudioLength(20);
    }

    Packet MakePacket(uint32_t timestamp) {
        Packet p;
        p.timestamp = timestamp;
        p.payload_type = kPt;
        return p;
    }

    // Asks for one decision on the fixture's current state. The local flag starts false on each
    // call, so a true value in `reset` comes from this decision and not an earlier one; null
    // ignores it.
    Operations Decide(const Packet* packet, Modes prev_mode, bool* reset = nullptr) {
        bool reset_decoder = false;
        const Operations op = logic_->GetDecision(sync_buffer_, expand_, 320, packet, prev_mode,
                                                  false, 0, &reset_decoder, 0);
        if (reset) {
            *reset = reset_decoder;
        }
        return op;
    }

    void AdvanceTicks(int n) { tick_timer_.Increment(static_cast<uint64_t>(n)); }

    // Declaration order matters: members are built top to bottom, and later ones take the
    // addresses of earlier ones. logic_ comes last so that it is destroyed first, while the
    // components it was given still exist.
    TickTimer tick_timer_;
    DecoderDatabase database_;
    DelayPeakDetector peak_detector_;
    DelayManager delay_manager_;
    PacketBuffer packet_buffer_;
    BufferLevelFilter filter_;
    BackgroundNoise background_noise_;
    RandomVector random_vector_;
    StatisticsCalculator stats_;
    SyncBuffer sync_buffer_;
    Expand expand_;
    std::unique_ptr<DecisionLogic> logic_;
};

// One logic object runs through all rows, so the history it keeps carries over from row to row;
// reordering the rows may change what a later one sees.
TEST_F(DecisionFixture, Table) {
    const Packet expected = MakePacket(16000);
    const Packet ahead = MakePacket(16000 + 2 * kOutput);
    // 16000 - 16000 = 0, a full second behind the audio that is due.
    const Packet obsolete = MakePacket(16000 - kFs);
    struct Row {
        const Packet* packet;
        Modes prev_mode;
        DecisionLogic::CngState cng_state;
        Operations expected;
    };
    // Without a packet, the comfort noise state chooses between noise and expand. After an error,
    // the packet that is due gives kUndefined, although the same packet gives kNormal after
    // kModeExpand or kModeNormal.
    const Row rows[] = {
        {nullptr, kModeNormal, DecisionLogic::kCngOff, kExpand},
        {nullptr, kModeExpand, DecisionLogic::kCngRfc3389On, kRfc3389CngNoPacket},
        {nullptr, kModeNormal, DecisionLogic::kCngInternalOn, kCodecInternalCng},
        {nullptr, kModeError, DecisionLogic::kCngOff, kExpand},
        {&expected, kModeError, DecisionLogic::kCngOff, kUndefined},
        {&expected, kModeExpand, DecisionLogic::kCngOff, kNormal},
        {&expected, kModeNormal, DecisionLogic::kCngOff, kNormal},
        {&obsolete, kModeNormal, DecisionLogic::kCngOff, kUndefined},
        {&ahead, kModeNormal, DecisionLogic::kCngOff, kExpand},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(static_cast<int>(&row - rows));
        logic_->set_cng_state(row.cng_state);
        EXPECT_EQ(Decide(row.packet, row.prev_mode), row.expected);
    }
}

// After an expand a packet two blocks ahead keeps concealing for one more block, then merges.
TEST_F(DecisionFixture, FuturePacketAfterExpand) {
    const Packet ahead = MakePacket(16000 + 2 * kOutput);
    // The gap is 320 samples. One reported expand covers 160 of them, so concealment goes on; the
    // second covers all 320, and the packet can be merged.
    logic_->ExpandDecision(kExpand);
    EXPECT_EQ(Decide(&ahead, kModeExpand), kExpand);
    logic_->ExpandDecision(kExpand);
    EXPECT_EQ(Decide(&ahead, kModeExpand), kMerge);
    // Ten expands are now reported (1 + 1 + 8). They cover 1600 samples of the 8000-sample gap to
    // the next packet, yet a merge is expected: after that many blocks the logic stops waiting for
    // the gap to fill.
    for (int i = 0; i < 8; ++i) {
        logic_->ExpandDecision(kExpand);
    }
    const Packet far = MakePacket(16000 + 50 * kOutput);
    EXPECT_EQ(Decide(&far, kModeExpand), kMerge);
}

TEST_F(DecisionFixture, LongConcealmentResetsDecoder) {
    for (int i = 0; i < 101; ++i) {
        logic_->ExpandDecision(kExpand);
    }
    // The gap is 3000 blocks, or 30 s, against about 1 s concealed. Merging across it makes no
    // sense, so playout restarts at the packet with a reset decoder.
    const Packet far = MakePacket(16000 + 3000 * kOutput);
    bool reset = false;
    EXPECT_EQ(Decide(&far, kModeExpand, &reset), kNormal);
    EXPECT_TRUE(reset);
}

// A full buffer accelerates; fast acceleration needs no hold-off after a time stretch.
TEST_F(DecisionFixture, BufferLevelDrivesTimeStretching) {
    const Packet expected = MakePacket(16000);
    // 40 packets of 20 ms make 800 ms of audio and stay under the buffer's capacity of 50, so no
    // insertion triggers a flush.
    for (int i = 0; i < 40; ++i) {
        Packet p = MakePacket(16000 + 320 * static_cast<uint32_t>(i));
        p.sequence_number = static_cast<uint16_t>(i);
        // A packet needs a payload to be accepted; one byte is enough because nothing here decodes
        // it.
        const uint8_t byte = 0;
        p.payload.SetData(&byte, 1);
        ASSERT_EQ(packet_buffer_.InsertPacket(std::move(p)), PacketBuffer::kOK);
    }
    // The level filter needs a few hundred blocks to follow a full buffer.
    Operations op = kNormal;
    // No packet is taken out and no tick passes in this loop, so the buffer stays full and the
    // result cannot come from a countdown running out.
    for (int i = 0; i < 400 && op != kFastAccelerate; ++i) {
        op = Decide(&expected, kModeNormal);
    }
    EXPECT_EQ(op, kFastAccelerate);
    // Empty buffer: below the lower limit once the countdown of 6 ticks has run out.
    packet_buffer_.Flush();
    // Without this the filtered level would still reflect the full buffer and hide that it is now
    // empty.
    filter_.Reset();
    logic_->SoftReset();
    // The same question is asked before and after the ticks: the countdown started by SoftReset
    // holds back stretching the first time and has run out the second time.
    EXPECT_EQ(Decide(&expected, kModeNormal), kNormal);
    AdvanceTicks(6);
    EXPECT_EQ(Decide(&expected, kModeNormal), kPreemptiveExpand);
}

// The third argument of Create selects the playout mode: 4 yields null, 2 yields an object that
// the caller owns.
TEST(DecisionLogicTest, CreateRejectsUnknownMode) {
    TickTimer tick_timer;
    DecoderDatabase database(CreateBuiltinAudioDecoderFactory());
    DelayPeakDetector peak_detector(&tick_timer);
    DelayManager delay_manager(50, &peak_detector, &tick_timer);
    PacketBuffer packet_buffer(50, &tick_timer);
    BufferLevelFilter filter;
    EXPECT_EQ(DecisionLogic::Create(kFs, kOutput, 4, &database, packet_buffer, &delay_manager,
                                    &filter, &tick_timer, false),
              nullptr);
    std::unique_ptr<DecisionLogic> fax(DecisionLogic::Create(
        kFs, kOutput, 2, &database, packet_buffer, &delay_manager, &filter, &tick_timer, false));
    ASSERT_NE(fax, nullptr);
}

TEST(BufferLevelFilterTest, FactorAndUpdate) {
    BufferLevelFilter filter;
    // The filter starts from 0, so the first result is the packet count times the weight of a new
    // reading: 3 x 3 = 9 with the default weight.
    filter.Update(3, 0, 960);
    EXPECT_EQ(filter.filtered_current_level(), 9);
    filter.Reset();
    // A low target makes the filter follow faster: one packet now weighs 5, while the target of 8
    // below brings the weight down to 2.
    filter.SetTargetBufferLevel(0);
    filter.Update(1, 0, 960);
    EXPECT_EQ(filter.filtered_current_level(), 5);
    filter.Reset();
    filter.SetTargetBufferLevel(8);
    filter.Update(1, 0, 960);
    EXPECT_EQ(filter.filtered_current_level(), 2);
    // Time-stretched samples come off the level, never below 0.
    filter.Update(0, 960, 960);
    EXPECT_EQ(filter.filtered_current_level(), 0);
}

// Relies on nothing in this process having set the key beforehand.
TEST(JitterAbsorberTest, SwitchIsOffWithoutTheExperiment) {
    EXPECT_FALSE(CloudRtcExperienceConfig::CheckKey("enable_stream_jitter_opt", "true"));
}

// Builds an item whose header and inner packet agree on sequence number and timestamp. The fixed
// SSRC puts all items in one stream, which the late-packet rule depends on.
std::unique_ptr<NetEqImpl::AudioInsertedPacket> Item(uint16_t seq, uint32_t ts) {
    auto item = std::make_unique<NetEqImpl::AudioInsertedPacket>();
    item->header.sequence_number = seq;
    item->header.timestamp = ts;
    item->header.ssrc = 7;
    item->packet = std::make_unique<Packet>();
    item->packet->timestamp = ts;
    item->packet->sequence_number = seq;
    return item;
}

TEST(JitterAbsorberTest, ReleaseRules) {
    NetEqImpl::AudioJitterAbsorber absorber(40, 2);
    for (uint16_t s = 0; s < 3; ++s) {
        EXPECT_EQ(absorber.InsertPacket(Item(s, s * 960u)), 0);
    }
    // The map is not cleared between calls, so its size is the total released so far and an
    // unchanged size means that a round released nothing.
    NetEqImpl::AudioJitterAbsorber::ItemMap out;
    absorber.GetPacket(&out, false, 5000, 0);
    EXPECT_TRUE(out.empty());
    absorber.GetPacket(&out, true, 5000, 0);
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out.begin()->first, 0);
    // Two pending, reserve min(2, (6 + 2) / 4) = 2: wait one round, then release.
    absorber.GetPacket(&out, true, 5000, 0);
    EXPECT_EQ(out.size(), 1u);
    // This releases the packet stamped 960. The insertion below reuses that timestamp with the
    // unseen sequence number 9 and is still late, so the timestamp decides.
    absorber.GetPacket(&out, true, 5000, 0);
    EXPECT_EQ(out.size(), 2u);
    // Late for the same stream: at or before the last end timestamp.
    EXPECT_EQ(absorber.InsertPacket(Item(9, 960)), 1);
}

TEST(JitterAbsorberTest, OverflowDropsOldest) {
    NetEqImpl::AudioJitterAbsorber absorber(40, 2);
    // The numbers run 65530 to 65535 and then 0 to 43, which makes 50 packets; the cast does the
    // wrap.
    for (uint16_t s = 0; s < 50; ++s) {
        ASSERT_EQ(absorber.InsertPacket(Item(static_cast<uint16_t>(65530 + s), s * 960u)), 0);
    }
    // The result 1 does not mean that the new item was refused here: 65530 is dropped, 44 takes
    // its place, and 50 stay pending.
    EXPECT_EQ(absorber.InsertPacket(Item(44, 50 * 960u)), 1);
    EXPECT_EQ(absorber.NumPending(), 50u);
    NetEqImpl::AudioJitterAbsorber::ItemMap out;
    absorber.GetPacket(&out, false, 0, 0);
    ASSERT_FALSE(out.empty());
    // Sequence order across the wrap: 65531 is now the oldest.
    EXPECT_EQ(out.begin()->first, 65531);
}

TEST(JitterAbsorberTest, VideoDelayEstimate) {
    NetEqImpl::AudioJitterAbsorber absorber(40, 2);
    absorber.SetAudioPacketLengthMs(20);
    absorber.SetVideoDesiredDelayMs(100);
    EXPECT_NEAR(absorber.video_delay_estimate(), 1.1f, 1e-5f);
}

TEST(PacketTrackingTest, StartOfStreamIsNotLoss) {
    NetEqImpl::AudioPacketTracking tracker(1, 128, 15000);
    // The stream starts in the middle of the block 64 to 127, so 64 to 69 were never sent and must
    // not count as missing. Packet 100 is received but not decoded, which makes it the single
    // loss.
    for (uint16_t seq = 70; seq < 70 + 128; ++seq) {
        RTPHeader header;
        header.sequence_number = seq;
        tracker.InsertRecvPacket(header);
        if (seq != 100) {
            tracker.InsertDecodePacket(seq, seq);
        }
    }
    // Only blocks a lag behind the last decoded packet are complete enough to report.
    tracker.PrintLog(64);
    EXPECT_GT(tracker.packets_examined(), 0u);
    EXPECT_EQ(tracker.packets_not_decoded(), 1u);
}

// Reported blocks are reused for later ones, across the sequence-number wrap: every block
// must count from empty again.
TEST(PacketTrackingTest, ReusedBlocksStartEmpty) {
    NetEqImpl::AudioPacketTracking tracker(1, 128, 15000);
    // 65024 is a multiple of 64 and 512 below the wrap, so blocks stay aligned and the number
    // wraps after two rounds of 256.
    uint16_t seq = 65024;
    for (int round = 0; round < 10; ++round) {
        for (int i = 0; i < 256; ++i, ++seq) {
            // One packet in each block of 64 never arrives.
            if (seq % 64 == 5) {
                continue;
            }
            RTPHeader header;
            header.sequence_number = seq;
            tracker.InsertRecvPacket(header);
            tracker.InsertDecodePacket(seq, 0);
        }
        tracker.PrintLog(64);
        const uint32_t examined = tracker.packets_examined();
        // The counters add up over the rounds. With one hole in each block of 64, whole blocks
        // must give exactly one undecoded packet per 64 examined; counts left over in a reused
        // block would break this.
        EXPECT_EQ(0u, examined % 64);
        EXPECT_EQ(examined / 64, tracker.packets_not_decoded()) << "round " << round;
    }
    // With no lag the blocks held back so far are reported too: 10 x 256 = 2560 packets in 40
    // blocks, hence 40 holes.
    tracker.PrintLog(0);
    EXPECT_EQ(2560u, tracker.packets_examined());
    EXPECT_EQ(40u, tracker.packets_not_decoded());
}

}  // namespace
}  // namespace webrtc
