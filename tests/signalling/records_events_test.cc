// Event records: defaults, duplicates and the parameter-set copies.

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <memory>

#include "signalling/events.h"

namespace {

// Checks the result and notification records that carry track data to a listener. A new record
// starts with zero counts, codes and lengths. Duplicate returns an owned base pointer whose
// contents do not depend on the source, so a copy can be kept after the original is gone.
// SetSpsppsData copies parameter sets into fixed blocks inside the record and bounds their
// lengths.
TEST(MsgParam, RecordsStartValueInitialised) {
    auto sub = std::make_unique<vexqorm::MsgSubResult>();
    EXPECT_EQ(vexqorm::kMsgSubResult, sub->type);
    EXPECT_EQ(0, sub->audioTrackArraySize);
    EXPECT_EQ(0u, sub->code);
    for (const auto& video : sub->videoTracks) {
        EXPECT_EQ(0, video.vpsLength);
        EXPECT_EQ(0, video.spsLength);
        EXPECT_EQ(0, video.ppsLength);
        EXPECT_EQ(0u, video.ssrc);
    }
    // No track was added, so this slot past the count of 0 must be zeroed as well.
    EXPECT_EQ(0u, sub->audioTracks[1].profile);
    vexqorm::MsgErrorWarning warning;
    EXPECT_EQ(0, warning.kind);
    EXPECT_EQ(0u, warning.code);
}

TEST(MsgParam, DuplicateCarriesTracksAndOutlivesItsSource) {
    auto source = std::make_unique<vexqorm::MsgSubResult>();
    source->invokeId = "0000000B-sub-1-abcdefghijkl";
    source->desc = "fine";
    source->videoTrackArraySize = 1;
    source->videoTracks[0].msid = "v";
    const uint8_t vps[3] = {1, 2, 3};
    const uint8_t sps[4] = {4, 5, 6, 7};
    const uint8_t pps[2] = {8, 9};
    // The subscribe track takes three sets in the order VPS, SPS, PPS; the publish track used
    // further down takes only SPS and PPS.
    source->videoTracks[0].SetSpsppsData(vps, 3, sps, 4, pps, 2);
    std::unique_ptr<vexqorm::MsgParam> copy(source->Duplicate());
    // The source is freed before the copy is read, so strings or parameter sets still shared with
    // it would show up here as use after free.
    source.reset();
    auto* sub = dynamic_cast<vexqorm::MsgSubResult*>(copy.get());
    ASSERT_NE(nullptr, sub);
    EXPECT_STREQ("0000000B-sub-1-abcdefghijkl", sub->invokeId.c_str());
    EXPECT_STREQ("fine", sub->desc.c_str());
    EXPECT_STREQ("v", sub->videoTracks[0].msid.c_str());
    EXPECT_EQ(1, sub->videoTrackArraySize);
    EXPECT_EQ(0, std::memcmp(vps, sub->videoTracks[0].vps, 3));
    EXPECT_EQ(0, std::memcmp(sps, sub->videoTracks[0].sps, 4));
    EXPECT_EQ(0, std::memcmp(pps, sub->videoTracks[0].pps, 2));
    EXPECT_EQ(2, sub->videoTracks[0].ppsLength);
}

TEST(MsgParam, SetSpsppsDataStaysInsideItsBlocks) {
    vexqorm::MsgPubResult::VideoTrackParam track;
    const uint8_t sps[2] = {0x67, 0x42};
    const uint8_t pps[1] = {0x68};
    track.SetSpsppsData(sps, 2, pps, 1);
    // A null pointer and a negative length leave the set as it was.
    track.SetSpsppsData(sps, 2, nullptr, 5);
    // The 1 comes from the first call: the null PPS was skipped, and its stated length of 5 was
    // not stored either.
    EXPECT_EQ(1, track.ppsLength);
    track.SetSpsppsData(sps, -1, pps, 1);
    EXPECT_EQ(2, track.spsLength);
    // 3000 bytes exceed a block, so the stored length drops to kParamSetCapacity and the last byte
    // of the block is still filled.
    std::vector<uint8_t> big(3000, 0x11);
    track.SetSpsppsData(big.data(), 3000, pps, 1);
    EXPECT_EQ(vexqorm::kParamSetCapacity, track.spsLength);
    EXPECT_EQ(0x11, track.sps[vexqorm::kParamSetCapacity - 1]);

    vexqorm::MsgSubResult::VideoTrackParam sub_track;
    // One call mixes the cases: the VPS is cut to the capacity, while the null SPS leaves its
    // length at 0.
    sub_track.SetSpsppsData(big.data(), 2049, nullptr, 0, nullptr, -4);
    EXPECT_EQ(vexqorm::kParamSetCapacity, sub_track.vpsLength);
    EXPECT_EQ(0, sub_track.spsLength);
}

TEST(MsgParam, ConnectionWideInvokeIdsReadAsUidZero) {
    // strtol in base 16 stops at the first character that is not a hex digit, here the dash, so
    // these ids read as 0. In the same way "0000000B-sub-7-abc" gives 0xB, which is 11.
    for (const char* id : {"0", "0-rtcpapp-0-0", "0-na-0-0"}) {
        EXPECT_EQ(0, std::strtol(id, nullptr, 16)) << id;
    }
    EXPECT_EQ(11, std::strtol("0000000B-sub-7-abc", nullptr, 16));
}

TEST(MsgParam, NotificationDuplicatesCopyData) {
    vexqorm::MsgNotifyUpstreamInfo info;
    // With a length of 3, data[2] is the last byte that counts, so a copy one byte short would be
    // noticed.
    info.length = 3;
    info.data[2] = 0x7E;
    info.firstKbps = 10;
    info.secondKbps = 20;
    std::unique_ptr<vexqorm::MsgParam> copy(info.Duplicate());
    auto* up = dynamic_cast<vexqorm::MsgNotifyUpstreamInfo*>(copy.get());
    ASSERT_NE(nullptr, up);
    EXPECT_EQ(3, up->length);
    EXPECT_EQ(0x7E, up->data[2]);
    EXPECT_EQ(20, up->secondKbps);
}

}  // namespace
