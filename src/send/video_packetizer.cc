/*
 * Turns one Annex-B frame into numbered RTP packets and hands them to the sink one by one.
 * ProcessVideoFrame finds the start codes and passes each unit to ProcessOneNal, which sends it
 * whole or cuts it into fragments. For each packet WriteHeader writes the header from the current
 * counter, the payload follows, and Emit calls the sink and advances the counter. The codec, SSRC
 * and extension settings are plain members without a lock, so they must not change while a frame
 * is being processed.
 */
#include "send/video_packetizer.h"

#include <cstdio>
#include <cstring>
#include <vector>

#include "media/rtcp/byte_io.h"
#include "signalling/wire/media_params.h"

namespace vexqorm {

namespace {

// Reads three bytes, so the caller must leave at least that many after `p`.
bool IsStartCode(const uint8_t* p) { return p[0] == 0 && p[1] == 0 && p[2] == 1; }

}  // namespace

void VideoPacketizer::ProcessVideoFrame(const uint8_t* data, int size, int64_t pts, int64_t dts,
                                        int flags, const Plexa::PusherDelay& lastUnitDelay) {
    // Four bytes are the least that can hold a three-byte start code and one byte of a unit.
    if (data == nullptr || size < 4) {
        return;
    }
    // In unsigned arithmetic: a host's presentation time may be any int64, and the field
    // keeps the low 32 bits of the product, wrapped as the signed product would have been.
    const uint64_t timestamp = static_cast<uint64_t>(pts) * 90u;
    // Presentation minus decode time, such as 1040 - 1000 = 40; it is zero when the two are equal,
    // and then no extension element is written for it.
    const int cts = static_cast<int>(static_cast<uint64_t>(pts) - static_cast<uint64_t>(dts));
    std::vector<int> starts;
    // The bound leaves at least one byte after a start code. Zeros that directly follow a start
    // code are passed over, so 00 00 01 00 00 01 records one start, not two.
    for (int i = 0; i < size - 3; ++i) {
        if (IsStartCode(data + i)) {
            starts.push_back(i);
            i += 2;
            while (i + 1 < size - 3 && data[i + 1] == 0) {
                ++i;
            }
        }
    }
    if (starts.empty()) {
        return;
    }
    // A leading 00 00 00 01 matches at index 1; moving the start to 0 takes its first zero into
    // the unit, where ProcessOneNal skips it.
    if (starts[0] == 1) {
        starts[0] = 0;
    } else if (starts[0] != 0) {
        printf("ASSERT FAIL %s:%d\n", __FILE__, __LINE__);
    }
    const int count = static_cast<int>(starts.size());
    const Plexa::PusherDelay none;
    for (int k = 0; k < count; ++k) {
        const int begin = starts[k];
        int end = k + 1 < count ? starts[k + 1] : size;
        // A unit never ends in a zero byte: zeros before the next 00 00 01 are that start
        // code's own (the first byte of 00 00 00 01, or trailing zero bytes of the stream).
        if (k + 1 < count) {
            while (end > begin && data[end - 1] == 0) {
                --end;
            }
        }
        const bool last = k + 1 == count;
        // The composition offset travels with the first unit only and the delay record with the
        // last only; `last` also lets that unit's final packet carry the marker bit.
        ProcessOneNal(data + begin, end - begin, last, timestamp, flags, k == 0 ? cts : 0,
                      last ? lastUnitDelay : none);
    }
}

// Returns the header length: 12 bytes bare, or 16 plus 4 per extension element, at most 28.
// *tsnPos becomes the offset of the two-byte transport number, or 0 when there is none. It reads
// mCounter without advancing it, so it has to run before Emit for the same packet.
int VideoPacketizer::WriteHeader(uint8_t* out, bool marker, uint64_t timestamp, bool tsn, int cts,
                                 bool delay, int64_t* tsnPos) {
    const bool extension = tsn || cts != 0 || delay;
    out[0] = extension ? 0x90 : 0x80;
    out[1] = static_cast<uint8_t>((mPayloadType & 0x7F) | (marker ? 0x80 : 0));
    out[2] = static_cast<uint8_t>(mCounter >> 8);
    out[3] = static_cast<uint8_t>(mCounter);
    netsdk::webrtc::ByteWriter<uint32_t>::WriteBigEndian(out + 4, static_cast<uint32_t>(timestamp));
    netsdk::webrtc::ByteWriter<uint32_t>::WriteBigEndian(out + 8, mSsrc);
    *tsnPos = 0;
    if (!extension) {
        return 12;
    }
    // The length field counts 32-bit words after the four-byte extension header, and each element
    // below is padded to exactly one word.
    const int words = (tsn ? 1 : 0) + (cts != 0 ? 1 : 0) + (delay ? 1 : 0);
    out[12] = 0xBE;
    out[13] = 0xDE;
    out[14] = 0x00;
    out[15] = static_cast<uint8_t>(words);
    int pos = 16;
    if (tsn) {
        // In each element's first byte the high four bits are the id and the low four the data
        // length minus one: 0x51 is id 5 with two bytes.
        out[pos] = 0x51;
        out[pos + 1] = 0;
        out[pos + 2] = 0;
        out[pos + 3] = 0;
        *tsnPos = pos + 1;
        pos += 4;
    }
    if (cts != 0) {
        // Keeps the low 24 bits in two's complement, so -40 is written as FF FF D8.
        const uint32_t v = static_cast<uint32_t>(cts) & 0xFFFFFF;
        out[pos] = 0xC2;
        out[pos + 1] = static_cast<uint8_t>(v >> 16);
        out[pos + 2] = static_cast<uint8_t>(v >> 8);
        out[pos + 3] = static_cast<uint8_t>(v);
        pos += 4;
    }
    if (delay) {
        out[pos] = 0xE1;
        out[pos + 1] = 0;
        out[pos + 2] = kGlobalDelayPlaceholder;
        out[pos + 3] = 0;
        pos += 4;
    }
    return pos;
}

void VideoPacketizer::Emit(const uint8_t* data, int size, int payloadLength, uint64_t timestamp,
                           int flags, int64_t tsnPos, const Plexa::PusherDelay& delay) {
    VideoPacketOut out;
    // The number advances even when no sink is set.
    out.number = mCounter++;
    out.data = data;
    out.size = size;
    out.payloadLength = payloadLength;
    out.timestamp = timestamp;
    out.flags = flags;
    out.tsnPos = tsnPos;
    out.delay = delay;
    if (mSink) {
        mSink(out);
    }
}

// Expects `unit` to begin at its start code, with any number of leading zeros. A unit with nothing
// after the start code yields no packet and uses no number.
void VideoPacketizer::ProcessOneNal(const uint8_t* unit, int length, bool last, uint64_t timestamp,
                                    int flags, int cts, const Plexa::PusherDelay& delay) {
    if (mLargeTrack) {
        mPayloadType = 127;
    }
    mPayloadType &= 0x7F;
    int skip = 0;
    while (skip < length && unit[skip] == 0) {
        ++skip;
    }
    if (skip < length && unit[skip] == 1) {
        ++skip;
    } else {
        printf("ASSERT FAIL %s:%d\n", __FILE__, __LINE__);
    }
    const uint8_t* nal = unit + skip;
    const int nalLength = length - skip;
    const bool h265 = mCodec == brix::kRtcpAppVideoCodecH265;
    const int nalHeader = h265 ? 2 : 1;
    if (nalLength <= 0) {
        return;
    }
    const bool stamped = delay.stamp1 != 0;
    const Plexa::PusherDelay none;
    // Large enough for the worst cases: 28 header bytes plus a 1008-byte unit, or plus 3
    // fragmentation bytes and 1000 of payload.
    uint8_t buffer[kVideoPacketCapacity];
    int64_t tsnPos = 0;
    if (nalLength <= kVideoMaxSingleNal) {
        const int header = WriteHeader(buffer, last, timestamp, mTsn, cts, stamped, &tsnPos);
        memcpy(buffer + header, nal, nalLength);
        Emit(buffer, header + nalLength, nalLength, timestamp, flags, tsnPos, delay);
        return;
    }
    const int payload = nalLength - nalHeader;
    // Rounds up, so 2500 payload bytes need 3 fragments.
    const int n = (payload + kVideoMaxFragmentPayload - 1) / kVideoMaxFragmentPayload;
    // Every fragment carries payload / n bytes and the last one the remainder; only when that
    // remainder would make the last fragment longer than 1000 bytes is it spread one byte
    // each over the first fragments instead.
    const int base = payload / n;
    const int lastSize = payload - (n - 1) * base;
    // With 2500 bytes the sizes are 833, 833 and 834. With 2999 the base is 999 and the last would
    // be 1001, so the remainder of 2 is spread: 1000, 1000, 999.
    const int extra = lastSize > kVideoMaxFragmentPayload ? payload % n : 0;
    // The unit's own header is not copied; its fields are rebuilt in the fragmentation bytes of
    // each packet.
    int offset = nalHeader;
    for (int i = 0; i < n; ++i) {
        const bool first = i == 0;
        const bool lastFragment = i + 1 == n;
        const int fragment =
            extra > 0 ? base + (i < extra ? 1 : 0) : (lastFragment ? lastSize : base);
        const bool withDelay = lastFragment && stamped;
        const int header = WriteHeader(buffer, last && lastFragment, timestamp, mTsn,
                                       first ? cts : 0, withDelay, &tsnPos);
        int pos = header;
        // The start bit goes on the first fragment and the end bit on the last, which lets a
        // receiver tell where the unit begins and ends.
        const uint8_t fuFlags =
            static_cast<uint8_t>((first ? 0x80 : 0) | (lastFragment ? 0x40 : 0));
        if (h265) {
            // Type 49 marks an H.265 fragmentation unit; the original type moves into the third
            // byte, below the start and end bits.
            buffer[pos++] = static_cast<uint8_t>((nal[0] & 0x81) | 0x62);
            buffer[pos++] = nal[1];
            buffer[pos++] = static_cast<uint8_t>(((nal[0] >> 1) & 0x3F) | fuFlags);
        } else {
            // Type 28 is FU-A; the top three bits of the NAL header stay and the original type
            // moves to the next byte.
            buffer[pos++] = static_cast<uint8_t>((nal[0] & 0xE0) | 28);
            buffer[pos++] = static_cast<uint8_t>((nal[0] & 0x1F) | fuFlags);
        }
        memcpy(buffer + pos, nal + offset, fragment);
        offset += fragment;
        // The payload length includes the two or three fragmentation bytes but not the RTP header.
        Emit(buffer, pos + fragment, pos + fragment - header, timestamp, flags, tsnPos,
             withDelay ? delay : none);
    }
}

}  // namespace vexqorm
