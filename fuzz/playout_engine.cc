/*
 * Drives a NetEq instance with a small program read from the input: the first bytes choose its
 * configuration, then each opcode pulls audio, changes the minimum delay or inserts a packet.
 * Sequence number, timestamp, SSRC and arrival time carry over between opcodes, so packets can be
 * late, repeated or far apart. The AAC callbacks copy payload bytes out as PCM, which puts
 * input-controlled samples into the engine without a real AAC decoder.
 */
#include <stddef.h>
#include <stdint.h>
#include <string.h>

#include <algorithm>
#include <memory>
#include <vector>

#include "playout/codecs/audio_decoder_aac.h"
#include "playout/codecs/audio_decoder_factory.h"
#include "playout/neteq/neteq.h"

namespace {

// The handle only has to be non-null; all decoders can share it because no callback uses it.
void* PcmCreate(int, int) {
    static int handle;
    return &handle;
}

// The payload bytes are the PCM, bounded by what the engine's scratch can take.
int PcmDecode(void*, const uint8_t* input, int input_len, uint8_t* output, unsigned* output_bytes) {
    // Clearing the low bit keeps whole 16-bit samples: 7 bytes become 6, and 2001 become 1920.
    const int n = std::min(input_len, 1920) & ~1;
    memcpy(output, input, static_cast<size_t>(n));
    *output_bytes = static_cast<unsigned>(n);
    return 0;
}

void PcmClose(void*) {}

class Reader {
public:
    Reader(const uint8_t* data, size_t size) : data_(data), size_(size) {}
    bool empty() const { return pos_ >= size_; }
    // Past the end this yields 0 instead of failing, so a short input still gives a full
    // configuration.
    uint8_t Byte() { return pos_ < size_ ? data_[pos_++] : 0; }
    uint16_t U16() { return static_cast<uint16_t>(Byte() | (Byte() << 8)); }
    // Lowers *n to what remains: asking for 200 with 50 left returns 50 bytes and moves to the
    // end.
    const uint8_t* Take(size_t* n) {
        *n = std::min(*n, size_ - std::min(pos_, size_));
        const uint8_t* p = data_ + pos_;
        pos_ += *n;
        return p;
    }

private:
    const uint8_t* data_;
    size_t size_;
    size_t pos_ = 0;
};

}  // namespace

// Packet insertion interleaved with output calls: payload types Opus, PCM-through-AAC and one
// unregistered type, with sequence numbers, timestamps and SSRC driven by the input.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    webrtc::SetAacDecoderFuncs(PcmCreate, PcmDecode, PcmClose);
    Reader in(data, size);
    webrtc::NetEq::Config config;
    static const int kRates[] = {8000, 16000, 32000, 44100, 48000, 22050};
    config.sample_rate_hz = kRates[in.Byte() % 6];
    config.max_packets_in_buffer = 1 + in.Byte() % 64;
    config.force_accelerate = in.Byte() & 1;
    std::unique_ptr<webrtc::NetEq> engine(
        webrtc::NetEq::Create(config, webrtc::CreateBuiltinAudioDecoderFactory()));
    engine->RegisterPayloadType(webrtc::NetEqDecoder::kDecoderOpus, "opus", 111);
    engine->RegisterPayloadType(
        100, webrtc::SdpAudioFormat("aac", kRates[in.Byte() % 6], in.Byte() % 3));
    if (in.Byte() & 1) {
        engine->EnableNack(20);
    }
    uint16_t seq = in.U16();
    uint32_t ts = static_cast<uint32_t>(in.U16()) << 16;
    uint32_t ssrc = 1;
    uint32_t arrival = 0;
    int calls = 0;
    // The call limit bounds the run time of long inputs, as an audio opcode uses up only one byte.
    while (!in.empty() && calls < 2000) {
        ++calls;
        const uint8_t op = in.Byte();
        // Opcodes 0 to 95 pull audio, 96 to 103 set the delay, and 104 to 255 insert a packet.
        if (op < 96) {
            webrtc::AudioFrame frame;
            bool muted = false;
            engine->GetAudio(&frame, &muted);
            // Arrival time moves only with output calls, so packets inserted between two of them
            // arrive together.
            arrival += 480;
            continue;
        }
        if (op < 104) {
            // The result spans -1000 to 10999, so negative delays are tried as well.
            engine->SetMinimumDelay(in.U16() % 12000 - 1000);
            continue;
        }
        webrtc::RTPHeader header;
        static const uint8_t kTypes[] = {111, 100, 100, 7};
        header.payload_type = kTypes[op & 3];
        if (op & 4) {
            // The signed step of -128 to 127 can repeat a number, go back, or wrap around 0; the
            // timestamp moves separately, in multiples of 8.
            seq = static_cast<uint16_t>(seq + static_cast<int8_t>(in.Byte()));
            ts += static_cast<uint32_t>(static_cast<int16_t>(in.U16())) * 8;
        } else {
            ++seq;
            ts += 960;
        }
        // Opcodes 248 to 255 switch to a new SSRC, which persists for later packets.
        if ((op & 0xF8) == 0xF8) {
            ++ssrc;
        }
        header.sequence_number = seq;
        header.timestamp = ts;
        header.ssrc = ssrc;
        size_t n = in.Byte() * 8u;
        const uint8_t* payload = in.Take(&n);
        engine->InsertPacket(header, rtc::ArrayView<const uint8_t>(payload, n), arrival);
    }
    webrtc::NetEqNetworkStatistics stats;
    engine->NetworkStatistics(&stats);
    return 0;
}
