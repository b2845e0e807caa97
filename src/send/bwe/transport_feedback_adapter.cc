/*
 * Turns a transport feedback message into per-packet results that join send time and size with
 * arrival time or loss. GetPacketFeedbackVector walks the sequence numbers, looks each up in the
 * senders' records and rebuilds the entry list; ProcessTransportFeedback then copies the usable
 * entries into mReport. The time offset and last base time carry over between calls, so messages
 * must be passed in order. The returned reference points to mReport, which the next call
 * overwrites.
 */
#include "send/bwe/transport_feedback_adapter.h"

#include "media/rtcp/transport_feedback.h"

namespace vexqorm {

namespace {
// The base time counts 24-bit ticks of 64 ms.
constexpr int64_t kBaseTimeWrapPeriodUs = (int64_t{1} << 24) * 64000;

int64_t Magnitude(int64_t value) { return value < 0 ? -value : value; }
}  // namespace

TransportFeedbackAdapter::TransportFeedbackAdapter(AudioSenderControl* audio,
                                                   VideoSenderControl* video)
    : mAudioSender(audio), mVideoSender(video) {}

// Video records are searched first, and a match there ends the search. An entry found in neither
// keeps its initial send time.
void TransportFeedbackAdapter::FillSendInfo(PacketFeedback* entry) {
    Plexa::rtp_data_r record;
    if (mVideoSender && mVideoSender->GetVideoFeedback(entry->sequence_number, &record)) {
        entry->send_time_ms = record.send_time_ms;
        entry->size = record.size;
        return;
    }
    int64_t send_time = 0;
    int size = 0;
    if (mAudioSender && mAudioSender->GetAudioFeedback(entry->sequence_number, &send_time, &size)) {
        entry->send_time_ms = send_time;
        entry->size = size;
        entry->audio = true;
    }
}

void TransportFeedbackAdapter::GetPacketFeedbackVector(
    const netsdk::webrtc::rtcp::TransportFeedback& feedback, int64_t now_ms) {
    int64_t base_time_us = feedback.GetBaseTimeUs();
    if (!mHaveBaseTime) {
        // The first report ties the remote time line to the local clock; later ones move it by
        // base time differences. Arrival times are thus good for differences, not as exact local
        // times.
        mCurrentOffsetMs = now_ms;
        mHaveBaseTime = true;
    } else {
        int64_t delta = base_time_us - mLastBaseTimeUs;
        // Picks the shortest way round the wrap: from 64 ms before the end of the period to 64 ms
        // after its start, the raw delta is hugely negative, and adding one period gives 128 ms.
        if (Magnitude(delta - kBaseTimeWrapPeriodUs) < Magnitude(delta)) {
            delta -= kBaseTimeWrapPeriodUs;
        } else if (Magnitude(delta + kBaseTimeWrapPeriodUs) < Magnitude(delta)) {
            delta += kBaseTimeWrapPeriodUs;
        }
        mCurrentOffsetMs += delta / 1000;
    }
    mLastBaseTimeUs = base_time_us;

    mPacketFeedbacks.clear();
    uint16_t sequence = feedback.GetBaseSequence();
    // 64-bit: a report may hold up to 65535 deltas of up to 8 s each.
    int64_t delta_sum_us = 0;
    for (const auto& packet : feedback.GetReceivedPackets()) {
        // Numbers skipped before a received packet are lost: base 10 with 10 and 13 received
        // yields 11 and 12. Comparing with != lets the 16-bit number run from 65535 to 0.
        for (; sequence != packet.sequence_number(); ++sequence) {
            PacketFeedback missing;
            missing.sequence_number = sequence;
            FillSendInfo(&missing);
            if (mLossRecovery && mVideoSender) {
                mVideoSender->ReadFeedbackPacket(sequence, true);
            }
            mPacketFeedbacks.push_back(missing);
        }
        delta_sum_us += packet.delta_us();
        PacketFeedback received;
        received.sequence_number = sequence;
        // Dividing the running sum keeps rounding from piling up: four deltas of 750 us give 3 ms,
        // while rounding each would give 0.
        received.arrival_time_ms = mCurrentOffsetMs + delta_sum_us / 1000;
        FillSendInfo(&received);
        if (mLossRecovery && mVideoSender) {
            mVideoSender->ReadFeedbackPacket(sequence, false);
        }
        mPacketFeedbacks.push_back(received);
        ++sequence;
    }
    // Runs after every packet of the report has been passed on.
    if (mLossRecovery && mVideoSender) {
        mVideoSender->UpdateStatus(now_ms);
    }
}

const TransportPacketsFeedback& TransportFeedbackAdapter::ProcessTransportFeedback(
    const netsdk::webrtc::rtcp::TransportFeedback& feedback, int64_t now_ms) {
    GetPacketFeedbackVector(feedback, now_ms);
    mReport.feedback_time_ms = now_ms;
    mReport.packet_feedbacks.clear();
    for (const PacketFeedback& entry : mPacketFeedbacks) {
        // Without a send record the packet counts as neither received nor lost.
        if (entry.send_time_ms == PacketFeedback::kNoSendTime) {
            continue;
        }
        PacketResult result;
        result.sent_packet.send_time_ms = entry.send_time_ms;
        result.sent_packet.size = entry.size;
        result.sent_packet.sequence_number = entry.sequence_number;
        result.receive_time_ms = entry.arrival_time_ms == PacketFeedback::kNotReceived
                                     ? kPlusInfinity
                                     : entry.arrival_time_ms;
        result.audio = entry.audio;
        mReport.packet_feedbacks.push_back(result);
    }
    return mReport;
}

}  // namespace vexqorm
