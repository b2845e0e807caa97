/*
 * Feeds hand-made datagrams with wrong lengths, padding or nesting to BrixRtcpApp and checks what
 * reaches the handler. Two outcomes are kept apart: a datagram whose outer framing is wrong makes
 * ParseRtcpApp return false without a callback, while a broken element inside a sound frame still
 * gives a callback, with the affected fields at their defaults. The path is Hex, ParseExact, the
 * codec, then CopyingHandler, whose copied records the tests inspect after the parse.
 */
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "signalling/wire/brix_rtcp_app.h"
#include "wire_hex_test.h"

namespace {

using namespace brix;
using wire_test::Hex;

// Copies what it is handed, so a read past the datagram shows up under the sanitizers.
class CopyingHandler : public BrixRtcpAppInterface::BrixRtcpAppHandlerInterface {
public:
    void OnRequest(RtcpAppMsg& msg) override {
        ++calls;
        if (msg.sub_type == kBrixRtcpAppNotification) {
            // The body is untyped, so sub_type has to pick the record before the cast.
            notify = *static_cast<const RtcpAppReqNotify*>(msg.body);
        }
    }
    void OnFinalResponse(RtcpAppMsg& msg) override {
        ++calls;
        if (msg.sub_type == kBrixRtcpAppConnect) {
            connect = *static_cast<const RtcpAppRspConnect*>(msg.body);
        } else if (msg.sub_type == kBrixRtcpAppSubscribe) {
            subscribe = *static_cast<const RtcpAppRspSubscribe*>(msg.body);
        }
    }
    void OnTempResponse(RtcpAppMsg&) override { ++calls; }
    void OnMobility() override { ++calls; }

    // Each callback raises this count, so 0 after a parse shows that nothing was delivered.
    int calls = 0;
    RtcpAppRspConnect connect;
    RtcpAppRspSubscribe subscribe;
    RtcpAppReqNotify notify;
};

// Each datagram is parsed from an exactly sized heap copy, so ASan catches any overread.
bool ParseExact(BrixRtcpApp& codec, const std::vector<uint8_t>& bytes) {
    // Freed on return, so the results a test checks later must be what the handler took over
    // during the call.
    std::unique_ptr<uint8_t[]> copy(new uint8_t[bytes.size()]);
    std::copy(bytes.begin(), bytes.end(), copy.get());
    return codec.ParseRtcpApp(copy.get(), bytes.size());
}

TEST(WireMalformed, DatagramsThatAreNotWellFormedAppPacketsDeliverNothing) {
    struct Case {
        const char* what;
        const char* hex;
    };
    // The length field counts 32-bit words minus one, so 00 09 claims 40 bytes. In the padding
    // cases the first byte 0xA0 sets the padding bit and the last byte is the padding size: with
    // 16 bytes of payload, 0 is refused, 0x11 is one too many, and 3 would leave 13, not whole
    // words. The last case is a complete APP packet, refused here because it holds no message.
    const Case cases[] = {
        {"APP length claims 40 bytes, datagram holds 20",
         "80 CC 00 09 AA BB CC DD 43 4F 4E 00 02 01 00 64 01 00 02 00"},
        {"message larger than the datagram (length field 0xFFFF)",
         "82 CC FF FF AA BB CC DD 53 55 42 00 02 01 00 01"},
        {"bad padding: size 0", "A0 CC 00 04 AA BB CC DD 43 4F 4E 00 02 01 00 64 00 00 00 00"},
        {"bad padding: larger than the payload",
         "A0 CC 00 04 AA BB CC DD 43 4F 4E 00 02 01 00 64 00 00 00 11"},
        {"bad padding: partial word left",
         "A0 CC 00 04 AA BB CC DD 43 4F 4E 00 02 01 00 64 00 00 00 03"},
        {"not version 2", "C0 CC 00 03 AA BB CC DD 43 4F 4E 00 02 01 00 64"},
        {"not an APP packet", "80 C8 00 03 AA BB CC DD 43 4F 4E 00 02 01 00 64"},
        {"header cut short", "80 CC 00"},
        {"no name", "80 CC 00 01 AA BB CC DD"},
        {"a single byte", "80"},
        {"no TLV message at all", "80 CC 00 02 AA BB CC DD 43 4F 4E 00"},
    };
    for (const Case& c : cases) {
        CopyingHandler handler;
        BrixRtcpApp codec(&handler, 1);
        EXPECT_FALSE(ParseExact(codec, Hex(c.hex))) << c.what;
        EXPECT_EQ(handler.calls, 0) << c.what;
    }
    CopyingHandler handler;
    BrixRtcpApp codec(&handler, 1);
    EXPECT_FALSE(codec.ParseRtcpApp(nullptr, 0));
    // A null pointer with a non-zero size must be refused before any byte is read.
    EXPECT_FALSE(codec.ParseRtcpApp(nullptr, 16));
}

TEST(WireMalformed, BrokenElementsLeaveDefaultsAndKeepWhatCameBefore) {
    struct Case {
        const char* what;
        const char* hex;
        uint16_t code;
        const char* desc;
        const char* trace;
    };
    // After the 12-byte packet header and 4-byte message header come elements of one tag byte, a
    // two-byte big-endian length and the value; 01 00 02 00 C8 is code 200. In the third case tag
    // 2 claims 64 bytes, so the code behind it is lost and stays 0. Three FF filler bytes read as
    // tag 255 with length 65535, which cannot fit and ends the message, whereas tag 255 with
    // length 1 is stepped over.
    const Case cases[] = {
        {"truncated last element",
         "80 CC 00 06 AA BB CC DD 43 4F 4E 00 02 01 00 64"
         " 01 00 02 00 C8 06 00 09 74 72 61 63",
         200, "", ""},
        {"element length runs into the filler",
         "80 CC 00 06 AA BB CC DD 43 4F 4E 00 02 01 00 64"
         " 01 00 02 00 C8 02 00 05 6F FF FF FF",
         200, "", ""},
        {"lying length hides the following elements",
         "80 CC 00 06 AA BB CC DD 43 4F 4E 00 02 01 00 64 02 00 40 6F 6B 01 00 02 00 C8 FF FF", 0,
         "", ""},
        {"tag 255 filler after the last element",
         "80 CC 00 05 AA BB CC DD 43 4F 4E 00 02 01 00 64 01 00 02 00 C8 FF FF FF", 200, "", ""},
        {"tag 255 element in the middle is skipped",
         "80 CC 00 07 AA BB CC DD 43 4F 4E 00 02 01 00 64 FF 00 01 00 06 00 02 74 31 02 00 01 78"
         " FF FF FF",
         0, "x", "t1"},
        {"code shorter than two bytes",
         "80 CC 00 05 AA BB CC DD 43 4F 4E 00 02 01 00 64"
         " 01 00 01 C8 02 00 01 78",
         0, "x", ""},
    };
    for (const Case& c : cases) {
        CopyingHandler handler;
        BrixRtcpApp codec(&handler, 1);
        const auto bytes = Hex(c.hex);
        // Broken elements do not fail the parse; the result stays true as long as the frame is
        // sound.
        ASSERT_TRUE(ParseExact(codec, bytes)) << c.what;
        EXPECT_EQ(handler.connect.code, c.code) << c.what;
        EXPECT_EQ(handler.connect.desc.ToString(), c.desc) << c.what;
        EXPECT_EQ(handler.connect.traceid.ToString(), c.trace) << c.what;
        EXPECT_FALSE(handler.connect.session_params.common_media_params.valid) << c.what;
    }
}

TEST(WireMalformed, NestedStructuresThatLieAboutTheirSizeFailCleanly) {
    // One handler serves all four parses below, so each check has to follow its own parse before
    // the next response replaces the record.
    CopyingHandler handler;
    BrixRtcpApp codec(&handler, 1);
    // The mini SDP claims more than the message holds: it is absent, code still read.
    ASSERT_TRUE(ParseExact(codec, Hex("82 CC 00 06 AA BB CC DD 53 55 42 00 02 01 00 01"
                                      " 01 00 02 00 C8 04 01 00 FF FF FF FF")));
    EXPECT_EQ(handler.subscribe.code, 200);
    EXPECT_TRUE(handler.subscribe.mini_sdp.videos.empty());

    // A video track inside the mini SDP claims more than the mini SDP holds; the audio track
    // before it stays readable and the broken one is left out.
    ASSERT_TRUE(ParseExact(codec, Hex("82 CC 00 07 AA BB CC DD 53 55 42 00 02 01 00 02"
                                      " 04 00 0D 02 00 04 01 00 01 61 03 00 40 01 00 01")));
    ASSERT_EQ(handler.subscribe.mini_sdp.audios.size(), 1u);
    // The audio track has length 4 and holds one element, tag 1 with value 0x61. The video track
    // behind it claims 64 bytes where 3 are left.
    EXPECT_EQ(handler.subscribe.mini_sdp.audios[0].pt, 0x61);
    EXPECT_TRUE(handler.subscribe.mini_sdp.videos.empty());

    // Session parameters whose common media parameters hold a broken SRTP structure.
    ASSERT_TRUE(ParseExact(codec, Hex("82 CC 00 07 AA BB CC DD 53 55 42 00 02 01 00 03"
                                      " 17 00 0B 07 00 08 03 00 05 02 00 09 00 00 FF FF")));
    // valid reflects that the common parameters were present, not that they were sound. The SRTP
    // element inside claims 9 bytes with 2 left, so enc_type keeps its default.
    EXPECT_TRUE(handler.subscribe.session_params.common_media_params.valid);
    EXPECT_EQ(handler.subscribe.session_params.common_media_params.srtp.enc_type, 0);

    // A notification whose data is not an element sequence reads no bitrates.
    ASSERT_TRUE(ParseExact(codec, Hex("8B CC 00 05 AA BB CC DD 4E 4F 54 49 02 00 00 04"
                                      " 15 00 04 03 00 09 01 FF")));
    // The raw data is kept whole, although its first element claims 9 bytes and has one.
    EXPECT_EQ(handler.notify.data.size(), 4u);
    EXPECT_EQ(handler.notify.first_kbps, 0);
}

TEST(WireMalformed, ManyTracksInOneDatagramAreAllRead) {
    // A 2048-byte datagram packed with empty audio tracks: every one is read, nothing more.
    std::vector<uint8_t> message = Hex("02 01 00 01");
    // Taken off are the 12-byte packet header, the 4-byte message header and 3 bytes for the mini
    // SDP tag and length. That leaves 2029 bytes, or 676 tracks of 3 bytes.
    const size_t tracks = (2048 - 12 - 4 - 3) / 3;
    const size_t sdp_size = tracks * 3;
    message.push_back(4);
    message.push_back(static_cast<uint8_t>(sdp_size >> 8));
    message.push_back(static_cast<uint8_t>(sdp_size));
    for (size_t i = 0; i < tracks; ++i) {
        // Tag 2 with length 0: a track without elements still counts as a track.
        message.insert(message.end(), {2, 0, 0});
    }
    BrixRtcpAppWriter writer(9);
    const ByteView packet =
        writer.Write(kBrixRtcpAppSubscribe, ByteView{message.data(), message.size()});
    // The message is 4 + 3 + 2028 = 2035 bytes; with the header that is 2047, and one filler byte
    // brings it to 2048.
    ASSERT_LE(packet.size, 2048u);
    CopyingHandler handler;
    BrixRtcpApp codec(&handler, 1);
    ASSERT_TRUE(ParseExact(codec, std::vector<uint8_t>(packet.data, packet.data + packet.size)));
    EXPECT_EQ(handler.subscribe.mini_sdp.audios.size(), tracks);
}

}  // namespace
