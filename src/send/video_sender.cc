/*
 * Feeds published video frames through the packetizer to the pacer and answers NACKs from a resend
 * history. QueueOneFrame drives the packetizer, which calls back sendPkt for each packet; sendPkt
 * gives one copy to the pacer and keeps another in the history, from which OnNackRequest makes its
 * resends. TakeOver and ContinueFrom bring in an earlier session's packets and numbering, while
 * TakeBacklog and GetRtpContinuation pass them on. The history and the carried packets share
 * mHistoryLock, which is released before packets go to the pacer. Rate, feedback and loss calls
 * are forwarded to the pacer.
 */
#include "send/video_sender.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "base/engine_messages.h"
#include "base/engine_service.h"
#include "base/store_handle.h"
#include "media/bitstream/h2645_nal_unit.h"
#include "media/bitstream/h264_sps.h"
#include "media/bitstream/hevc_ps.h"
#include "media/bitstream/hvcc.h"
#include "send/resend_history.h"
#include "signalling/wire/media_params.h"

namespace vexqorm {

namespace {

// Trimming does not go below this many packets, however long a time they span.
constexpr size_t kHistoryLimit = 1000;
// Constant presentation times would keep the timestamp-span rule from ever pruning.
constexpr size_t kHistoryHardCap = 4000;
// The packetizer's timestamps advance 90 per millisecond, so this is about 333 ms.
constexpr int64_t kHistorySpan = 30000;
constexpr int64_t kNackMaxAge = 10000;
constexpr int kMaxResends = 6;
constexpr int64_t kStampPeriod = 2000;

}  // namespace

// The packetizer's sink captures `this`, so the sender must stay at one address for as long as it
// can packetise.
VideoSender::VideoSender(EngineServiceContext* ctx, QormTransport* transport, uint32_t uid,
                         Plexa::TransportSequenceNumber* tsn)
    : mUid(uid),
      mPacer(new Plexa::PacedSender(ctx, transport, uid, tsn)),
      mCtx(ctx),
      mPacketizer([this](const VideoPacketOut& p) { sendPkt(p); }) {
    mPacer->Start();
}

VideoSender::~VideoSender() {
    mPacer->Stop();
    mPacer.reset();
}

// Both H.264 and H.265 pass; for another codec -1 is returned before a setting changes. Accepted
// settings reach the packetizer with the next QueueOneFrame.
int VideoSender::Config(int codec, bool largeTrack, uint32_t ssrc) {
    if (codec != brix::kRtcpAppVideoCodecH264 && codec != brix::kRtcpAppVideoCodecH265) {
        EngineService::MyPrintf(mCtx, EngineService::kLogInfo, "Only support h264 videocodec");
        return -1;
    }
    mCodec = codec;
    mLargeTrack = largeTrack;
    mSsrc = ssrc;
    return 0;
}

// Has to come before the first frame, or packets already numbered in this session would fall out
// of step with the rest. A counter of 70000 continues at sequence number 4464, its low 16 bits.
void VideoSender::ContinueFrom(const RtpContinuation& state) {
    mPacketizer.SetNextPacketNumber(state.nextPacketNumber);
}

// Only the counter is filled in. The timestamp fields keep their defaults, because video
// timestamps are computed from each frame's presentation time and need no carried state.
RtpContinuation VideoSender::GetRtpContinuation() const {
    RtpContinuation state;
    state.nextPacketNumber = mPacketizer.NextPacketNumber();
    return state;
}

// The backlog's packets go in front of those held here, so its numbers must be lower for both
// lists to stay in order. Splicing moves the nodes without copying a packet. The unsent ones wait
// in mCarried until the next QueueOneFrame hands them to the pacer.
void VideoSender::TakeOver(VideoBacklog backlog) {
    osal::lock_guard<osal::mutex> g(mHistoryLock);
    mCarried.splice(mCarried.begin(), backlog.unsent);
    mHistory.splice(mHistory.begin(), backlog.history);
}

// Empties the carried packets and the history into the result, so it belongs at the end of a
// session. The destructor calls Stop again afterwards, so Stop has to bear a second call.
VideoBacklog VideoSender::TakeBacklog() {
    mPacer->Stop();
    VideoBacklog backlog;
    // Taken after Stop, so that the pacer is no longer sending from the queue, and before the
    // history lock, so that the two locks are not nested.
    backlog.unsent = mPacer->TakeUnsent();
    osal::lock_guard<osal::mutex> g(mHistoryLock);
    // A session that never published passes an earlier one's packets on, ahead of its own.
    backlog.unsent.splice(backlog.unsent.begin(), mCarried);
    // The new backlog's history is empty, so the swap also leaves mHistory empty.
    backlog.history.swap(mHistory);
    return backlog;
}

// Unknown keys are ignored. A switch is on only for a value that atoi reads as 1, so "true" turns
// it off.
void VideoSender::SetParameter(const char* key, const char* value) {
    if (key == nullptr || value == nullptr) {
        printf("ASSERT FAIL %s:%d\n", "SetParameter", __LINE__);
        return;
    }
    if (strcmp(key, "bEnableTsn") == 0) {
        // The pacer learns of the change at once; the packetizer starts or stops reserving the
        // header field at the next frame.
        mEnableTsn = atoi(value) == 1;
        mPacer->enableTranSeqNum(mEnableTsn);
    } else if (strcmp(key, "bEnablePadding") == 0) {
        mPacer->enablePadding(atoi(value) == 1);
    }
}

void VideoSender::SetVideoBitrate(int bps) { mPacer->SetInputBitrate(bps); }

int VideoSender::QueueOneFrame(Plexa::StreamFrameVideo& frame) {
    Plexa::AddCounter(mCtx, mUid, "video_in_bytes", frame.mSize);
    // The first key frame or parameter-set frame tells the host the stream's size
    // (kEngineMsgPublishedVideo).
    if (!mSpsReported && (frame.GetFlag() & 0x5) != 0) {
        // Set before the attempt, so the parameter sets are examined once per sender whatever the
        // result. A failure is logged and the frame is still sent.
        mSpsReported = true;
        const int status = ReportSps(frame);
        if (status != 0) {
            EngineService::MyPrintf(mCtx, EngineService::kLogWarning, "DecVideoInfo failed ,ret %d",
                                    status);
        }
    }
    const int64_t now = OS_GetTickCount();
    UpdateFrameInterval(now);
    // The delay record is a sample of the end-to-end delay: one frame in every 2 s carries it,
    // which keeps the extension off the other frames' packets.
    Plexa::PusherDelay delay;
    if (now - mLastStampedTime > kStampPeriod) {
        delay = frame.mPusherDelay;
        // The period runs from the last frame chosen for stamping, whether or not that frame held
        // a filled delay record.
        mLastStampedTime = now;
    }
    // An earlier session's packets go first, so the numbers leave in order.
    std::list<std::unique_ptr<Plexa::rtp_data_t>> carried;
    {
        osal::lock_guard<osal::mutex> g(mHistoryLock);
        carried.swap(mCarried);
    }
    // These packets are not pushed into the history here, since TakeOver receives the earlier
    // history as a list of its own. They must be queued before ProcessVideoFrame, which queues
    // this frame's higher numbers.
    for (std::unique_ptr<Plexa::rtp_data_t>& packet : carried) {
        mPacer->InsertPacket(std::move(packet), false);
    }
    // The settings are copied for each frame, so a change made between frames applies from the
    // first packet of the next one and does not split a frame.
    mPacketizer.SetCodec(mCodec);
    mPacketizer.SetLargeTrack(mLargeTrack);
    mPacketizer.SetSsrc(mSsrc);
    mPacketizer.SetTransportSequence(mEnableTsn);
    // The packetizer calls sendPkt for each packet before this returns, so the frame is fully
    // queued by then.
    mPacketizer.ProcessVideoFrame(frame.Bits(), frame.mSize, frame.GetPts(), frame.GetDts(),
                                  static_cast<int>(frame.GetFlag()), delay);
    return 0;
}

// Gathers the gaps between frames and publishes their average, minimum and maximum once the gaps
// add up to at least 1000 ms. Frames 40 ms apart publish after 25 gaps, with all three values at
// 40.
void VideoSender::UpdateFrameInterval(int64_t now) {
    // Zero means no frame has been seen yet; the first frame only sets the starting point, as
    // there is no gap to measure.
    if (mLastFrameTime == 0) {
        mLastFrameTime = now;
        return;
    }
    const int interval = static_cast<int>(now - mLastFrameTime);
    mLastFrameTime = now;
    mIntervalSum += interval;
    ++mIntervalCount;
    // Zero stands for "not set" in both extremes, so the first gap after a reset sets the two of
    // them.
    if (mIntervalMin == 0 || interval < mIntervalMin) {
        mIntervalMin = interval;
    }
    if (mIntervalMax == 0 || interval > mIntervalMax) {
        mIntervalMax = interval;
    }
    if (mIntervalSum >= 1000) {
        {
            Plexa::StoreHandle state(mCtx, mUid, Plexa::StoreHandle::kState);
            // The count is at least 1 here, because it was raised just above.
            state.Set("frame_interval_avg", mIntervalSum / mIntervalCount);
            state.Set("frame_interval_min", mIntervalMin);
            state.Set("frame_interval_max", mIntervalMax);
        }
        // Each report starts afresh, but mLastFrameTime is kept, so the gap that crosses into the
        // next window is still counted.
        mIntervalMin = 0;
        mIntervalMax = 0;
        mIntervalCount = 0;
        mIntervalSum = 0;
    }
}

namespace {

// What kEngineMsgPublishedVideo reports of the stream's parameter sets; zeros when they cannot be
// read.
struct SpsSummary {
    int width = 0;
    int height = 0;
    int profile = 0;
    int level = 0;
};

// 0, or -2 when the SPS cannot be read. The NAL header byte is skipped; -14 (a questionable
// crop or VUI) still leaves the sizes decoded, so it counts as read.
int ReadH264Sps(EngineServiceContext* ctx, const kelvo::NalUnit& sps, SpsSummary* info) {
    std::unique_ptr<kelvo::SPS> record(new kelvo::SPS());
    // A unit of one byte is all header, so it takes the error path without calling the decoder.
    const int ret = sps.size > 1 ? kelvo::sps_dec(record.get(), sps.data + 1, sps.size - 1, 0) : -1;
    if (ret != 0 && ret != -14) {
        EngineService::MyPrintf(ctx, EngineService::kLogWarning,
                                "VideoSender parse h264 sps failed, ret %d\n", ret);
        return -2;
    }
    info->width = record->width;
    info->height = record->height;
    info->profile = record->profile_idc;
    info->level = record->level_idc;
    EngineService::MyPrintf(ctx, EngineService::kLogInfo,
                            "VideoSender parse h264 sps width %d height %d profile %d "
                            "level %d\n",
                            info->width, info->height, info->profile, info->level);
    return 0;
}

// 0, -3 for an unreadable SPS or -4 for an unreadable PPS. The two-byte NAL headers are
// skipped; the sizes come from the SPS, profile and level from the configuration record.
int ReadHevcParameterSets(EngineServiceContext* ctx, const kelvo::NalUnit& vps,
                          const kelvo::NalUnit& sps, const kelvo::NalUnit& pps, SpsSummary* info) {
    std::unique_ptr<kelvo::HEVCParamSets> sets(new kelvo::HEVCParamSets());
    std::unique_ptr<kelvo::HEVCVPS> vpsRecord(new kelvo::HEVCVPS());
    std::unique_ptr<kelvo::HEVCSPS> spsRecord(new kelvo::HEVCSPS());
    // The VPS goes first because the SPS decoder is given the same `sets`. The caller has already
    // checked that the VPS is longer than its two-byte header.
    kelvo::hevc_decode_vps(vpsRecord.get(), vps.data + 2, vps.size - 2, sets.get());
    const int spsRet = sps.size > 2 ? kelvo::hevc_decode_sps(spsRecord.get(), sps.data + 2,
                                                             sps.size - 2, sets.get(), 0)
                                    : -1;
    if (spsRet != 0) {
        EngineService::MyPrintf(ctx, EngineService::kLogWarning,
                                "VideoSender dec hevc sps failed, ret %d\n", spsRet);
        return -3;
    }
    std::unique_ptr<kelvo::HEVCDecoderConfigurationRecord> hvcc(
        new kelvo::HEVCDecoderConfigurationRecord());
    // The same units are parsed a second time into the configuration record. The SPS size needs no
    // new check: one of two bytes or fewer has already returned -3.
    kelvo::hvcc_parse_vps(hvcc.get(), vps.data + 2, vps.size - 2);
    kelvo::hvcc_parse_sps(hvcc.get(), sps.data + 2, sps.size - 2);
    const int ppsRet =
        pps.size > 2 ? kelvo::hvcc_parse_pps(hvcc.get(), pps.data + 2, pps.size - 2) : -1;
    if (ppsRet != 0) {
        EngineService::MyPrintf(ctx, EngineService::kLogWarning,
                                "VideoSender parse hevc sps failed, ret %d\n", ppsRet);
        return -4;
    }
    // Filled only after the SPS and PPS have been read, so on -3 or -4 the summary keeps its
    // zeros.
    info->width = spsRecord->width;
    info->height = spsRecord->height;
    info->profile = hvcc->general_profile_idc;
    info->level = hvcc->general_level_idc;
    EngineService::MyPrintf(ctx, EngineService::kLogInfo,
                            "VideoSender parse hevc sps width %d height %d profile %d "
                            "level %d\n",
                            info->width, info->height, info->profile, info->level);
    return 0;
}

}  // namespace

// Finds the parameter sets in the frame and posts the stream's codec, size, profile and level to
// the host. No message is posted when the frame cannot be split into units or lacks an SPS or PPS.
// When the sets are present but unreadable, the message still goes out with zeros and the error is
// returned.
int VideoSender::ReportSps(const Plexa::StreamFrameVideo& frame) {
    const int codec = mCodec;
    const bool h265 = codec == brix::kRtcpAppVideoCodecH265;
    kelvo::NALPacket packet;
    if (packet.Parse(frame.Bits(), frame.mSize,
                     h265 ? kelvo::kVideoCodecH265 : kelvo::kVideoCodecH264, kelvo::kStreamAnnexB,
                     false) < 0) {
        EngineService::MyPrintf(mCtx, EngineService::kLogWarning, "Failed to find pps pos\n");
        return 0;
    }
    const kelvo::NalUnit* vps = nullptr;
    const kelvo::NalUnit* sps = nullptr;
    const kelvo::NalUnit* pps = nullptr;
    // The types are 32, 33 and 34 for the H.265 VPS, SPS and PPS, and 7 and 8 for the H.264 SPS
    // and PPS. If a frame repeats a set, the last one is used.
    for (const kelvo::NalUnit& unit : packet.get()) {
        if (h265 && unit.nal_type == 32) {
            vps = &unit;
        } else if (unit.nal_type == (h265 ? 33 : 7)) {
            sps = &unit;
        } else if (unit.nal_type == (h265 ? 34 : 8)) {
            pps = &unit;
        }
    }
    if (sps == nullptr || pps == nullptr) {
        EngineService::MyPrintf(mCtx, EngineService::kLogWarning,
                                "VideoSender parse DecVideoInfo failed spsSize %d ppsSize %d",
                                sps ? sps->size : 0, pps ? pps->size : 0);
        return -1;
    }
    printf("DecVideoInfo spsSize %d ppsSize %d codec %d\n", sps->size, pps->size, codec);
    SpsSummary info;
    int status = 0;
    // H.265 without a usable VPS matches neither branch, so the status stays 0 and the message
    // carries zeros.
    if (!h265) {
        status = ReadH264Sps(mCtx, *sps, &info);
    } else if (vps != nullptr && vps->size > 2) {
        status = ReadHevcParameterSets(mCtx, *vps, *sps, *pps, &info);
    }
    // The labels take 19 characters and five ints at most 55, so the text fits.
    char text[128];
    snprintf(text, sizeof(text), "vc:%d,vw:%d,vh:%d,vp:%d,vl:%d", codec, info.width, info.height,
             info.profile, info.level);
    EngineService::PostEngineMessage(mCtx, kEngineMsgPublishedVideo, "VideoSender", mUid, text);
    return status;
}

// Runs inside ProcessVideoFrame. `p.data` points into the packetizer's stack buffer, so whatever
// is kept from it has to be copied before this returns.
void VideoSender::sendPkt(const VideoPacketOut& p) {
    const int64_t now = OS_GetTickCount();
    mPacer->InsertPacket(
        std::make_unique<Plexa::rtp_data_t>(p.number, p.data, p.size, p.payloadLength, p.timestamp,
                                            p.flags, 0, now, p.tsnPos, p.delay),
        false);
    // A separate object, because the pacer owns the one it was given. It is built without the
    // delay record.
    auto kept = std::make_unique<Plexa::rtp_data_t>(p.number, p.data, p.size, p.payloadLength,
                                                    p.timestamp, p.flags, 0, now, p.tsnPos);
    // Counts the first handover to the pacer as a sending, so an early NACK has to wait out the
    // round trip as well.
    kept->lastSendTime = now;
    pushHistory(std::move(kept));
}

// Suppose 1500 packets span 36000 ticks: the oldest go until the span is at most 30000 or 1000
// packets remain. Above 4000 packets they go regardless of the span.
void VideoSender::pushHistory(std::unique_ptr<Plexa::rtp_data_t> packet) {
    osal::lock_guard<osal::mutex> g(mHistoryLock);
    InsertIntoResendHistory(mHistory, std::move(packet), kHistoryLimit, kHistoryHardCap,
                            kHistorySpan);
}

// Looks up each requested number in the history and queues a copy if the packet may still be
// resent. Numbers not held are skipped silently.
void VideoSender::OnNackRequest(const std::vector<uint16_t>& sequenceNumbers) {
    const int64_t rtt = mRtt.load();
    for (uint16_t seq : sequenceNumbers) {
        const int64_t now = OS_GetTickCount();
        std::unique_ptr<Plexa::rtp_data_t> copy;
        {
            osal::lock_guard<osal::mutex> g(mHistoryLock);
            // The search runs from the newest packet back, so recent losses are found quickly. It
            // ends at the first match even if that packet may not be resent.
            for (auto it = mHistory.rbegin(); it != mHistory.rend(); ++it) {
                Plexa::rtp_data_t& p = **it;
                if (p.rtpSeq != seq) {
                    continue;
                }
                // Once per round trip at most: a request that crossed the last resend in flight
                // is not answered twice.
                if (now - p.createTime < kNackMaxAge && now - p.lastSendTime > rtt &&
                    p.resendCount < kMaxResends) {
                    p.lastSendTime = now;
                    ++p.resendCount;
                    // Copied under the lock, since pushHistory may trim the original once it is
                    // released, and after the two updates, so the copy carries them too.
                    copy = std::make_unique<Plexa::rtp_data_t>(p);
                }
                break;
            }
        }
        // The pacer is fed outside the history lock, so the two locks are never held together.
        if (copy) {
            Plexa::AddCounter(mCtx, mUid, "video_resend_bytes", copy->size);
            mPacer->InsertPacket(std::move(copy), true);
        }
    }
}

void VideoSender::SetEstimatedBitrate(int totalBps, int videoBps) {
    mPacer->SetEstimatedBitrate(totalBps, videoBps);
}

// The figures here and below are read from the pacer; the sender keeps none of its own.
int VideoSender::GetSendBitrate() { return mPacer->getSendBitrate(); }

int VideoSender::GetPaddingBitrate() { return mPacer->getPaddingBitrate(); }

double VideoSender::GetRecoveryLossRate() { return mPacer->getRecoveryLossRate(); }

int64_t VideoSender::GetLostTwccRtpCount() { return mPacer->getLostTwccRtpCount(); }

void VideoSender::ReadFeedbackPacket(uint16_t transportSeq, bool lost) {
    mPacer->readFeedbackPacket(transportSeq, lost);
}

void VideoSender::UpdateStatus(int64_t nowMs) { mPacer->updateStatus(nowMs); }

// The value has two users: OnNackRequest spaces resends of a packet by it, and the pacer gets its
// own copy.
void VideoSender::UpdateRtt(int64_t rttMs) {
    mRtt = rttMs;
    mPacer->updateRtt(rttMs);
}

void VideoSender::LossRecOpt(bool on) { mPacer->lossRecOpt(on); }

bool VideoSender::GetVideoFeedback(uint16_t transportSeq, Plexa::rtp_data_r* out) {
    return mPacer->getVideoFeedback(transportSeq, out);
}

}  // namespace vexqorm
