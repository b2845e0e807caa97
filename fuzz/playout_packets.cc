/*
 * Takes one datagram along the receive path for audio: RTP header, RED splitting, payload type
 * check, codec payload parsing, and storage in a packet buffer that is then drained. Each stage
 * consumes the list left by the one before, and an invalid header or an unknown payload type ends
 * the run early.
 */
#include <stddef.h>
#include <stdint.h>
#include <string.h>

#include <memory>
#include <optional>

#include "playout/base/tick_timer.h"
#include "playout/codecs/audio_decoder_factory.h"
#include "playout/neteq/decoder_database.h"
#include "playout/neteq/packet_buffer.h"
#include "playout/neteq/red_payload_splitter.h"
#include "playout/neteq/rtp_header_parser.h"
#include "playout/neteq/rtp_packet.h"

// RTP header parsing, then the payload as RED blocks through the decoder's payload parser
// into a small packet buffer.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const std::unique_ptr<webrtc::RtpHeaderParser> parser(webrtc::RtpHeaderParser::Create());
    // At least one byte is allocated so the pointer is valid for empty input too, for which the
    // copy is skipped.
    std::unique_ptr<uint8_t[]> memory(new uint8_t[size > 0 ? size : 1]);
    if (size > 0) {
        memcpy(memory.get(), data, size);
    }
    webrtc::test::Packet rtp(std::move(memory), size, size, 0.0, *parser);
    if (!rtp.valid_header()) {
        return 0;
    }

    webrtc::DecoderDatabase db(webrtc::CreateBuiltinAudioDecoderFactory());
    db.RegisterPayload(111, webrtc::NetEqDecoder::kDecoderOpus, "opus");
    db.RegisterPayload(96, webrtc::NetEqDecoder::kDecoderOpus16kHz, "opus");
    db.RegisterPayload(97, webrtc::NetEqDecoder::kDecoderOpus_2ch, "opus");
    db.RegisterPayload(101, webrtc::NetEqDecoder::kDecoderAVT48kHz, "dtmf");
    db.RegisterPayload(13, webrtc::NetEqDecoder::kDecoderCNGnb, "cn");

    webrtc::PacketList list;
    // The whole payload goes in as a single packet and is split as RED whatever payload type its
    // header names.
    list.emplace_back();
    webrtc::Packet& red = list.back();
    red.timestamp = rtp.header().timestamp;
    red.sequence_number = rtp.header().sequence_number;
    red.payload_type = rtp.header().payload_type;
    red.payload.SetData(rtp.payload(), rtp.payload_length_bytes());

    webrtc::RedPayloadSplitter splitter;
    splitter.SplitRed(&list);
    splitter.CheckRedPayloads(&list, db);
    // Stopping here means that each packet reaching the loop below has a registered type.
    if (db.CheckPayloadTypes(list) != 0) {
        return 0;
    }

    webrtc::PacketList parsed;
    for (webrtc::Packet& packet : list) {
        webrtc::AudioDecoder* decoder = db.GetDecoder(packet.payload_type);
        // Comfort noise and telephone events have no AudioDecoder, so these packets keep their raw
        // payload and pass through unparsed.
        if (!decoder) {
            parsed.push_back(std::move(packet));
            continue;
        }
        // One payload may yield several frames. Only the payload is moved from, so the packet's
        // other fields can still be read for every result.
        for (auto& result : decoder->ParsePayload(std::move(packet.payload), packet.timestamp)) {
            parsed.emplace_back();
            webrtc::Packet& p = parsed.back();
            p.timestamp = result.timestamp;
            p.sequence_number = packet.sequence_number;
            p.payload_type = packet.payload_type;
            // Joins the codec's own priority level with the RED level of the packet the frame came
            // from.
            p.priority = webrtc::Packet::Priority(result.priority, packet.priority.red_level);
            p.frame = std::move(result.frame);
        }
    }

    // Declared before the buffer, which holds a pointer to it, so it is destroyed after the
    // buffer.
    webrtc::TickTimer timer;
    // A capacity of 8 is small enough for a payload with many frames to reach the full-buffer
    // handling.
    webrtc::PacketBuffer buffer(8, &timer);
    std::optional<uint8_t> current_pt;
    std::optional<uint8_t> current_cng_pt;
    buffer.InsertPacketList(&parsed, db, &current_pt, &current_cng_pt);
    buffer.NumSamplesInBuffer(960);
    buffer.DiscardOldPackets(rtp.header().timestamp, 4800);
    while (std::optional<webrtc::Packet> packet = buffer.GetNextPacket()) {
        // Packets that bypassed payload parsing carry no frame.
        if (packet->frame) {
            packet->frame->Duration();
        }
    }
    return 0;
}
