#pragma once

// Start-code scanning and NAL unit splitting of H.264 / H.265 Annex B streams, shared by the
// parameter-set and slice parsers.

#include <cstdint>
#include <memory>
#include <vector>

namespace kelvo {

enum VideoCodecID : int32_t {
    kVideoCodecH264 = 1,
    kVideoCodecH265 = 4,
};

enum KelvoStreamType : int32_t {
    kStreamAnnexB = 1,
    kStreamLengthPrefixed = 2,
};

// One NAL unit as pointers into the parsed buffer; nothing is owned.
struct NalUnit {
    NalUnit();

    // Stores the codec and the NAL type read from `header`; reads only the header bytes that
    // lie within the unit's `size`.
    static void SetCodecAndNalType(NalUnit* unit, int32_t& nal_header_size, int32_t codec,
                                   const uint8_t* header);

    bool operator==(const NalUnit& other) const;
    bool operator!=(const NalUnit& other) const;

    const uint8_t* unit_start;
    int32_t unit_size;
    const uint8_t* data;
    int32_t size;
    const uint8_t* payload;
    int32_t payload_size;
    int32_t nal_type;
    int32_t codec;
    int32_t temporal_id;
    int32_t ref_idc;
};

// Splits a buffer into NAL units without copying it. The buffer must outlive the units.
class NALPacket {
public:
    NALPacket();
    ~NALPacket();

    // 0 success (also when no unit is found); -1 null data, size of 4 or less, or an avcC
    // shorter than 7 bytes; -2 unknown stream type or an avcC SPS entry past the end; -3 an
    // avcC PPS entry past the end; -4 extradata for another codec; -5 an hvcC array or
    // entry past the end. Appends to the units of earlier calls.
    int32_t Parse(const uint8_t* data, int32_t size, VideoCodecID codec, KelvoStreamType type,
                  bool extradata);

    std::vector<NalUnit>& get();

    // Writers; each returns the owning buffer (32 zero bytes behind the counted size) and
    // points `out` into it, or returns null with size 0 when the units cannot be written.
    std::unique_ptr<uint8_t[]> To(KelvoStreamType type, const uint8_t*& out, int32_t& size) const;
    std::unique_ptr<uint8_t[]> ToAnnexb(const uint8_t*& out, int32_t& size) const;
    std::unique_ptr<uint8_t[]> ToAvcc(const uint8_t*& out, int32_t& size) const;
    std::unique_ptr<uint8_t[]> ToAvccExtradata(const uint8_t*& out, int32_t& size) const;
    std::unique_ptr<uint8_t[]> ToHvccExtradata(const uint8_t*& out, int32_t& size) const;

private:
    int32_t splitAnnexbData(const uint8_t* data, int32_t size);
    int32_t splitAvccData(const uint8_t* data, int32_t size);
    int32_t splitH264Extradata(const uint8_t* data, int32_t size);
    int32_t splitHEVCExtradata(const uint8_t* data, int32_t size);
    void AddUnit(const uint8_t* unit_start, int32_t unit_size, const uint8_t* data, int32_t size);

    int32_t codec_;
    bool extradata_;
    int32_t nal_header_size_;
    std::vector<NalUnit> units_;
};

// First 00 00 01 at or after p whose last byte lies before end; end when there is none.
const uint8_t* FindstartcodeInternal(const uint8_t* p, const uint8_t* end);
// As above, widened to a four-byte start code when a zero byte precedes it.
const uint8_t* FindStartcode(const uint8_t* p, const uint8_t* end, int32_t& startcode_size);

// Offset of the first four-byte start code behind the first PPS, or -1.
int find_pps_pos(const uint8_t* buffer, int length, bool h265);

}  // namespace kelvo
