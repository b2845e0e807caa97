/*
 * Feeds RTP packets to the playout engine and draws PCM blocks from it, under one recursive engine
 * lock. Whoever gets the lock runs Enter before using the engine and Leave before unlocking; Enter
 * empties the inbox and applies a postponed minimum delay, and Leave records the current delay.
 * InsertPacket, SetMinimumDelay and CurrentDelayMs only try the lock and fall back to the inbox or
 * an atomic, while the other engine calls wait through Hold. Packets from both routes meet in
 * InsertNow, which parses the header, registers the decoder and computes the receive timestamp.
 */
#include "receive/neteq_wrapper.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <string>
#include <utility>

#include "playout/audio/audio_frame.h"
#include "playout/codecs/audio_decoder_aac.h"
#include "playout/codecs/audio_decoder_factory.h"
#include "playout/codecs/sdp_audio_format.h"
#include "playout/neteq/neteq.h"
#include "playout/neteq/neteq_decoder_enum.h"
#include "playout/neteq/network_statistics.h"
#include "playout/neteq/rtp_header_parser.h"

namespace Plexa {

namespace {

webrtc::NetEq::Config EngineConfig(const NetEQWrapper::Config& config) {
    webrtc::NetEq::Config out;
    out.sample_rate_hz = config.sample_rate_hz;
    out.enable_post_decode_vad = config.enable_post_decode_vad;
    // Clamped first, as a negative count would turn into a huge size_t.
    out.max_packets_in_buffer = static_cast<size_t>(std::max(0, config.max_packets_in_buffer));
    out.max_delay_ms = config.max_delay_ms;
    out.background_noise_mode = config.background_noise_mode;
    out.playout_mode = static_cast<webrtc::NetEqPlayoutMode>(config.playout_mode);
    out.enable_fast_accelerate = config.enable_fast_accelerate;
    out.force_accelerate = config.force_accelerate;
    out.enable_muted_state = config.enable_muted_state;
    return out;
}

}  // namespace

NetEQWrapper::NetEQWrapper(const Config& config)
    : mInboxCapacity(static_cast<size_t>(std::max(0, config.max_packets_in_buffer))) {
    rtc::scoped_refptr<webrtc::AudioDecoderFactory> factory =
        webrtc::CreateBuiltinAudioDecoderFactory();
    mNetEq.reset(webrtc::NetEq::Create(EngineConfig(config), factory));
    if (config.nack_list_size > 0) {
        mNetEq->EnableNack(static_cast<size_t>(config.nack_list_size));
    }
    mParser.reset(webrtc::RtpHeaderParser::Create());
}

// No lock is taken here, so no other thread may still be inside a call.
NetEQWrapper::~NetEQWrapper() {
    mNetEq.reset();
    mParser.reset();
}

// Enter needs the lock, so it comes second; the destructor undoes both in reverse order.
NetEQWrapper::Hold::Hold(NetEQWrapper& wrapper) : mWrapper(wrapper) {
    mWrapper.mEngineLock.lock();
    mWrapper.Enter();
}

NetEQWrapper::Hold::~Hold() {
    mWrapper.Leave();
    mWrapper.mEngineLock.unlock();
}

void NetEQWrapper::Enter() {
    // Raised before the inbox is emptied, so a nested hold returns here and cannot touch mTaking
    // while the loop below walks it.
    if (mHolds++ > 0) {
        return;
    }
    // A hold that misses a packet stored just now leaves it to the next one; the feeding
    // thread's own next insert always sees it.
    if (mInboxWaiting.load(std::memory_order_relaxed)) {
        {
            osal::lock_guard<osal::mutex> g(mInboxLock);
            // Swapping keeps the inbox lock short: the feeding thread waits for an exchange of two
            // vectors, not for the inserts. mTaking is empty here because each pass clears it.
            mTaking.swap(mInbox);
            mInboxWaiting.store(false, std::memory_order_relaxed);
        }
        // Packets that come meanwhile go behind these: the feeding thread's next insert finds
        // them in the inbox and puts them in before its own.
        for (const Deferred& packet : mTaking) {
            // The result is dropped, since InsertPacket has already answered 0 for this packet.
            InsertNow(packet.rtp.data(), static_cast<int32_t>(packet.rtp.size()), packet.sampleRate,
                      packet.channels, packet.arrivalMs, packet.codec);
        }
        mTaking.clear();
    }
    // The plain load spares most holds the exchange, which takes the value and clears it in one
    // step. Only the latest postponed delay survives, as each store overwrites the one before.
    if (mPendingMinimumDelay.load(std::memory_order_relaxed) != kNoDelay) {
        const int32_t delay = mPendingMinimumDelay.exchange(kNoDelay);
        if (delay != kNoDelay) {
            mNetEq->SetMinimumDelay(delay);
        }
    }
}

void NetEQWrapper::Leave() {
    // The delay as of the engine's last use, for a CurrentDelayMs that finds it busy.
    if (--mHolds == 0) {
        mLastDelayMs.store(mNetEq->CurrentDelayMs(), std::memory_order_relaxed);
    }
}

void NetEQWrapper::NoteRegistration(int pt, bool accepted) {
    // The bitset has 128 entries, one for each 7-bit payload type. A refused registration leaves
    // the bit clear, so the next packet tries again.
    if (accepted && pt >= 0 && pt < 128) {
        mTaken.set(static_cast<size_t>(pt));
    }
}

int NetEQWrapper::ReceiveRate(int pt, int32_t sampleRate, int32_t channels, int32_t codec) {
    const uint8_t payloadType = static_cast<uint8_t>(pt);
    // The codec word splits into a profile in the upper 16 bits and a codec type in the lower 16:
    // 0x20005 is profile 2, type 5.
    const int32_t profile = codec >> 16;
    const bool taken = Taken(pt);
    switch (codec & 0xFFFF) {
        case brix::kRtcpAppAudioCodecG722:
            if (sampleRate != 16000) {
                return 0;
            }
            if (!taken) {
                NoteRegistration(pt, mNetEq->RegisterPayloadType(
                                         channels == 1 ? webrtc::NetEqDecoder::kDecoderG722
                                                       : webrtc::NetEqDecoder::kDecoderG722_2ch,
                                         "G722", payloadType) == webrtc::NetEq::kOK);
            }
            return 16000;
        case brix::kRtcpAppAudioCodecOpus:
            // 16 kHz has a decoder of its own, chosen whatever the channel count; at other rates
            // the channel count picks the decoder.
            if (sampleRate == 16000) {
                if (!taken) {
                    NoteRegistration(
                        pt, mNetEq->RegisterPayloadType(webrtc::NetEqDecoder::kDecoderOpus16kHz,
                                                        "Opus", payloadType) == webrtc::NetEq::kOK);
                }
                return 16000;
            }
            if (!taken) {
                NoteRegistration(pt, mNetEq->RegisterPayloadType(
                                         channels == 1 ? webrtc::NetEqDecoder::kDecoderOpus
                                                       : webrtc::NetEqDecoder::kDecoderOpus_2ch,
                                         "Opus", payloadType) == webrtc::NetEq::kOK);
            }
            return sampleRate;
        case brix::kRtcpAppAudioCodecAAC: {
            if (!taken) {
                const webrtc::SdpAudioFormat format(
                    "aac", sampleRate, static_cast<size_t>(std::max(0, channels)),
                    webrtc::SdpAudioFormat::Parameters{{"profile", std::to_string(profile)}});
                NoteRegistration(pt, mNetEq->RegisterPayloadType(pt, format));
            }
            // AAC at 44100 Hz is also timed in 48000 ticks per second; a rate other than these two
            // makes InsertNow refuse the packet.
            return sampleRate == 44100 || sampleRate == 48000 ? 48000 : 0;
        }
        default:
            return 0;
    }
}

int NetEQWrapper::InsertPacket(const uint8_t* rtp, int32_t length, int32_t sampleRate,
                               int32_t channels, uint32_t arrivalMs, int32_t codec) {
    if (rtp == nullptr || length <= 0) {
        return -1;
    }
    // Hold would wait for the lock, so the steps are written out here. Enter runs first and puts
    // older inbox packets in ahead of this one, which keeps arrival order.
    if (mEngineLock.try_lock()) {
        Enter();
        const int ret = InsertNow(rtp, length, sampleRate, channels, arrivalMs, codec);
        Leave();
        mEngineLock.unlock();
        return ret;
    }
    osal::lock_guard<osal::mutex> g(mInboxLock);
    // With the default of 50 packets, the 51st to arrive during one busy spell is refused. A
    // capacity of 0 refuses every packet that finds the engine busy.
    if (mInbox.size() >= mInboxCapacity) {
        return -1;
    }
    Deferred& packet = mInbox.emplace_back();
    // The bytes are copied, so the caller's buffer need only last for this call.
    packet.rtp.assign(rtp, rtp + length);
    packet.sampleRate = sampleRate;
    packet.channels = channels;
    packet.arrivalMs = arrivalMs;
    packet.codec = codec;
    mInboxWaiting.store(true, std::memory_order_relaxed);
    return 0;
}

int NetEQWrapper::InsertNow(const uint8_t* rtp, int32_t length, int32_t sampleRate,
                            int32_t channels, uint32_t arrivalMs, int32_t codec) {
    // The header is parsed in place: the engine copies the payload.
    webrtc::RTPHeader header;
    const size_t size = static_cast<size_t>(length);
    const bool parsed = mParser->Parse(rtp, size, &header);
    // A header-only packet with padding still carries a usable header; the engine would refuse
    // its empty payload anyway, and the check keeps a zeroed header's payload type out of the
    // decoder registry.
    if (!parsed && !(header.header_length == size && header.padding_length > 0)) {
        return -1;
    }
    const int receiveRate = ReceiveRate(header.payload_type, sampleRate, channels, codec);
    if (receiveRate == 0) {
        return -1;
    }
    // The payload view runs to the end of the packet, including any RTP padding.
    const rtc::ArrayView<const uint8_t> payload(rtp + header.header_length,
                                                size - header.header_length);
    // Arrival time in ticks of the receive rate, wrapped to 32 bits like an RTP timestamp. At
    // 48000 Hz, 100000000 ms gives 4800000000 ticks, which wraps to 505032704. Doubles hold these
    // products without overflow, and the fmod must precede the cast, because converting an
    // out-of-range double is undefined.
    const double ticks = std::floor(static_cast<double>(receiveRate) * arrivalMs / 1000.0);
    const uint32_t receiveTimestamp = static_cast<uint32_t>(std::fmod(ticks, 4294967296.0));
    const int ret = mNetEq->InsertPacket(header, payload, receiveTimestamp);
    return ret == 0 ? 0 : -1;
}

bool NetEQWrapper::GetAudio(AudoFrame* frame, bool* muted) {
    webrtc::AudioFrame block;
    block.timestamp_ = 0;
    block.elapsed_time_ms_ = -1;
    block.ntp_time_ms_ = -1;
    block.samples_per_channel_ = 0;
    block.sample_rate_hz_ = 0;
    block.num_channels_ = 0;
    block.speech_type_ = webrtc::AudioFrame::kUndefined;
    block.vad_activity_ = webrtc::AudioFrame::kVadUnknown;
    block.muted_ = true;
    bool engineMuted = false;
    {
        // The scope ends before the samples are copied, so the engine is free again during the
        // copy. On failure neither output has been written.
        Hold hold(*this);
        if (mNetEq->GetAudio(&block, &engineMuted) != 0) {
            return false;
        }
    }
    if (muted != nullptr) {
        *muted = engineMuted;
    }
    // Without a frame the block is still taken from the engine and then discarded.
    if (frame == nullptr) {
        return true;
    }
    // A caller that asked for the muted flag gets no samples for a muted block: the buffer and
    // length stay as they were, and only the fields below are filled. A caller that passed null
    // has its buffer written instead.
    if (!(muted != nullptr && engineMuted)) {
        const size_t samples = std::min(block.samples_per_channel_ * block.num_channels_,
                                        webrtc::AudioFrame::kMaxDataSizeSamples);
        // Samples are 16 bits wide. A 10 ms stereo block at 48 kHz has 960 samples or 1920 bytes;
        // a smaller buffer gets only the front part, and a negative length counts as 0.
        const size_t bytes = std::min(static_cast<size_t>(std::max(0, frame->length)), samples * 2);
        if (bytes > 0) {
            if (block.muted_) {
                std::memset(frame->data, 0, bytes);
            } else {
                std::memcpy(frame->data, block.data(), bytes);
            }
        }
        frame->length = static_cast<int32_t>(bytes);
    }
    frame->sample_rate = block.sample_rate_hz_;
    frame->channels = static_cast<int32_t>(block.num_channels_);
    frame->samples_per_channel = static_cast<int32_t>(block.samples_per_channel_);
    frame->timestamp = block.timestamp_;
    return true;
}

bool NetEQWrapper::SetMinimumDelay(int32_t ms) {
    // When the engine is busy, true means only that the value was stored; the engine's own answer
    // to it is not reported.
    if (!mEngineLock.try_lock()) {
        mPendingMinimumDelay.store(ms);
        return true;
    }
    // Enter applies an older postponed delay first, so the one given now takes effect last.
    Enter();
    const bool set = mNetEq->SetMinimumDelay(ms);
    Leave();
    mEngineLock.unlock();
    return set;
}

bool NetEQWrapper::SetMaximumDelay(int32_t ms) {
    // Waits for the engine, unlike SetMinimumDelay, so it must not be called with a lock that the
    // host's decoder could need.
    Hold hold(*this);
    return mNetEq->SetMaximumDelay(ms);
}

int32_t NetEQWrapper::CurrentDelayMs() {
    if (!mEngineLock.try_lock()) {
        // This is 0 until the first hold has ended.
        return mLastDelayMs.load(std::memory_order_relaxed);
    }
    Enter();
    const int32_t delay = mNetEq->CurrentDelayMs();
    Leave();
    mEngineLock.unlock();
    return delay;
}

void NetEQWrapper::NetworkStatistics(webrtc::NetEqNetworkStatistics* stats) {
    Hold hold(*this);
    mNetEq->NetworkStatistics(stats);
}

void NetEQWrapper::PacketBufferStatistics(int32_t* packetsWaiting, int32_t* capacity) {
    // Locals receive the engine's values, so either output pointer may be null.
    int waiting = 0;
    int room = 0;
    {
        Hold hold(*this);
        mNetEq->PacketBufferStatistics(&waiting, &room);
    }
    if (packetsWaiting != nullptr) {
        *packetsWaiting = waiting;
    }
    if (capacity != nullptr) {
        *capacity = room;
    }
}

void NetEQWrapper::RegisterAacDecoder(void* create, void* decode, void* close) {
    // The pointers are cast unchecked, so each must be a function of exactly the matching type.
    // The engine lock is not taken.
    webrtc::SetAacDecoderFuncs(reinterpret_cast<webrtc::HostDecoderCreateFn>(create),
                               reinterpret_cast<webrtc::HostDecoderDecodeFn>(decode),
                               reinterpret_cast<webrtc::HostDecoderCloseFn>(close));
}

}  // namespace Plexa
