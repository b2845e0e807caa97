/*
 * Produces encoded tone packets for the jitter buffer and records the PCM blocks that come back.
 * Encoded frames go either straight into an RTP packet or through the redundancy writer, and
 * MakePacket adds the receive trailer to the finished RTP bytes. On the output side the delivering
 * thread appends blocks under a mutex and signals a condition variable, on which test threads wait
 * for a count or a condition.
 */
#include "ajb_test_util.h"

#include <cmath>
#include <cstring>

#include "send/audio_redundancy.h"

namespace ajbtest {

int64_t NowUs() {
    return std::chrono::duration_cast<std::chrono::microseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

OpusSource::OpusSource(int rate, int channels) : mRate(rate), mChannels(channels) {
    int error = 0;
    mEncoder = opus_encoder_create(rate, channels, OPUS_APPLICATION_AUDIO, &error);
    opus_encoder_ctl(mEncoder, OPUS_SET_BITRATE(32000));
}

OpusSource::~OpusSource() { opus_encoder_destroy(mEncoder); }

// The phase runs on from call to call, so consecutive frames join into one unbroken tone. At 48000
// Hz a frame has 960 samples per channel, and the second call starts at phase 960.
Bytes OpusSource::NextFrame() {
    const int samples = SamplesPerFrame();
    std::vector<int16_t> pcm(static_cast<size_t>(samples * mChannels));
    for (int i = 0; i < samples; ++i, ++mPhase) {
        const double v = 8000.0 * std::sin(2.0 * M_PI * 440.0 * mPhase / mRate);
        for (int c = 0; c < mChannels; ++c) {
            pcm[static_cast<size_t>(i * mChannels + c)] = static_cast<int16_t>(v);
        }
    }
    Bytes out(1275);
    const int n =
        opus_encode(mEncoder, pcm.data(), samples, out.data(), static_cast<opus_int32>(out.size()));
    // An encoder error is negative and gives an empty payload.
    out.resize(n > 0 ? static_cast<size_t>(n) : 0);
    return out;
}

// The trailer is seq in bytes 0 to 7, then ts in bytes 8 to 15, both in host byte order. CopyFrame
// gets the length with the trailer and the RTP length without it. The packet is allocated with new
// and returned as a raw pointer.
Plexa::StreamFrameOpusRtpPacket* MakePacket(const Bytes& rtp, uint64_t seq, uint64_t ts) {
    Bytes stored = rtp;
    uint8_t trailer[Plexa::kRtpPacketTrailerSize];
    std::memcpy(trailer, &seq, sizeof(seq));
    std::memcpy(trailer + sizeof(seq), &ts, sizeof(ts));
    stored.insert(stored.end(), trailer, trailer + sizeof(trailer));
    auto* packet = new Plexa::StreamFrameOpusRtpPacket();
    packet->CopyFrame(0, stored.data(), static_cast<int>(stored.size()),
                      static_cast<int>(rtp.size()), 0, true);
    packet->ParseHeader();
    return packet;
}

Bytes BuildRedRtp(const RedFrame& primary, const std::vector<RedFrame>& redundant,
                  uint8_t innerPayloadType, uint32_t ssrc) {
    auto frame = [](const RedFrame& f) {
        vexqorm::AudioRedFrame out;
        // Points into the caller's payload without copying, so the RedFrames must outlive the
        // write below.
        out.data = f.payload.data();
        out.length = static_cast<int>(f.payload.size());
        out.rtpTimestamp = f.ts;
        out.packetNumber = f.seq;
        return out;
    };
    vexqorm::AudioRedHeader header;
    header.innerPayloadType = innerPayloadType;
    header.ssrc = ssrc;
    std::vector<vexqorm::AudioRedFrame> blocks;
    for (const RedFrame& f : redundant) {
        blocks.push_back(frame(f));
    }
    Bytes out(static_cast<size_t>(vexqorm::AudioRedPacketLength(header, blocks, frame(primary))));
    const int n = vexqorm::WriteAudioRedPacket(header, blocks, frame(primary), out.data(),
                                               static_cast<int>(out.size()));
    out.resize(n > 0 ? static_cast<size_t>(n) : 0);
    return out;
}

void RecordingPcmSink::onPcmFrame(uint32_t uid, Plexa::StreamFramePcm& frame) {
    Block block;
    block.atUs = NowUs();
    block.samples = frame.GetSamples();
    block.channels = frame.GetChannels();
    block.rate = frame.GetSampleRate();
    block.pts = frame.GetPts();
    block.uts = frame.GetReserved();
    frame.GetDuration(block.durationNum, block.durationDen);
    block.pcm.assign(frame.GetBuffer(),
                     frame.GetBuffer() + static_cast<size_t>(block.samples * block.channels));
    std::function<void(size_t)> hook;
    size_t index = 0;
    {
        std::lock_guard<std::mutex> lock(mLock);
        mUid = uid;
        mBlocks.push_back(std::move(block));
        index = mBlocks.size() - 1;
        // The hook is copied under the lock but runs after its release, so it can sleep or call
        // Blocks() without deadlock. Its block is already recorded by then.
        hook = mHook;
    }
    mChanged.notify_all();
    if (hook) {
        hook(index);
    }
}

bool RecordingPcmSink::WaitFor(const std::function<bool(const std::vector<Block>&)>& done,
                               std::chrono::milliseconds timeout) {
    std::unique_lock<std::mutex> lock(mLock);
    // The condition runs with mLock held, so it must not call this sink's own methods.
    return mChanged.wait_for(lock, timeout, [&] { return done(mBlocks); });
}

// Counts from the sink's first block, not from this call.
bool RecordingPcmSink::WaitForCount(size_t n, std::chrono::milliseconds timeout) {
    return WaitFor([n](const std::vector<Block>& blocks) { return blocks.size() >= n; }, timeout);
}

std::vector<Block> RecordingPcmSink::Blocks() {
    std::lock_guard<std::mutex> lock(mLock);
    return mBlocks;
}

uint32_t RecordingPcmSink::LastUid() {
    std::lock_guard<std::mutex> lock(mLock);
    return mUid;
}

void RecordingPcmSink::SetHook(std::function<void(size_t)> hook) {
    std::lock_guard<std::mutex> lock(mLock);
    mHook = std::move(hook);
}

}  // namespace ajbtest
