#pragma once

// Common presentation clock for a subscription's audio and video.

#include <cstdint>

#include "osal/osal.h"

namespace vexqorm {
class AVPacketsStatistcs;
}

// Maps the unwrapped RTP timestamps of a subscription's audio and video onto one millisecond
// presentation clock. The first packet of each kind is anchored to the other kind's latest pts
// (or to its arrival); video sender reports may rebase the video line on the sender's clock.
class AVSync {
public:
    static constexpr int kAudioKind = 0;
    static constexpr int kVideoKind = 1;

    // `statistics` is not owned; its streams unwrap the timestamps passed as RTP values. The
    // engine context is not used.
    AVSync(void* context, vexqorm::AVPacketsStatistcs* statistics, bool enable);
    AVSync(const AVSync&) = delete;
    AVSync& operator=(const AVSync&) = delete;

    void onPacketReceived(uint32_t ssrc, int kind, int64_t uts, int64_t rxMs);
    // ntpMs: the report's NTP time in ms; uts: its RTP timestamp unwrapped.
    void set_audio_sr(int64_t ntpMs, uint32_t rtpTs, int64_t uts, int64_t rxMs);
    void set_video_sr(int64_t ntpMs, uint32_t rtpTs, int64_t uts, int64_t rxMs);

    int64_t getUnwrappedAudioTs(uint32_t ts);
    int64_t getAudioPts(uint32_t ts);
    int64_t getVideoPts(uint32_t ts);
    int64_t getVideoPtsWithUts(int64_t uts);

    // Rates of 0 or below are refused: the rate divides every audio timestamp.
    void SetAudioRtpClockRate(int rate);
    int64_t GetFirstAudioPacketRxTime();
    int64_t GetFirstVideoPacketRxTime();

private:
    int64_t UnwrapAudio(uint32_t ts);
    int64_t UnwrapVideo(uint32_t ts);

    int64_t mFirstAudioRxTime VEX_GUARDED_BY(mTimingLock);
    int64_t mFirstVideoRxTime VEX_GUARDED_BY(mTimingLock);
    int mAudioClockRate VEX_GUARDED_BY(mTimingLock);
    int64_t a_offset_pts VEX_GUARDED_BY(mTimingLock);
    int64_t mLastAudioPts VEX_GUARDED_BY(mTimingLock);
    int64_t v_offset_pts VEX_GUARDED_BY(mTimingLock);
    int64_t mLastVideoPts VEX_GUARDED_BY(mTimingLock);
    int sr_state VEX_GUARDED_BY(mTimingLock);
    int64_t ntp_to_pts VEX_GUARDED_BY(mTimingLock);
    osal::mutex mTimingLock;
    osal::mutex mStatisticsLock;
    vexqorm::AVPacketsStatistcs* mStatistics VEX_GUARDED_BY(mStatisticsLock);
    int64_t mLastRebaseTime VEX_GUARDED_BY(mTimingLock);
    int64_t mAudioSrUts VEX_GUARDED_BY(mTimingLock);
    int64_t mAudioSrNtp VEX_GUARDED_BY(mTimingLock);
    int64_t mVideoSrUts VEX_GUARDED_BY(mTimingLock);
    int64_t mVideoSrNtp VEX_GUARDED_BY(mTimingLock);
    // Jump checks: each used only by the thread that asks for that kind's pts.
    int64_t mCheckAudioUts;
    int64_t mCheckAudioPts;
    int64_t mCheckVideoUts;
    int64_t mCheckVideoPts;
    const bool mEnable;
};
