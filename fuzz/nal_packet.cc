/*
 * Parses a buffer into NAL units, checks that each one lies inside that buffer, then converts the
 * packet to both stream forms and parses the converted bytes again. A PPS search over the same
 * buffer ends the run.
 */
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "media/bitstream/h2645_nal_unit.h"

// First byte: bit 0 codec (H.264/H.265, or another codec when bit 3 is set), bit 1 stream
// type, bit 2 extradata flag; the rest is the buffer.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1 || size > (1u << 20)) return 0;
    const uint8_t mode = data[0];
    // A mode of 5, for example, selects H.265, Annex B and extradata, while 8 overrides bit 0 with
    // a codec id that is neither of the two.
    const kelvo::VideoCodecID codec =
        (mode & 8) ? static_cast<kelvo::VideoCodecID>(2)
                   : ((mode & 1) ? kelvo::kVideoCodecH265 : kelvo::kVideoCodecH264);
    const kelvo::KelvoStreamType type =
        (mode & 2) ? kelvo::kStreamLengthPrefixed : kelvo::kStreamAnnexB;
    const bool extradata = (mode & 4) != 0;
    const uint8_t* buffer = data + 1;
    const int32_t length = static_cast<int32_t>(size - 1);

    kelvo::NALPacket packet;
    packet.Parse(buffer, length, codec, type, extradata);
    for (const kelvo::NalUnit& u : packet.get()) {
        // Ending exactly at the buffer's end is allowed. The abort turns a wrong range into a
        // crash even when nothing reads through it.
        if (u.size < 0 || u.payload_size < 0 || u.data < buffer ||
            u.data + u.size > buffer + length || u.payload + u.payload_size > buffer + length ||
            u.unit_start < buffer || u.unit_start + u.unit_size > buffer + length) {
            abort();
        }
    }
    for (kelvo::KelvoStreamType out_type : {kelvo::kStreamAnnexB, kelvo::kStreamLengthPrefixed}) {
        const uint8_t* out = nullptr;
        int32_t out_size = 0;
        auto owned = packet.To(out_type, out, out_size);
        // Only output with an owner is parsed again, and the owner stays in scope until that parse
        // is done.
        if (owned) {
            kelvo::NALPacket again;
            again.Parse(out, out_size, codec, out_type, extradata);
        }
    }
    kelvo::find_pps_pos(buffer, length, (mode & 1) != 0);
    return 0;
}
