#pragma once

// Receiver-side RTCP: report timing, RTT from DLRR and transport-wide feedback.

#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>

#include "media/rtcp/transport_feedback.h"
#include "session/seq_ts_unwrapper.h"

namespace netsdk {
namespace webrtc {
namespace rtcp {
struct ReceiveTimeInfo;
}  // namespace rtcp
}  // namespace webrtc
}  // namespace netsdk

namespace Plexa {
class PacketStatistcs;
}

namespace vexqorm {

class EngineServiceContext;

// Decides when a receiver report or a receiver reference time report is due for one stream
// and writes it.
class ReceiverReportBuilder {
public:
    ReceiverReportBuilder() = default;
    virtual ~ReceiverReportBuilder() = default;

    void SetSenderSSRC(uint32_t ssrc) { mSenderSsrc = ssrc; }
    void SetMediaSSRC(uint32_t ssrc) { mMediaSsrc = ssrc; }
    // The shortest gap between two receiver reports; Reset restores 5000 ms.
    void SetSendTimeInterval(int64_t interval_ms) { mReportInterval = interval_ms; }
    void Reset();

    void IncomingSRPacket(uint32_t ntp_seconds, uint32_t ntp_fraction);
    bool NeedSendReport() const;
    bool NeedSendRRTRReport() const;
    // Engine ticks at which NeedSendReport / NeedSendRRTRReport turn true by time alone;
    // INT64_MAX while only a sender report or an SSRC can make them.
    int64_t NextReportTime() const;
    int64_t NextRRTRReportTime() const;
    // Write at buffer + *index and advance *index; max_length is the buffer's size.
    bool BuildRR(uint8_t* buffer, size_t* index, int max_length, Plexa::PacketStatistcs& stats);
    bool BuildRRTR(uint8_t* buffer, size_t* index, int max_length);

    // Engine-clock milliseconds (since 1970) to NTP time.
    static void msToNtp(int64_t time_ms, uint32_t* seconds, uint32_t* fraction);
    static uint32_t msToCompactNtp(int64_t time_ms);

private:
    uint32_t mSenderSsrc = 0;
    uint32_t mMediaSsrc = 0;
    int64_t mReportInterval = 5000;
    int64_t mLastReportTime = 0;
    int64_t mLastRrtrTime = 0;
    int64_t mRrtrInterval = 1000;
    int64_t mSrArrivalTime = 0;
    uint64_t mSrNtpSeconds = 0;
    uint64_t mSrNtpFraction = 0;
};

// Round-trip time in ms from one DLRR sub-block answering our RRTR. False, with no sample,
// when the peer has not seen an RRTR yet (last RR 0) or the times do not add up.
bool RttFromDlrr(uint32_t now_compact_ntp, const netsdk::webrtc::rtcp::ReceiveTimeInfo& info,
                 int64_t* rtt_ms);

struct ArrivalPoint {
    uint64_t mSequenceNumber = 0;
    int64_t mArrivalTimeMs = 0;
};

// Collects arrivals of packets with a transport-wide sequence number and turns them into
// transport-wide feedback.
class RemoteEstimator {
public:
    RemoteEstimator();
    virtual ~RemoteEstimator();
    RemoteEstimator(const RemoteEstimator&) = delete;
    RemoteEstimator& operator=(const RemoteEstimator&) = delete;

    void SetMediaSSRC(uint32_t ssrc, EngineServiceContext* ctx);
    void SetSenderSSRC(uint32_t ssrc) { mSenderSsrc = ssrc; }
    // Bounds of the feedback interval; the current interval is moved into them. Inverted
    // bounds are refused.
    void SetInterval(int64_t max_interval_ms, int64_t min_interval_ms);
    // Spends 5 % of the bitrate on feedback: the interval becomes the time that share takes
    // to carry one feedback packet, within the bounds. A bitrate of 0 or less is ignored.
    void OnBitrateChanged(int bitrate_bps);
    void IncomingPacket(int64_t arrival_time_ms, uint16_t transport_seq);
    bool NeedSendFeedBack() const;
    // The engine tick at which a feedback with something to say falls due; INT64_MAX while
    // no arrival waits to be reported.
    int64_t NextFeedBackTime() const;
    bool ProcessFeedBack(uint8_t* buffer, size_t* index, int max_length);
    // The feedback for the points held, valid until the next call; null without points.
    const netsdk::webrtc::rtcp::TransportFeedback* BuildFeedbackPacket();
    void ClearCache();

private:
    std::deque<ArrivalPoint> mPoints;
    int64_t mArrivalWindowMs = 500;
    int64_t mSendIntervalMs = 100;
    int64_t mMaxIntervalMs = 3600000;
    int64_t mMinIntervalMs = 0;
    int64_t mLastSendTime = 0;
    uint32_t mMediaSsrc = 0;
    uint32_t mSenderSsrc = 0;
    Plexa::SeqTsUnwrapper mUnwrapper;
    int64_t mBaseSeq = -1;
    uint8_t mFeedbackCount = 0;
    EngineServiceContext* mContext = nullptr;
    // Rebuilt for every report: its lists keep their storage instead of growing anew.
    netsdk::webrtc::rtcp::TransportFeedback mFeedback;
};

}  // namespace vexqorm
