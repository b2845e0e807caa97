/*
 * Advances a simulated network path one millisecond at a time around a real congestion controller.
 * Frames sized from the controller's current target pass through a paced queue and a single
 * bottleneck, and what arrives is reported back as transport feedback one delay later. That
 * feedback makes the controller set a new target, which closes the loop. Audio and video share one
 * transport sequence, and both senders keep records of what they sent so that the controller can
 * look packets up by that number. The order of work inside a step matters, because each stage
 * consumes what earlier stages of the same millisecond left behind.
 */
#include "link_sim.h"

#include <algorithm>
#include <cmath>

#include "media/rtcp/transport_feedback.h"

namespace vextest {

namespace {
// Counted inside kMaxPacketBytes, so a video packet carries at most 1180 bytes of payload.
constexpr int kHeaderBytes = 12 + 8;
constexpr int kMaxPacketBytes = 1200;
constexpr int64_t kAudioFrameMs = 20;
constexpr int64_t kPacerRoundMs = 5;
constexpr int kFramesPerSecond = 30;
constexpr size_t kAudioRecords = 100;
constexpr size_t kVideoRecords = 1000;
constexpr int64_t kKeyFrameInterval = 90;
constexpr double kKeyFrameScale = 4.0;
// The receiver's clock has an unrelated origin.
constexpr int64_t kReceiverClockOffsetUs = 987654321;
}  // namespace

bool SimAudioSender::GetAudioFeedback(uint16_t transport_seq, int64_t* send_time_ms, int* size) {
    // Searches from the newest record back. A packet pushed out of the bounded list is reported as
    // unknown and leaves the outputs untouched.
    for (auto it = mRecords.rbegin(); it != mRecords.rend(); ++it) {
        if (it->seq == transport_seq) {
            *send_time_ms = it->send_time_ms;
            *size = it->size;
            return true;
        }
    }
    return false;
}

// Picks the redundancy level from round trip and loss, capped at 3 and at max_level. An RTT of 600
// ms with loss 30 gives 1 + 1 + 1 = 3; with no loss and a short RTT the level is 1, so level 0
// needs a max_level of 0.
void SimAudioSender::UpdateParameter(int64_t rtt_ms, uint8_t loss_fraction, int max_level) {
    int rtt_step = rtt_ms >= 1000 ? 2 : rtt_ms >= 500 ? 1 : 0;
    int loss_step = loss_fraction <= 25    ? 0
                    : loss_fraction <= 51  ? 1
                    : loss_fraction <= 76  ? 2
                    : loss_fraction <= 102 ? 3
                                           : 4;
    mMaxLevel = max_level;
    ++mUpdateCount;
    mRateAtUpdate = GetSendBitrateWithoutRed();
    mLevel = std::min({3, 1 + rtt_step + loss_step, max_level});
}

void SimAudioSender::OnSent(uint16_t transport_seq, int64_t now_ms, int size) {
    mRate.UpdateAck(now_ms, size);
    // Credits one copy's share of the packet. With 80-byte payloads at level 1, 20 + 2 * 85 = 190
    // bytes count as 95. The size must come from NextPacketSize at the same level, or the share is
    // wrong.
    mRateWithoutRed.UpdateAck(now_ms, size / (mLevel + 1));
    mRecords.push_back({transport_seq, now_ms, size});
    if (mRecords.size() > kAudioRecords) {
        mRecords.pop_front();
    }
}

bool SimVideoSender::GetVideoFeedback(uint16_t transport_seq, Plexa::rtp_data_r* record) {
    for (auto it = mRecords.rbegin(); it != mRecords.rend(); ++it) {
        if (it->transport_seq == transport_seq) {
            *record = *it;
            return true;
        }
    }
    return false;
}

// Each transmission gets its own feedback record. With loss recovery on, there is also one
// recovery entry per media packet, to which the sequence numbers of later retransmissions are
// attached.
void SimVideoSender::OnSent(uint16_t transport_seq, int64_t now_ms, int size, int64_t packet_id) {
    mRate.UpdateAck(now_ms, size);
    Plexa::rtp_data_r record;
    record.transport_seq = transport_seq;
    record.size = size;
    record.send_time_ms = now_ms;
    mRecords.push_back(record);
    if (mRecords.size() > kVideoRecords) {
        mRecords.pop_front();
    }
    if (!mLossRecovery) {
        return;
    }
    // A known packet_id means a retransmission, so it joins the existing entry instead of being
    // counted as another media packet. If that entry has already been trimmed, a new one is
    // started below.
    for (auto it = mRecovery.rbegin(); it != mRecovery.rend(); ++it) {
        if (it->packet_id == packet_id) {
            it->record.retransmissions.push_back(transport_seq);
            return;
        }
    }
    mRecovery.push_back({record, packet_id, false});
    if (mRecovery.size() > kVideoRecords) {
        mRecovery.pop_front();
    }
}

// Matches feedback against first transmissions and their retransmissions. A lost first copy queues
// one resend, guarded by the retransmitted flag, so repeated loss reports do not queue it again. A
// lost retransmission changes nothing: the entry simply stays lost.
void SimVideoSender::ReadFeedbackPacket(uint16_t transport_seq, bool lost) {
    for (auto it = mRecovery.rbegin(); it != mRecovery.rend(); ++it) {
        if (it->record.transport_seq == transport_seq) {
            if (lost) {
                it->record.lost = true;
                if (!it->retransmitted) {
                    it->retransmitted = true;
                    mRetransmissions.emplace_back(it->packet_id, it->record.size);
                }
            } else {
                it->record.received = true;
            }
            return;
        }
        for (uint16_t retransmission : it->record.retransmissions) {
            if (retransmission == transport_seq && !lost) {
                it->record.recovered = true;
            }
        }
    }
}

// Recomputes the loss left after retransmission about every two seconds. The first call just
// starts the interval, as zero stands for not started.
void SimVideoSender::UpdateStatus(int64_t now_ms) {
    if (mLastStatusMs == 0) {
        mLastStatusMs = now_ms;
    }
    int64_t elapsed = now_ms - mLastStatusMs;
    if (elapsed < 2000) {
        return;
    }
    // Carries up to 150 ms of lateness into the next interval. After 2100 ms the mark is set 100
    // ms back, so the next update is due in 1900 ms; after 2500 ms it is set back by 150.
    mLastStatusMs = now_ms - std::min<int64_t>(150, elapsed - 2000);
    // Old entries go only while more than 240 remain, so a slow stream still has enough packets to
    // judge.
    while (mRecovery.size() > 240 && now_ms - mRecovery.front().record.send_time_ms >= 2000) {
        mRecovery.pop_front();
    }
    int delivered = 0;
    int lost = 0;
    for (const Recovery& r : mRecovery) {
        // Younger packets are left out, since their feedback or retransmission may still be under
        // way.
        if (now_ms - r.record.send_time_ms <= 750) {
            continue;
        }
        // Arrival of either copy outweighs an earlier loss mark. Entries without any feedback
        // count on neither side.
        if (r.record.received || r.record.recovered) {
            ++delivered;
        } else if (r.record.lost) {
            ++lost;
        }
    }
    // With nothing decided, the previous rate stands and a division by zero is avoided.
    if (delivered + lost >= 1) {
        mRecoveryLossRate = static_cast<double>(lost) / (delivered + lost);
    }
}

std::vector<std::pair<int64_t, int>> SimVideoSender::TakeRetransmissions() {
    std::vector<std::pair<int64_t, int>> taken;
    taken.swap(mRetransmissions);
    return taken;
}

// The controller holds pointers to both senders, so they must stay declared before it in the
// class: they are then built first and destroyed last. Loss and frame sizes draw from separate
// generators, so changing the random loss does not alter the sequence of frame scales.
LinkSim::LinkSim(const LinkConfig& config, vexqorm::EngineServiceContext* ctx)
    : mConfig(config),
      mAudio(config.audio_payload_bytes),
      mVideo(config.init_bitrate_bps > 0 ? config.init_bitrate_bps : vexqorm::kMaxBitrate),
      mController(std::make_unique<vexqorm::CongestionController>(ctx, &mAudio, &mVideo)),
      mRng(config.seed),
      mEncoderRng(config.seed + 1) {
    // With no start rate configured, the video sender begins at kMaxBitrate and the controller
    // keeps its own default.
    if (config.init_bitrate_bps > 0) {
        mController->SetInitBitrate(config.init_bitrate_bps);
    }
    mController->SetTsnParameters("0");
    mController->SetLossRecParameters(config.loss_recovery);
}

// Defined here because the header only forward-declares TransportFeedback, and destroying the
// pending feedback needs the complete type.
LinkSim::~LinkSim() = default;

// The last listed phase that has started wins, so the schedule must be in ascending order of
// start. It must not be empty; times before the first phase use that phase's capacity.
int64_t LinkSim::CapacityAt(int64_t t_ms) const {
    int64_t capacity = mConfig.schedule.front().capacity_bps;
    for (const LinkPhase& phase : mConfig.schedule) {
        if (phase.start_ms <= t_ms) {
            capacity = phase.capacity_bps;
        }
    }
    return capacity;
}

void LinkSim::Run(int64_t duration_ms) {
    int64_t end = mNowMs + duration_ms;
    while (mNowMs < end) {
        Step();
        ++mNowMs;
    }
}

// Due feedback is handled first so that a new target already applies to this millisecond's frame
// and pacing. Arrivals are collected before reporting so that they enter the report sent in the
// same step.
void LinkSim::Step() {
    while (!mFeedbacks.empty() && mFeedbacks.front().due_ms <= mNowMs) {
        // Set before the controller runs, because SetEstimatedBitrate stamps its calls with this
        // time.
        mVideo.SetNow(kClockBaseMs + mNowMs);
        mController->OnTransportFeedbackAt(*mFeedbacks.front().feedback, kClockBaseMs + mNowMs);
        mFeedbacks.pop_front();
    }
    if (mNowMs % kAudioFrameMs == 0) {
        SendPacket(mAudio.NextPacketSize(), true, -1);
    }
    // True 30 times a second without drift: at 0, 34, 67 and 100 ms, and so on.
    if ((mNowMs * kFramesPerSecond) % 1000 < kFramesPerSecond) {
        EncodeFrame();
    }
    if (mNowMs % kPacerRoundMs == 0) {
        PacerRound();
    }
    ReceiveArrivals();
    if (mNowMs % mConfig.feedback_interval_ms == 0) {
        SendFeedback();
    }
    // Tested at the last millisecond of a second, so the first one closes at 999 and is labelled
    // 1000.
    if ((mNowMs + 1) % 1000 == 0) {
        CloseSecond();
    }
}

void LinkSim::EncodeFrame() {
    // A real encoder misses its target frame by frame and sends a large key frame now and
    // then; the average stays at the target.
    double scale = 0.75 + 0.5 * std::generate_canonical<double, 32>(mEncoderRng);
    if (mFrameCount % kKeyFrameInterval == 0) {
        scale *= kKeyFrameScale;
    } else {
        // Makes up for the key frame: 4 + 89 * (86 / 89) = 90, so 90 frames average a scale of 1.
        scale *= (kKeyFrameInterval - kKeyFrameScale) / (kKeyFrameInterval - 1.0);
    }
    ++mFrameCount;
    int64_t bytes = static_cast<int64_t>(static_cast<double>(mVideo.VideoTarget()) / 8 /
                                         kFramesPerSecond * scale);
    while (bytes > 0) {
        // Splits the frame into packets. At 500 kbit/s and scale 1 a frame is 2083 bytes, sent as
        // payloads of 1180 and 903. Headers come on top of the target.
        int payload = static_cast<int>(std::min<int64_t>(bytes, kMaxPacketBytes - kHeaderBytes));
        mPacerQueue.push_back({payload + kHeaderBytes, mNextPacketId++});
        bytes -= payload;
    }
}

void LinkSim::PacerRound() {
    // Bits allowed per round at 2.5 times the target: 500 kbit/s gives 6250. The check comes
    // before each send, so the last packet may overrun the budget, and the excess is not carried
    // over.
    int64_t budget = mVideo.VideoTarget() * 25 / 10 * kPacerRoundMs / 1000;
    int64_t sent = 0;
    // Resends go ahead of waiting media. Pushing them to the front one by one puts the last of the
    // list first.
    for (const auto& retransmission : mVideo.TakeRetransmissions()) {
        mPacerQueue.push_front({retransmission.second, retransmission.first});
    }
    while (sent < budget && !mPacerQueue.empty()) {
        Queued packet = mPacerQueue.front();
        mPacerQueue.pop_front();
        SendPacket(packet.size, false, packet.packet_id);
        sent += 8 * packet.size;
    }
}

void LinkSim::SendPacket(int size, bool audio, int64_t packet_id) {
    // Taken before any drop, so a lost packet leaves a gap in the numbers the receiver sees. The
    // sender's records and the sent bits include it as well.
    uint16_t seq = mTsn.GetTranSeqNum();
    int64_t now_abs = kClockBaseMs + mNowMs;
    if (audio) {
        mAudio.OnSent(seq, now_abs, size);
    } else {
        mVideo.OnSent(seq, now_abs, size, packet_id);
    }
    mSentBits += 8 * size;
    if (mConfig.random_loss > 0 &&
        std::generate_canonical<double, 32>(mRng) < mConfig.random_loss) {
        ++mCurrent.lost_packets;
        return;
    }
    double now_us = static_cast<double>(mNowMs) * 1000.0;
    // The link serves one packet at a time, so a packet starts when the previous one has departed.
    // Packets dropped here or above take no link time.
    double start_us = std::max(now_us, mLinkFreeUs);
    double queue_ms = (start_us - now_us) / 1000.0;
    if (queue_ms > static_cast<double>(mConfig.queue_limit_ms)) {
        ++mCurrent.lost_packets;
        return;
    }
    // 1200 bytes at 1 Mbit/s occupy the link for 9600 us. The capacity is the one at sending time,
    // even if the schedule changes while the packet waits, and it must be above zero.
    double depart_us = start_us + 8.0 * size * 1e6 / static_cast<double>(CapacityAt(mNowMs));
    mLinkFreeUs = depart_us;
    // Departures never go back and the delay is constant, so the queue stays in arrival order,
    // which ReceiveArrivals relies on when it looks only at the front.
    mInFlight.push_back({seq, now_abs,
                         depart_us + static_cast<double>(mConfig.one_way_delay_ms) * 1000.0,
                         queue_ms, size});
}

void LinkSim::ReceiveArrivals() {
    double now_us = static_cast<double>(mNowMs) * 1000.0;
    while (!mInFlight.empty() && mInFlight.front().arrival_us <= now_us) {
        const InFlight& packet = mInFlight.front();
        mDelivered.push_back({mNowMs, 8 * packet.size, packet.queue_ms});
        mDeliveredBits += 8 * packet.size;
        mCurrent.max_queue_ms = std::max(mCurrent.max_queue_ms, packet.queue_ms);
        mUnreported.push_back(packet);
        mInFlight.pop_front();
    }
}

void LinkSim::SendFeedback() {
    if (mUnreported.empty()) {
        return;
    }
    netsdk::webrtc::rtcp::TransportFeedback feedback;
    // Continues right after the last reported number so that losses between two reports are
    // covered. If 41 was reported last and 44 arrives next, the base is 42, and 42 and 43 show as
    // missing.
    uint16_t base = mHaveNextReportSeq ? mNextReportSeq : mUnreported.front().seq;
    feedback.SetBase(base,
                     static_cast<int64_t>(mUnreported.front().arrival_us) + kReceiverClockOffsetUs);
    feedback.SetFeedbackSequenceNumber(mFeedbackSeq++);
    size_t added = 0;
    for (const InFlight& packet : mUnreported) {
        // A packet that the report cannot encode ends it; that packet and those behind it wait for
        // the next report.
        if (!feedback.AddReceivedPacket(
                packet.seq, static_cast<int64_t>(packet.arrival_us) + kReceiverClockOffsetUs)) {
            break;
        }
        ++added;
    }
    // Drops the packet that cannot open a report, or it would block every later one.
    if (added == 0) {
        mUnreported.erase(mUnreported.begin());
        return;
    }
    // The cast wraps the number, so 65535 is followed by 0.
    mNextReportSeq = static_cast<uint16_t>(mUnreported[added - 1].seq + 1);
    mHaveNextReportSeq = true;
    mUnreported.erase(mUnreported.begin(), mUnreported.begin() + static_cast<long>(added));

    // Through the wire format, as the participant receives it.
    std::vector<uint8_t> bytes = feedback.Build();
    auto parsed = netsdk::webrtc::rtcp::TransportFeedback::ParseFrom(bytes.data(), bytes.size());
    if (!parsed) {
        return;
    }
    // The way back has a fixed delay and no loss, so pending feedback stays ordered by due time.
    mFeedbacks.push_back({mNowMs + mConfig.one_way_delay_ms, std::move(parsed)});
    ++mFeedbackCount;
}

void LinkSim::CloseSecond() {
    mCurrent.t_ms = mNowMs + 1;
    mCurrent.capacity_bps = CapacityAt(mNowMs);
    mCurrent.stable_target_bps = mVideo.TotalTarget();
    mCurrent.video_target_bps = mVideo.VideoTarget();
    // Bits gathered over exactly one second are already bits per second.
    mCurrent.sent_bps = mSentBits;
    mCurrent.delivered_bps = mDeliveredBits;
    mSeconds.push_back(mCurrent);
    mCurrent = SecondStats();
    mSentBits = 0;
    mDeliveredBits = 0;
}

PhaseStats LinkSim::Stats(int64_t from_ms, int64_t to_ms) const {
    PhaseStats stats;
    double delivered_bits = 0;
    std::vector<double> queue;
    for (const Delivered& d : mDelivered) {
        if (d.t_ms >= from_ms && d.t_ms < to_ms) {
            delivered_bits += d.bits;
            queue.push_back(d.queue_ms);
        }
    }
    double capacity_bits = 0;
    for (int64_t t = from_ms; t < to_ms; ++t) {
        capacity_bits += static_cast<double>(CapacityAt(t)) / 1000.0;
    }
    stats.utilisation = capacity_bits > 0 ? delivered_bits / capacity_bits : 0;
    if (!queue.empty()) {
        // Nearest-rank percentile: 10 samples give ceil(9.5) - 1 = index 9. nth_element then
        // places just that element correctly without a full sort.
        size_t index = static_cast<size_t>(std::ceil(0.95 * static_cast<double>(queue.size()))) - 1;
        std::nth_element(queue.begin(), queue.begin() + static_cast<long>(index), queue.end());
        stats.p95_queue_ms = queue[index];
    }
    double target_sum = 0;
    int seconds = 0;
    for (const SecondStats& s : mSeconds) {
        // Seconds are labelled by their end, hence the shifted bounds: [2000, 5000) takes those
        // labelled 3000, 4000 and 5000.
        if (s.t_ms > from_ms && s.t_ms <= to_ms) {
            target_sum += static_cast<double>(s.stable_target_bps);
            ++seconds;
        }
    }
    stats.mean_target_bps = seconds > 0 ? target_sum / seconds : 0;
    double span_s = static_cast<double>(to_ms - from_ms) / 1000.0;
    stats.mean_delivered_bps = span_s > 0 ? delivered_bits / span_s : 0;
    return stats;
}

}  // namespace vextest
