/*
 * Spreads outgoing video packets over short rounds on a thread of its own, sending up to a bit
 * budget per round and filling unused rate with padding. Callers queue packets and set rates; the
 * pacer thread takes packets off the queue, stamps them, hands them to the transport's client and
 * records what was sent. Receive feedback is later matched with those records, and a periodic
 * status pass turns them into a loss rate that credits successful resends. Queue, rates and
 * recovery records have separate locks. Stop has to come before TakeUnsent, so that no round is
 * still taking packets.
 */
#include "send/paced_sender.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <thread>

#include "base/engine_messages.h"
#include "base/engine_service.h"
#include "base/store_handle.h"
#include "send/bitrate_estimator.h"
#include "send/transport_sequence_number.h"
#include "session/qorm_transport.h"
#include "signalling/vex_qorm.h"

namespace Plexa {

namespace {

constexpr size_t kMaxFeedbackRecords = 1000;
constexpr size_t kRecoveryKeep = 240;
constexpr int64_t kStatusPeriod = 2000;
constexpr int kPaddingTemplateBytes = 224;
constexpr int64_t kMaxGlobalDelay = 60000;
// An idle pacer sleeps at most this long between looks at its queue.
constexpr int64_t kIdleWaitMs = 1000;

int ReadSeq(const uint8_t* data, int size) { return size >= 4 ? (data[2] << 8) | data[3] : 0; }

// A record's RTP sequence as a bit of the recovery sets; only the low 16 bits are read from
// the wire, but the field is an int.
size_t RecoveryKey(int rtpSeq) { return static_cast<size_t>(rtpSeq) & 0xFFFF; }

}  // namespace

// Copies the caller's bytes, so the source buffer can be reused at once. A size of zero or less
// gives an empty packet that still owns a one-byte buffer, and fewer than four bytes give sequence
// number 0.
rtp_data_t::rtp_data_t(uint64_t number, const uint8_t* data, int size, int payloadLength,
                       uint64_t timestamp, int flags, uint32_t transportSeq, int64_t createTime,
                       int64_t tsnPos)
    : packetNumber(number),
      rtpTimestamp(timestamp),
      rtpSeq(ReadSeq(data, size)),
      flags(flags),
      bytes(new uint8_t[size > 0 ? size : 1]),
      size(size > 0 ? size : 0),
      payloadLength(payloadLength),
      transportSeq(transportSeq),
      createTime(createTime),
      tsnPos(tsnPos) {
    if (this->size > 0) {
        memcpy(bytes.get(), data, this->size);
    }
}

rtp_data_t::rtp_data_t(uint64_t number, const uint8_t* data, int size, int payloadLength,
                       uint64_t timestamp, int flags, uint32_t transportSeq, int64_t createTime,
                       int64_t tsnPos, const PusherDelay& delay)
    : rtp_data_t(number, data, size, payloadLength, timestamp, flags, transportSeq, createTime,
                 tsnPos) {
    this->delay = delay;
}

// Keeps the send time and resend count as well as the bytes, so the copy still counts as a resend
// if the source did.
rtp_data_t::rtp_data_t(const rtp_data_t& src)
    : packetNumber(src.packetNumber),
      rtpTimestamp(src.rtpTimestamp),
      lastSendTime(src.lastSendTime),
      resendCount(src.resendCount),
      rtpSeq(src.rtpSeq),
      flags(src.flags),
      bytes(new uint8_t[src.size > 0 ? src.size : 1]),
      size(src.size),
      payloadLength(src.payloadLength),
      transportSeq(src.transportSeq),
      createTime(src.createTime),
      tsnPos(src.tsnPos) {
    if (size > 0) {
        memcpy(bytes.get(), src.bytes.get(), size);
    }
}

rtp_data_t::rtp_data_t(const rtp_data_t& src, int padding)
    : packetNumber(src.packetNumber),
      rtpTimestamp(src.rtpTimestamp),
      lastSendTime(src.lastSendTime),
      resendCount(src.resendCount),
      rtpSeq(src.rtpSeq),
      flags(src.flags),
      transportSeq(src.transportSeq),
      createTime(src.createTime),
      tsnPos(src.tsnPos) {
    // At least one padding byte is needed to hold the count, which also keeps the size above zero
    // for the write to the last byte. A 1000-byte source with a 980-byte payload and a padding of
    // 224 gives a 20-byte header and a 244-byte packet ending in 224.
    const int pad = std::min(std::max(padding, 1), 255);
    const int header = std::max(0, std::min(src.size, src.size - src.payloadLength));
    // The copied payload stops at the template's end; any further padding bytes are zero.
    const int copied = std::min(pad, src.size - header);
    size = header + pad;
    payloadLength = pad;
    bytes.reset(new uint8_t[size]);
    memcpy(bytes.get(), src.bytes.get(), header + copied);
    memset(bytes.get() + header + copied, 0, pad - copied);
    // Sets the RTP padding bit, which tells the receiver to read the last byte as the number of
    // bytes to strip.
    if (size > 0) {
        bytes[0] |= 0x20;
    }
    bytes[size - 1] = static_cast<uint8_t>(pad);
}

bool setRtpExtDelay(vexqorm::EngineServiceContext* ctx, uint8_t* packet, int size, int gd) {
    if (size < 12 || (packet[0] & 0x10) == 0) {
        vexqorm::EngineService::MyPrintf(ctx, vexqorm::EngineService::kLogWarning,
                                         "Pacersender setRtpExtDelay failed");
        return false;
    }
    // The extension follows the 12 fixed header bytes and four bytes for each contributing source
    // counted in the low four bits of the first byte.
    const int start = 12 + 4 * (packet[0] & 0x0F);
    if (size < start + 4) {
        vexqorm::EngineService::MyPrintf(ctx, vexqorm::EngineService::kLogWarning,
                                         "Pacersender setRtpExtDelay failed");
        return false;
    }
    if (packet[start] != 0xBE || packet[start + 1] != 0xDE) {
        vexqorm::EngineService::MyPrintf(ctx, vexqorm::EngineService::kLogWarning,
                                         "Pacersender setRtpExtDelay failed error profile");
        return false;
    }
    const int words = (packet[start + 2] << 8) | packet[start + 3];
    // The length field counts 32-bit words after the four-byte extension header. With no
    // contributing sources and a length of 2, elements run from byte 16 up to byte 24; a length
    // that claims more than the packet holds is cut to its size.
    const int end = std::min(size, start + 4 + 4 * words);
    int pos = start + 4;
    while (pos < end) {
        const uint8_t head = packet[pos];
        // A zero byte is filler between elements and has no length of its own, so the scan moves
        // on by one.
        if (head == 0) {
            ++pos;
            continue;
        }
        const int id = head >> 4;
        const int length = (head & 0x0F) + 1;
        if (id == 15) {
            break;
        }
        // The value is written in place, high byte first: 300 becomes 0x01 0x2C. The bound keeps
        // both bytes inside the extension, and the element's declared length must have room for
        // them.
        if (id == 14 && length >= 2 && pos + 1 + 2 <= end) {
            packet[pos + 1] = static_cast<uint8_t>(gd >> 8);
            packet[pos + 2] = static_cast<uint8_t>(gd);
            return true;
        }
        pos += 1 + length;
    }
    return false;
}

// A null transport is accepted: the session becomes 0 and sendPkt finds no client, so packets come
// back unsent. No thread runs until Start.
PacedSender::PacedSender(vexqorm::EngineServiceContext* ctx, vexqorm::QormTransport* transport,
                         uint32_t uid, TransportSequenceNumber* tsn)
    : mCtx(ctx),
      mTransport(transport),
      mSession(transport ? transport->Session() : 0),
      mUid(uid),
      mTsn(tsn),
      mSendRate(std::make_unique<BitrateEstimator>()),
      mFeedback(kMaxFeedbackRecords),
      mLastStatusUpdate(OS_GetTickCount()) {}

PacedSender::~PacedSender() { Stop(); }

// Returns -1 and leaves the running thread alone if the pacer is already started.
int PacedSender::Start() {
    if (!mStop) {
        return -1;
    }
    mStop = false;
    mThread = osal::thread(&PacedSender::ThreadEntry, this);
    return 0;
}

// The flag is set before the wake-up so that an idle thread, which may be in a wait of up to a
// second, sees it as soon as it wakes. Clearing the estimate flag holds padding back after a
// restart until a new estimate arrives.
void PacedSender::Stop() {
    mStop = true;
    mWake.Notify();
    if (mThread.joinable()) {
        mThread.join();
    }
    mEstimateSet = false;
}

void PacedSender::InsertPacket(std::unique_ptr<rtp_data_t> packet, bool atFront) {
    if (!packet) {
        return;
    }
    {
        osal::lock_guard<osal::mutex> g(mQueueLock);
        if (atFront) {
            mQueue.push_front(std::move(packet));
        } else {
            mQueue.push_back(std::move(packet));
        }
    }
    // Notified after the queue lock is released, so the woken pacer does not run straight into it.
    mWake.Notify();
}

// A round may carry 2.5 times its even share of the target, which lets a burst drain quickly. At 5
// ms there are 200 rounds per second, so a target of 640000 bps gives 640000 * 2.5 / 200 = 8000
// bits per round. Must be called again whenever the target changes.
void PacedSender::RecomputeBudgetLocked() {
    const int roundsPerSecond = 1000 / mInterval;
    mBudget = static_cast<int>(mTarget * 2.5 / roundsPerSecond);
}

void PacedSender::SetInputBitrate(int bps) {
    osal::lock_guard<osal::mutex> g(mRateLock);
    mTarget = bps;
    // Padding is considered only while the total estimate is below 80% of the input rate; for
    // 1000000 bps that is 800000.
    mPaddingCeiling = static_cast<int>(0.8 * bps);
    RecomputeBudgetLocked();
    mWake.Notify();
}

void PacedSender::SetEstimatedBitrate(int totalBps, int videoBps) {
    mEstimateSet = true;
    osal::lock_guard<osal::mutex> g(mRateLock);
    // Compared before the old total is overwritten. A lower estimate suspends padding until a
    // later one is at least as high as its predecessor: 3000000 then 2500000 suspends it, and a
    // second 2500000 allows it again.
    mTotalDropped = totalBps < mTotalTarget;
    mTotalTarget = totalBps;
    mTarget = videoBps;
    RecomputeBudgetLocked();
    mWake.Notify();
}

int PacedSender::Budget() {
    osal::lock_guard<osal::mutex> g(mRateLock);
    return mBudget;
}

void PacedSender::updateRtt(int64_t rttMs) {
    // The horizon is how old a sent packet must be before updateStatus judges it. An RTT of 10 ms
    // gives 800 ms; from 30 ms upward the result stays at 900.
    mHorizon = std::min<int64_t>(900, std::max<int64_t>(500, 5 * rttMs + 750));
}

void* PacedSender::ThreadEntry(void* arg) {
    static_cast<PacedSender*>(arg)->process();
    return nullptr;
}

void PacedSender::process() {
    SetCurrentThreadName("PacedSenderThr");
    // The schedule runs on the monotonic clock: a wall-clock step must neither stall nor
    // burst the rounds. Packet stamps keep using the engine clock.
    const auto start = std::chrono::steady_clock::now();
    int64_t schedule = 0;
    mPaddingCarry = 0;
    while (!mStop) {
        int64_t interval = 0;
        {
            osal::lock_guard<osal::mutex> g(mRateLock);
            interval = mInterval;
        }
        // Advanced before the round runs, so the time spent sending counts as part of the interval
        // and does not push later rounds back.
        schedule += interval;
        ProcessRound();
        if (!RoundHasWork()) {
            // The rounds until a packet is queued or padding falls due would send nothing:
            // sleep through them, then take the first grid slot from the wake-up on, the
            // round a polling pacer would have sent the new work in.
            mWake.WaitUntil(OS_GetTickCount() + kIdleWaitMs);
            const int64_t elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(
                                        std::chrono::steady_clock::now() - start)
                                        .count();
            // Rounds up to the next slot: with the schedule at 10 ms, 23 ms elapsed and a 5 ms
            // interval, 15 is added and the round runs at 25.
            if (interval > 0 && elapsed > schedule) {
                schedule += (elapsed - schedule + interval - 1) / interval * interval;
            }
        }
        const auto wake = start + std::chrono::milliseconds(schedule);
        const auto now = std::chrono::steady_clock::now();
        if (now < wake) {
            std::this_thread::sleep_until(wake);
        } else if (interval > 0) {
            // A thread that fell whole rounds behind (a stall) skips them rather than
            // replaying them back to back, which would send the queue as one burst.
            const int64_t late =
                std::chrono::duration_cast<std::chrono::milliseconds>(now - wake).count();
            // Only whole intervals are dropped. A thread 13 ms late skips 10 ms and makes up the
            // other 3 by starting the next round without sleeping.
            schedule += late / interval * interval;
        }
    }
}

// The padding test must match the one in ProcessRound. If it were stricter here, the pacer would
// sleep through rounds in which padding is due; if it were looser, it would keep waking for
// nothing.
bool PacedSender::RoundHasWork() {
    {
        osal::lock_guard<osal::mutex> g(mQueueLock);
        if (!mQueue.empty()) {
            return true;
        }
    }
    // A round with padding due also moves the padding carry, so it runs even without a
    // template to copy.
    osal::lock_guard<osal::mutex> g(mRateLock);
    return mPaddingOn && mTotalTarget < mPaddingCeiling && mEstimateSet && !mTotalDropped;
}

int PacedSender::ProcessRound() {
    int budget = 0;
    int interval = 0;
    int ceiling = 0;
    int total = 0;
    {
        // The rates are copied once so that the whole round works with one consistent set, even if
        // a setter runs while packets are being sent.
        osal::lock_guard<osal::mutex> g(mRateLock);
        budget = mBudget;
        interval = mInterval;
        ceiling = mPaddingCeiling;
        total = mTotalTarget;
    }
    int sent = 0;
    // The budget is checked before a packet is taken, so the last one may overshoot it. With 8000
    // bits and 500-byte packets, two are sent; with 600-byte packets the second brings the total
    // to 9600. The excess is not charged to the next round.
    while (sent < budget) {
        std::unique_ptr<rtp_data_t> packet;
        {
            osal::lock_guard<osal::mutex> g(mQueueLock);
            if (!mQueue.empty()) {
                packet = std::move(mQueue.front());
                mQueue.pop_front();
            }
            // Published as an atomic because sendPkt reports it without holding the queue lock.
            mQueueLeft = static_cast<int>(mQueue.size());
        }
        if (packet) {
            sent += 8 * packet->size;
            std::unique_ptr<rtp_data_t> unsent = sendPkt(std::move(packet));
            // Sent to nobody: a new packet waits for the next session's sender, a resend's
            // original stays in the sender's history.
            if (unsent && unsent->resendCount == 0) {
                osal::lock_guard<osal::mutex> g(mQueueLock);
                mUnsent.push_back(std::move(unsent));
            }
            continue;
        }
        if (mPaddingOn && total < ceiling && mEstimateSet && !mTotalDropped) {
            // Padding fills up to the even share, the budget without its factor of 2.5. With a
            // budget of 8000 the share is 3200; after 7200 bits of video the result is -4000,
            // which is carried over. The next empty round gives -800, and the one after that pads
            // 2400. A ceiling of 800000 limits the carried debt to 6000 bits, so one burst cannot
            // hold padding off for long.
            int pad = static_cast<int>(budget / 2.5 - sent) + mPaddingCarry;
            if (pad < 0) {
                mPaddingCarry = std::max(pad, static_cast<int>(ceiling * -1.5 / (1000 / interval)));
            } else {
                mPaddingCarry = 0;
            }
            sendPadding(pad);
        }
        break;
    }
    return sent;
}

int PacedSender::QueueLength() {
    osal::lock_guard<osal::mutex> g(mQueueLock);
    return static_cast<int>(mQueue.size());
}

// Packets that were already taken from the queue come first, then those still waiting, which keeps
// the queue's order. Queued resends are dropped by the clear.
std::list<std::unique_ptr<rtp_data_t>> PacedSender::TakeUnsent() {
    osal::lock_guard<osal::mutex> g(mQueueLock);
    std::list<std::unique_ptr<rtp_data_t>> unsent;
    unsent.swap(mUnsent);
    for (std::unique_ptr<rtp_data_t>& packet : mQueue) {
        if (packet->resendCount == 0) {
            unsent.push_back(std::move(packet));
        }
    }
    mQueue.clear();
    return unsent;
}

std::unique_ptr<rtp_data_t> PacedSender::sendPkt(std::unique_ptr<rtp_data_t> packet) {
    const int64_t now = OS_GetTickCount();
    packet->lastSendTime = now;
    if (packet->delay.stamp1 != 0) {
        const int64_t gd = now - packet->delay.stamp1;
        // The upper limit also keeps the value within the two bytes that setRtpExtDelay writes. A
        // delay out of range is logged and the packet is sent without a new one.
        if (gd > kMaxGlobalDelay || gd < 0) {
            vexqorm::EngineService::MyPrintf(mCtx, vexqorm::EngineService::kLogWarning,
                                             "Pacersender error input gdelay %d\n",
                                             static_cast<int>(gd));
        } else {
            setRtpExtDelay(mCtx, packet->bytes.get(), packet->size, static_cast<int>(gd));
            int target = 0;
            {
                osal::lock_guard<osal::mutex> g(mRateLock);
                target = mTarget;
            }
            char text[160];
            snprintf(text, sizeof(text), "cd:%d,ed:%d,sd:%d,gd:%d,br:%d,ls:%d,",
                     static_cast<int>(packet->delay.stamp2 - packet->delay.stamp1),
                     static_cast<int>(packet->delay.enterTick - packet->delay.stamp2),
                     static_cast<int>(now - packet->delay.enterTick), static_cast<int>(gd), target,
                     mQueueLeft.load());
            vexqorm::EngineService::PostEngineMessage(mCtx, vexqorm::kEngineMsgSendDelay,
                                                      "VideoSender", mUid, text);
        }
    }
    const int64_t before = OS_GetTickCount();
    // A later session's client is not this pacer's: its session has not published yet, and
    // what it sent now would reach nobody.
    vexqorm::VexQorm* client = mTransport ? mTransport->Lock(mSession) : nullptr;
    if (client != nullptr) {
        // The transport number is stamped only once a client is held, right before the bytes go
        // out. If stamping reports false, the packet keeps the number it had, and the record below
        // uses that one.
        uint16_t number = 0;
        if (StampTransportSequence(mTsn, mTsnOn, packet->bytes.get(), packet->size, packet->tsnPos,
                                   &number)) {
            packet->transportSeq = number;
        }
        client->QueueRtpPacket(packet->bytes.get(), packet->size);
        mTransport->Unlock(client);
        rtp_data_r record;
        record.transport_seq = static_cast<uint16_t>(packet->transportSeq);
        record.rtp_seq = packet->rtpSeq;
        record.size = packet->size;
        record.send_time_ms = OS_GetTickCount();
        {
            osal::lock_guard<osal::mutex> g(mQueueLock);
            mSendRate->UpdateAck(before, packet->size);
        }
        mFeedback.Add(record);
        if (mLossRecOn) {
            osal::lock_guard<osal::mutex> g(mRecoveryLock);
            auto found = mRecovery.end();
            // A sequence number already on record means this is another copy of that packet. Its
            // transport number is added to the original's record, so that feedback on the copy can
            // mark the original as recovered.
            if (mRecoveryRtpSeqs.test(RecoveryKey(record.rtp_seq))) {
                found = std::find_if(mRecovery.begin(), mRecovery.end(), [&](const rtp_data_r& r) {
                    return r.rtp_seq == record.rtp_seq;
                });
            }
            if (found != mRecovery.end()) {
                found->retransmissions.push_back(record.transport_seq);
            } else {
                if (mRecoverySpare.empty()) {
                    mRecovery.push_back(record);
                } else {
                    mRecovery.splice(mRecovery.end(), mRecoverySpare, mRecoverySpare.begin());
                    // The reused node still holds an old record, so the assignment has to replace
                    // the whole of it, including its flags and its list of resends.
                    mRecovery.back() = record;
                }
                mRecoveryRtpSeqs.set(RecoveryKey(record.rtp_seq));
            }
            mRecoveryTransportSeqs.set(record.transport_seq);
        }
    }
    // Read before the packet may be moved into the padding source below. From here on the client
    // pointer is only compared with null, as it has been unlocked.
    const int size = packet->size;
    if (client != nullptr && mPaddingOn) {
        mPaddingSource = std::move(packet);
    }
    AddCounter(mCtx, mUid, "video_out_bytes", size);
    if (client == nullptr) {
        return packet;
    }
    return nullptr;
}

void PacedSender::sendPadding(int bits) {
    int sent = 0;
    while (sent < bits && mPaddingSource) {
        const rtp_data_t padding(*mPaddingSource,
                                 std::min(mPaddingSource->payloadLength, kPaddingTemplateBytes));
        const int remainder = bits - sent;
        std::unique_ptr<rtp_data_t> packet;
        // The last packet is cut to what is still owed, counted in payload alone, so its header
        // goes on top. With 1000 bits left and a 20-byte header, 125 padding bytes make a 145-byte
        // packet of 1160 bits.
        if (remainder < 8 * padding.size) {
            packet.reset(new rtp_data_t(padding, std::max(1, remainder / 8)));
        } else {
            packet.reset(new rtp_data_t(padding));
        }
        // sendPkt stores the sent packet as the next source when a client took it and padding is
        // still on. Clearing the source first means that otherwise it stays empty and the loop
        // ends instead of trying again without end.
        mPaddingSource.reset();
        const int size = packet->size;
        // Padding nobody took is not kept: it repeats a number already sent.
        sendPkt(std::move(packet));
        AddCounter(mCtx, mUid, "padding_rate_bps", size);
        sent += 8 * size;
    }
}

void PacedSender::readFeedbackPacket(uint16_t transportSeq, bool lost) {
    osal::lock_guard<osal::mutex> g(mRecoveryLock);
    if (!mRecoveryTransportSeqs.test(transportSeq)) {
        return;
    }
    // Scans from the newest record, because 16-bit transport numbers repeat and feedback should
    // reach the latest use. A match in a resend list does not stop the scan, and a lost resend
    // marks nothing: the original simply remains unrecovered.
    for (auto it = mRecovery.rbegin(); it != mRecovery.rend(); ++it) {
        if (it->transport_seq == transportSeq) {
            if (lost) {
                it->lost = true;
            } else {
                it->received = true;
            }
            break;
        }
        if (!lost && std::find(it->retransmissions.begin(), it->retransmissions.end(),
                               transportSeq) != it->retransmissions.end()) {
            it->recovered = true;
        }
    }
}

void PacedSender::updateStatus(int64_t nowMs) {
    const int64_t elapsed = nowMs - mLastStatusUpdate;
    if (elapsed < kStatusPeriod) {
        return;
    }
    // Up to 150 ms of lateness is credited to the next period. After 2100 ms the next update is
    // due in 1900, so small delays do not add up.
    mLastStatusUpdate = nowMs - std::min<int64_t>(150, elapsed - kStatusPeriod);
    const int64_t horizon = mHorizon.load();
    int64_t delivered = 0;
    int64_t lost = 0;
    int64_t unanswered = 0;
    {
        osal::lock_guard<osal::mutex> g(mRecoveryLock);
        // A record is dropped only when more than 240 are held and the oldest was sent at least 2
        // seconds ago, so a low packet rate still leaves a sample to judge.
        while (mRecovery.size() > kRecoveryKeep &&
               nowMs - mRecovery.front().send_time_ms >= kStatusPeriod) {
            mRecoverySpare.splice(mRecoverySpare.end(), mRecovery, mRecovery.begin());
        }
        mRecoveryRtpSeqs.reset();
        mRecoveryTransportSeqs.reset();
        for (const rtp_data_r& r : mRecovery) {
            mRecoveryRtpSeqs.set(RecoveryKey(r.rtp_seq));
            mRecoveryTransportSeqs.set(r.transport_seq);
            for (uint16_t resent : r.retransmissions) {
                mRecoveryTransportSeqs.set(resent);
            }
            // Packets within the horizon are left out of this pass, since their feedback or a
            // successful resend may still be on its way.
            if (nowMs - r.send_time_ms <= horizon) {
                continue;
            }
            // Delivery outweighs loss: a packet reported lost counts as delivered once it or one
            // of its resends is reported received.
            if (r.received || r.recovered) {
                ++delivered;
            } else if (r.lost) {
                ++lost;
            } else {
                ++unanswered;
            }
        }
    }
    mLostTwccCount += unanswered;
    // Unanswered packets stay out of the rate: 196 delivered, 4 lost and 10 unanswered give 0.02.
    // With nothing judged, the previous rate stands.
    if (delivered + lost >= 1) {
        mRecoveryLossRate = static_cast<double>(lost) / static_cast<double>(delivered + lost);
    }
}

bool PacedSender::getVideoFeedback(uint16_t transportSeq, rtp_data_r* out) {
    return mFeedback.Find(transportSeq, out);
}

int PacedSender::getSendBitrate() {
    // The estimator is updated by the pacer thread under the queue lock, so reading it takes the
    // same lock.
    osal::lock_guard<osal::mutex> g(mQueueLock);
    return static_cast<int>(mSendRate->RealBitrate());
}

}  // namespace Plexa
