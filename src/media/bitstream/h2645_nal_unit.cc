/*
 * Cuts H.264 and H.265 data into NAL units and packs them again, with start codes, with length
 * prefixes or as a configuration record. NALPacket::Parse chooses a splitter, which fills units_;
 * To and its helpers turn that list into a fresh buffer. The units point into the input given to
 * Parse, so that memory must outlive them, while the output does not depend on it. codec_ and
 * extradata_, stored by Parse, decide later which output ToAvcc builds.
 */
#include "media/bitstream/h2645_nal_unit.h"

#include <cstdio>
#include <cstring>

#include "media/bitstream/hvcc.h"

namespace kelvo {

namespace {

constexpr int kWriterPadding = 32;

uint32_t ReadBE16(const uint8_t* p) { return (uint32_t{p[0]} << 8) | p[1]; }

uint32_t ReadBE32(const uint8_t* p) {
    return (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | p[3];
}

// A parameter set of an extradata record: the whole unit is the NAL unit, its payload follows
// the header_size header bytes.
NalUnit ParameterSetUnit(const uint8_t* unit_start, int32_t length, int32_t header_size,
                         int32_t codec, int32_t nal_type) {
    // The type comes from the caller, not from the header byte; temporal_id and ref_idc keep their
    // defaults.
    NalUnit unit;
    unit.unit_start = unit_start;
    unit.unit_size = length;
    unit.data = unit_start;
    unit.size = length;
    unit.payload = unit_start + header_size;
    unit.payload_size = length - header_size;
    unit.codec = codec;
    unit.nal_type = nal_type;
    return unit;
}

void WriteBE16(uint8_t* p, uint32_t v) {
    p[0] = static_cast<uint8_t>(v >> 8);
    p[1] = static_cast<uint8_t>(v);
}

void WriteBE32(uint8_t* p, uint32_t v) {
    p[0] = static_cast<uint8_t>(v >> 24);
    p[1] = static_cast<uint8_t>(v >> 16);
    p[2] = static_cast<uint8_t>(v >> 8);
    p[3] = static_cast<uint8_t>(v);
}

bool IsStartCode3(const uint8_t* q) { return q[0] == 0 && q[1] == 0 && q[2] == 1; }

// The zero-filled padding behind the data is not counted in the size reported to the caller.
std::unique_ptr<uint8_t[]> Allocate(size_t size) {
    return std::unique_ptr<uint8_t[]>(new uint8_t[size + kWriterPadding]());
}

std::unique_ptr<uint8_t[]> Empty(const uint8_t*& out, int32_t& size) {
    out = nullptr;
    size = 0;
    return nullptr;
}

std::unique_ptr<uint8_t[]> Finish(std::unique_ptr<uint8_t[]> buffer, size_t length,
                                  const uint8_t*& out, int32_t& size) {
    // out points into the buffer that is returned, so it is valid only while the caller holds that
    // pointer. Moving the unique_ptr leaves the array where it is.
    out = buffer.get();
    size = static_cast<int32_t>(length);
    return buffer;
}

// Total size of the units with a length field of `prefix` bytes each, or -1 when it
// would not fit in an int32.
int64_t TotalSize(const std::vector<const NalUnit*>& units, int prefix) {
    int64_t total = 0;
    for (const NalUnit* u : units) total += prefix + int64_t{u->size};
    return total > INT32_MAX - kWriterPadding ? -1 : total;
}

// Every unit behind a 4-byte prefix: its big-endian length, or else the start code 00 00 00 01.
std::unique_ptr<uint8_t[]> WithFourBytePrefixes(const std::vector<NalUnit>& units,
                                                bool length_prefix, const uint8_t*& out,
                                                int32_t& size) {
    std::vector<const NalUnit*> all;
    for (const NalUnit& u : units) all.push_back(&u);
    const int64_t total = TotalSize(all, 4);
    if (total < 0) return Empty(out, size);
    std::unique_ptr<uint8_t[]> buffer = Allocate(static_cast<size_t>(total));
    uint8_t* p = buffer.get();
    for (const NalUnit* u : all) {
        WriteBE32(p, length_prefix ? static_cast<uint32_t>(u->size) : 1);
        if (u->size > 0) std::memcpy(p + 4, u->data, static_cast<size_t>(u->size));
        p += 4 + u->size;
    }
    return Finish(std::move(buffer), static_cast<size_t>(total), out, size);
}

}  // namespace

// nal_type starts at -1 because 0 is a valid type; it stays so for a unit too short to have a
// header byte.
NalUnit::NalUnit()
    : unit_start(nullptr),
      unit_size(0),
      data(nullptr),
      size(0),
      payload(nullptr),
      payload_size(0),
      nal_type(-1),
      codec(0),
      temporal_id(0),
      ref_idc(0) {}

// unit->size must be set before the call, as it guards the header reads. H.264 byte 0x67 gives
// ref_idc 3 and type 7; H.265 bytes 0x42 0x01 give type 33 and temporal_id 0.
void NalUnit::SetCodecAndNalType(NalUnit* unit, int32_t& nal_header_size, int32_t codec,
                                 const uint8_t* header) {
    unit->codec = codec;
    if (codec == kVideoCodecH264) {
        nal_header_size = 1;
        if (unit->size >= 1) {
            unit->ref_idc = (header[0] >> 5) & 3;
            unit->nal_type = header[0] & 0x1F;
        }
    } else if (codec == kVideoCodecH265) {
        nal_header_size = 2;
        if (unit->size >= 1) unit->nal_type = (header[0] >> 1) & 0x3F;
        if (unit->size >= 2) unit->temporal_id = (header[1] & 7) - 1;
    } else {
        nal_header_size = 1;
        if (unit->size >= 1) unit->nal_type = header[0];
    }
}

// Leaves start codes and length prefixes out of the comparison, so a unit can match its copy from
// the other packaging.
bool NalUnit::operator==(const NalUnit& other) const {
    if (codec != other.codec || nal_type != other.nal_type || size != other.size) return false;
    return size <= 0 || std::memcmp(data, other.data, static_cast<size_t>(size)) == 0;
}

bool NalUnit::operator!=(const NalUnit& other) const { return !(*this == other); }

NALPacket::NALPacket() : codec_(0), extradata_(false), nal_header_size_(1) {}

NALPacket::~NALPacket() = default;

std::vector<NalUnit>& NALPacket::get() { return units_; }

// Returns -1 for null or for 4 bytes or fewer, -2 for an unknown type, -4 for a codec with no
// record splitter, else the splitter's result. Units are appended to those already held.
int32_t NALPacket::Parse(const uint8_t* data, int32_t size, VideoCodecID codec,
                         KelvoStreamType type, bool extradata) {
    if (data == nullptr || size <= 4) {
        printf("invalid param. data %p size %d\n", static_cast<const void*>(data), size);
        return -1;
    }
    // Set before splitting, because AddUnit reads codec_; ToAvcc later uses both fields, even
    // after Annex B input.
    codec_ = codec;
    extradata_ = extradata;
    if (type == kStreamAnnexB) return splitAnnexbData(data, size);
    if (type == kStreamLengthPrefixed) {
        if (!extradata) return splitAvccData(data, size);
        if (codec == kVideoCodecH264) return splitH264Extradata(data, size);
        if (codec == kVideoCodecH265) return splitHEVCExtradata(data, size);
        return -4;
    }
    printf("invalid param. type %d\n", static_cast<int>(type));
    return -2;
}

// The order matters: SetCodecAndNalType needs unit.size and sets the nal_header_size_ that places
// the payload.
void NALPacket::AddUnit(const uint8_t* unit_start, int32_t unit_size, const uint8_t* data,
                        int32_t size) {
    NalUnit unit;
    unit.unit_start = unit_start;
    unit.unit_size = unit_size;
    unit.data = data;
    unit.size = size;
    NalUnit::SetCodecAndNalType(&unit, nal_header_size_, codec_, data);
    // A unit shorter than its header has an empty payload at its end.
    const int32_t header = size < nal_header_size_ ? size : nal_header_size_;
    unit.payload = data + header;
    unit.payload_size = size - header;
    units_.push_back(unit);
}

// A unit runs from its start code to the next one or to the end. In 00 00 00 01 67 42 00 00 01 68
// the first has unit_size 6 and size 2, the second 4 and 1. Without a start code there are no
// units and the result is still 0.
int32_t NALPacket::splitAnnexbData(const uint8_t* data, int32_t size) {
    const uint8_t* end = data + size;
    int32_t sc_size = 0;
    const uint8_t* s = FindStartcode(data, end, sc_size);
    for (;;) {
        // Steps over the zeros and the 01 of the current start code, so the search below finds the
        // next one; a start code with nothing behind it adds no unit.
        const uint8_t* q = s;
        while (q < end && *q == 0) ++q;
        if (q < end) ++q;
        if (q >= end) return 0;
        int32_t next_sc_size = 0;
        const uint8_t* next = FindStartcode(q, end, next_sc_size);
        const int32_t unit_size = static_cast<int32_t>(next - s);
        AddUnit(s, unit_size, s + sc_size, unit_size - sc_size);
        s = next;
        sc_size = next_sc_size;
    }
}

int32_t NALPacket::splitAvccData(const uint8_t* data, int32_t size) {
    const uint32_t total = static_cast<uint32_t>(size);
    uint32_t offset = 0;
    while (offset < total && total - offset >= 4) {
        const uint32_t n = ReadBE32(data + offset);
        // The sum is taken in 64 bits, since a length near 4294967295 would wrap and pass. A unit
        // that runs past the end is dropped, while those before it stay.
        if (uint64_t{offset} + n + 4 > total) break;
        AddUnit(data + offset, static_cast<int32_t>(n + 4), data + offset + 4,
                static_cast<int32_t>(n));
        offset += n + 4;
    }
    return 0;
}

int32_t NALPacket::splitH264Extradata(const uint8_t* data, int32_t size) {
    if (data[0] != 1) {
        printf("not avcc. try annexb.");
        return splitAnnexbData(data, size);
    }
    if (size < 7) {
        printf("avcC %d too short.\n", size);
        return -1;
    }
    // The SPS entries start at byte 6, their count being the low five bits of byte 5; a byte with
    // the PPS count follows them, then the PPS entries.
    int32_t pos = 6;
    // Every entry must fit in what is left and hold at least its one-byte header.
    auto add_entries = [&](int count, int32_t nal_type, int32_t error) {
        for (int i = 0; i < count; ++i) {
            if (size - pos < 2) return error;
            const int32_t length = static_cast<int32_t>(ReadBE16(data + pos));
            pos += 2;
            if (length < 1 || length > size - pos) return error;
            NalUnit unit = ParameterSetUnit(data + pos, length, 1, kVideoCodecH264, nal_type);
            unit.ref_idc = 3;
            units_.push_back(unit);
            pos += length;
        }
        return 0;
    };
    // Units read before a broken entry stay in units_. -2 means a bad SPS entry, -3 a missing PPS
    // count or a bad PPS entry.
    int32_t ret = add_entries(data[5] & 0x1F, 7, -2);
    if (ret != 0) return ret;
    if (pos >= size) return -3;
    const int pps_count = data[pos++];
    return add_entries(pps_count, 8, -3);
}

int32_t NALPacket::splitHEVCExtradata(const uint8_t* data, int32_t size) {
    if (data[0] == 0 && data[1] == 0 && (data[2] == 0 || data[2] == 1)) {
        printf("not avcc. try annexb.");
        return splitAnnexbData(data, size);
    }
    if (size < 23) return -5;
    const int arrays = data[22];
    int32_t pos = 23;
    for (int a = 0; a < arrays; ++a) {
        if (size - pos < 3) return -5;
        // The low six bits give the type for the whole array: A1 is 33, an SPS array. The units'
        // own header bytes are not read for it.
        const int32_t nal_type = data[pos] & 0x3F;
        const uint32_t count = ReadBE16(data + pos + 1);
        pos += 3;
        for (uint32_t k = 0; k < count; ++k) {
            if (size - pos < 2) return -5;
            const int32_t length = static_cast<int32_t>(ReadBE16(data + pos));
            pos += 2;
            if (length < 2 || length > size - pos) return -5;
            units_.push_back(ParameterSetUnit(data + pos, length, 2, kVideoCodecH265, nal_type));
            pos += length;
        }
    }
    return 0;
}

std::unique_ptr<uint8_t[]> NALPacket::To(KelvoStreamType type, const uint8_t*& out,
                                         int32_t& size) const {
    if (type == kStreamAnnexB) return ToAnnexb(out, size);
    if (type == kStreamLengthPrefixed) return ToAvcc(out, size);
    return Empty(out, size);
}

std::unique_ptr<uint8_t[]> NALPacket::ToAnnexb(const uint8_t*& out, int32_t& size) const {
    return WithFourBytePrefixes(units_, false, out, size);
}

std::unique_ptr<uint8_t[]> NALPacket::ToAvcc(const uint8_t*& out, int32_t& size) const {
    // With extradata_ set the parameter sets become one configuration record; codecs other than
    // these two give null.
    if (extradata_) {
        if (codec_ == kVideoCodecH264) return ToAvccExtradata(out, size);
        if (codec_ == kVideoCodecH265) return ToHvccExtradata(out, size);
        return Empty(out, size);
    }
    return WithFourBytePrefixes(units_, true, out, size);
}

// Keeps SPS and PPS units, in their order, and leaves out the other types. A unit over 65535 bytes
// fails the conversion whatever its type, as the length fields have 16 bits.
std::unique_ptr<uint8_t[]> NALPacket::ToAvccExtradata(const uint8_t*& out, int32_t& size) const {
    std::vector<const NalUnit*> sps;
    std::vector<const NalUnit*> pps;
    for (const NalUnit& u : units_) {
        if (u.size > 0xFFFF) return Empty(out, size);
        if (u.nal_type == 7) sps.push_back(&u);
        if (u.nal_type == 8) pps.push_back(&u);
    }
    // The profile bytes come from the first SPS; the counts must fit their fields.
    if (sps.empty() || sps[0]->size < 4 || sps.size() > 31 || pps.size() > 255) {
        return Empty(out, size);
    }
    // An SPS of 10 bytes and a PPS of 4 make 6 + 12 + 1 + 6 = 25. With at most 31 and 255 entries
    // TotalSize cannot reach its limit here.
    const size_t total = static_cast<size_t>(6 + TotalSize(sps, 2) + 1 + TotalSize(pps, 2));
    std::unique_ptr<uint8_t[]> buffer = Allocate(total);
    uint8_t* p = buffer.get();
    p[0] = 1;
    p[1] = sps[0]->data[1];
    p[2] = sps[0]->data[2];
    p[3] = sps[0]->data[3];
    // The low two bits, 3, announce 4-byte length fields, the size WithFourBytePrefixes writes.
    p[4] = 0xFF;
    p[5] = static_cast<uint8_t>(0xE0 | sps.size());
    p += 6;
    auto write_entries = [&p](const std::vector<const NalUnit*>& list) {
        for (const NalUnit* u : list) {
            WriteBE16(p, static_cast<uint32_t>(u->size));
            std::memcpy(p + 2, u->data, static_cast<size_t>(u->size));
            p += 2 + u->size;
        }
    };
    write_entries(sps);
    *p++ = static_cast<uint8_t>(pps.size());
    write_entries(pps);
    return Finish(std::move(buffer), total, out, size);
}

// Sorts VPS, SPS and PPS units (types 32 to 34) into one array each while the parsers collect
// header fields from their payloads. The header can be written only after that loop, when the
// units have been read.
std::unique_ptr<uint8_t[]> NALPacket::ToHvccExtradata(const uint8_t*& out, int32_t& size) const {
    std::vector<const NalUnit*> arrays[3];
    HEVCDecoderConfigurationRecord hvcc;
    for (const NalUnit& u : units_) {
        if (u.nal_type < 32 || u.nal_type > 34) continue;
        if (u.size < 2 || u.size > 0xFFFF) return Empty(out, size);
        arrays[u.nal_type - 32].push_back(&u);
        if (u.nal_type == 32) hvcc_parse_vps(&hvcc, u.payload, u.payload_size);
        if (u.nal_type == 33) hvcc_parse_sps(&hvcc, u.payload, u.payload_size);
        if (u.nal_type == 34) hvcc_parse_pps(&hvcc, u.payload, u.payload_size);
    }
    for (const auto& list : arrays) {
        if (list.size() > 0xFFFF) return Empty(out, size);
    }
    // Must run before the next test, so that a value above 4096 also clears parallelismType.
    if (hvcc.min_spatial_segmentation_idc > 4096) hvcc.min_spatial_segmentation_idc = 0;
    if (hvcc.min_spatial_segmentation_idc == 0) hvcc.parallelismType = 0;
    hvcc.avgFrameRate = 0;
    hvcc.constantFrameRate = 0;

    size_t total = 23;
    for (const auto& list : arrays) total += 3 + static_cast<size_t>(TotalSize(list, 2));
    std::unique_ptr<uint8_t[]> buffer = Allocate(total);
    uint8_t* p = buffer.get();
    p[0] = hvcc.configurationVersion;
    p[1] = static_cast<uint8_t>(((hvcc.general_profile_space & 3) << 6) |
                                ((hvcc.general_tier_flag & 1) << 5) |
                                (hvcc.general_profile_idc & 0x1F));
    WriteBE32(p + 2, hvcc.general_profile_compatibility_flags);
    WriteBE16(p + 6, static_cast<uint32_t>(hvcc.general_constraint_indicator_flags >> 32));
    WriteBE32(p + 8, static_cast<uint32_t>(hvcc.general_constraint_indicator_flags));
    p[12] = hvcc.general_level_idc;
    WriteBE16(p + 13, 0xF000u | (hvcc.min_spatial_segmentation_idc & 0x0FFFu));
    p[15] = static_cast<uint8_t>(0xFC | (hvcc.parallelismType & 3));
    p[16] = static_cast<uint8_t>(0xFC | (hvcc.chromaFormat & 3));
    p[17] = static_cast<uint8_t>(0xF8 | (hvcc.bitDepthLumaMinus8 & 7));
    p[18] = static_cast<uint8_t>(0xF8 | (hvcc.bitDepthChromaMinus8 & 7));
    WriteBE16(p + 19, hvcc.avgFrameRate);
    // One layer, nested, with lengthSizeMinusOne 3 and no constant frame rate gives 8 + 4 + 3 =
    // 0x0F.
    p[21] = static_cast<uint8_t>(
        ((hvcc.constantFrameRate & 3) << 6) | ((hvcc.numTemporalLayers & 7) << 3) |
        ((hvcc.temporalIdNested & 1) << 2) | (hvcc.lengthSizeMinusOne & 3));
    p[22] = 3;
    p += 23;
    // The arrays start with A0, A1 and A2, whose low six bits are 32, 33 and 34, as
    // splitHEVCExtradata reads them. An empty array is still written, with count 0.
    for (int a = 0; a < 3; ++a) {
        // array_completeness set, then the NAL type.
        *p++ = static_cast<uint8_t>(0xA0 + a);
        WriteBE16(p, static_cast<uint32_t>(arrays[a].size()));
        p += 2;
        for (const NalUnit* u : arrays[a]) {
            WriteBE16(p, static_cast<uint32_t>(u->size));
            std::memcpy(p + 2, u->data, static_cast<size_t>(u->size));
            p += 2 + u->size;
        }
    }
    return Finish(std::move(buffer), total, out, size);
}

const uint8_t* FindstartcodeInternal(const uint8_t* p, const uint8_t* end) {
    const uint8_t* q = p;
    while (end - q > 2 && (reinterpret_cast<uintptr_t>(q) & 3) != 0) {
        if (IsStartCode3(q)) return q;
        ++q;
    }
    while (end - q > 6) {
        uint32_t x;
        // memcpy reads the word without breaking aliasing rules. For x = 0x11002233 the test below
        // yields 0x00800000, so the zero byte is found; byte order does not matter.
        std::memcpy(&x, q, sizeof(x));
        // Only a word holding a zero byte can start a start code.
        if ((x - 0x01010101u) & ~x & 0x80808080u) {
            for (int i = 0; i < 4; ++i) {
                if (IsStartCode3(q + i)) return q + i;
            }
        }
        q += 4;
    }
    while (end - q > 2) {
        if (IsStartCode3(q)) return q;
        ++q;
    }
    return end;
}

const uint8_t* FindStartcode(const uint8_t* p, const uint8_t* end, int32_t& startcode_size) {
    const uint8_t* r = FindstartcodeInternal(p, end);
    // r > p keeps r[-1] in range. One zero before 00 00 01 counts as part of the start code;
    // earlier zeros stay with the unit before.
    if (r > p && r < end && r[-1] == 0) {
        startcode_size = 4;
        return r - 1;
    }
    startcode_size = 3;
    return r;
}

// Returns the offset of the first 4-byte start code after the PPS: with the PPS start code at 20
// and another at 30, the result is 30. It is -1 without a PPS or when no such start code follows.
int find_pps_pos(const uint8_t* buffer, int length, bool h265) {
    const int pps_type = h265 ? 34 : 8;
    bool seen_pps = false;
    for (int i = 0; i + 5 <= length; ++i) {
        if (buffer[i] != 0 || buffer[i + 1] != 0 || buffer[i + 2] != 0 || buffer[i + 3] != 1) {
            continue;
        }
        if (seen_pps) return i;
        const int type = h265 ? (buffer[i + 4] >> 1) & 0x3F : buffer[i + 4] & 0x1F;
        if (type == pps_type) seen_pps = true;
    }
    return -1;
}

}  // namespace kelvo
