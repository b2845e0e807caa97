/*
 * Turns one participant's audio frames into RTP packets and sends them from a single worker
 * thread, started by Config and ended by Finish. Callers put frames on an input list; each pass of
 * the worker builds at most one packet, plain or redundant, appends it to the outgoing list, then
 * sends one from that list's front and moves it into the resend history. A NACK copies a packet
 * out of the history back to the front of the outgoing list. The input, outgoing, history and
 * redundancy locks are never held together, so keep their scopes separate. ContinueFrom must
 * precede Config, and TakeOver the first frame, for numbering and order to carry over.
 */
#include "send/audio_sender.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "base/engine_messages.h"
#include "base/engine_service.h"
#include "base/store_handle.h"
#include "media/frames/stream_frame.h"
#include "media/rtcp/byte_io.h"
#include "send/aac_helpers.h"
#include "send/audio_redundancy.h"
#include "send/bitrate_estimator.h"
#include "send/resend_history.h"
#include "send/transport_sequence_number.h"
#include "session/qorm_transport.h"
#include "signalling/vex_qorm.h"
#include "signalling/wire/media_params.h"

int sender_queue_length = 3000;

namespace vexqorm {

namespace {

// Checked only when a new packet is appended; resends and carried packets join the outgoing list
// without regard to it.
constexpr size_t kMaxOutgoing = 10;
constexpr size_t kHistoryLimit = 100;
// Constant presentation times would keep the timestamp-span rule from ever pruning.
constexpr size_t kHistoryHardCap = 1000;
constexpr int64_t kHistorySpan = 30000;
constexpr size_t kMaxRecords = 100;
constexpr size_t kMaxRedHistory = 100;
constexpr int64_t kNackMaxAge = 10000;
constexpr int kMaxResends = 7;
constexpr int kAdtsHeaderLength = 7;
// The ADTS frame length is a 13-bit field that counts its own 7 header bytes, so the largest
// payload is 8191 - 7 = 8184 bytes.
constexpr int kAdtsMaxFrameLength = 0x1FFF;
// A frame this far or further past the previous one counts as a gap in the audio and not as
// jitter.
constexpr int64_t kLeapMs = 60;
// An idle sender sleeps at most this long between looks at its queues.
constexpr int64_t kIdleWaitMs = 1000;

// The caller owns the result; null means the format has no frame class here.
Plexa::StreamFrameAudioGeneric* NewFrameOfFormat(int format) {
    switch (format) {
        case Plexa::kStreamFormatOpus:
            return new Plexa::StreamFrameOpus();
        case Plexa::kStreamFormatAac:
            return new Plexa::StreamFrameAac();
        case Plexa::kStreamFormatG722:
            return new Plexa::StreamFrameG722();
        default:
            return nullptr;
    }
}

// Empty when the queue is; the caller holds the queue's lock.
template <typename T>
std::unique_ptr<T> TakeFront(std::list<std::unique_ptr<T>>& queue) {
    std::unique_ptr<T> item;
    if (!queue.empty()) {
        item = std::move(queue.front());
        queue.pop_front();
    }
    return item;
}

}  // namespace

// Does all its checks before the first write, so `out` is untouched when it returns -1. A null
// payload is accepted with length 0 and gives a packet of headers alone. For 200 bytes of raw AAC
// with the transport sequence the total is 12 + 8 + 7 + 200 = 227.
int WriteAudioRtpPacket(const AudioPacketFormat& format, uint16_t sequence, uint32_t timestamp,
                        const uint8_t* payload, int length, uint8_t* out, int capacity) {
    if (length < 0 || (length > 0 && payload == nullptr)) {
        return -1;
    }
    // A payload that already starts with the ADTS sync bits (0xFF, then 0xF0 or above) is copied
    // as it is, since a second header would corrupt the stream.
    const bool adts = format.codec == brix::kRtcpAppAudioCodecAAC && length >= 2 &&
                      !(payload[0] == 0xFF && payload[1] >= 0xF0);
    const int extension = format.withTransportSequence ? 8 : 0;
    const int adtsLength = adts ? kAdtsHeaderLength : 0;
    if (adts && length + kAdtsHeaderLength > kAdtsMaxFrameLength) {
        return -1;
    }
    const int total = 12 + extension + adtsLength + length;
    if (total > capacity) {
        return -1;
    }
    // The 0x10 bit announces the header extension; BuildNextPacket reads it back from the finished
    // packet to know whether there is a field to stamp.
    out[0] = format.withTransportSequence ? 0x90 : 0x80;
    out[1] = static_cast<uint8_t>(format.payloadType & 0x7F);
    out[2] = static_cast<uint8_t>(sequence >> 8);
    out[3] = static_cast<uint8_t>(sequence);
    netsdk::webrtc::ByteWriter<uint32_t>::WriteBigEndian(out + 4, timestamp);
    netsdk::webrtc::ByteWriter<uint32_t>::WriteBigEndian(out + 8, format.ssrc);
    int pos = 12;
    if (extension) {
        // One-byte-header extension of one 32-bit word: 0x51 is element 5 with two data bytes,
        // then one byte of padding. The data starts at 12 + 5 = 17, which is kAudioTsnFieldPos,
        // and stays zero until the packet is sent. Moving anything in front of it means changing
        // that constant too.
        const uint8_t ext[8] = {0xBE, 0xDE, 0x00, 0x01, 0x51, 0x00, 0x00, 0x00};
        memcpy(out + pos, ext, sizeof(ext));
        pos += 8;
    }
    // The frame length is spread over three bytes. For 207 they carry 207 >> 11 = 0, then 207 >> 3
    // = 25, then the low three bits, 7, at the top of the next byte; 25 * 8 + 7 gives 207 again.
    // 0xF1 says that no checksum follows, which is why the header is 7 bytes and not 9.
    if (adts) {
        const int frameLength = length + kAdtsHeaderLength;
        const int freq = aac_sample_rate_to_freq_index(format.sampleRate);
        const int channels = aac_channels_to_config(format.channels);
        out[pos++] = 0xFF;
        out[pos++] = 0xF1;
        out[pos++] = static_cast<uint8_t>(((format.aacProfile & 0x3) << 6) | ((freq & 0xF) << 2) |
                                          ((channels >> 2) & 0x1));
        out[pos++] = static_cast<uint8_t>(((channels & 0x3) << 6) | (frameLength >> 11));
        out[pos++] = static_cast<uint8_t>((frameLength & 0x7FF) >> 3);
        out[pos++] = static_cast<uint8_t>(((frameLength & 0x7) << 5) | 0x1F);
        out[pos++] = 0xFC;
    }
    if (length > 0) {
        memcpy(out + pos, payload, length);
    }
    return total;
}

// Starts no thread. Without a transport the session is 0 and SendNextPacket finds no client.
AudioSender::AudioSender(EngineServiceContext* ctx, QormTransport* transport, uint32_t uid,
                         Plexa::TransportSequenceNumber* tsn)
    : mTransport(transport),
      mSession(transport ? transport->Session() : 0),
      mUid(uid),
      mTsn(tsn),
      mRateAll(std::make_unique<Plexa::BitrateEstimator>()),
      mRateWithoutRed(std::make_unique<Plexa::BitrateEstimator>()),
      mRecords(kMaxRecords),
      mCtx(ctx) {}

// The worker runs on this object, so it has to be joined before the members go away.
AudioSender::~AudioSender() { Finish(); }

void AudioSender::ContinueFrom(const RtpContinuation& state) {
    // The worker owns the numbering once it runs.
    if (!mThread.joinable()) {
        mNumbering = state;
    }
}

// The flag is set before the wake-up, so a sleeping worker sees it at once and does not wait out
// its idle time. mNumbering has no lock and is read only after the join. Repeated calls are fine,
// as with TakeBacklog followed by the destructor, but the worker itself must not call this.
RtpContinuation AudioSender::Finish() {
    mStop = true;
    mWake.Notify();
    if (mThread.joinable()) {
        mThread.join();
    }
    return mNumbering;
}

void AudioSender::TakeOver(Backlog backlog) {
    {
        osal::lock_guard<osal::mutex> g(mOutgoingLock);
        // Kept apart from mOutgoing because a running worker would take packets from there at
        // once, before this sender's session has published.
        mCarried.splice(mCarried.begin(), backlog.unsent);
    }
    osal::lock_guard<osal::mutex> g(mHistoryLock);
    mHistory.splice(mHistory.begin(), backlog.history);
}

// The unsent list comes out in sending order: packets carried from an earlier session, then those
// that found no client, then those still queued. The worker is stopped first, because a packet it
// is handling is in neither list.
AudioSender::Backlog AudioSender::TakeBacklog() {
    Finish();
    Backlog backlog;
    {
        osal::lock_guard<osal::mutex> g(mHistoryLock);
        for (auto it = mHistory.begin(); it != mHistory.end();) {
            // The iterator moves on before the splice; the spliced node belongs to the other list,
            // and stepping from it would continue there.
            const auto packet = it++;
            if ((*packet)->unsent) {
                backlog.unsent.splice(backlog.unsent.end(), mHistory, packet);
            }
        }
        backlog.history.swap(mHistory);
    }
    osal::lock_guard<osal::mutex> g(mOutgoingLock);
    // Still queued: new packets, numbered after all that left the queue, and resends, whose
    // originals are in the history.
    for (auto it = mOutgoing.begin(); it != mOutgoing.end();) {
        const auto packet = it++;
        if (!(*packet)->resend) {
            backlog.unsent.splice(backlog.unsent.end(), mOutgoing, packet);
        }
    }
    // A session that never published passes an earlier one's packets on, ahead of its own.
    backlog.unsent.splice(backlog.unsent.begin(), mCarried);
    return backlog;
}

// The worker reads mFormat without a lock, which works because it is written only while no worker
// exists; a call during a run is logged and ignored.
void AudioSender::Config(int sampleRate, int rtpClockRate, int channels, int codec, int aacProfile,
                         int payloadType, uint32_t ssrc) {
    if (mThread.joinable()) {
        EngineService::MyPrintf(mCtx, EngineService::kLogWarning,
                                "AudioSender already configured\n");
        return;
    }
    mFormat.sampleRate = sampleRate;
    mFormat.rtpClockRate = rtpClockRate;
    mFormat.channels = channels;
    mFormat.codec = codec;
    mFormat.aacProfile = aacProfile;
    mFormat.payloadType = payloadType;
    mFormat.ssrc = ssrc;
    // Still true after an earlier Finish, in which case the new worker would leave its loop
    // immediately.
    mStop = false;
    mThread = osal::thread(&AudioSender::ThreadEntry, this);
}

// Unknown keys are ignored. The two switches read their values differently: bEnableRed needs the
// text "true", while bEnableTsn needs a number equal to 1, so "true" turns it off. Both are atomic
// and may change while the worker runs.
void AudioSender::SetParameter(const char* key, const char* value) {
    if (key == nullptr || value == nullptr) {
        printf("ASSERT FAIL %s:%d\n", "SetParameter", __LINE__);
        return;
    }
    if (strcmp(key, "bEnableRed") == 0) {
        mEnableRed = strcmp(value, "true") == 0;
    } else if (strcmp(key, "bEnableTsn") == 0) {
        mEnableTsn = atoi(value) == 1;
    }
}

void AudioSender::SendAudioInfoPoint() {
    // The exchange lets exactly one call through, even when several threads bring the first frame.
    if (mInfoPointSent.exchange(true)) {
        return;
    }
    char text[96];
    snprintf(text, sizeof(text), "ac:%d,vs:%d,vc:%d,", mFormat.codec, mFormat.sampleRate,
             mFormat.channels);
    EngineService::PostEngineMessage(mCtx, kEngineMsgPublishedAudio, "AudioSender", mUid, text);
}

// Returns -1 for a null frame alone; a frame of an unsupported format is logged and dropped, and
// the result is still 0.
int AudioSender::QueueOneAudioFrame(Plexa::StreamFrameAudioGeneric* frame) {
    if (frame == nullptr) {
        return -1;
    }
    std::unique_ptr<Plexa::StreamFrameAudioGeneric> copy(NewFrameOfFormat(frame->GetFormat()));
    if (!copy) {
        EngineService::MyPrintf(mCtx, EngineService::kLogWarning,
                                "AudioSender unsupported frame format %d\n", frame->GetFormat());
        return 0;
    }
    SendAudioInfoPoint();
    // Counted before SwapFrame, after which the caller's frame may no longer hold this data.
    Plexa::AddCounter(mCtx, mUid, "audio_in_bytes", frame->GetLength());
    copy->SwapFrame(frame);
    {
        // An earlier session's packets go first, so the numbers leave in order.
        osal::lock_guard<osal::mutex> g(mOutgoingLock);
        // Has to happen before the frame enters mInput: the worker could otherwise build the
        // frame's packet and append it ahead of the carried ones. After the first frame mCarried
        // is empty and this does nothing.
        mOutgoing.splice(mOutgoing.end(), mCarried);
    }
    {
        osal::lock_guard<osal::mutex> g(mInputLock);
        mInput.push_back(std::move(copy));
        // Measures the span by presentation time and leaves at least two frames. With a limit of
        // 3000 and frames at 0, 2000 and 3020, the span of 3020 drops the first; the two that
        // remain are kept whatever their distance.
        while (mInput.size() > 2 &&
               mInput.back()->GetPts() - mInput.front()->GetPts() > sender_queue_length) {
            mInput.pop_front();
            printf("queue too long: %lld\n", static_cast<long long>(mInput.size()));
        }
    }
    mWake.Notify();
    return 0;
}

void* AudioSender::ThreadEntry(void* arg) {
    static_cast<AudioSender*>(arg)->Run();
    return nullptr;
}

// Building comes before sending, so a frame can leave in the pass that picked it up. The worker
// sleeps only when both steps found nothing to do, and taking one item of each kind per pass keeps
// a long input list from holding up resends.
void AudioSender::Run() {
    SetCurrentThreadName("AudioSenderThr");
    while (!mStop) {
        const bool built = BuildNextPacket();
        const bool sent = SendNextPacket();
        if (!built && !sent) {
            mWake.WaitUntil(OS_GetTickCount() + kIdleWaitMs);
        }
    }
}

uint64_t AudioSender::RtpTimestampOf(int64_t ptsMs) const {
    // Multiplies before dividing to keep the precision: 20 ms at 48000 Hz gives 960. The value
    // stays 64 bits wide here and is cut to 32 when the header is written.
    return static_cast<uint64_t>(ptsMs * mFormat.rtpClockRate / 1000);
}

// Builds a plain packet and smooths its timestamp. While frames come less than kLeapMs after the
// last, the timestamp grows by one fixed frame step, whatever the jitter, and also when the
// presentation time goes backwards; after a gap it is taken from the presentation time again. At
// 48000 Hz without AAC, frames at 1000 and 1023 ms get 48000 and 48960, not 49104.
int AudioSender::ProcessAudioFrame(const Plexa::StreamFrameAudioGeneric& frame, uint8_t* out) {
    const int64_t pts = frame.GetPts();
    uint64_t timestamp = RtpTimestampOf(pts);
    if (mNumbering.haveLast) {
        if (pts < mNumbering.lastPts + kLeapMs) {
            const uint64_t step = mFormat.codec == brix::kRtcpAppAudioCodecAAC
                                      ? 1024
                                      : static_cast<uint64_t>(mFormat.rtpClockRate * 20 / 1000);
            timestamp = mNumbering.lastTimestamp + step;
        } else {
            printf("Leap found!\n");
        }
    }
    AudioPacketFormat format = mFormat;
    format.withTransportSequence = mEnableTsn;
    const int length =
        WriteAudioRtpPacket(format, static_cast<uint16_t>(mNumbering.nextPacketNumber),
                            static_cast<uint32_t>(timestamp), frame.Bits(), frame.GetLength(), out,
                            kAudioPacketCapacity);
    // A packet that could not be written leaves the numbering as it was, so the next frame
    // continues from the last one that succeeded.
    if (length > 0) {
        mNumbering.haveLast = true;
        mNumbering.lastPts = pts;
        mNumbering.lastTimestamp = timestamp;
    }
    return length;
}

// Builds a packet that carries this frame plus earlier ones picked according to mRedLevel. The
// frame itself is not in the history yet, so it cannot be picked as its own redundancy. The blocks
// point into the frames without copying, hence the lock is held until the packet is written.
int AudioSender::CreateREDFrame(Plexa::StreamFrameAudioGeneric* frame, uint8_t* out) {
    AudioRedFrame primary;
    primary.data = frame->Bits();
    primary.length = frame->GetLength();
    primary.rtpTimestamp = RtpTimestampOf(frame->GetPts());
    primary.packetNumber = mNumbering.nextPacketNumber;
    AudioRedHeader header;
    header.innerPayloadType = mFormat.payloadType;
    header.ssrc = mFormat.ssrc;
    header.withTransportSequence = mEnableTsn;
    osal::lock_guard<osal::mutex> g(mRedHistoryLock);
    // The pick runs while the lock above is held, but the analysis cannot carry a held lock
    // into a lambda: it reads the history through a plain pointer.
    const std::vector<HistoryFrame>* history = &mRedHistory;
    const size_t count = history->size();
    const size_t oldest = mRedHistoryOldest;
    SelectAudioRedFrames(
        count,
        [&](size_t i) {
            // Index 0 is the newest frame and higher ones go back in time; it must stay below
            // count. In a full ring of 100 with the oldest at 3, index 0 gives (3 + 99) % 100 = 2,
            // the slot written last.
            const HistoryFrame& h = (*history)[(oldest + count - 1 - i) % count];
            AudioRedFrame f;
            f.data = h.frame->Bits();
            f.length = h.frame->GetLength();
            f.rtpTimestamp = RtpTimestampOf(h.frame->GetPts());
            f.packetNumber = h.packetNumber;
            return f;
        },
        primary, mRedLevel.load(), &mRedBlocks);
    // The history frames stay alive while the lock is held; only this thread removes them.
    return WriteAudioRedPacket(header, mRedBlocks, primary, out, kAudioPacketCapacity);
}

// Keeps frames for redundancy, unlike pushHistory, which keeps finished packets for resends. The
// first 100 are appended; the 101st overwrites slot 0 and makes slot 1 the oldest.
void AudioSender::PushToHistory(std::unique_ptr<Plexa::StreamFrameAudioGeneric> frame,
                                uint64_t packetNumber) {
    osal::lock_guard<osal::mutex> g(mRedHistoryLock);
    if (mRedHistory.size() < kMaxRedHistory) {
        mRedHistory.reserve(kMaxRedHistory);
        mRedHistory.push_back(HistoryFrame{std::move(frame), packetNumber});
        return;
    }
    mRedHistory[mRedHistoryOldest] = HistoryFrame{std::move(frame), packetNumber};
    mRedHistoryOldest = (mRedHistoryOldest + 1) % kMaxRedHistory;
}

// Returns false only when there was no input. A dropped frame counts as work done, so the worker
// goes on to the next one without sleeping.
bool AudioSender::BuildNextPacket() {
    std::unique_ptr<Plexa::StreamFrameAudioGeneric> frame;
    {
        osal::lock_guard<osal::mutex> g(mInputLock);
        frame = TakeFront(mInput);
    }
    if (!frame) {
        return false;
    }
    // The packet's length is known only once it is written, so it is built on the stack and then
    // copied into a node of fitting size.
    uint8_t buffer[kAudioPacketCapacity];
    const bool red = mEnableRed;
    const int length =
        red ? CreateREDFrame(frame.get(), buffer) : ProcessAudioFrame(*frame, buffer);
    // The frame is dropped before nextPacketNumber advances, so the receiver sees no hole in the
    // sequence numbers.
    if (length <= 0) {
        EngineService::MyPrintf(mCtx, EngineService::kLogWarning,
                                "AudioSender drop frame of %d bytes\n", frame->GetLength());
        return true;
    }
    PacketList node;
    {
        osal::lock_guard<osal::mutex> g(mHistoryLock);
        // The lock covers only the spares; once taken, the node belongs to this thread and is
        // filled without it.
        node = TakeSpareLocked(length);
    }
    rtp_data_t* packet = node.front().get();
    packet->packetNumber = mNumbering.nextPacketNumber;
    // A plain packet's timestamp may be the smoothed one that ProcessAudioFrame has just stored; a
    // redundant packet's comes straight from the presentation time.
    packet->rtpTimestamp = red ? RtpTimestampOf(frame->GetPts()) : mNumbering.lastTimestamp;
    // Read back from the header bytes, so it is exactly the 16-bit number a NACK will name, while
    // packetNumber goes on counting without wrapping.
    packet->rtpSeq = (buffer[2] << 8) | buffer[3];
    memcpy(packet->bytes.get(), buffer, length);
    packet->size = length;
    packet->createTime = OS_GetTickCount();
    // Remembered per packet, because mEnableTsn may change between building and sending.
    packet->tsnPos = (buffer[0] & 0x10) ? kAudioTsnFieldPos : 0;
    // Gives the frame away, so anything needed from it must be read above.
    if (red) {
        PushToHistory(std::move(frame), mNumbering.nextPacketNumber);
    }
    ++mNumbering.nextPacketNumber;

    PacketList overflow;
    {
        osal::lock_guard<osal::mutex> g(mOutgoingLock);
        mOutgoing.splice(mOutgoing.end(), node);
        // Moves one node per call, the front one, into the history without sending it. It is
        // collected here and pushed after the lock is released, so that the outgoing and history
        // locks do not nest.
        if (mOutgoing.size() > kMaxOutgoing) {
            overflow.splice(overflow.end(), mOutgoing, mOutgoing.begin());
        }
    }
    if (!overflow.empty()) {
        pushHistory(overflow);
    }
    return true;
}

// Returns a list of exactly one node. The fields reset below are the ones that must not leak from
// a node's earlier use; packet number, timestamp, sequence, size, creation time and field position
// are left for the caller to fill in.
AudioSender::PacketList AudioSender::TakeSpareLocked(int size) {
    PacketList node;
    if (mSpare.empty()) {
        node.push_back(std::make_unique<rtp_data_t>());
    } else {
        node.splice(node.end(), mSpare, mSpare.begin());
    }
    rtp_data_t& packet = *node.front();
    if (packet.capacity < size) {
        // Sized to the packet, not the largest possible one, as a hundred of them are kept for
        // resends; rounding up lets the nodes settle at a stream's largest size after a cycle.
        constexpr int kCapacityStep = 128;
        // A packet of 227 bytes gets a buffer of 256. Buffers only grow, and the old content is
        // lost, which is fine as the caller overwrites it.
        packet.capacity = (size + kCapacityStep - 1) / kCapacityStep * kCapacityStep;
        packet.bytes.reset(new uint8_t[packet.capacity]);
    }
    packet.lastSendTime = 0;
    packet.resendCount = 0;
    packet.transportSeq = 0;
    packet.resend = false;
    packet.unsent = false;
    return node;
}

// Takes the node off the list first, so that callers can queue while it is being sent. The packet
// ends up in the history whether or not there was a client, and the result is true in both cases.
bool AudioSender::SendNextPacket() {
    PacketList node;
    {
        osal::lock_guard<osal::mutex> g(mOutgoingLock);
        if (!mOutgoing.empty()) {
            node.splice(node.end(), mOutgoing, mOutgoing.begin());
        }
    }
    if (node.empty()) {
        return false;
    }
    rtp_data_t* packet = node.front().get();
    const int64_t before = OS_GetTickCount();
    packet->lastSendTime = before;
    // A later session's client is not this sender's: its session has not published yet, and
    // what it sent now would reach nobody.
    VexQorm* client = mTransport ? mTransport->Lock(mSession) : nullptr;
    // Marks what TakeBacklog must pass on. Resends are left out, since they are copies and would
    // reach the next session twice.
    packet->unsent = client == nullptr && !packet->resend;
    if (client != nullptr) {
        // Stamped at sending and not at building, because resends overtake queued packets and the
        // numbers should follow the order of departure.
        Plexa::StampTransportSequence(mTsn, mEnableTsn, packet->bytes.get(), packet->size,
                                      packet->tsnPos, &packet->transportSeq);
        Plexa::rtp_data_r record;
        record.transport_seq = packet->transportSeq;
        record.rtp_seq = packet->rtpSeq;
        record.size = packet->size;
        client->QueueRtpPacket(packet->bytes.get(), packet->size);
        record.send_time_ms = OS_GetTickCount();
        mTransport->Unlock(client);
        {
            osal::lock_guard<osal::mutex> g(mRateLock);
            mRateAll->UpdateAck(before, packet->size);
            // An approximation that treats all blocks as equally large: 900 bytes at level 2 count
            // as 300.
            mRateWithoutRed->UpdateAck(before, packet->size / (mRedLevel.load() + 1));
        }
        mRecords.Add(record);
    }
    // Counted once it is in the history, so a NACK for a packet already counted finds it.
    const int size = packet->size;
    // The node leaves this function here and may be reused by another thread, so `packet` must not
    // be touched afterwards; its size was copied for that reason.
    pushHistory(node);
    Plexa::AddCounter(mCtx, mUid, "audio_out_bytes", size);
    return true;
}

void AudioSender::pushHistory(PacketList& node) {
    osal::lock_guard<osal::mutex> g(mHistoryLock);
    // mSpare goes along so that nodes leaving the history can be used again by TakeSpareLocked.
    SpliceIntoResendHistory(mHistory, node, mSpare, kHistoryLimit, kHistoryHardCap, kHistorySpan);
}

// Handles each number on its own and releases the history lock in between, so a long request does
// not block the worker. Accepted resends go to the front of the outgoing list one by one; those of
// one request can therefore leave in reverse order.
void AudioSender::OnNackRequest(const std::vector<uint16_t>& sequenceNumbers) {
    const int64_t rtt = mRtt.load();
    for (uint16_t seq : sequenceNumbers) {
        const int64_t now = OS_GetTickCount();
        PacketList copy;
        {
            osal::lock_guard<osal::mutex> g(mHistoryLock);
            // Searches from the newest, because 16-bit sequence numbers wrap around and the latest
            // match is the one meant. The first match ends the search even if it may not be
            // resent.
            for (auto it = mHistory.rbegin(); it != mHistory.rend(); ++it) {
                rtp_data_t& p = **it;
                if (p.rtpSeq != seq) {
                    continue;
                }
                const bool young = now - p.createTime < kNackMaxAge;
                // The first resend is immediate; later ones wait for more than half a round trip,
                // so that repeated NACKs do not trigger a copy already on its way. With an RTT of
                // 100 ms, a NACK 40 ms after the last send is ignored and one after 51 ms is
                // served.
                const bool spaced = p.resendCount == 0 || now - p.lastSendTime > rtt / 2;
                if (young && spaced && p.resendCount < kMaxResends) {
                    // Counted on the packet found in the history, not on the copy, whose counters
                    // start at 0.
                    p.lastSendTime = now;
                    ++p.resendCount;
                    // A copy is needed because the worker writes into a packet's bytes while
                    // sending it, without holding this lock.
                    copy = TakeSpareLocked(p.size);
                    rtp_data_t& c = *copy.front();
                    c.packetNumber = p.packetNumber;
                    c.rtpTimestamp = p.rtpTimestamp;
                    c.rtpSeq = p.rtpSeq;
                    memcpy(c.bytes.get(), p.bytes.get(), p.size);
                    c.size = p.size;
                    c.createTime = p.createTime;
                    c.tsnPos = p.tsnPos;
                    c.resend = true;
                }
                break;
            }
        }
        if (!copy.empty()) {
            Plexa::AddCounter(mCtx, mUid, "audio_resend_bytes", copy.front()->size);
            {
                osal::lock_guard<osal::mutex> g(mOutgoingLock);
                mOutgoing.splice(mOutgoing.begin(), copy);
            }
            mWake.Notify();
        }
    }
}

// Derives the redundancy level from one basic copy plus steps for round trip and loss, where loss
// is in 256ths (25 is about 10 percent, 102 about 40). An RTT of 600 ms and a loss of 60 give 1 +
// 1 + 2 = 4, cut to 3, and to 2 if maxLevel is 2. The result is never negative, which keeps the
// divisor mRedLevel + 1 in SendNextPacket at 1 or more.
void AudioSender::UpdateParameter(int64_t rttMs, uint8_t lossX256, int maxLevel) {
    mRtt = rttMs;
    const int rttStep = rttMs >= 1000 ? 2 : (rttMs >= 500 ? 1 : 0);
    int lossStep = 4;
    if (lossX256 <= 25) {
        lossStep = 0;
    } else if (lossX256 <= 51) {
        lossStep = 1;
    } else if (lossX256 <= 76) {
        lossStep = 2;
    } else if (lossX256 <= 102) {
        lossStep = 3;
    }
    int level = 1 + rttStep + lossStep;
    level = level < 3 ? level : 3;
    level = level < maxLevel ? level : maxLevel;
    mRedLevel = level < 0 ? 0 : level;
}

void AudioSender::UpdateRtt(int64_t rttMs) { mRtt = rttMs; }

int AudioSender::GetSendBitrate() {
    // The estimator has no lock of its own and the worker updates it, so readers need this one.
    osal::lock_guard<osal::mutex> g(mRateLock);
    return static_cast<int>(mRateAll->RealBitrate());
}

int AudioSender::GetSendBitrateWithoutRed() {
    osal::lock_guard<osal::mutex> g(mRateLock);
    return static_cast<int>(mRateWithoutRed->RealBitrate());
}

// Either output pointer may be null; on false neither is written.
bool AudioSender::GetAudioFeedback(uint16_t transportSeq, int64_t* sendTime, int* size) {
    Plexa::rtp_data_r record;
    if (!mRecords.Find(transportSeq, &record)) {
        return false;
    }
    if (sendTime) {
        *sendTime = record.send_time_ms;
    }
    if (size) {
        *size = record.size;
    }
    return true;
}

}  // namespace vexqorm
