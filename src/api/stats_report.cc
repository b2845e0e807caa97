/*
 * Builds the periodic statistics lines of a connection, posts them as engine messages and logs
 * them. On a worker turn the context's method asks StatisticsReportDue whether the interval has
 * passed, then hands the user list and the elapsed time to PostStatisticsReport. For each listed
 * user that function fills a snapshot struct from the store, resets the user's counters and
 * formats the struct as comma-separated name:value text. Counters become rates over the elapsed
 * time and start again after a report, while state values are read as they stand and are not reset
 * here. A user's lines in one report must therefore come from one snapshot, as a second read would
 * find the counters already reset.
 */
#include "api/stats_report.h"

#include <cstdarg>
#include <cstdio>
#include <string>

#include "api/qorm_context0.h"
#include "api/qorm_context1.h"
#include "api/user_media_data.h"
#include "base/engine_messages.h"
#include "base/engine_service.h"
#include "base/store_handle.h"
#include "participants/session_controller.h"
#include "signalling/wire/media_params.h"

namespace {

// Subscribed users are numbered from 11 up, so any uid up to this one is one of the
// connection's own publishers.
constexpr uint32_t kLastPublisherUid = 9;

// One publisher's values for one interval, filled by ReadPublisher and printed by PublisherLine.
// The defaults are what gets printed for a missing stream: without video the line still carries
// the H264 codec type and zero rates. The line has no flag for hasVideo or hasAudio, so a codec
// type in it does not prove that the stream exists.
struct PubStreamStatistics {
    uint32_t uid = 0;
    uint32_t recoveryLossRate = 0;
    uint32_t lossRate = 0;
    int64_t rtt = 0;
    int64_t stableTargetRate = 0;
    bool hasVideo = false;
    uint32_t videoCodecType = brix::kRtcpAppVideoCodecH264;
    uint64_t videoInKbps = 0;
    uint64_t videoOutKbps = 0;
    uint64_t videoNackPerSec = 0;
    uint64_t videoResendKbps = 0;
    uint32_t videoLossRate = 0;
    uint32_t frameIntervalAvg = 0;
    uint32_t frameIntervalMax = 0;
    uint32_t frameIntervalMin = 0;
    bool hasAudio = false;
    uint32_t audioCodecType = brix::kRtcpAppAudioCodecAAC;
    uint64_t audioInKbps = 0;
    uint64_t audioOutKbps = 0;
    uint64_t audioNackPerSec = 0;
    uint64_t audioResendKbps = 0;
    uint32_t audioLossRate = 0;
    // Time of the previous report, which is where this interval began; printed as "ltm".
    int64_t intervalStart = 0;
    int64_t lossBweRate = 0;
    int64_t delayBweRate = 0;
    int64_t linkCapacityRate = 0;
    int64_t ackRate = 0;
    int64_t remoteVideoRate = 0;
    int64_t paddingKbps = 0;
    int64_t audioSendRate = 0;
    int64_t videoSendRate = 0;
    int64_t lostTwccRtpCount = 0;
};

// One subscribed user's values for one interval. Both the long and the short line are printed from
// the same instance, so they agree with each other.
struct StreamStatistics {
    uint32_t uid = 0;
    bool hasVideo = false;
    uint32_t videoCodecType = brix::kRtcpAppVideoCodecH264;
    uint32_t width = 0;
    uint32_t height = 0;
    // Kept as a fraction, unlike the other rates, because key frames often come less than once a
    // second.
    float keyFramesPerSec = 0;
    uint32_t videoKbps = 0;
    int64_t videoLostPerSec = 0;
    uint64_t videoPktPerSec = 0;
    uint64_t videoFramePerSec = 0;
    uint64_t videoNackPerSec = 0;
    uint32_t gop = 0;
    int64_t jank = 0;
    bool hasAudio = false;
    // This and the next two defaults are printed only for a user without audio. Once "have_audio"
    // is set the store values replace them, and a key missing there then gives 0, not 2 or 44100.
    uint32_t channels = 2;
    uint32_t sampleRate = 44100;
    uint32_t audioCodecType = brix::kRtcpAppAudioCodecAAC;
    uint32_t audioKbps = 0;
    uint64_t audioLostPerSec = 0;
    uint64_t audioPktPerSec = 0;
    uint64_t audioNackPerSec = 0;
    int64_t cacheDuration = 0;
    int64_t latencyAvg = 0;
    int64_t latencyMax = 0;
    int64_t latencyMin = 0;
    int64_t audioQueueMs = 0;
    int64_t videoQueueMs = 0;
    int64_t intervalStart = 0;
    // The vjb fields stay 0 unless the dynamic jitter buffer setting was on for this report.
    uint32_t vjbTargetDelay = 0;
    uint32_t vjbDelayByNetwork = 0;
    uint32_t vjbDelayByJitter = 0;
    uint32_t vjbLossPercent = 0;
    uint32_t vjbMinRtt = 0;
    uint32_t vjbMaxRtt = 0;
};

// The format attribute lets the compiler check the arguments against the format, which is why
// 64-bit values are cast to the long long types that %lld and %llu expect.
void Appendf(std::string& out, const char* format, ...) __attribute__((format(printf, 2, 3)));
// Appends one formatted piece of at most 511 characters; longer output is cut, not split. The
// limit holds for each call and not for the whole line, so long lines are built from several
// calls.
void Appendf(std::string& out, const char* format, ...) {
    char piece[512];
    va_list args;
    va_start(args, format);
    int n = vsnprintf(piece, sizeof(piece), format, args);
    va_end(args);
    // vsnprintf returns a negative number on an error, and then nothing is appended.
    if (n > 0) {
        // The return value is the length the full text would have had, so it can exceed the
        // buffer. With n = 600 only the 511 characters in front of the terminator are taken; using
        // n itself would read past the end of piece.
        out.append(piece, static_cast<size_t>(n) < sizeof(piece) ? n : sizeof(piece) - 1);
    }
}

// State values are kept in 32 bits, as the writers store them.
int64_t State32(const Plexa::StoreHandle& state, const char* key) {
    // A missing key gives 0. The narrowing keeps the low 32 bits: a stored 4294967295 becomes -1
    // here, and a caller that casts the result to uint32_t gets 4294967295 back.
    return static_cast<int32_t>(state.GetInt64(key, 0));
}

// True only for the exact text "true"; a missing key counts as absent.
bool Present(const Plexa::StoreHandle& state, const char* key) {
    return state.GetString(key, "false") == "true";
}

// Rates over the elapsed milliseconds, computed in double and truncated toward zero.
int64_t Kbps(const Plexa::StoreHandle& counters, const char* key, int64_t elapsed) {
    // Elapsed must not be 0 here or in PerSec, which PostStatisticsReport ensures before any read.
    // A kilobit is 1024 bits: 512000 bytes in 4000 ms are 512000 * 8 * 1000 / 1024 / 4000 = 1000.
    double bytes = static_cast<double>(counters.GetInt64(key, 0));
    return static_cast<int64_t>(bytes * 8 * 1000 / 1024 / static_cast<double>(elapsed));
}

// The fraction is dropped, so rare events vanish: 10 in 4000 ms give 2, and 3 in 4000 ms give 0.
int64_t PerSec(const Plexa::StoreHandle& counters, const char* key, int64_t elapsed) {
    double count = static_cast<double>(counters.GetInt64(key, 0));
    return static_cast<int64_t>(count * 1000 / static_cast<double>(elapsed));
}

// Reads state and counters of one publisher and then resets the counters, so a call has a side
// effect and must happen once per user and report.
PubStreamStatistics ReadPublisher(QormContext0* ctx, uint32_t uid, int64_t lastReportTime,
                                  int64_t elapsed) {
    PubStreamStatistics s;
    s.uid = uid;
    s.intervalStart = lastReportTime;
    // Two views of the same user's store entries: state holds current values, counters hold
    // amounts gathered since the last reset.
    Plexa::StoreHandle state(ctx, uid, Plexa::StoreHandle::kState);
    Plexa::StoreHandle counters(ctx, uid, Plexa::StoreHandle::kCounters);
    s.stableTargetRate = State32(state, "stable_target_rate_bps");
    s.rtt = State32(state, "round_trip_time");
    s.recoveryLossRate = static_cast<uint32_t>(State32(state, "recovery_loss_rate"));
    s.lossRate = static_cast<uint32_t>(State32(state, "loss_rate"));
    // The video keys are read only when the stream is marked present; otherwise the struct's
    // defaults stand. The audio block below works the same way.
    if (Present(state, "have_video")) {
        s.hasVideo = true;
        s.videoCodecType = static_cast<uint32_t>(State32(state, "video_codec_type"));
        s.videoInKbps = static_cast<uint64_t>(Kbps(counters, "video_in_bytes", elapsed));
        s.videoResendKbps = static_cast<uint64_t>(Kbps(counters, "video_resend_bytes", elapsed));
        s.videoOutKbps = static_cast<uint64_t>(Kbps(counters, "video_out_bytes", elapsed));
        s.videoNackPerSec = static_cast<uint64_t>(PerSec(counters, "video_nack_count", elapsed));
        s.videoLossRate = static_cast<uint32_t>(State32(state, "video_loss_rate"));
        s.frameIntervalAvg = static_cast<uint32_t>(State32(state, "frame_interval_avg"));
        s.frameIntervalMax = static_cast<uint32_t>(State32(state, "frame_interval_max"));
        s.frameIntervalMin = static_cast<uint32_t>(State32(state, "frame_interval_min"));
    }
    if (Present(state, "have_audio")) {
        s.hasAudio = true;
        s.audioCodecType = static_cast<uint32_t>(State32(state, "audio_codec_type"));
        s.audioInKbps = static_cast<uint64_t>(Kbps(counters, "audio_in_bytes", elapsed));
        s.audioResendKbps = static_cast<uint64_t>(Kbps(counters, "audio_resend_bytes", elapsed));
        s.audioOutKbps = static_cast<uint64_t>(Kbps(counters, "audio_out_bytes", elapsed));
        s.audioNackPerSec = static_cast<uint64_t>(PerSec(counters, "audio_nack_count", elapsed));
        s.audioLossRate = static_cast<uint32_t>(State32(state, "audio_loss_rate"));
    }
    // The estimates from here on do not depend on the presence flags, so a publisher that has
    // neither audio nor video marked still reports them.
    s.lossBweRate = State32(state, "loss_bwe_rate_bps");
    s.delayBweRate = State32(state, "delay_bwe_rate_bps");
    s.linkCapacityRate = State32(state, "link_capacity_rate_bps");
    s.ackRate = State32(state, "ack_rate_bps");
    s.remoteVideoRate = State32(state, "remote_video_bps");
    s.paddingKbps = Kbps(counters, "padding_rate_bps", elapsed);
    s.audioSendRate = State32(state, "audio_send_rate_bps");
    s.videoSendRate = State32(state, "video_send_rate_bps");
    s.lostTwccRtpCount = State32(state, "lost_twcc_rtp_count");
    // Has to stay behind the last counter read above. Resetting earlier would lose this interval's
    // amounts, and leaving it out would count them again in the next report.
    counters.Reset();
    return s;
}

// Every field is written whether or not its stream exists, so the set and order of the names are
// the same for each publisher. The line ends with a comma.
std::string PublisherLine(const PubStreamStatistics& s) {
    std::string line;
    Appendf(line, "id:%u,", s.uid);
    Appendf(line, "stableTargetRateBps:%lld,", static_cast<long long>(s.stableTargetRate));
    Appendf(line, "rtt:%lld,", static_cast<long long>(s.rtt));
    Appendf(line, "recoveryLostRate:%u,", s.recoveryLossRate);
    Appendf(line, "lostrate:%u,", s.lossRate);
    Appendf(line, "vc:%u,", s.videoCodecType);
    Appendf(line, "vidkbpsin:%llu,", static_cast<unsigned long long>(s.videoInKbps));
    Appendf(line, "vidResendKbps:%lld,", static_cast<long long>(s.videoResendKbps));
    Appendf(line, "vidkbpsout:%lld,", static_cast<long long>(s.videoOutKbps));
    Appendf(line, "vidnackpersec:%lld,", static_cast<long long>(s.videoNackPerSec));
    Appendf(line, "videolossrate:%u,", s.videoLossRate);
    Appendf(line, "vidAvgInterval:%u,", s.frameIntervalAvg);
    Appendf(line, "vidMaxInterval:%u,", s.frameIntervalMax);
    Appendf(line, "vidMinInterval:%u,", s.frameIntervalMin);
    Appendf(line, "ac:%u,", s.audioCodecType);
    Appendf(line, "audkbpsin:%llu,", static_cast<unsigned long long>(s.audioInKbps));
    Appendf(line, "audResendKbps:%lld,", static_cast<long long>(s.audioResendKbps));
    Appendf(line, "audkbpsout:%lld,", static_cast<long long>(s.audioOutKbps));
    Appendf(line, "audnackpersec:%lld,", static_cast<long long>(s.audioNackPerSec));
    Appendf(line, "audiolossrate:%u,", s.audioLossRate);
    Appendf(line, "ltm:%lld,", static_cast<long long>(s.intervalStart));
    Appendf(line, "lossBweRateBps:%lld,", static_cast<long long>(s.lossBweRate));
    Appendf(line, "delayBweRateBps:%lld,", static_cast<long long>(s.delayBweRate));
    Appendf(line, "linkCapacityRateBps:%lld,", static_cast<long long>(s.linkCapacityRate));
    Appendf(line, "ackRateBps:%lld,", static_cast<long long>(s.ackRate));
    Appendf(line, "remoteVideoBps:%lld,", static_cast<long long>(s.remoteVideoRate));
    Appendf(line, "paddingRateBps:%lld,", static_cast<long long>(s.paddingKbps));
    Appendf(line, "audioSendRateBps:%lld,", static_cast<long long>(s.audioSendRate));
    Appendf(line, "videoSendRateBps:%lld,", static_cast<long long>(s.videoSendRate));
    Appendf(line, "lostTwccRtpCount:%lld,", static_cast<long long>(s.lostTwccRtpCount));
    return line;
}

// Collects one subscribed user's values from two places, the user's output buffers and the store,
// and resets the store counters at the end. The same once-per-report rule holds as for
// ReadPublisher.
StreamStatistics ReadSubscriber(QormContext0* ctx, uint32_t uid, int64_t lastReportTime,
                                int64_t elapsed, bool dynamicJitterBuffer) {
    StreamStatistics s;
    s.uid = uid;
    s.intervalStart = lastReportTime;
    // The user lock is held only for the three output-buffer values.
    if (UserMediaData* user = ctx->LockUser(uid, false)) {
        // A null user skips this block, and the line then reports 0 for the jank time and both
        // queue lengths. A user that was returned has to be handed back through UnlockUser, so no
        // return may be added in between.
        s.jank = user->GetJankTime(true);
        s.audioQueueMs = user->GetAudioQueueLengthMs();
        s.videoQueueMs = user->GetVideoQueueLengthMs();
        ctx->UnlockUser(user);
    }
    Plexa::StoreHandle state(ctx, uid, Plexa::StoreHandle::kState);
    Plexa::StoreHandle counters(ctx, uid, Plexa::StoreHandle::kCounters);
    if (Present(state, "have_video")) {
        s.hasVideo = true;
        s.videoCodecType = static_cast<uint32_t>(State32(state, "video_codec_type"));
        s.width = static_cast<uint32_t>(State32(state, "video_width"));
        s.height = static_cast<uint32_t>(State32(state, "video_height"));
        // Computed here and not with PerSec, which would truncate: one key frame in 4000 ms is
        // 0.25 per second, printed as "0.25", where PerSec would give 0.
        s.keyFramesPerSec =
            static_cast<float>(static_cast<double>(counters.GetInt64("video_keyframe_count", 0)) *
                               1000 / static_cast<double>(elapsed));
        s.videoKbps = static_cast<uint32_t>(Kbps(counters, "video_receive_byte_count", elapsed));
        s.videoLostPerSec = PerSec(counters, "video_packet_lost_count", elapsed);
        s.videoPktPerSec =
            static_cast<uint64_t>(PerSec(counters, "video_received_pkt_count", elapsed));
        s.videoFramePerSec =
            static_cast<uint64_t>(PerSec(counters, "video_received_frame_count", elapsed));
        s.videoNackPerSec = static_cast<uint64_t>(PerSec(counters, "video_nack_count", elapsed));
        s.gop = static_cast<uint32_t>(State32(state, "gop"));
        // The latencies are read at full 64-bit width, without State32. They sit in the video
        // block, so a user without video reports them as 0.
        s.latencyAvg = state.GetInt64("va_latency_avg", 0);
        s.latencyMax = state.GetInt64("va_latency_max", 0);
        s.latencyMin = state.GetInt64("va_latency_min", 0);
    }
    if (Present(state, "have_audio")) {
        s.hasAudio = true;
        s.channels = static_cast<uint32_t>(State32(state, "audio_channels"));
        s.sampleRate = static_cast<uint32_t>(State32(state, "audio_samplerate"));
        s.audioCodecType = static_cast<uint32_t>(State32(state, "audio_codec_type"));
        s.audioKbps = static_cast<uint32_t>(Kbps(counters, "audio_receive_byte_count", elapsed));
        s.audioLostPerSec =
            static_cast<uint64_t>(PerSec(counters, "audio_packet_lost_count", elapsed));
        s.audioPktPerSec =
            static_cast<uint64_t>(PerSec(counters, "audio_received_pkt_count", elapsed));
        s.audioNackPerSec = static_cast<uint64_t>(PerSec(counters, "audio_nack_count", elapsed));
    }
    // Read whether or not a stream is marked present.
    s.cacheDuration = state.GetInt64("jitterbuffer_length", 0);
    // With the setting off the keys are not read at all, so values left in the store do not reach
    // the report.
    if (dynamicJitterBuffer) {
        s.vjbTargetDelay = static_cast<uint32_t>(State32(state, "vjb_target_delay"));
        s.vjbDelayByNetwork = static_cast<uint32_t>(State32(state, "vjb_delay_by_network"));
        s.vjbDelayByJitter = static_cast<uint32_t>(State32(state, "vjb_delay_by_jitter"));
        s.vjbLossPercent = static_cast<uint32_t>(State32(state, "vjb_loss_precent"));
        s.vjbMinRtt = static_cast<uint32_t>(State32(state, "vjb_min_rtt"));
        s.vjbMaxRtt = static_cast<uint32_t>(State32(state, "vjb_max_rtt"));
    }
    // Comes after all counter reads, so the next interval begins with fresh amounts. The state
    // values are not reset here.
    counters.Reset();
    return s;
}

// The detailed form, which goes to the log and into the general statistics message. It alone of
// the two subscriber lines carries the presence flags, the packet and NACK rates and the report
// time; gop and the interval start are only in the short line.
std::string SubscriberLongLine(const StreamStatistics& s, int64_t now, int64_t elapsed,
                               bool dynamicJitterBuffer) {
    std::string line;
    // The line is split over four calls so that each piece stays within Appendf's buffer. A field
    // added to one of them has to fit there too, or the end of that piece is cut.
    Appendf(line,
            "ts:%llu,id:%u,haveVideo:%d,videoCodecType:%u,width:%u,height:%u,"
            "receivedKeyFramePerSec:%.2f,receivedVideoKbps:%u,videoPktLostPerSec:%lld,"
            "receivedVideoPktPerSec:%llu,receivedVideoFramePerSec:%llu,videoNackPerSec:%llu,",
            static_cast<unsigned long long>(now), s.uid, s.hasVideo ? 1 : 0, s.videoCodecType,
            s.width, s.height, static_cast<double>(s.keyFramesPerSec), s.videoKbps,
            static_cast<long long>(s.videoLostPerSec),
            static_cast<unsigned long long>(s.videoPktPerSec),
            static_cast<unsigned long long>(s.videoFramePerSec),
            static_cast<unsigned long long>(s.videoNackPerSec));
    Appendf(line,
            "haveAudio:%d,channels:%u,sampleRate:%u,codecType:%u,receivedAudioKbps:%u,"
            "audioPktLostPerSec:%llu,receivedAudioPktPerSec:%llu,audioNackPerSec:%llu,",
            s.hasAudio ? 1 : 0, s.channels, s.sampleRate, s.audioCodecType, s.audioKbps,
            static_cast<unsigned long long>(s.audioLostPerSec),
            static_cast<unsigned long long>(s.audioPktPerSec),
            static_cast<unsigned long long>(s.audioNackPerSec));
    Appendf(line,
            "cacheDuration:%lld,jank:%lld,vaLatencyAvg:%lld,vaLatencyMax:%lld,vaLatencyMin:%lld,"
            "audioQueueDuration:%lld,videoQueueDuration:%lld,",
            static_cast<long long>(s.cacheDuration), static_cast<long long>(s.jank),
            static_cast<long long>(s.latencyAvg), static_cast<long long>(s.latencyMax),
            static_cast<long long>(s.latencyMin), static_cast<long long>(s.audioQueueMs),
            static_cast<long long>(s.videoQueueMs));
    // The vjb values are printed as signed numbers here and as unsigned ones in the short line, so
    // a stored -1 shows as -1 here and as 4294967295 there. This last piece ends without a comma,
    // unlike the short line.
    Appendf(line,
            "enable_dynamic_jitter_buffer:%d,vjb_target_delay:%d,vjb_delay_by_network:%d,"
            "vjb_delay_by_jitter:%d,vjb_loss_precent:%d,vjb_min_rtt:%d,vjb_max_rtt:%d,"
            "timeInterval:%lld",
            dynamicJitterBuffer ? 1 : 0, static_cast<int>(s.vjbTargetDelay),
            static_cast<int>(s.vjbDelayByNetwork), static_cast<int>(s.vjbDelayByJitter),
            static_cast<int>(s.vjbLossPercent), static_cast<int>(s.vjbMinRtt),
            static_cast<int>(s.vjbMaxRtt), static_cast<long long>(elapsed));
    return line;
}

// The compact form for the subscribe statistics message. It has no presence flags: a user without
// audio still shows the default codec, sample rate and channel count.
std::string SubscriberShortLine(const StreamStatistics& s) {
    std::string line;
    Appendf(line, "id:%u,", s.uid);
    Appendf(line, "vc:%u,", s.videoCodecType);
    Appendf(line, "w:%u,", s.width);
    Appendf(line, "h:%u,", s.height);
    Appendf(line, "gop:%u,", s.gop);
    Appendf(line, "fps:%llu,", static_cast<unsigned long long>(s.videoFramePerSec));
    Appendf(line, "vbps:%u,", s.videoKbps);
    Appendf(line, "vloss:%lld,", static_cast<long long>(s.videoLostPerSec));
    Appendf(line, "ac:%u,", s.audioCodecType);
    Appendf(line, "sr:%u,", s.sampleRate);
    Appendf(line, "ch:%u,", s.channels);
    Appendf(line, "abps:%u,", s.audioKbps);
    Appendf(line, "aloss:%lld,", static_cast<long long>(s.audioLostPerSec));
    Appendf(line, "jb:%lld,", static_cast<long long>(s.cacheDuration));
    Appendf(line, "aql:%lld,", static_cast<long long>(s.audioQueueMs));
    Appendf(line, "vql:%lld,", static_cast<long long>(s.videoQueueMs));
    Appendf(line, "latavg:%lld,", static_cast<long long>(s.latencyAvg));
    Appendf(line, "latmax:%lld,", static_cast<long long>(s.latencyMax));
    Appendf(line, "latmin:%lld,", static_cast<long long>(s.latencyMin));
    Appendf(line, "jnk:%lld,", static_cast<long long>(s.jank));
    Appendf(line, "jbt:%u,", s.vjbTargetDelay);
    Appendf(line, "jbtn:%u,", s.vjbDelayByNetwork);
    Appendf(line, "jbtj:%u,", s.vjbDelayByJitter);
    Appendf(line, "jbloss:%u,", s.vjbLossPercent);
    // "jbsrtt" carries the smallest and "jblrtt" the largest round-trip time of the jitter buffer
    // values.
    Appendf(line, "jbsrtt:%u,", s.vjbMinRtt);
    Appendf(line, "jblrtt:%u,", s.vjbMaxRtt);
    Appendf(line, "ltm:%lld,", static_cast<long long>(s.intervalStart));
    return line;
}

}  // namespace

// Returns the milliseconds to report on, or 0 when no report is due. When one is due
// lastReportTime is left unchanged, because the caller still needs it as the start of the interval
// and moves it afterwards.
int64_t StatisticsReportDue(int64_t now, int64_t interval, int64_t& lastReportTime) {
    // 0 means that no time base exists yet. The first call only sets it, so the first report comes
    // a full interval later and not at once with a meaningless elapsed time.
    if (lastReportTime == 0) {
        lastReportTime = now;
        return 0;
    }
    int64_t elapsed = now - lastReportTime;
    // The first test also covers an interval of 0 or less, where the second alone would let an
    // elapsed time of 0 through to the divisions. With an interval of 4000 and a last report at
    // 10000, a call at 13960 gives 0 and one at 14010 gives 4010.
    if (elapsed <= 0 || elapsed < interval) {
        return 0;
    }
    // The real elapsed time and not the nominal interval, so a late turn does not inflate the
    // rates. Several missed intervals become one longer report.
    return elapsed;
}

// Handles the users in list order, on the calling thread. The caller supplies the times, so all
// users of one report share the same now, interval start and elapsed time.
void PostStatisticsReport(QormContext0* ctx, const std::vector<uint32_t>& users, int64_t now,
                          int64_t lastReportTime, int64_t elapsed, bool dynamicJitterBuffer) {
    // A positive elapsed time is the precondition of every rate below, as all of them divide by
    // it.
    if (ctx == nullptr || elapsed <= 0) {
        return;
    }
    // The counters under uid 0 are cleared without being reported, even when the user list is
    // empty.
    Plexa::StoreHandle(ctx, 0, Plexa::StoreHandle::kCounters).Reset();
    for (uint32_t uid : users) {
        // A uid from 1 to 9 takes the publisher path; any other value, 0 included, is read as a
        // subscriber.
        if (uid >= 1 && uid <= kLastPublisherUid) {
            PubStreamStatistics s = ReadPublisher(ctx, uid, lastReportTime, elapsed);
            // The same text is used three times, in two messages with different ids and in the
            // log, so changing its format affects all three.
            std::string line = PublisherLine(s);
            vexqorm::EngineService::PostEngineMessage(ctx, vexqorm::kEngineMsgPublishStatistics, "",
                                                      uid, line.c_str());
            vexqorm::EngineService::MyPrintf(ctx, vexqorm::EngineService::kLogInfo,
                                             "publish statistics %s\n", line.c_str());
            vexqorm::EngineService::PostEngineMessage(ctx, vexqorm::kEngineMsgStatistics, "", uid,
                                                      line.c_str());
        } else {
            StreamStatistics s =
                ReadSubscriber(ctx, uid, lastReportTime, elapsed, dynamicJitterBuffer);
            std::string line = SubscriberLongLine(s, now, elapsed, dynamicJitterBuffer);
            vexqorm::EngineService::MyPrintf(ctx, vexqorm::EngineService::kLogInfo,
                                             "statistics %s\n", line.c_str());
            vexqorm::EngineService::PostEngineMessage(ctx, vexqorm::kEngineMsgStatistics, "", uid,
                                                      line.c_str());
            // Built from the snapshot already taken. Another ReadSubscriber call at this point
            // would see counters that have just been reset.
            std::string brief = SubscriberShortLine(s);
            vexqorm::EngineService::PostEngineMessage(ctx, vexqorm::kEngineMsgSubscribeStatistics,
                                                      "", uid, brief.c_str());
        }
    }
}

void QormContext1::collectAndProcessProfilingData() {
    // The clock is read once, and this value also becomes the next interval's start, so intervals
    // join without a gap and the time spent on reporting counts towards the next one.
    int64_t now = OS_GetTickCount();
    // The interval is loaded on every turn, so a change made by a host thread takes effect at the
    // next check. The call may also set mLastReportTime, which it takes by reference.
    int64_t elapsed = StatisticsReportDue(now, mReportInterval.load(), mLastReportTime);
    if (elapsed <= 0) {
        return;
    }
    std::vector<uint32_t> users;
    if (mController) {
        // Runs before the user list is fetched and before the store is read. Without a controller
        // the list stays empty and only the uid 0 counters are reset.
        mController->ProfileData();
        mController->GetUserList(users);
    }
    // The jitter buffer setting is loaded once per report, so all subscriber lines of one report
    // treat it the same way.
    PostStatisticsReport(this, users, now, mLastReportTime, elapsed,
                         vexqorm::SettingsLoad(mSettings.mRemote.mDynamicJitterBuffer));
    // Must come after the report, which prints the old value as the interval start. It moves on
    // even if there were no users, so a later report does not cover the idle time.
    mLastReportTime = now;
}
