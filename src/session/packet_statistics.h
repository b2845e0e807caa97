#pragma once

// Receive statistics per RTP stream, the source of receiver reports and NACKs.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "osal/osal.h"
#include "session/rtt_filter.h"
#include "session/seq_ts_unwrapper.h"

namespace vexqorm {
class EngineServiceContext;
}

namespace Plexa {

// Receive statistics of one RTP stream: counters for receiver reports (one set of marks per
// reader slot), interarrival jitter, and a window of per-packet records for NACK.
class PacketStatistcs {
public:
    // Reader slots: 0 transport monitor, 1 receiver reports, 2 statistics store, 3 video
    // jitter estimator; 4 and 5 are free. Each slot has one reader.
    static constexpr int kReportSlots = 6;

    // Ordered by size so a window of them packs without padding holes.
    struct pack_info {
        uint64_t mUnwrappedSeq = 0;
        uint64_t mUnwrappedTs = 0;
        int64_t mLastNackTime = 0;
        int64_t mFirstRxTime = 0;
        int64_t mFirstNackTime = 0;
        uint32_t mTs = 0;
        int32_t mReceiveCount = 0;
        int32_t mNackCount = 0;
        uint16_t mSeq = 0;
        bool mIsGap = false;
    };

    PacketStatistcs(vexqorm::EngineServiceContext* ctx, int window_size);
    ~PacketStatistcs();
    PacketStatistcs(const PacketStatistcs&) = delete;
    PacketStatistcs& operator=(const PacketStatistcs&) = delete;

    // False, with nothing counted and the outputs untouched, for a datagram shorter than an
    // RTP header.
    bool onOneRtpPacket(const uint8_t* data, size_t length, uint64_t* unwrapped_seq,
                        uint64_t* unwrapped_ts, int64_t receive_ms);

    // Counts since the slot's previous report. A slot outside 0..5 writes nothing.
    void getReport(int slot, uint8_t& fraction_lost, uint32_t& lost, uint32_t& ext_highest_seq,
                   uint32_t& jitter, uint64_t& expected, uint64_t& received, uint64_t& bytes);
    // Share of the packets expected since the slot's previous query that did not arrive in
    // order; -1 for a slot outside 0..5.
    float getLossRateInInterval(int slot);

    std::vector<uint16_t> GetNackList();
    // True while the window holds a packet not received yet, the only case a NACK pass can
    // send anything.
    bool HasMissingPackets();
    // True when `seq` should be NACKed now; the NACK is then recorded.
    bool update_nack_time(uint16_t seq, int64_t now_ms, int64_t min_interval_ms, int64_t budget_ms);
    // True when a NACK asked for `unwrapped_seq`. The last window's worth of numbers asked
    // for are kept after their records leave the window, as their resends still come.
    bool AskedFor(uint64_t unwrapped_seq);
    void SetWindowMinSeq(uint64_t unwrapped_seq);
    void SetWindowMinUts(int64_t unwrapped_ts);

    int64_t GetLastRxTime();
    uint64_t unwrap_ts(uint32_t timestamp);
    // RTP clock of the stream in Hz, so that the jitter is in timestamp units.
    void SetClockRate(int hz);

    void output_nack_evaluation();

    // Copy of the window, oldest first.
    std::vector<pack_info> GetWindow();

private:
    void rtp_info_update(uint16_t seq, uint32_t ts, uint64_t unwrapped_seq, uint64_t unwrapped_ts,
                         int64_t receive_ms);
    void DropOldest() VEX_REQUIRES(mWindowLock);
    static pack_info MakeGap(uint16_t seq, uint64_t unwrapped_seq);

    int64_t mExpectedMarks[kReportSlots] VEX_GUARDED_BY(mCounterLock) = {};
    int64_t mReceivedMarks[kReportSlots] VEX_GUARDED_BY(mCounterLock) = {};
    int64_t mByteMarks[kReportSlots] VEX_GUARDED_BY(mCounterLock) = {};
    SeqTsUnwrapper mUnwrapper VEX_GUARDED_BY(mCounterLock);
    bool mFirst VEX_GUARDED_BY(mCounterLock);
    int64_t mLastRxTime VEX_GUARDED_BY(mCounterLock);
    osal::mutex mCounterLock;
    int64_t mReceivedCount VEX_GUARDED_BY(mCounterLock);
    uint64_t mHighestSeq VEX_GUARDED_BY(mCounterLock);
    uint64_t mBaseSeq VEX_GUARDED_BY(mCounterLock);
    int64_t mByteCount VEX_GUARDED_BY(mCounterLock);
    int64_t mPrevTransit VEX_GUARDED_BY(mCounterLock);
    double mJitter VEX_GUARDED_BY(mCounterLock);
    int mClockRate VEX_GUARDED_BY(mCounterLock);
    const size_t mWindowSize;
    // The records oldest first, in a ring that keeps its storage, so a steady stream allocates
    // none. The storage grows to the window and one record more (a record pushed before the
    // oldest is dropped), not to the next power of two.
    class RecordRing {
    public:
        explicit RecordRing(size_t limit) : mLimit(limit) {}
        bool empty() const { return mSize == 0; }
        size_t size() const { return mSize; }
        pack_info& operator[](size_t i) { return mSlots[Slot(i)]; }
        const pack_info& operator[](size_t i) const { return mSlots[Slot(i)]; }
        pack_info& front() { return (*this)[0]; }
        pack_info& back() { return (*this)[mSize - 1]; }
        void push_back(const pack_info& record);
        void push_front(const pack_info& record);
        void pop_front();
        // Records without a receipt; a held record's first receipt goes through Receive.
        size_t missing() const { return mMissing; }
        void Receive(pack_info& record);

    private:
        // i is below the capacity, so one subtraction wraps it.
        size_t Slot(size_t i) const {
            const size_t slot = mHead + i;
            return slot >= mSlots.size() ? slot - mSlots.size() : slot;
        }
        void GrowIfFull();
        void ShrinkIfSparse();
        // Moves the records, oldest first, into `capacity` slots (at least size()).
        void Reallocate(size_t capacity);
        const size_t mLimit;
        std::vector<pack_info> mSlots;
        size_t mHead = 0;
        size_t mSize = 0;
        size_t mMissing = 0;
    };
    RecordRing mWindow VEX_GUARDED_BY(mWindowLock);
    // The numbers first NACKed, a ring of at most the window size.
    std::vector<uint64_t> mAsked VEX_GUARDED_BY(mWindowLock);
    size_t mAskedNext VEX_GUARDED_BY(mWindowLock) = 0;
    osal::recursive_mutex mWindowLock;
    vexqorm::EngineServiceContext* mContext;
    uint64_t mWindowFloor VEX_GUARDED_BY(mWindowLock);
    int64_t mInOrderCount VEX_GUARDED_BY(mCounterLock);
    int64_t mInOrderMarks[kReportSlots] VEX_GUARDED_BY(mCounterLock) = {};
};

}  // namespace Plexa

namespace vexqorm {

// Receive statistics of a subscribed audio and video stream pair, with the round-trip time
// measured from extended reports.
class AVPacketsStatistcs {
public:
    explicit AVPacketsStatistcs(EngineServiceContext* ctx);
    ~AVPacketsStatistcs();
    AVPacketsStatistcs(const AVPacketsStatistcs&) = delete;
    AVPacketsStatistcs& operator=(const AVPacketsStatistcs&) = delete;

    bool onOneRtpPacket(const uint8_t* data, size_t length, bool is_audio, uint64_t* unwrapped_seq,
                        uint64_t* unwrapped_ts, int64_t receive_ms);
    // True once either stream's timestamps jumped more than 20 s backwards.
    bool IsTsErrorDetected() const;
    void OnRttUpdate(int rtt_ms, int reserved);
    int GetRTT();
    int GetRTTSample();
    // Rates of 0 or below are refused.
    void SetAudioRtpClockRate(int hz);

    Plexa::PacketStatistcs mAudioStat;
    Plexa::PacketStatistcs mVideoStat;

private:
    std::atomic<int> mAudioRtpClockRate;
    uint64_t mLastAudioUts;
    uint64_t mLastVideoUts;
    std::atomic<bool> mAudioTsError;
    std::atomic<bool> mVideoTsError;
    // The filter and the last sample are read by the jitter estimator and the reports.
    osal::mutex mRttLock;
    netsdk::webrtc::VCMRttFilter mRttFilter VEX_GUARDED_BY(mRttLock);
    int mLastRttSample VEX_GUARDED_BY(mRttLock);
};

}  // namespace vexqorm
