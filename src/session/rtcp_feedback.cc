/*
 * Builds the RTCP that a receiver sends back: receiver reports that answer sender reports, RRTR
 * blocks for measuring round trips, and transport-wide feedback on packet arrivals. In both
 * classes incoming packets only update state. The caller then polls a Need or Next method and
 * calls the matching build method, which writes into the caller's buffer and restarts that timer
 * on success. Due times and report timestamps all come from OS_GetTickCount, so values passed in
 * for comparison must use the same clock. Nothing here takes a lock.
 */
#include "session/rtcp_feedback.h"

#include <algorithm>
#include <cstdio>

#include "base/engine_service.h"
#include "media/rtcp/extended_reports.h"
#include "media/rtcp/ntp_time.h"
#include "media/rtcp/receiver_report.h"
#include "media/rtcp/report_block.h"
#include "media/rtcp/transport_feedback.h"
#include "osal/osal.h"
#include "session/packet_statistics.h"

namespace vexqorm {

namespace {

// Seconds from the NTP epoch, 1900, to the Unix epoch, 1970.
constexpr uint32_t kNtpJan1970 = 2208988800u;
constexpr double kNtpFractionsPerSecond = 4294967296.0;
constexpr int kReceiverReportSlot = 1;
constexpr int64_t kMaxSeqAheadOfBase = 0x7FFF;
// One 68-byte feedback packet in bits, times 1000 so that the interval comes out in ms, and
// the share of the bitrate that feedback may take.
constexpr double kFeedbackBitMs = 544000.0;
constexpr double kFeedbackShare = 0.05;

}  // namespace

void ReceiverReportBuilder::Reset() {
    mSenderSsrc = 0;
    mMediaSsrc = 0;
    mReportInterval = 5000;
    mLastReportTime = 0;
    mSrArrivalTime = 0;
    mLastRrtrTime = 0;
    mRrtrInterval = 1000;
}

// Only the newest sender report is kept. The nonzero arrival time is also the flag that a report
// is owed, which BuildRR clears.
void ReceiverReportBuilder::IncomingSRPacket(uint32_t ntp_seconds, uint32_t ntp_fraction) {
    mSrNtpSeconds = ntp_seconds;
    mSrNtpFraction = ntp_fraction;
    mSrArrivalTime = OS_GetTickCount();
}

// BuildRR does not repeat these checks, so ask here first: without an arrival time its delay field
// would be measured from tick 0.
bool ReceiverReportBuilder::NeedSendReport() const {
    return mSrArrivalTime != 0 && mMediaSsrc != 0 &&
           OS_GetTickCount() - mLastReportTime >= mReportInterval;
}

bool ReceiverReportBuilder::NeedSendRRTRReport() const {
    return mMediaSsrc != 0 &&
           (mLastRrtrTime == 0 || OS_GetTickCount() - mLastRrtrTime >= mRrtrInterval);
}

// Must agree with NeedSendReport: INT64_MAX means no report can fall due until a sender report and
// a media SSRC are there.
int64_t ReceiverReportBuilder::NextReportTime() const {
    if (mSrArrivalTime == 0 || mMediaSsrc == 0) {
        return INT64_MAX;
    }
    return mLastReportTime + mReportInterval;
}

int64_t ReceiverReportBuilder::NextRRTRReportTime() const {
    if (mMediaSsrc == 0) {
        return INT64_MAX;
    }
    // The first RRTR has no predecessor to wait for, so INT64_MIN makes it overdue at once.
    return mLastRrtrTime == 0 ? INT64_MIN : mLastRrtrTime + mRrtrInterval;
}

void ReceiverReportBuilder::msToNtp(int64_t time_ms, uint32_t* seconds, uint32_t* fraction) {
    // Floor division keeps the fraction in [0, 1) s for times before 1970 as well.
    int64_t whole = time_ms / 1000;
    int64_t rest = time_ms % 1000;
    // Example: -1 ms divides to whole 0 and rest -1, which becomes whole -1 and rest 999, that is
    // 2208988799 s plus 0.999 s.
    if (rest < 0) {
        rest += 1000;
        whole -= 1;
    }
    *seconds = static_cast<uint32_t>(static_cast<uint64_t>(whole) + kNtpJan1970);
    *fraction = static_cast<uint32_t>(static_cast<double>(rest) * kNtpFractionsPerSecond / 1000.0);
}

// The middle 32 bits of the NTP time, in units of 1/65536 s. The upper seconds bits are lost, so
// only differences modulo 2^32 are meaningful.
uint32_t ReceiverReportBuilder::msToCompactNtp(int64_t time_ms) {
    uint32_t seconds = 0;
    uint32_t fraction = 0;
    msToNtp(time_ms, &seconds, &fraction);
    return ((seconds & 0xFFFF) << 16) + (fraction >> 16);
}

bool ReceiverReportBuilder::BuildRR(uint8_t* buffer, size_t* index, int max_length,
                                    Plexa::PacketStatistcs& stats) {
    if (buffer == nullptr || index == nullptr || max_length <= 0) {
        std::printf("buildRR failed with error input\n");
        return false;
    }
    uint8_t fraction_lost = 0;
    uint32_t lost = 0;
    uint32_t ext_highest_seq = 0;
    uint32_t jitter = 0;
    uint64_t expected = 0;
    uint64_t received = 0;
    uint64_t bytes = 0;
    stats.getReport(kReceiverReportSlot, fraction_lost, lost, ext_highest_seq, jitter, expected,
                    received, bytes);

    const int64_t now = OS_GetTickCount();
    netsdk::webrtc::rtcp::ReportBlock block;
    block.SetMediaSsrc(mMediaSsrc);
    block.SetFractionLost(fraction_lost);
    block.SetCumulativeLost(lost);
    block.SetExtHighestSeqNum(ext_highest_seq);
    // The same middle 32 bits, taken from the sender's own timestamp: seconds 0x12345678 and
    // fraction 0x9ABCDEF0 give 0x56789ABC.
    block.SetLastSr(
        static_cast<uint32_t>(((mSrNtpSeconds & 0xFFFF) << 16) + (mSrNtpFraction >> 16)));
    block.SetJitter(jitter);
    // Both times are on the local clock, so its epoch cancels out, and unsigned subtraction
    // survives a wrap. A report that arrived at 1000 ms and is answered at 1500 ms gives 32768,
    // half a second.
    block.SetDelayLastSr(msToCompactNtp(now) - msToCompactNtp(mSrArrivalTime));

    netsdk::webrtc::rtcp::ReceiverReport report;
    report.SetSenderSsrc(mSenderSsrc);
    report.AddReportBlock(block);
    const bool ok = report.Create(buffer, index, static_cast<size_t>(max_length), nullptr);
    if (ok) {
        mLastReportTime = now;
    } else {
        std::printf("failed create ReceiverReport report buffer\n");
    }
    // Each sender report is answered at most once.
    mSrArrivalTime = 0;
    return ok;
}

bool ReceiverReportBuilder::BuildRRTR(uint8_t* buffer, size_t* index, int max_length) {
    if (buffer == nullptr || index == nullptr || max_length <= 0) {
        return false;
    }
    const int64_t now = OS_GetTickCount();
    uint32_t seconds = 0;
    uint32_t fraction = 0;
    msToNtp(now, &seconds, &fraction);
    netsdk::webrtc::rtcp::Rrtr rrtr;
    rrtr.SetNtp(netsdk::webrtc::NtpTime(seconds, fraction));
    netsdk::webrtc::rtcp::ExtendedReports xr;
    xr.SetSenderSsrc(mSenderSsrc);
    xr.SetRrtr(rrtr);
    const bool ok = xr.Create(buffer, index, static_cast<size_t>(max_length), nullptr);
    // On failure the old time stays, so the RRTR remains due and the next poll tries again.
    if (ok) {
        mLastRrtrTime = now;
    } else {
        std::printf("failed create RRTR report buffer\n");
    }
    return ok;
}

// The span is taken modulo 2^32 (the compact NTP clock wraps every 18 hours) and converted
// in 64 bits, so long spans do not overflow.
bool RttFromDlrr(uint32_t now_compact_ntp, const netsdk::webrtc::rtcp::ReceiveTimeInfo& info,
                 int64_t* rtt_ms) {
    // A zero last_rr means the peer has not received an RRTR yet, so there is nothing to measure.
    // Each false return leaves rtt_ms untouched.
    if (info.last_rr == 0) {
        return false;
    }
    // Example across a wrap: now 0x00008000 and last_rr 0xFFFF8000 give 0x10000, one second. With
    // a delay of 0x4000 the span is 0xC000, or 750 ms.
    const uint32_t elapsed = now_compact_ntp - info.last_rr;
    // A peer delay longer than the whole trip is inconsistent, and subtracting it would wrap to a
    // huge span.
    if (info.delay_since_last_rr > elapsed) {
        return false;
    }
    const uint64_t span = elapsed - info.delay_since_last_rr;
    *rtt_ms = static_cast<int64_t>((span * 1000) >> 16);
    return true;
}

RemoteEstimator::RemoteEstimator() { mUnwrapper.OpenOffet(false); }

RemoteEstimator::~RemoteEstimator() = default;

void RemoteEstimator::SetMediaSSRC(uint32_t ssrc, EngineServiceContext* ctx) {
    mMediaSsrc = ssrc;
    mContext = ctx;
}

void RemoteEstimator::SetInterval(int64_t max_interval_ms, int64_t min_interval_ms) {
    // std::clamp is undefined when the lower bound exceeds the upper, so a reversed pair is
    // ignored and the old bounds stay.
    if (min_interval_ms > max_interval_ms) {
        return;
    }
    mMaxIntervalMs = max_interval_ms;
    mMinIntervalMs = min_interval_ms;
    mSendIntervalMs = std::clamp(mSendIntervalMs, mMinIntervalMs, mMaxIntervalMs);
}

void RemoteEstimator::OnBitrateChanged(int bitrate_bps) {
    if (bitrate_bps <= 0) {
        return;
    }
    // Feedback takes a fixed share of the stream's rate: its interval grows as the rate falls,
    // within the bounds the session set.
    const double interval = kFeedbackBitMs / (bitrate_bps * kFeedbackShare);
    // At 100000 bit/s feedback may use 5000 bit/s, which gives 108.8 ms, stored as 108 if the
    // bounds allow it.
    mSendIntervalMs = static_cast<int64_t>(std::clamp(interval, static_cast<double>(mMinIntervalMs),
                                                      static_cast<double>(mMaxIntervalMs)));
}

void RemoteEstimator::IncomingPacket(int64_t arrival_time_ms, uint16_t transport_seq) {
    // The first arrival starts the interval, so feedback waits one full interval to collect
    // points. Zero means idle, as after ClearCache.
    if (mLastSendTime == 0) {
        mLastSendTime = OS_GetTickCount();
    }
    uint64_t unwrapped_seq = 0;
    uint64_t unwrapped_ts = 0;
    mUnwrapper.Unwrap(transport_seq, transport_seq, &unwrapped_ts, &unwrapped_seq);
    if (arrival_time_ms < 0) {
        EngineService::MyPrintf(mContext, EngineService::kLogError,
                                "fb IncomingPacket input error arrivalTimeMs %llu\n",
                                static_cast<unsigned long long>(arrival_time_ms));
        return;
    }
    const int64_t seq = transport_seq;
    // Compares the raw 16-bit number. With base 100 the highest accepted is 32867; with base 2 an
    // arrival of 65535 is dropped instead of counting as a huge jump forward.
    if (mBaseSeq != -1 && seq > mBaseSeq + kMaxSeqAheadOfBase) {
        return;
    }
    // Finds repeats only among points still queued; a successful send empties the queue.
    const bool repeated =
        std::any_of(mPoints.begin(), mPoints.end(), [seq](const ArrivalPoint& point) {
            return point.mSequenceNumber == static_cast<uint64_t>(seq);
        });
    if (repeated) {
        std::printf("add repeat point unwrappedSeq %llu transportSequenceNumber %d\n",
                    static_cast<unsigned long long>(seq), static_cast<int>(seq));
        return;
    }
    mPoints.push_back(ArrivalPoint{static_cast<uint64_t>(seq), arrival_time_ms});
    // Points stand in arrival order, so the oldest are at the front. Those beyond the window are
    // dropped even if not yet reported.
    while (!mPoints.empty() &&
           arrival_time_ms - mPoints.front().mArrivalTimeMs > mArrivalWindowMs) {
        mPoints.pop_front();
    }
    // The first arrival sets the base; afterwards only a lower unwrapped number moves it here,
    // such as 98 when the base is 100.
    if (mBaseSeq == -1) {
        mBaseSeq = seq;
    } else if (unwrapped_seq < static_cast<uint64_t>(mBaseSeq)) {
        mBaseSeq = static_cast<int64_t>(unwrapped_seq);
    }
}

bool RemoteEstimator::NeedSendFeedBack() const {
    return mLastSendTime != 0 && OS_GetTickCount() - mLastSendTime > mSendIntervalMs;
}

int64_t RemoteEstimator::NextFeedBackTime() const {
    // Without points a due feedback builds nothing and waits for the next arrival.
    if (mLastSendTime == 0 || mPoints.empty()) {
        return INT64_MAX;
    }
    // The extra millisecond matches the strict comparison in NeedSendFeedBack: last send 1000 and
    // interval 100 fall due at 1101.
    return mLastSendTime + mSendIntervalMs + 1;
}

// Returns the reused member mFeedback, so the result is valid only until the next build; null
// means no points.
const netsdk::webrtc::rtcp::TransportFeedback* RemoteEstimator::BuildFeedbackPacket() {
    if (mPoints.empty()) {
        return nullptr;
    }
    netsdk::webrtc::rtcp::TransportFeedback* feedback = &mFeedback;
    feedback->Clear();
    feedback->SetSenderSsrc(mSenderSsrc);
    feedback->SetMediaSsrc(mMediaSsrc);
    // The packet takes microseconds, while points hold milliseconds.
    feedback->SetBase(static_cast<uint16_t>(mBaseSeq), mPoints.front().mArrivalTimeMs * 1000);
    // Advances on each build, even if writing the packet fails later, and ClearCache does not
    // rewind it.
    feedback->SetFeedbackSequenceNumber(mFeedbackCount++);
    for (const ArrivalPoint& point : mPoints) {
        if (!feedback->AddReceivedPacket(static_cast<uint16_t>(point.mSequenceNumber),
                                         point.mArrivalTimeMs * 1000)) {
            break;
        }
        // The next packet starts just after the last accepted point: after 105 the base is 106.
        mBaseSeq = static_cast<int64_t>(point.mSequenceNumber) + 1;
    }
    return feedback;
}

bool RemoteEstimator::ProcessFeedBack(uint8_t* buffer, size_t* index, int max_length) {
    if (buffer == nullptr || index == nullptr || max_length <= 0) {
        return false;
    }
    const netsdk::webrtc::rtcp::TransportFeedback* feedback = BuildFeedbackPacket();
    if (feedback == nullptr) {
        return false;
    }
    const netsdk::webrtc::rtcp::RtcpPacket& packet = *feedback;
    const bool ok = packet.Create(buffer, index, static_cast<size_t>(max_length), nullptr);
    if (ok) {
        // The base and the unwrapper are kept, so the next feedback continues the sequence.
        mPoints.clear();
        mLastSendTime = OS_GetTickCount();
    } else {
        // A failed packet is not retried: its points are discarded, and the next arrival sets a
        // new base and restarts the interval.
        ClearCache();
    }
    return ok;
}

void RemoteEstimator::ClearCache() {
    mLastSendTime = 0;
    mBaseSeq = -1;
    mUnwrapper.Reset();
    mPoints.clear();
}

}  // namespace vexqorm
