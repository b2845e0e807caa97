/*
 * Builds RTP packets from the payload outwards. An access unit is split into NAL units, these
 * become payloads (whole, aggregated or fragmented), BuildRtp puts a header before each, and
 * MakeReceivedPacket adds the receive trailer and parses the result. PacketiseFrame runs that
 * whole chain, and the access-unit makers supply its Annex-B input from fixture parameter sets and
 * seeded slices. The aggregation and fragmentation builders read the first bytes of a unit
 * unchecked, so units must hold at least their header.
 */
#include "support/rtp_packet_builders.h"

#include <algorithm>
#include <cstring>
#include <random>
#include <string>

#include "support/bitstream_fixtures.h"
#include "support/test_cipher.h"

namespace vextest {

namespace {

constexpr uint8_t kRedPayloadType = 98;
constexpr uint8_t kRedBlockMedia = 127;

// Network byte order. Bits above the low 16 are dropped silently, so sizes and indexes passed here
// must stay below 65536.
void Put16(Bytes& b, uint32_t v) {
    b.push_back(static_cast<uint8_t>(v >> 8));
    b.push_back(static_cast<uint8_t>(v));
}

void Put32(Bytes& b, uint32_t v) {
    Put16(b, v >> 16);
    Put16(b, v & 0xffff);
}

// The first byte packs the id in its high nibble and the length minus one in its low nibble; the
// value follows, highest byte first. Id 12 with value 40 in 3 bytes gives C2 00 00 28. Since value
// has 32 bits, bytes must be 1 to 4.
void PutOneByteElement(Bytes& ext, int id, uint32_t value, int bytes) {
    ext.push_back(static_cast<uint8_t>((id << 4) | (bytes - 1)));
    for (int i = bytes - 1; i >= 0; --i) {
        ext.push_back(static_cast<uint8_t>(value >> (8 * i)));
    }
}

bool IsH264ParamSet(const Bytes& nal) {
    // The low five bits of an H.264 unit header are its type: 7 is a sequence and 8 a picture
    // parameter set.
    const int type = nal[0] & 0x1f;
    return type == 7 || type == 8;
}

// n counts the header and payload before escaping, so the result can be longer. The generator is
// fully determined by its seed, so equal arguments give equal bytes. n must exceed the header
// length, or the final 0x80 replaces a header byte.
Bytes RandomSlice(std::vector<uint8_t> header, size_t n, uint32_t seed) {
    std::mt19937 rng(seed);
    Bytes rbsp = std::move(header);
    while (rbsp.size() < n) {
        rbsp.push_back(static_cast<uint8_t>(rng()));
    }
    // Runs that need escaping, and a stop bit.
    if (n > 40) {
        // Left unescaped, 00 00 01 would read as a start code and cut the slice in two. The size
        // check keeps these positions inside the buffer and clear of the stop byte.
        rbsp[20] = 0;
        rbsp[21] = 0;
        rbsp[22] = 1;
    }
    rbsp.back() = 0x80;
    return H264Escape(rbsp);
}

}  // namespace

Bytes BuildRtp(const RtpFields& f, const Bytes& payload) {
    Bytes ext;
    // A NAL index takes precedence, and the one-byte fields are then ignored. The length of 2
    // counts 32-bit words, matching the four 16-bit values after it.
    if (f.nalIndex >= 0) {
        Put16(ext, 0xABCD);
        Put16(ext, 2);
        Put16(ext, 0);
        Put16(ext, 1);
        Put16(ext, static_cast<uint32_t>(f.nalIndex));
        Put16(ext, 0);
    } else if (f.keyIndex >= 0 || f.cts >= 0 || f.globalDelay >= 0) {
        Bytes elements;
        if (f.keyIndex >= 0) {
            PutOneByteElement(elements, 10, static_cast<uint32_t>(f.keyIndex), 1);
        }
        if (f.cts >= 0) {
            PutOneByteElement(elements, 12, static_cast<uint32_t>(f.cts), 3);
        }
        if (f.globalDelay >= 0) {
            PutOneByteElement(elements, 14, static_cast<uint32_t>(f.globalDelay), 4);
        }
        // The extension length is given in 32-bit words, so the elements are filled up with zero
        // bytes. A key index (2 bytes) and a composition offset (4 bytes) make 6, padded to 8 and
        // written as length 2.
        while (elements.size() % 4 != 0) {
            elements.push_back(0);
        }
        Put16(ext, 0xBEDE);
        Put16(ext, static_cast<uint32_t>(elements.size() / 4));
        ext.insert(ext.end(), elements.begin(), elements.end());
    }
    Bytes b;
    // 0x80 is RTP version 2, 0x20 announces padding and 0x10 an extension. The low four bits stay
    // zero because no contributing sources are written.
    b.push_back(static_cast<uint8_t>(0x80 | (f.padding > 0 ? 0x20 : 0) | (ext.empty() ? 0 : 0x10)));
    b.push_back(static_cast<uint8_t>((f.marker ? 0x80 : 0) | (f.payloadType & 0x7f)));
    Put16(b, static_cast<uint32_t>(f.seq & 0xffff));
    Put32(b, static_cast<uint32_t>(f.ts));
    Put32(b, f.ssrc);
    b.insert(b.end(), ext.begin(), ext.end());
    b.insert(b.end(), payload.begin(), payload.end());
    // The last byte counts itself, so padding of 4 gives 00 00 00 04. With a single count byte,
    // padding cannot go above 255.
    for (int i = 1; i < f.padding; ++i) {
        b.push_back(0);
    }
    if (f.padding > 0) {
        b.push_back(static_cast<uint8_t>(f.padding));
    }
    return b;
}

Bytes PlainRtp(uint16_t seq, uint32_t ts, uint32_t ssrc, const Bytes& payload,
               uint8_t payloadType) {
    RtpFields f;
    f.seq = seq;
    f.ts = ts;
    f.ssrc = ssrc;
    f.payloadType = payloadType;
    return BuildRtp(f, payload);
}

std::vector<Bytes> SplitAnnexB(const Bytes& annexB) {
    std::vector<Bytes> nals;
    size_t i = 0;
    // No unit is open until the first start code, so bytes before it are dropped.
    size_t start = std::string::npos;
    auto flush = [&](size_t end) {
        if (start != std::string::npos && end > start) {
            nals.emplace_back(annexB.begin() + static_cast<long>(start),
                              annexB.begin() + static_cast<long>(end));
        }
    };
    while (i + 3 <= annexB.size()) {
        if (annexB[i] == 0 && annexB[i + 1] == 0 && annexB[i + 2] == 1) {
            size_t end = i;
            // A zero just before 00 00 01 is taken as part of a four-byte start code. In 00 00 00
            // 01 67 00 00 00 01 68 the second match is at index 6, end moves back to 5, and the
            // first unit is just 67. One zero at most is removed here; others stay with the unit.
            if (end > 0 && annexB[end - 1] == 0) {
                --end;
            }
            flush(end);
            i += 3;
            start = i;
        } else {
            ++i;
        }
    }
    flush(annexB.size());
    return nals;
}

Bytes JoinAnnexB(const std::vector<Bytes>& nals) {
    Bytes out;
    for (const Bytes& nal : nals) {
        out.insert(out.end(), {0, 0, 0, 1});
        out.insert(out.end(), nal.begin(), nal.end());
    }
    return out;
}

// The aggregate header carries the highest NRI of its units, so it ranks as high as its most
// important one. Units starting 67 and 68 give 0x60 | 24 = 0x78. Each unit follows a 16-bit size.
Bytes H264StapA(const std::vector<Bytes>& nals) {
    uint8_t nri = 0;
    for (const Bytes& nal : nals) {
        nri = std::max<uint8_t>(nri, nal[0] & 0x60);
    }
    Bytes p = {static_cast<uint8_t>(nri | 24)};
    for (const Bytes& nal : nals) {
        Put16(p, static_cast<uint32_t>(nal.size()));
        p.insert(p.end(), nal.begin(), nal.end());
    }
    return p;
}

// The unit's header byte is not sent as such: its top three bits go into the indicator and its
// type into the FU header, hence the start at 1. A 3000-byte unit with header 65 and a limit of
// 1200 leaves bodies of 1198, 1198 and 603 bytes; the indicator is 7C and the FU headers are 85,
// 05 and 45. A one-byte unit gives no fragments.
std::vector<Bytes> H264FuA(const Bytes& nal, size_t maxPayload) {
    std::vector<Bytes> out;
    const size_t room = maxPayload > 2 ? maxPayload - 2 : 1;
    for (size_t pos = 1; pos < nal.size(); pos += room) {
        const size_t n = std::min(room, nal.size() - pos);
        uint8_t fu = nal[0] & 0x1f;
        if (pos == 1) {
            fu |= 0x80;
        }
        if (pos + n == nal.size()) {
            fu |= 0x40;
        }
        Bytes p = {static_cast<uint8_t>((nal[0] & 0xe0) | 28), fu};
        p.insert(p.end(), nal.begin() + static_cast<long>(pos),
                 nal.begin() + static_cast<long>(pos + n));
        out.push_back(std::move(p));
    }
    return out;
}

// Works like H264FuA, but with a two-byte unit header, so three bytes of each payload are
// overhead. The mask 0x81 keeps the bits around the type, which becomes 49. A first byte of 26
// (type 19) turns into 62, with FU headers 93, 13 and 53 for first, middle and last.
std::vector<Bytes> HevcFu(const Bytes& nal, size_t maxPayload) {
    std::vector<Bytes> out;
    const size_t room = maxPayload > 3 ? maxPayload - 3 : 1;
    const uint8_t type = (nal[0] >> 1) & 0x3f;
    for (size_t pos = 2; pos < nal.size(); pos += room) {
        const size_t n = std::min(room, nal.size() - pos);
        uint8_t fu = type;
        if (pos == 2) {
            fu |= 0x80;
        }
        if (pos + n == nal.size()) {
            fu |= 0x40;
        }
        Bytes p = {static_cast<uint8_t>((nal[0] & 0x81) | (49 << 1)), nal[1], fu};
        p.insert(p.end(), nal.begin() + static_cast<long>(pos),
                 nal.begin() + static_cast<long>(pos + n));
        out.push_back(std::move(p));
    }
    return out;
}

Bytes HevcAp(const std::vector<Bytes>& nals) {
    // Type 48 with layer 0 and temporal id 1, fixed whatever the units inside carry.
    Bytes p = {static_cast<uint8_t>(48 << 1), 1};
    for (const Bytes& nal : nals) {
        Put16(p, static_cast<uint32_t>(nal.size()));
        p.insert(p.end(), nal.begin(), nal.end());
    }
    return p;
}

Bytes HevcPaci(const Bytes& nal) {
    // PHES of zero length: only the copied header fields.
    Bytes p = {static_cast<uint8_t>(50 << 1), 1, static_cast<uint8_t>(nal[0] & 0x7e), 0};
    p.insert(p.end(), nal.begin(), nal.end());
    return p;
}

std::vector<Bytes> PacketisePayloads(VideoCodec codec, const Bytes& annexB,
                                     const PacketiseOptions& options) {
    std::vector<Bytes> payloads;
    const std::vector<Bytes> nals = SplitAnnexB(annexB);
    std::vector<Bytes> paramSets;
    // A lone parameter set goes out as a plain unit, since aggregating it would only add bytes.
    // The aggregate is not measured against maxPayload.
    auto flushParamSets = [&]() {
        if (paramSets.size() == 1) {
            payloads.push_back(paramSets[0]);
        } else if (!paramSets.empty()) {
            payloads.push_back(H264StapA(paramSets));
        }
        paramSets.clear();
    };
    for (const Bytes& nal : nals) {
        if (codec == VideoCodec::kH264 && options.aggregateParamSets && IsH264ParamSet(nal)) {
            paramSets.push_back(nal);
            continue;
        }
        // Parameter sets held back must leave before the unit that follows them, or the sending
        // order would change.
        flushParamSets();
        if (nal.size() <= options.maxPayload) {
            payloads.push_back(nal);
        } else if (codec == VideoCodec::kH264) {
            for (Bytes& p : H264FuA(nal, options.maxPayload)) {
                payloads.push_back(std::move(p));
            }
        } else {
            for (Bytes& p : HevcFu(nal, options.maxPayload)) {
                payloads.push_back(std::move(p));
            }
        }
    }
    // Covers input that ends in parameter sets, where no later unit triggers the flush.
    flushParamSets();
    // The block byte is added after sizing, so a full payload becomes maxPayload + 1 bytes.
    if (codec == VideoCodec::kH264 && options.redWrapper) {
        for (Bytes& p : payloads) {
            p.insert(p.begin(), kRedBlockMedia);
        }
    }
    return payloads;
}

std::unique_ptr<Plexa::StreamFrameVideoRtpPacket> MakeReceivedPacket(VideoCodec codec,
                                                                     const Bytes& rtp,
                                                                     uint64_t unwrappedSeq,
                                                                     uint64_t unwrappedTs) {
    Bytes stored = rtp;
    uint8_t trailer[Plexa::kRtpPacketTrailerSize];
    // Sequence number first, then timestamp, eight bytes each in host byte order.
    std::memcpy(trailer, &unwrappedSeq, sizeof(unwrappedSeq));
    std::memcpy(trailer + sizeof(unwrappedSeq), &unwrappedTs, sizeof(unwrappedTs));
    stored.insert(stored.end(), trailer, trailer + sizeof(trailer));
    std::unique_ptr<Plexa::StreamFrameVideoRtpPacket> packet;
    if (codec == VideoCodec::kH264) {
        packet.reset(new Plexa::StreamFrameH264RtpPacket());
    } else {
        packet.reset(new Plexa::StreamFrameHEVCRtpPacket());
    }
    packet->CopyFrame(0, stored.data(), static_cast<int>(stored.size()),
                      static_cast<int>(rtp.size()), true);
    packet->ParseHeader();
    packet->SetUnwrappedSeqnr(unwrappedSeq);
    packet->SetUnwrappedTs(unwrappedTs);
    return packet;
}

PacketList PacketiseFrame(VideoCodec codec, const Bytes& annexB, const RtpFields& base,
                          const PacketiseOptions& options) {
    PacketList packets;
    const std::vector<Bytes> payloads = PacketisePayloads(codec, annexB, options);
    for (size_t i = 0; i < payloads.size(); ++i) {
        RtpFields f = base;
        // The counter stays 64 bits wide across a wrap: after 65535 comes 65536, which the header
        // shows as 0 while the packet keeps the full number.
        f.seq = base.seq + i;
        f.marker = i + 1 == payloads.size();
        if (codec == VideoCodec::kH264 && options.redWrapper) {
            f.payloadType = kRedPayloadType;
        }
        packets.push_back(MakeReceivedPacket(codec, BuildRtp(f, payloads[i]), f.seq, f.ts));
    }
    return packets;
}

Bytes MakeH264AccessUnit(bool key, size_t sliceBytes, uint32_t seed) {
    std::vector<Bytes> nals;
    if (key) {
        nals.emplace_back(kH264Sps1920x1080Main, kH264Sps1920x1080Main + kH264Sps1920x1080MainSize);
        nals.emplace_back(kH264Pps1920x1080Main, kH264Pps1920x1080Main + kH264Pps1920x1080MainSize);
    }
    // 0x65 is an IDR slice (type 5) and 0x41 a non-IDR slice (type 1), both with a non-zero NRI.
    nals.push_back(RandomSlice({static_cast<uint8_t>(key ? 0x65 : 0x41)}, sliceBytes, seed));
    return JoinAnnexB(nals);
}

Bytes MakeHevcAccessUnit(bool key, size_t sliceBytes, uint32_t seed) {
    std::vector<Bytes> nals;
    if (key) {
        nals.emplace_back(kH265Vps1280x720Main, kH265Vps1280x720Main + kH265Vps1280x720MainSize);
        nals.emplace_back(kH265Sps1280x720Main, kH265Sps1280x720Main + kH265Sps1280x720MainSize);
        nals.emplace_back(kH265Pps1280x720Main, kH265Pps1280x720Main + kH265Pps1280x720MainSize);
    }
    // IDR_W_RADL (19) or TRAIL_R (1), layer 0, temporal id 1.
    nals.push_back(RandomSlice({static_cast<uint8_t>((key ? 19 : 1) << 1), 1}, sliceBytes, seed));
    return JoinAnnexB(nals);
}

}  // namespace vextest
