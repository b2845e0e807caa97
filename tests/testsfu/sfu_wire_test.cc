/*
 * Pins the byte layout of the signalling messages and checks that the decoder reads them back.
 * Encoders are compared with literal byte strings, so a changed tag, length or byte order shows up
 * even if encoder and decoder change together. The decoder gets packets from ClientPacket, which
 * does not go through WrapApp, and later the builders' own output for round trips. Damaged input
 * is expected to give either no message at all or a message with entries in problems. The tests
 * share no state and open no socket.
 */
#include "testsfu/sfu_wire.h"

#include <gtest/gtest.h>

#include <stdexcept>

namespace testsfu {
namespace {

// The caller must keep from + n within b, since nothing is checked here.
Bytes Sub(const Bytes& b, size_t from, size_t n) {
    return Bytes(b.begin() + static_cast<std::ptrdiff_t>(from),
                 b.begin() + static_cast<std::ptrdiff_t>(from + n));
}

// from may equal b.size(), which gives an empty result; the framing test relies on that when no
// filler is due.
Bytes Tail(const Bytes& b, size_t from) {
    return Bytes(b.begin() + static_cast<std::ptrdiff_t>(from), b.end());
}

Bytes Concat(std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}

// An APP packet as the client frames it, written by hand.
Bytes ClientPacket(uint8_t subtype, const char name[4], const Bytes& message) {
    // RTCP version 2 sits in the top two bits (0x80) and the subtype takes the low five, so
    // subtype must stay below 32. The length bytes stay zero until the final size is known.
    Bytes p{static_cast<uint8_t>(0x80 | subtype), 204, 0, 0, 0x11, 0x22, 0x33, 0x44};
    // Exactly four bytes are copied without looking for a terminator, hence the explicit zero in
    // the three-letter names passed in.
    p.insert(p.end(), name, name + 4);
    p.insert(p.end(), message.begin(), message.end());
    while (p.size() % 4) p.push_back(0xFF);
    // The RTCP length counts 32-bit words minus one, so a 28-byte packet stores 6. Just the low
    // length byte is set, which limits this helper to packets of 1024 bytes.
    p[3] = static_cast<uint8_t>(p.size() / 4 - 1);
    return p;
}

TEST(SfuWireTest, WriterElementGoldens) {
    TlvWriter a;
    // An element is a tag byte, a two-byte big-endian length and the value: 200 becomes 00 C8
    // behind a length of 2.
    a.U16(1, 200);
    EXPECT_EQ(a.data(), (Bytes{0x01, 0x00, 0x02, 0x00, 0xC8}));
    TlvWriter b;
    b.U32(3, 0x01040100);
    EXPECT_EQ(b.data(), (Bytes{0x03, 0x00, 0x04, 0x01, 0x04, 0x01, 0x00}));
    TlvWriter c;
    c.U8(12, 0);
    // Empty values leave no trace, not even a tag with length 0, whereas a U8 of zero is a real
    // value and is written. Just the tag 12 element remains.
    c.Put(2, Bytes{});
    c.Put(3, std::string());
    EXPECT_EQ(c.data(), (Bytes{0x0C, 0x00, 0x01, 0x00}));
    // Given a kind and an id, the writer starts with a four-byte message header: 02, the kind,
    // then the id in big-endian order. Without arguments it starts empty.
    EXPECT_EQ(TlvWriter(kFinalRspAck, 0x1234).data(), (Bytes{0x02, 0x03, 0x12, 0x34}));
    EXPECT_TRUE(TlvWriter().data().empty());
    // 65536 is one more than a 16-bit length can express, so Put has to throw instead of storing a
    // length wrapped to 0.
    EXPECT_THROW(TlvWriter().Put(1, Bytes(65536, 1)), std::length_error);
}

TEST(SfuWireTest, AppFramingGoldens) {
    // The 12-byte header plus 4 bytes of message make 16, so the length field holds 16 / 4 - 1 =
    // 3. The three-letter name is filled up with a zero byte.
    Bytes con = WrapApp(kCon, 0x01020304, Bytes{0x02, 0x00, 0x00, 0x64});
    EXPECT_EQ(con, (Bytes{0x80, 0xCC, 0x00, 0x03, 0x01, 0x02, 0x03, 0x04, 0x43, 0x4F, 0x4E, 0x00,
                          0x02, 0x00, 0x00, 0x64}));
    Bytes hebt = WrapApp(kHebt, 0xA0B0C0D0, TlvWriter(kRequest, 0x0102).data());
    EXPECT_EQ(hebt, (Bytes{0x87, 0xCC, 0x00, 0x03, 0xA0, 0xB0, 0xC0, 0xD0, 0x48, 0x45, 0x42, 0x54,
                           0x02, 0x00, 0x01, 0x02}));
    for (size_t len : {5u, 6u, 7u, 8u}) {
        Bytes p = WrapApp(kStop, 1, Bytes(len, 0x00));
        // Filler brings the packet to a multiple of four: 5 bytes need 3, 6 need 2, 7 need 1. For
        // 8 the outer % 4 turns the 4 into 0.
        size_t filler = (4 - len % 4) % 4;
        ASSERT_EQ(p.size(), 12 + len + filler) << len;
        EXPECT_EQ(Tail(p, 12 + len), Bytes(filler, 0xFF)) << len;
    }
    // 12 + 27 = 39 bytes round up to 40, and 40 / 4 - 1 = 9.
    Bytes p27 = WrapApp(kNoti, 1, Bytes(27, 0));
    EXPECT_EQ(p27.size(), 40u);
    EXPECT_EQ(p27[3], 9);
    EXPECT_EQ(Sub(WrapApp(kSubu, 1, Bytes(4, 0)), 8, 4), (Bytes{0x53, 0x55, 0x42, 0x55}));
    // A subtype without a name of its own is framed as UNKN.
    EXPECT_EQ(Sub(WrapApp(20, 1, Bytes(4, 0)), 8, 4), (Bytes{'U', 'N', 'K', 'N'}));
}

TEST(SfuWireTest, ServerMessagesMatchGoldens) {
    // code is not set here, so the 200 (00 C8) in the expected bytes comes from its default. The
    // 4-byte message header and the 5-byte code element make 9 bytes, hence three bytes of filler.
    ResponseFields stop;
    stop.subtype = kStop;
    stop.msg_id = 7;
    Bytes rsp = BuildFinalResponse(stop, 1);
    EXPECT_EQ(Sub(rsp, 8, 4), (Bytes{'S', 'T', 'O', 'P'}));
    EXPECT_EQ(Tail(rsp, 12),
              (Bytes{0x02, 0x01, 0x00, 0x07, 0x01, 0x00, 0x02, 0x00, 0xC8, 0xFF, 0xFF, 0xFF}));

    EXPECT_EQ(UpstreamInfoData(500, 100),
              (Bytes{0x03, 0x00, 0x02, 0x01, 0xF4, 0x05, 0x00, 0x02, 0x00, 0x64}));
    // The upstream data is itself a list of elements and travels as the value of tag 0x15. Message
    // header, two one-byte elements and this one take 4 + 4 + 4 + 13 = 25 bytes, so three filler
    // bytes follow.
    Bytes noti = BuildNotify(9, 2, 0, UpstreamInfoData(500, 100), 1);
    EXPECT_EQ(Tail(noti, 12), (Bytes{0x02, 0x00, 0x00, 0x09, 0x13, 0x00, 0x01, 0x02, 0x14, 0x00,
                                     0x01, 0x00, 0x15, 0x00, 0x0A, 0x03, 0x00, 0x02, 0x01, 0xF4,
                                     0x05, 0x00, 0x02, 0x00, 0x64, 0xFF, 0xFF, 0xFF}));

    Bytes ctrl = BuildControl(3, "u", 5, {"m1", "m2"}, 1);
    auto m = DecodeSignalling(ctrl.data(), ctrl.size(), nullptr);
    ASSERT_TRUE(m);
    EXPECT_EQ(m->msids, (std::vector<std::string>{"m1", "m2"}));
    EXPECT_EQ(m->control, 5u);
    EXPECT_EQ(m->url, "u");

    // A code of 0 is still written as an element, while the empty string is dropped. 4 + 15 + 5 =
    // 24 bytes need no filler.
    Bytes stop_req = BuildStopRequest(4, "rtmp://h/a/b", 0, "", 1);
    EXPECT_EQ(Tail(stop_req, 12),
              (Bytes{0x02, 0x00, 0x00, 0x04, 0x03, 0x00, 0x0C, 'r',  't',  'm',  'p',  ':',
                     '/',  '/',  'h',  '/',  'a',  '/',  'b',  0x01, 0x00, 0x02, 0x00, 0x00}));

    // 0x8D is 0x80 | 13, with the subtype in the low five bits.
    Bytes mob = BuildAddressChange(1);
    EXPECT_EQ(mob[0], 0x8D);
    EXPECT_EQ(mob[1], 204);
}

TEST(SfuWireTest, PackedConfigGoldens) {
    // The last flag alone sets 0x40 in the second byte; the first byte is the same in both calls.
    EXPECT_EQ(TransConfig(3, true, false, false, true), (Bytes{0xD0, 0x40}));
    EXPECT_EQ(TransConfig(3, true, false, false, false), (Bytes{0xD0, 0x00}));
    // The sample rate takes four big-endian bytes between two single ones: 48000 is 00 00 BB 80.
    EXPECT_EQ(AudioConfig(kAudioOpus, 48000, 2), (Bytes{0x02, 0x00, 0x00, 0xBB, 0x80, 0x02}));
    EXPECT_EQ(RedConfig(1, 127), (Bytes{0x01, 0x7F}));
    EXPECT_TRUE(TransRed(Bytes{0xD0, 0x40}));
    // The RED flag lives in the second byte, so a one-byte configuration reads as RED off.
    EXPECT_FALSE(TransRed(Bytes{0xD0}));
    EXPECT_TRUE(TransFec(Bytes{0x02, 0x00}));
    EXPECT_TRUE(TransRtx(Bytes{0x08, 0x00}));

    // Elements 1 to 4 follow in tag order. Element 3 nests its own list: the version string takes
    // 5 bytes and a second one-byte element 4, which gives its length of 9. Element 1 and that
    // nested second element come from defaults, as the test does not set them.
    CommonParams c;
    c.rtp_ext = {10, 14, 1, 5, 2, 12};
    c.srtp_version = "20";
    c.cc = {0x80};
    EXPECT_EQ(EncodeCommonParams(c),
              (Bytes{0x01, 0x00, 0x01, 0x01, 0x02, 0x00, 0x06, 0x0A, 0x0E, 0x01,
                     0x05, 0x02, 0x0C, 0x03, 0x00, 0x09, 0x01, 0x00, 0x02, '2',
                     '0',  0x02, 0x00, 0x01, 0x00, 0x04, 0x00, 0x01, 0x80}));
}

TEST(SfuWireTest, DecodesClientRequestsWrittenByHand) {
    // CON: empty url, session parameters with the version only.
    Bytes con = ClientPacket(
        0, "CON\0",
        {0x02, 0x00, 0x00, 0x64, 0x17, 0x00, 0x07, 0x03, 0x00, 0x04, 0x01, 0x04, 0x01, 0x00});
    // The session element (0x17 = 23) has length 7 because it wraps a complete inner element: 3
    // bytes of tag and length plus the 4-byte version.
    auto m = DecodeSignalling(con.data(), con.size(), nullptr);
    ASSERT_TRUE(m);
    EXPECT_EQ(m->subtype, kCon);
    EXPECT_EQ(m->kind, kRequest);
    EXPECT_EQ(m->msg_id, 100);
    EXPECT_EQ(m->ssrc, 0x11223344u);
    EXPECT_FALSE(m->url);
    ASSERT_TRUE(m->session);
    EXPECT_EQ(m->session->version, 0x01040100u);
    EXPECT_TRUE(m->session->token.empty());
    EXPECT_FALSE(m->session->common);
    EXPECT_TRUE(m->problems.empty());

    // SUB: url, mode, option and two msids.
    Bytes sub = ClientPacket(
        2, "SUB\0", {0x02, 0x00, 0x00, 0x65, 0x03, 0x00, 0x01, 'u', 0x0C, 0x00, 0x01, 0x00,
                     0x18, 0x00, 0x01, 0x00, 0x16, 0x00, 0x01, 'a', 0x16, 0x00, 0x01, 'v'});
    // Tag 0x16 (22) occurs twice; repeated msid elements accumulate in order instead of replacing
    // one another. Mode and option are sent as 0 and must come back as present values, not as
    // absent ones.
    m = DecodeSignalling(sub.data(), sub.size(), nullptr);
    ASSERT_TRUE(m);
    EXPECT_EQ(m->url, "u");
    EXPECT_EQ(m->mode, 0);
    EXPECT_EQ(m->option, 0);
    EXPECT_EQ(m->msids, (std::vector<std::string>{"a", "v"}));
    EXPECT_FALSE(m->sdp);
    EXPECT_TRUE(m->problems.empty());

    // SUBU: msid commands add "x", delete "y".
    Bytes subu = ClientPacket(
        4, "SUBU",
        {0x02, 0x00, 0x00, 0x66, 0x05, 0x00, 0x02, 0x00, 'x', 0x05, 0x00, 0x02, 0x01, 'y'});
    // In a tag 5 value the first byte is the command and the rest is the msid, so length 2 leaves
    // one character.
    m = DecodeSignalling(subu.data(), subu.size(), nullptr);
    ASSERT_TRUE(m);
    ASSERT_EQ(m->msid_cmds.size(), 2u);
    EXPECT_EQ(m->msid_cmds[0].cmd, 0);
    EXPECT_EQ(m->msid_cmds[0].msid, "x");
    EXPECT_EQ(m->msid_cmds[1].cmd, 1);
    EXPECT_EQ(m->msid_cmds[1].msid, "y");

    // Acknowledgement of a SUB final response.
    Bytes ack = ClientPacket(2, "SUB\0", {0x02, 0x03, 0x00, 0x65});
    m = DecodeSignalling(ack.data(), ack.size(), nullptr);
    ASSERT_TRUE(m);
    EXPECT_EQ(m->kind, kFinalRspAck);
    EXPECT_TRUE(m->elements.empty());
}

TEST(SfuWireTest, DecoderReportsWhatIsOffTheFormat) {
    // Code written in one byte, a wrong name and stray bytes behind the last element.
    Bytes odd = ClientPacket(5, "XXXX", {0x02, 0x01, 0x00, 0x01, 0x01, 0x00, 0x01, 0xC8, 0x00});
    // The three oddities must be reported separately without losing the message. The one-byte code
    // is not guessed at: code stays unset although its element is there.
    auto m = DecodeSignalling(odd.data(), odd.size(), nullptr);
    ASSERT_TRUE(m);
    EXPECT_FALSE(m->code);
    EXPECT_EQ(m->problems.size(), 3u);

    // One to three 0xFF bytes behind the last element are filler.
    for (int n = 1; n <= 3; ++n) {
        Bytes seq{0x01, 0x00, 0x02, 0x00, 0xC8};
        seq.insert(seq.end(), static_cast<size_t>(n), 0xFF);
        // Starts as the opposite of the expected result, so the check also proves that
        // ScanElements writes the flag.
        bool clean = false;
        auto e = ScanElements(seq.data(), seq.size(), &clean);
        EXPECT_EQ(e.size(), 1u);
        EXPECT_TRUE(clean);
    }
    // An element that runs past the end ends the scan; those before it stay.
    Bytes seq{0x01, 0x00, 0x02, 0x00, 0xC8, 0x02, 0x00, 0x09, 'a'};
    // The second element claims 9 bytes but has one. clean starts as true here because the scan
    // has to clear it.
    bool clean = true;
    auto e = ScanElements(seq.data(), seq.size(), &clean);
    ASSERT_EQ(e.size(), 1u);
    EXPECT_EQ(e[0].tag, 1);
    EXPECT_FALSE(clean);
}

TEST(SfuWireTest, ParsesAppLikeTheClient) {
    struct Case {
        Bytes bytes;
        bool ok;
        size_t data_size;
    };
    // Length 2 means (2 + 1) * 4 = 12 bytes, exactly the header, so the message data is empty.
    Bytes base{0x85, 0xCC, 0x00, 0x02, 0, 0, 0, 1, 'S', 'T', 'O', 'P'};
    // 0xA5 adds the padding bit 0x20 to 0x85. The last byte counts the padding including itself:
    // 16 - 12 - 4 leaves 0 bytes of data.
    Bytes padded{0xA5, 0xCC, 0x00, 0x03, 0, 0, 0, 1, 'S', 'T', 'O', 'P', 0, 0, 0, 4};
    Bytes pad_zero = padded;
    pad_zero.back() = 0;
    Bytes pad_big = padded;
    // Thirteen bytes of padding would leave 3 of the 16, cutting into the 12-byte header.
    pad_big.back() = 13;
    Bytes too_long = base;
    // Length 3 announces 16 bytes while 12 are there.
    too_long[3] = 3;
    const Case cases[] = {
        {base, true, 0},     {padded, true, 0},    {pad_zero, false, 0},
        {pad_big, false, 0}, {too_long, false, 0},
    };
    for (const Case& c : cases) {
        std::string error;
        auto app = ParseApp(c.bytes.data(), c.bytes.size(), &error);
        EXPECT_EQ(app.has_value(), c.ok) << HexString(c.bytes);
        if (app) {
            EXPECT_EQ(app->data.size(), c.data_size);
        } else {
            EXPECT_FALSE(error.empty());
        }
    }
}

TEST(SfuWireTest, ClassifiesDatagramsLikeTheClient) {
    Bytes rtp(20, 0);
    rtp[0] = 0x80;
    rtp[1] = 96;
    EXPECT_EQ(Classify(rtp.data(), rtp.size()), DatagramKind::kRtp);
    // Type 204 alone does not make signalling: three bytes are too short for an APP header, so
    // this counts as RTCP.
    Bytes three{0x80, 0xCC, 0x00};
    EXPECT_EQ(Classify(three.data(), three.size()), DatagramKind::kRtcp);
    // A compound datagram that starts with a report is media, whatever follows.
    Bytes compound = Concat({Bytes{0x80, 201, 0, 1, 0, 0, 0, 1}, WrapApp(kNoti, 1, Bytes(4, 0))});
    EXPECT_EQ(Classify(compound.data(), compound.size()), DatagramKind::kRtcp);
    Bytes app = WrapApp(kNoti, 1, Bytes(4, 0));
    EXPECT_EQ(Classify(app.data(), app.size()), DatagramKind::kSignalling);
    Bytes junk{0x00};
    EXPECT_EQ(Classify(junk.data(), junk.size()), DatagramKind::kUnknown);
}

TEST(SfuWireTest, MiniSdpFollowsTheWritingConditions) {
    // The tracks carry fields that do not apply to their codec or flags, so that the round trip
    // shows the encoder leaving them out, not the decoder ignoring an empty input.
    MiniSdp sdp;
    AudioTrack opus;
    opus.pt = 111;
    opus.msid = "a0";
    opus.ssrc = 0x1111;
    opus.audio_config = AudioConfig(kAudioOpus, 48000, 2);
    opus.aac_config = {0x12, 0x10};  // not written for Opus
    opus.trans_config = TransConfig(3, true, false, false, true);
    opus.red = RedConfig(1, 127);
    opus.fec_alg = {1};  // FEC is off: not written
    sdp.audios.push_back(opus);
    VideoTrack h264;
    h264.pt = 96;
    h264.ssrc = 0x2222;
    h264.sps = {0x67, 0x42};
    h264.pps = {0x68, 0xCE};
    h264.vps = {0x40, 0x01};  // H.264 has none: not written
    sdp.videos.push_back(h264);
    // A copy that differs in codec alone, VPS bytes included. The same bytes must vanish for H.264
    // and survive for H.265.
    VideoTrack h265 = h264;
    h265.codec = kVideoH265;
    sdp.videos.push_back(h265);

    Bytes enc = EncodeMiniSdp(sdp);
    std::vector<std::string> problems;
    MiniSdp back = DecodeMiniSdp(enc);
    ASSERT_EQ(back.audios.size(), 1u);
    ASSERT_EQ(back.videos.size(), 2u);
    EXPECT_EQ(back.audios[0].msid, "a0");
    EXPECT_EQ(back.audios[0].ssrc, 0x1111u);
    EXPECT_TRUE(back.audios[0].aac_config.empty());
    EXPECT_TRUE(back.audios[0].fec_alg.empty());
    EXPECT_EQ(back.audios[0].red, (Bytes{0x01, 0x7F}));
    EXPECT_EQ(back.videos[0].sps, h264.sps);
    EXPECT_TRUE(back.videos[0].vps.empty());
    EXPECT_EQ(back.videos[1].vps, h265.vps);
    EXPECT_TRUE(EncodeMiniSdp(MiniSdp{}).empty());

    // An Opus track without its configuration carries neither tag 5 nor tag 6.
    MiniSdp bare;
    AudioTrack a;
    a.audio_config = AudioConfig(kAudioOpus, 48000, 2);
    bare.audios.push_back(a);
    // Drops the tag and two length bytes of the outer track element. This works because bare holds
    // a single track; with more, the tail would run into the next one.
    Bytes track = Tail(EncodeMiniSdp(bare), 3);
    bool clean = false;
    for (const Element& e : ScanElements(track.data(), track.size(), &clean)) {
        EXPECT_NE(e.tag, 5);
        EXPECT_NE(e.tag, 6);
    }
    EXPECT_TRUE(clean);
}

TEST(SfuWireTest, FinalResponsesCarryTheirFields) {
    ResponseFields con;
    con.subtype = kCon;
    con.msg_id = 100;
    con.traceid = "t1";
    con.session.token = "tok";
    con.session.redirect_text1 = "r1";
    con.session.redirect_number = 8080;
    con.session.redirect_text2 = "r2";
    Bytes b = BuildFinalResponse(con, 1);
    auto m = DecodeSignalling(b.data(), b.size(), nullptr);
    ASSERT_TRUE(m);
    EXPECT_EQ(m->kind, kFinalRsp);
    EXPECT_EQ(m->code, 200);
    EXPECT_EQ(m->traceid, "t1");
    ASSERT_TRUE(m->session);
    EXPECT_EQ(m->session->token, "tok");
    EXPECT_EQ(m->session->redirect_text1, "r1");
    EXPECT_EQ(m->session->redirect_number, 8080);
    EXPECT_EQ(m->session->redirect_text2, "r2");
    EXPECT_TRUE(m->problems.empty());

    // Without a code the response has no element 1, and an empty session drops element 23 as a
    // whole instead of writing it with length 0.
    con.code.reset();
    con.session = SessionParams{};
    b = BuildFinalResponse(con, 1);
    m = DecodeSignalling(b.data(), b.size(), nullptr);
    ASSERT_TRUE(m);
    EXPECT_EQ(m->Count(1), 0);
    EXPECT_EQ(m->Count(23), 0);

    for (uint8_t subtype : {kPub, kSub}) {
        ResponseFields s;
        s.subtype = subtype;
        s.playconfig = "cfg";
        b = BuildFinalResponse(s, 1);
        m = DecodeSignalling(b.data(), b.size(), nullptr);
        ASSERT_TRUE(m);
        // The play configuration travels under tag 14 for publish and 15 for subscribe, but the
        // decoder puts both into the same field, so the tag has to be checked by count.
        EXPECT_EQ(m->Count(subtype == kPub ? 14 : 15), 1);
        EXPECT_EQ(m->Count(subtype == kPub ? 15 : 14), 0);
        EXPECT_EQ(m->playconfig, "cfg");
    }

    ResponseFields subu;
    subu.subtype = kSubu;
    // An empty msid is skipped, so the receiver sees two entries and cannot tell that there was a
    // gap.
    subu.msids = {"m1", "", "m3"};
    b = BuildFinalResponse(subu, 1);
    m = DecodeSignalling(b.data(), b.size(), nullptr);
    ASSERT_TRUE(m);
    EXPECT_EQ(m->msids, (std::vector<std::string>{"m1", "m3"}));

    Bytes temp = BuildTempResponse(kPub, 5, "tt", 1);
    m = DecodeSignalling(temp.data(), temp.size(), nullptr);
    ASSERT_TRUE(m);
    EXPECT_EQ(m->kind, kTempRsp);
    EXPECT_EQ(m->traceid, "tt");
}

TEST(SfuWireTest, KeyInfoPayloadLayout) {
    auto smallest = KeyInfoPayloads(7, "m", "k", 1);
    ASSERT_EQ(smallest.size(), 1u);
    // Three two-byte elements take 15 bytes, element 4 takes 3 + 11 + 1 for its prefix and one
    // character, and element 5 takes 3 + 1: 34 in total.
    EXPECT_EQ(smallest[0].size(), 34u);
    EXPECT_EQ(smallest[0][25], 0);

    const std::string text = "key=abcdefgh;IV=0123456789";
    auto parts = KeyInfoPayloads(0x0102, "msid1", text, 3);
    ASSERT_EQ(parts.size(), 3u);
    std::string joined;
    for (size_t i = 0; i < parts.size(); ++i) {
        const Bytes& p = parts[i];
        // The fixed part comes first: element 1 is the id, element 2 the number of pieces and
        // element 3 the zero-based index.
        EXPECT_EQ(Sub(p, 0, 5), (Bytes{1, 0, 2, 1, 2}));
        EXPECT_EQ(Sub(p, 5, 5), (Bytes{2, 0, 2, 0, 3}));
        EXPECT_EQ(Sub(p, 10, 5), (Bytes{3, 0, 2, 0, static_cast<uint8_t>(i)}));
        ASSERT_EQ(p[15], 4);
        // Element 4 starts at byte 15, so its value starts at 18. The first 11 bytes are a prefix
        // and the key text begins at 29, which is why len must be at least 11 before the text is
        // cut out.
        size_t len = static_cast<size_t>((p[16] << 8) | p[17]);
        ASSERT_GE(len, 11u);
        joined += std::string(p.begin() + 29, p.begin() + 18 + static_cast<std::ptrdiff_t>(len));
        // Element 5 follows directly at 18 + len, and its msid value starts three bytes later, at
        // 21 + len.
        EXPECT_EQ(p[18 + len], 5);
        EXPECT_EQ(std::string(p.begin() + 21 + static_cast<std::ptrdiff_t>(len), p.end()), "msid1");
    }
    EXPECT_EQ(joined, text);
}

TEST(SfuWireTest, MalformationsBreakWhatTheySay) {
    ResponseFields rsp;
    rsp.subtype = kCon;
    rsp.msg_id = 42;
    rsp.traceid = "trace-id";
    const Bytes good = BuildFinalResponse(rsp, 1);
    auto decode = [](const Bytes& b) { return DecodeSignalling(b.data(), b.size(), nullptr); };
    ASSERT_TRUE(decode(good));

    // These three damage the APP framing itself, so decoding stops before there is a message.
    EXPECT_FALSE(decode(Malform(good, Malformation::kAppLengthTooLong)));
    EXPECT_FALSE(decode(Malform(good, Malformation::kPaddingZero)));
    EXPECT_FALSE(decode(Malform(good, Malformation::kPaddingTooLarge)));

    auto past = decode(Malform(good, Malformation::kElementPastEnd));
    ASSERT_TRUE(past);
    // The id survives because it sits in the message header, ahead of the overrunning first
    // element.
    EXPECT_EQ(past->msg_id, 42);
    EXPECT_TRUE(past->elements.empty());
    EXPECT_FALSE(past->problems.empty());

    Bytes cut = Malform(good, Malformation::kTruncatedElement);
    EXPECT_LT(cut.size(), good.size());
    // The cut keeps whole 32-bit words, so the framing still parses and the damage shows at
    // element level: the code stays, the trace id behind it is lost.
    EXPECT_EQ(cut.size() % 4, 0u);
    auto trunc = decode(cut);
    ASSERT_TRUE(trunc);
    EXPECT_EQ(trunc->code, 200);
    EXPECT_FALSE(trunc->traceid);
    EXPECT_FALSE(trunc->problems.empty());

    Bytes media(20, 0);
    // Bytes that are not an APP packet come back unchanged.
    EXPECT_EQ(Malform(media, Malformation::kPaddingZero), media);
}

}  // namespace
}  // namespace testsfu
