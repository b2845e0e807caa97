/*
 * Turns one RTP packet back into Annex-B bytes at the end of the caller's buffer. Neither sequence
 * numbers nor end bits are checked, so fragments must be complete and in order.
 */
#include "support/rtp_reassembly.h"

#include <gtest/gtest.h>

namespace vextest {

int RtpHeaderLength(const Plexa::RTPHeader& header) {
    return header.mNormalHeaderLength + (header.mHaveExtensionHeader ? header.mExtensionLength : 0);
}

void AppendAnnexBUnit(const std::vector<uint8_t>& packet, bool h265, std::vector<uint8_t>& out) {
    Plexa::RTPHeader header;
    EXPECT_EQ(header.ParseHeader(packet.data(), static_cast<int>(packet.size())), 0);
    const uint8_t* p = packet.data() + RtpHeaderLength(header);
    const uint8_t* end = packet.data() + packet.size();
    const int type = h265 ? (p[0] >> 1) & 0x3F : p[0] & 0x1F;
    const bool fu = h265 ? type == 49 : type == 28;
    if (!fu) {
        out.insert(out.end(), {0, 0, 0, 1});
        out.insert(out.end(), p, end);
        return;
    }
    const int fuHeader = h265 ? 2 : 1;
    // Only a start fragment writes a start code and the unit header, which is rebuilt from both
    // payload headers: 7C and 85 give 65. Later fragments add just their body.
    if (p[fuHeader] & 0x80) {
        out.insert(out.end(), {0, 0, 0, 1});
        if (h265) {
            out.push_back(static_cast<uint8_t>((p[0] & 0x81) | ((p[2] & 0x3F) << 1)));
            out.push_back(p[1]);
        } else {
            out.push_back(static_cast<uint8_t>((p[0] & 0xE0) | (p[1] & 0x1F)));
        }
    }
    out.insert(out.end(), p + fuHeader + 1, end);
}

}  // namespace vextest
