/*
 * Puts the RTP timestamps of one audio and one video stream on a shared millisecond line.
 * onPacketReceived fixes each kind's offset at its first packet, and the pts getters add that
 * offset to the timestamp scaled by its clock rate. Once sender reports of both kinds are stored,
 * video pts follow the sender's NTP time instead, shifted to join the packet line. mTimingLock
 * guards offsets and reports, mStatisticsLock the pointer used for unwrapping; the two are taken
 * one after the other, never nested.
 */
#include "session/av_sync.h"

#include <cstdio>
#include <cstdlib>
#include <mutex>

#include "session/packet_statistics.h"

namespace {

// 40 years of 365 days: receive times above it are moved down before they anchor a time line.
constexpr int64_t kAnchorShiftMs = 1261440000000LL;
// Ticks per millisecond: 9000 video ticks divided by this are 100 ms.
constexpr int64_t kVideoClockKhz = 90;
// A stamp further than this from where the last one predicts is logged: the time line moved.
constexpr int64_t kJumpLimitMs = 100;
constexpr int64_t kFirstRebaseHoldMs = 90000;
// The video time line is re-anchored on a sender report this often, not on every one, so that
// report jitter does not shake the output stamps.
constexpr int64_t kRebaseIntervalMs = 120000;
// The unwrapped timestamps start at the RTP value plus 2^32.
constexpr int64_t kUnwrapOffset = 4294967296LL;

}  // namespace

// Zero marks a first receive time, a latest pts or ntp_to_pts as not yet set. The audio rate
// starts nonzero because it is a divisor from the first packet on.
AVSync::AVSync(void*, vexqorm::AVPacketsStatistcs* statistics, bool enable)
    : mFirstAudioRxTime(0),
      mFirstVideoRxTime(0),
      mAudioClockRate(48000),
      a_offset_pts(0),
      mLastAudioPts(0),
      v_offset_pts(0),
      mLastVideoPts(0),
      sr_state(0),
      ntp_to_pts(0),
      mStatistics(statistics),
      mLastRebaseTime(0),
      mAudioSrUts(0),
      mAudioSrNtp(0),
      mVideoSrUts(0),
      mVideoSrNtp(0),
      mCheckAudioUts(0),
      mCheckAudioPts(0),
      mCheckVideoUts(0),
      mCheckVideoPts(0),
      mEnable(enable) {}

// If audio comes first at rxMs 5000, its pts start at 5000; with audio at 5020 when the first
// video packet arrives, video starts at 5020, whatever its RTP timestamp is.
void AVSync::onPacketReceived(uint32_t, int kind, int64_t uts, int64_t rxMs) {
    int64_t anchor = rxMs > kAnchorShiftMs ? rxMs - kAnchorShiftMs : rxMs;
    osal::lock_guard<osal::mutex> lock(mTimingLock);
    if (kind == kAudioKind) {
        if (mFirstAudioRxTime == 0) {
            mFirstAudioRxTime = rxMs;
            // Without a pts from the other kind, this arrival stands in for it and becomes the
            // anchor of both lines.
            if (mLastVideoPts == 0) {
                mLastVideoPts = anchor;
            }
            a_offset_pts = mLastVideoPts - uts * 1000 / mAudioClockRate;
        }
        mLastAudioPts = a_offset_pts + uts * 1000 / mAudioClockRate;
    } else if (kind == kVideoKind) {
        if (mFirstVideoRxTime == 0) {
            mFirstVideoRxTime = rxMs;
            if (mLastAudioPts == 0) {
                mLastAudioPts = anchor;
            }
            v_offset_pts = mLastAudioPts - uts / kVideoClockKhz;
        }
        mLastVideoPts = v_offset_pts + uts / kVideoClockKhz;
    }
}

// The audio report moves no audio pts; its bit in sr_state is what lets getVideoPtsWithUts switch
// to the report line once the video bit is there too.
void AVSync::set_audio_sr(int64_t ntpMs, uint32_t, int64_t uts, int64_t) {
    osal::lock_guard<osal::mutex> lock(mTimingLock);
    mAudioSrUts = uts;
    mAudioSrNtp = ntpMs;
    sr_state |= 1;
}

// The first report only starts the timer and is not stored. Received at 1000, it sets
// mLastRebaseTime to -89000, so a report at 31000 is the first to reach 120000 and be taken.
void AVSync::set_video_sr(int64_t ntpMs, uint32_t, int64_t uts, int64_t rxMs) {
    osal::lock_guard<osal::mutex> lock(mTimingLock);
    if (mLastRebaseTime == 0) {
        // The first rebase is due 30 s after the first report.
        mLastRebaseTime = rxMs - kFirstRebaseHoldMs;
        return;
    }
    if (rxMs - mLastRebaseTime < kRebaseIntervalMs) {
        return;
    }
    mLastRebaseTime = rxMs;
    // Zero makes the next getVideoPtsWithUts work out the shift again for the new report, so the
    // new line starts at the pts the packet offset gives there.
    ntp_to_pts = 0;
    mVideoSrUts = uts;
    mVideoSrNtp = ntpMs;
    sr_state |= 2;
}

int64_t AVSync::UnwrapAudio(uint32_t ts) {
    osal::lock_guard<osal::mutex> lock(mStatisticsLock);
    if (mStatistics == nullptr) {
        return 0;
    }
    return static_cast<int64_t>(mStatistics->mAudioStat.unwrap_ts(ts));
}

int64_t AVSync::UnwrapVideo(uint32_t ts) {
    osal::lock_guard<osal::mutex> lock(mStatisticsLock);
    if (mStatistics == nullptr) {
        return 0;
    }
    return static_cast<int64_t>(mStatistics->mVideoStat.unwrap_ts(ts));
}

int64_t AVSync::getUnwrappedAudioTs(uint32_t ts) { return UnwrapAudio(ts); }

int64_t AVSync::getAudioPts(uint32_t ts) {
    int64_t uts = UnwrapAudio(ts);
    int64_t offset = 0;
    int64_t rate = 0;
    {
        osal::lock_guard<osal::mutex> lock(mTimingLock);
        offset = a_offset_pts;
        rate = mAudioClockRate;
    }
    // Disabled, the pts is the RTP time itself without the unwrap offset: 2^32 + 48000 at 48000 Hz
    // gives 1000 ms.
    if (!mEnable) {
        return (uts * 1000 - kUnwrapOffset * 1000) / rate;
    }
    int64_t pts = offset + uts * 1000 / rate;
    // A repeated timestamp has nothing new to check and leaves the last stamp as it is.
    if (uts == mCheckAudioUts) {
        return pts;
    }
    if (mCheckAudioUts != 0) {
        // From uts 96000 at pts 7000, uts 96960 at 48000 Hz predicts 7020; a pts of 7200 is 180
        // off and is logged, yet still returned unchanged.
        int64_t calcError = llabs((uts - mCheckAudioUts) * 1000 / rate + mCheckAudioPts - pts);
        if (calcError > kJumpLimitMs) {
            printf(
                "AVSync: getAudioPts pts=%lld last_pts=%lld uts=%lld last_uts=%lld "
                "a_offset_pts=%lld calc_error=%lld\n",
                static_cast<long long>(pts), static_cast<long long>(mCheckAudioPts),
                static_cast<long long>(uts), static_cast<long long>(mCheckAudioUts),
                static_cast<long long>(offset), static_cast<long long>(calcError));
        }
    }
    mCheckAudioUts = uts;
    mCheckAudioPts = pts;
    return pts;
}

int64_t AVSync::getVideoPts(uint32_t ts) { return getVideoPtsWithUts(UnwrapVideo(ts)); }

int64_t AVSync::getVideoPtsWithUts(int64_t uts) {
    if (!mEnable) {
        return (uts - kUnwrapOffset) / kVideoClockKhz;
    }
    int64_t pts = 0;
    int64_t offset = 0;
    int state = 0;
    int64_t ntpToPts = 0;
    {
        osal::lock_guard<osal::mutex> lock(mTimingLock);
        offset = v_offset_pts;
        pts = offset + uts / kVideoClockKhz;
        // Example: a report pairs uts 900000 with NTP 50000. For uts 909000 the report line gives
        // 50100; if the packet line gives 7100, the shift becomes -43000, and uts 918000 then
        // yields 7200.
        if (sr_state == 3) {
            int64_t reportLine = (uts - mVideoSrUts) / kVideoClockKhz + mVideoSrNtp;
            if (ntp_to_pts == 0) {
                ntp_to_pts = pts - reportLine;
            }
            pts = reportLine + ntp_to_pts;
        }
        // Copied under the lock so that the log below can print them after it is released.
        state = sr_state;
        ntpToPts = ntp_to_pts;
    }
    if (uts == mCheckVideoUts) {
        return pts;
    }
    if (mCheckVideoUts != 0) {
        int64_t calcError = llabs((uts - mCheckVideoUts) / kVideoClockKhz + mCheckVideoPts - pts);
        if (calcError > kJumpLimitMs) {
            printf(
                "AVSync: getVideoPts pts=%lld last_pts=%lld uts=%lld last_uts=%lld "
                "v_offset_pts=%lld calc_error=%lld sr_state %d ntp_to_pts %lld %lld\n",
                static_cast<long long>(pts), static_cast<long long>(mCheckVideoPts),
                static_cast<long long>(uts), static_cast<long long>(mCheckVideoUts),
                static_cast<long long>(offset), static_cast<long long>(calcError), state,
                static_cast<long long>(ntpToPts), static_cast<long long>(OS_GetTickCount()));
        }
    }
    mCheckVideoUts = uts;
    mCheckVideoPts = pts;
    return pts;
}

// a_offset_pts is worked out with the rate in force at the first audio packet and is not redone
// here, so the rate belongs in place before that packet.
void AVSync::SetAudioRtpClockRate(int rate) {
    if (rate <= 0) {
        return;
    }
    {
        osal::lock_guard<osal::mutex> lock(mTimingLock);
        mAudioClockRate = rate;
    }
    osal::lock_guard<osal::mutex> g(mStatisticsLock);
    if (mStatistics != nullptr) {
        mStatistics->SetAudioRtpClockRate(rate);
    }
}

// Returns 0 until the first audio packet has arrived.
int64_t AVSync::GetFirstAudioPacketRxTime() {
    osal::lock_guard<osal::mutex> lock(mTimingLock);
    return mFirstAudioRxTime;
}

int64_t AVSync::GetFirstVideoPacketRxTime() {
    osal::lock_guard<osal::mutex> lock(mTimingLock);
    return mFirstVideoRxTime;
}
