/*
 * Runs the scriptable server TestSfu against RawClient sockets and checks what it answers, what it
 * sends on demand and what it records. Requests are built with the wire helpers and sent to the
 * server's port, and the replies are read back and decoded. SetScript decides per subtype how the
 * server responds, and a script stays in force until replaced, which matters within a test. To
 * show that something is not sent, tests use Barrier, which depends on the server handling
 * datagrams in order. Received datagrams are looked up by predicate through WaitFor and
 * WaitForCount.
 */
#include "testsfu/test_sfu.h"

#include <gtest/gtest.h>

#include <map>

#include "testsfu/raw_client.h"
#include "testsfu/sfu_wire.h"

namespace testsfu {
namespace {

using std::chrono::milliseconds;

// Puts the message header first and appends the elements of body, if given. body must come from a
// writer made without kind and id, otherwise a second header would land among the elements.
Bytes Request(uint8_t subtype, uint16_t id, const TlvWriter* body = nullptr) {
    TlvWriter w(kRequest, id);
    Bytes msg = w.data();
    if (body) msg.insert(msg.end(), body->data().begin(), body->data().end());
    return WrapApp(subtype, 0x0C11E47, msg);
}

// A message that ends after its four-byte header, as an acknowledgement does.
Bytes Header(uint8_t subtype, uint8_t kind, uint16_t id) {
    return WrapApp(subtype, 0x0C11E47, TlvWriter(kind, id).data());
}

// Carries the URL (tag 3) and a session element (tag 23) that wraps the version, so tests can
// check that the record holds decoded values.
Bytes ConnectRequest(uint16_t id) {
    TlvWriter body;
    body.Put(3, std::string("rtmp://example.test/live/s1"));
    SessionParams sp;
    sp.version = 0x01040100;
    body.Put(23, EncodeSessionParams(sp));
    return Request(kCon, id, &body);
}

class TestSfuTest : public ::testing::Test {
protected:
    // A fatal assertion in SetUp keeps the test body from running, so the tests can rely on a
    // started server with a port.
    void SetUp() override {
        std::string error;
        ASSERT_TRUE(sfu_.Start(&error)) << error;
        ASSERT_NE(sfu_.port(), 0);
    }

    // Sends a heartbeat and returns what arrived before its answer. The server handles
    // datagrams in order, so anything due at once for earlier ones is in the list.
    std::vector<Datagram> Barrier(const RawClient& c, uint8_t subtype = kHebt) {
        // Barrier ids count up from 60000, well above the ids the tests pick, so a scripted answer
        // is not mistaken for the barrier's own.
        const uint16_t id = next_barrier_id_++;
        // Anything but kHebt sends a connect, so subtype has to be kHebt or kCon; another value
        // would wait for an answer that does not match. Connect is the way out when heartbeats are
        // scripted to go unanswered.
        c.Send(sfu_.port(), subtype == kHebt ? Request(kHebt, id) : ConnectRequest(id));
        std::vector<Datagram> before;
        // The loop ends without a match once Recv returns nothing. That is recorded as a non-fatal
        // failure, and the caller still gets the datagrams collected so far.
        while (auto d = c.Recv()) {
            if (d->msg && d->msg->subtype == subtype && d->msg->msg_id == id) return before;
            before.push_back(*d);
        }
        ADD_FAILURE() << "barrier not answered";
        return before;
    }

    // Returns nothing both when no datagram came and when one came that did not decode. It also
    // expects the main port as sender, so tests of the second socket or of damaged replies call
    // Recv themselves.
    std::optional<Message> Answer(const RawClient& c) {
        auto d = c.Recv();
        if (!d) return std::nullopt;
        EXPECT_EQ(d->from_port, sfu_.port());
        return d->msg;
    }

    TestSfu sfu_;
    uint16_t next_barrier_id_ = 60000;
};

TEST(TestSfuLifecycleTest, StartsOnAFreePortAndStopsCleanly) {
    TestSfu sfu;
    // The target is given explicitly, so the failure is due to the server not running and not to
    // an unknown client.
    EXPECT_FALSE(sfu.SendUpstreamInfo(1, 2, SendOptions::To(Endpoint{"127.0.0.1", 9})));
    ASSERT_TRUE(sfu.Start());
    EXPECT_NE(sfu.port(), 0);
    EXPECT_NE(sfu.second_port(), 0);
    EXPECT_NE(sfu.port(), sfu.second_port());
    RawClient c;
    c.Send(sfu.port(), Request(kHebt, 1));
    ASSERT_TRUE(c.Recv());
    sfu.Stop();
    // A second Stop must be harmless.
    sfu.Stop();
    EXPECT_FALSE(sfu.SendUpstreamInfo(1, 2, SendOptions::To(c.endpoint())));
    // Stopping keeps the record: the one heartbeat is still counted.
    EXPECT_EQ(sfu.RecordCount(), 1u);
    ASSERT_TRUE(sfu.Start());
    // The port is read again after the restart, since a free port is picked at start and may
    // differ from the earlier one.
    c.Send(sfu.port(), Request(kHebt, 2));
    auto d = c.Recv();
    ASSERT_TRUE(d && d->msg);
    EXPECT_EQ(d->msg->msg_id, 2);
}

TEST(TestSfuLifecycleTest, BoundedRecordKeepsNumbering) {
    Options options;
    // Three heartbeats get the numbers 0, 1 and 2. With room for two, number 0 is discarded while
    // RecordCount still reports 3.
    options.max_records = 2;
    TestSfu sfu(options);
    ASSERT_TRUE(sfu.Start());
    RawClient c;
    for (uint16_t id = 1; id <= 3; ++id) {
        c.Send(sfu.port(), Request(kHebt, id));
        ASSERT_TRUE(c.Recv());
    }
    // The last argument is a sequence number, not an index into Records(): starting at 2 leaves
    // exactly the third heartbeat to count.
    ASSERT_TRUE(sfu.WaitForCount(IsMsg(kHebt, kRequest), 1, kWait, 2));
    EXPECT_EQ(sfu.RecordCount(), 3u);
    auto records = sfu.Records();
    ASSERT_EQ(records.size(), 2u);
    EXPECT_EQ(records[0].seq, 1u);
    EXPECT_EQ(records[1].msg->msg_id, 3);
    // Starting at 0 is allowed though that record is gone; the search begins with the oldest one
    // kept, number 1.
    auto oldest = sfu.WaitFor(IsMsg(kHebt, kRequest), kWait, 0);
    ASSERT_TRUE(oldest);
    EXPECT_EQ(oldest->seq, 1u);
}

TEST_F(TestSfuTest, AnswersEveryRequestKindWithItsSubtypeAndId) {
    RawClient c;
    TlvWriter pub;
    pub.Put(3, std::string("u"));
    pub.U8(12, 0);
    // Starts as a copy of the publish body, so URL and mode are already in it.
    TlvWriter sub = pub;
    sub.U8(24, 0);
    sub.Put(22, std::string("a"));
    TlvWriter subu;
    subu.Put(3, std::string("u"));
    subu.Put(5, Bytes{0, 'a'});
    TlvWriter stop;
    stop.Put(3, std::string("u"));
    stop.U16(1, 0);
    // The map iterates in subtype order, so ids from 100 upwards are handed out in that order and
    // not in the order written here.
    const std::map<uint8_t, const TlvWriter*> bodies = {
        {kCon, nullptr}, {kPub, &pub},   {kSub, &sub},     {kPubu, &subu},
        {kSubu, &subu},  {kStop, &stop}, {kDisc, nullptr}, {kHebt, nullptr}};
    uint16_t id = 100;
    for (const auto& [subtype, body] : bodies) {
        c.Send(sfu_.port(), subtype == kCon ? ConnectRequest(id) : Request(subtype, id, body));
        auto m = Answer(c);
        ASSERT_TRUE(m) << SubTypeName(subtype);
        EXPECT_EQ(m->subtype, subtype);
        EXPECT_EQ(m->kind, kFinalRsp);
        EXPECT_EQ(m->msg_id, id);
        EXPECT_EQ(m->code, 200);
        EXPECT_EQ(m->ssrc, Options{}.ssrc);
        EXPECT_TRUE(m->problems.empty()) << SubTypeName(subtype);
        // For subtypes up to kSub the unscripted answer also has a trace id built from name and
        // message id, and default session parameters.
        if (subtype <= kSub) {
            EXPECT_EQ(m->traceid, "sfu-" + SubTypeName(subtype) + "-" + std::to_string(id));
            ASSERT_TRUE(m->session && m->session->common);
            EXPECT_EQ(m->session->common->cc, Bytes{0x80});
        }
        ++id;
    }
    // The requests are on record, decoded.
    auto rec = sfu_.WaitFor(IsMsg(kCon, kRequest), kWait);
    ASSERT_TRUE(rec);
    EXPECT_EQ(rec->msg->url, "rtmp://example.test/live/s1");
    EXPECT_EQ(rec->msg->session->version, 0x01040100u);
    EXPECT_EQ(rec->from, c.endpoint());
}

TEST_F(TestSfuTest, ScriptedResultCodes) {
    struct Case {
        // Each reply is a code and a delay; codes lists what the client must see, in the same
        // order. The second case sends 409 at once and then 200 with a delay of 50, both for one
        // request. An empty code stands for a response without the code element.
        std::vector<Reply> replies;
        std::vector<std::optional<uint16_t>> codes;
    };
    const Case cases[] = {
        {{{200, 0}}, {200}},
        {{{409, 0}, {200, 50}}, {409, 200}},
        {{{601, 0}}, {601}},
        {{{302, 0}}, {302}},
        {{{403, 0}}, {403}},
        {{{404, 0}}, {404}},
        {{{405, 0}}, {405}},
        {{{611, 0}}, {611}},
        {{{std::nullopt, 0}}, {std::nullopt}},
    };
    RawClient c;
    uint16_t id = 1;
    for (const Case& k : cases) {
        Script s = Script::Codes(k.replies);
        s.redirect_text1 = "10.0.0.1";
        s.redirect_number = 9000;
        sfu_.SetScript(kCon, s);
        c.Send(sfu_.port(), ConnectRequest(id));
        for (const auto& code : k.codes) {
            auto m = Answer(c);
            ASSERT_TRUE(m);
            EXPECT_EQ(m->msg_id, id);
            EXPECT_EQ(m->code, code);
            EXPECT_EQ(m->Count(1), code ? 1 : 0);
            EXPECT_EQ(m->session->redirect_number, 9000);
        }
        // A new id per case is needed, because a repeated id counts as a repeat and gets the
        // remembered answer instead of running the new script.
        ++id;
    }
}

TEST_F(TestSfuTest, NoAnswerLeavesTheRequestUnanswered) {
    RawClient c;
    sfu_.SetScript(kPub, Script::NoAnswer());
    for (int i = 0; i < 4; ++i) c.Send(sfu_.port(), Request(kPub, 7));
    // The empty barrier shows that nothing was sent back, and the count below shows that the four
    // copies did arrive, so silence is not simply loss.
    EXPECT_TRUE(Barrier(c).empty());
    EXPECT_TRUE(sfu_.WaitForCount(IsMsg(kPub, kRequest), 4, kWait));
}

TEST_F(TestSfuTest, DelayedAnswerComesAfterLaterOnes) {
    RawClient c;
    Script s;
    // The delay must be long enough for the first barrier to finish before the answer is due, or
    // the answer would turn up in its list.
    s.replies = {{200, 500}};
    sfu_.SetScript(kSub, s);
    c.Send(sfu_.port(), Request(kSub, 3));
    c.Send(sfu_.port(), Request(kSub, 3));  // a repeat while the answer is pending
    EXPECT_TRUE(Barrier(c).empty());
    auto m = Answer(c);
    ASSERT_TRUE(m);
    EXPECT_EQ(m->subtype, kSub);
    EXPECT_EQ(m->msg_id, 3);
    // The repeat neither queued a second answer nor was answered on its own: one response came for
    // two copies.
    EXPECT_TRUE(Barrier(c).empty());
}

TEST_F(TestSfuTest, DropsTheFirstCopiesOfEachRequest) {
    RawClient c;
    Script s;
    s.drop_first = 2;
    sfu_.SetScript(kStop, s);
    // The drop count runs per request. With one counter for the subtype, the first copy of id 11
    // would already be answered; here it again takes three copies.
    for (uint16_t id : {10, 11}) {
        c.Send(sfu_.port(), Request(kStop, id));
        c.Send(sfu_.port(), Request(kStop, id));
        EXPECT_TRUE(Barrier(c).empty());
        c.Send(sfu_.port(), Request(kStop, id));
        auto m = Answer(c);
        ASSERT_TRUE(m);
        EXPECT_EQ(m->msg_id, id);
    }
}

TEST_F(TestSfuTest, ProvisionalThenFinal) {
    RawClient c;
    Script s;
    s.provisional = true;
    s.provisional_traceid = "temp-1";
    sfu_.SetScript(kCon, s);
    c.Send(sfu_.port(), ConnectRequest(5));
    auto temp = Answer(c);
    ASSERT_TRUE(temp);
    // The provisional response has to arrive first and carry the same message id, since that is
    // how the client ties both responses to its request.
    EXPECT_EQ(temp->kind, kTempRsp);
    EXPECT_EQ(temp->msg_id, 5);
    EXPECT_EQ(temp->traceid, "temp-1");
    auto final_rsp = Answer(c);
    ASSERT_TRUE(final_rsp);
    EXPECT_EQ(final_rsp->kind, kFinalRsp);
}

TEST_F(TestSfuTest, DuplicatedFinalResponse) {
    RawClient c;
    Script s;
    s.duplicate_final = true;
    sfu_.SetScript(kPub, s);
    c.Send(sfu_.port(), Request(kPub, 9));
    auto a = c.Recv();
    auto b = c.Recv();
    ASSERT_TRUE(a && b);
    EXPECT_EQ(a->bytes, b->bytes);
    // Two identical copies and no more: a third one would show up in front of the barrier's
    // answer.
    EXPECT_TRUE(Barrier(c).empty());
}

TEST_F(TestSfuTest, RepeatsAcksAndRepliesDoNotReplayTheScript) {
    RawClient c;
    // Two final responses to one request, so that a replay of the script on a repeat would be
    // visible as another 409.
    sfu_.SetScript(kCon, Script::Codes({{409, 0}, {200, 30}}));
    c.Send(sfu_.port(), ConnectRequest(20));
    auto first = Answer(c);
    auto second = Answer(c);
    ASSERT_TRUE(first && second);
    EXPECT_EQ(first->code, 409);
    EXPECT_EQ(second->code, 200);
    // A late repeat gets the last final response again, nothing else.
    c.Send(sfu_.port(), ConnectRequest(20));
    auto again = Answer(c);
    ASSERT_TRUE(again);
    EXPECT_EQ(again->code, 200);
    EXPECT_TRUE(Barrier(c).empty());
    // Acknowledgements, repeated, and the client's answers to server requests need nothing.
    for (int i = 0; i < 3; ++i) c.Send(sfu_.port(), Header(kCon, kFinalRspAck, 20));
    // A final response as the client would send it to a server request. The server must record it
    // without treating it as a request that needs an answer.
    TlvWriter ok(kFinalRsp, 1);
    ok.U16(1, 200);
    c.Send(sfu_.port(), WrapApp(kNoti, 1, ok.data()));
    c.Send(sfu_.port(), WrapApp(kStop, 1, ok.data()));
    EXPECT_TRUE(Barrier(c).empty());
    EXPECT_TRUE(sfu_.WaitForCount(IsMsgId(kCon, kFinalRspAck, 20), 3, kWait));
    EXPECT_TRUE(sfu_.WaitFor(IsMsg(kNoti, kFinalRsp), kWait));
}

TEST_F(TestSfuTest, HandsOutTokenSdpAndPlayconfig) {
    RawClient c;
    Script con;
    con.token = "session-token-1";
    sfu_.SetScript(kCon, con);
    c.Send(sfu_.port(), ConnectRequest(1));
    auto m = Answer(c);
    ASSERT_TRUE(m && m->session);
    EXPECT_EQ(m->session->token, "session-token-1");

    // Publish: the offered SSRCs come back in the canned tracks, an extra offer is appended.
    Script pub;
    // With echo_ssrcs the answer takes its SSRCs from the offer. The canned audio track receives
    // 0xAAAA0001 but keeps its own msid and RED settings; the offered video has no canned partner,
    // so it is added with 0xBBBB0001.
    pub.echo_ssrcs = true;
    pub.playconfig = "{\"pub\":1}";
    AudioTrack canned;
    canned.pt = 111;
    canned.msid = "canned-a";
    canned.audio_config = AudioConfig(kAudioOpus, 48000, 2);
    canned.trans_config = TransConfig(3, true, false, false, true);
    canned.red = RedConfig(1, 127);
    pub.sdp.audios.push_back(canned);
    sfu_.SetScript(kPub, pub);
    MiniSdp offer;
    AudioTrack oa;
    oa.ssrc = 0xAAAA0001;
    oa.audio_config = AudioConfig(kAudioOpus, 48000, 2);
    offer.audios.push_back(oa);
    VideoTrack ov;
    ov.pt = 96;
    ov.msid = "v";
    ov.ssrc = 0xBBBB0001;
    offer.videos.push_back(ov);
    TlvWriter body;
    body.Put(3, std::string("u"));
    body.Put(4, EncodeMiniSdp(offer));
    body.U8(12, 0);
    c.Send(sfu_.port(), Request(kPub, 2, &body));
    m = Answer(c);
    ASSERT_TRUE(m && m->sdp);
    EXPECT_EQ(m->playconfig, "{\"pub\":1}");
    ASSERT_EQ(m->sdp->audios.size(), 1u);
    EXPECT_EQ(m->sdp->audios[0].ssrc, 0xAAAA0001u);
    EXPECT_EQ(m->sdp->audios[0].msid, "canned-a");
    EXPECT_EQ(m->sdp->audios[0].red, (Bytes{0x01, 0x7F}));
    ASSERT_EQ(m->sdp->videos.size(), 1u);
    EXPECT_EQ(m->sdp->videos[0].ssrc, 0xBBBB0001u);

    // Subscribe: H.265 parameter sets as given, playconfig under its own tag.
    Script sub;
    sub.playconfig = "cfg-sub";
    sub.token = "t2";
    VideoTrack v;
    // The codec has to be H.265 for the VPS to be encoded; with H.264 it would be left out.
    v.codec = kVideoH265;
    v.msid = "v1";
    v.ssrc = 77;
    v.vps = {0x40, 0x01, 0x0C};
    v.sps = {0x42, 0x01, 0x01};
    v.pps = {0x44, 0x01, 0xC1};
    sub.sdp.videos.push_back(v);
    sfu_.SetScript(kSub, sub);
    // The request has no body at all: the answer comes from the script and not from what was
    // asked.
    c.Send(sfu_.port(), Request(kSub, 3));
    m = Answer(c);
    ASSERT_TRUE(m && m->sdp);
    EXPECT_EQ(m->Count(15), 1);
    EXPECT_EQ(m->playconfig, "cfg-sub");
    EXPECT_EQ(m->session->token, "t2");
    ASSERT_EQ(m->sdp->videos.size(), 1u);
    EXPECT_EQ(m->sdp->videos[0].vps, v.vps);
    EXPECT_EQ(m->sdp->videos[0].sps, v.sps);
    EXPECT_EQ(m->sdp->videos[0].pps, v.pps);

    // Update: msids as scripted.
    Script subu;
    subu.msids = {"a1", "v1"};
    sfu_.SetScript(kSubu, subu);
    c.Send(sfu_.port(), Request(kSubu, 4));
    m = Answer(c);
    ASSERT_TRUE(m);
    EXPECT_EQ(m->msids, (std::vector<std::string>{"a1", "v1"}));
}

TEST_F(TestSfuTest, ServerRequestsOnDemand) {
    RawClient c;
    // No datagram has arrived yet and no target is given, so there is nobody to send to. The
    // barrier below makes this client the last one seen, which then serves as the default target.
    EXPECT_FALSE(sfu_.SendStreamStop("u", 1));
    Barrier(c);
    ASSERT_EQ(sfu_.LastClient(), c.endpoint());

    auto id1 = sfu_.SendUpstreamInfo(500, 100);
    auto id2 = sfu_.SendUpstreamInfo(600, 200);
    ASSERT_TRUE(id1 && id2);
    EXPECT_NE(*id1, *id2);
    auto a = Answer(c);
    auto b = Answer(c);
    ASSERT_TRUE(a && b);
    EXPECT_EQ(a->subtype, kNoti);
    EXPECT_EQ(a->kind, kRequest);
    EXPECT_EQ(a->msg_id, *id1);
    EXPECT_EQ(a->notify_type, 2);
    EXPECT_EQ(a->notify_data, UpstreamInfoData(500, 100));
    EXPECT_EQ(b->msg_id, *id2);

    // A repeated id, several copies.
    SendOptions repeat;
    // A fixed id replaces the one the server would assign and is returned as is, even though it
    // was used before and by another kind of request.
    repeat.msg_id = *id1;
    repeat.copies = 2;
    EXPECT_EQ(sfu_.SendStreamStop("rtmp://h/live/s", 404, "gone", repeat), id1);
    for (int i = 0; i < 2; ++i) {
        auto s = Answer(c);
        ASSERT_TRUE(s);
        EXPECT_EQ(s->subtype, kStop);
        EXPECT_EQ(s->msg_id, *id1);
        EXPECT_EQ(s->url, "rtmp://h/live/s");
        EXPECT_EQ(s->code, 404);
        EXPECT_EQ(s->desc, "gone");
    }

    // One key in three pieces, sent out of order with a repeat.
    const std::string text = "key=0123456789abcdef;IV=fedcba9876543210";
    auto pieces = KeyInfoPayloads(3, "msid-v", text, 3);
    // The server sends pieces exactly as told. It does not sort them or drop the repeat, so a
    // client's reassembly can be tested with 2, 0, 0, 1.
    for (int index : {2, 0, 0, 1}) ASSERT_TRUE(sfu_.SendKeyInfo(pieces[index]));
    std::vector<Bytes> got;
    for (int i = 0; i < 4; ++i) {
        auto k = Answer(c);
        ASSERT_TRUE(k);
        EXPECT_EQ(k->notify_type, 6);
        got.push_back(k->notify_data);
    }
    EXPECT_EQ(got, (std::vector<Bytes>{pieces[2], pieces[0], pieces[0], pieces[1]}));

    ASSERT_TRUE(sfu_.SendControl("u", 3, {"m1", "m2"}));
    auto ctrl = Answer(c);
    ASSERT_TRUE(ctrl);
    EXPECT_EQ(ctrl->subtype, kCtrl);
    EXPECT_EQ(ctrl->control, 3u);
    EXPECT_EQ(ctrl->msids, (std::vector<std::string>{"m1", "m2"}));

    ASSERT_TRUE(sfu_.SendAddressChange());
    auto mob = c.Recv();
    ASSERT_TRUE(mob);
    // The subtype is in the low five bits of the first byte; the mask removes version and padding
    // bit.
    EXPECT_EQ(mob->bytes[0] & 0x1F, kAddressChange);
}

TEST_F(TestSfuTest, FaultsOnDemand) {
    RawClient c;
    // Heartbeats unanswered while connects still are.
    sfu_.SetScript(kHebt, Script::NoAnswer());
    c.Send(sfu_.port(), Request(kHebt, 1));
    // Heartbeats go unanswered now, so the barrier has to use a connect.
    EXPECT_TRUE(Barrier(c, kCon).empty());
    // An empty script brings heartbeat answers back, which the later barrier with its default
    // subtype needs.
    sfu_.SetScript(kHebt, Script{});

    // Silent: the request is on record but nothing goes back.
    sfu_.SetSilent(true);
    // Taken before sending, so that WaitFor skips the connect already recorded by the barrier
    // above.
    size_t mark = sfu_.RecordCount();
    c.Send(sfu_.port(), ConnectRequest(2));
    // Silence may end after the request has been recorded, not before: otherwise the server could
    // handle it with silence already lifted and answer it.
    ASSERT_TRUE(sfu_.WaitFor(IsMsg(kCon, kRequest), kWait, mark));
    sfu_.SetSilent(false);
    EXPECT_TRUE(Barrier(c).empty());

    // Answers and requests from the second socket.
    Script second;
    second.from_second_socket = true;
    sfu_.SetScript(kCon, second);
    c.Send(sfu_.port(), ConnectRequest(3));
    auto d = c.Recv();
    ASSERT_TRUE(d && d->msg);
    EXPECT_EQ(d->from_port, sfu_.second_port());
    EXPECT_EQ(d->msg->msg_id, 3);
    SendOptions o;
    o.from_second_socket = true;
    ASSERT_TRUE(sfu_.SendUpstreamInfo(1, 2, o));
    d = c.Recv();
    ASSERT_TRUE(d);
    EXPECT_EQ(d->from_port, sfu_.second_port());

    // Malformed answers, one per kind of damage.
    const std::map<Malformation, bool> decodes = {{Malformation::kAppLengthTooLong, false},
                                                  {Malformation::kElementPastEnd, true},
                                                  {Malformation::kPaddingZero, false},
                                                  {Malformation::kPaddingTooLarge, false},
                                                  {Malformation::kTruncatedElement, true}};
    uint16_t id = 10;
    for (const auto& [how, ok] : decodes) {
        Script bad;
        bad.malform = how;
        sfu_.SetScript(kCon, bad);
        c.Send(sfu_.port(), ConnectRequest(id));
        // Recv instead of Answer, to tell an undecodable datagram from none at all.
        d = c.Recv();
        ASSERT_TRUE(d) << MalformationName(how);
        EXPECT_EQ(d->msg.has_value(), ok) << MalformationName(how);
        if (d->msg) {
            EXPECT_FALSE(d->msg->problems.empty()) << MalformationName(how);
        }
        ++id;
    }
    // Reset first, because o still asks for the second socket.
    o = SendOptions();
    o.malform = Malformation::kTruncatedElement;
    ASSERT_TRUE(sfu_.SendStreamStop("rtmp://h/live/s", 0, "", o));
    d = c.Recv();
    ASSERT_TRUE(d && d->msg);
    // The URL element comes before the code, so cutting the end loses the code and keeps the URL.
    EXPECT_EQ(d->msg->url, "rtmp://h/live/s");
    EXPECT_FALSE(d->msg->code);
}

TEST_F(TestSfuTest, RecordsEveryDatagramInOrderWithMedia) {
    RawClient c;
    Bytes rtp(1200, 0xAB);
    rtp[0] = 0x80;
    rtp[1] = 96;
    Bytes rr{0x81, 201, 0x00, 0x07};
    // The length field of 7 means 8 words, which is the 32 bytes filled up here.
    rr.resize(32, 0);
    Bytes short_one{0x80, 0xCC, 0x00};
    c.Send(sfu_.port(), rtp);
    c.Send(sfu_.port(), rr);
    c.Send(sfu_.port(), short_one);
    c.Send(sfu_.port(), Request(kHebt, 1));
    // The heartbeat went last and datagrams are handled in order, so its answer means that the
    // three before it were handled too.
    ASSERT_TRUE(Answer(c));
    ASSERT_TRUE(sfu_.WaitForCount([](const Received&) { return true; }, 4, kWait));
    auto records = sfu_.Records();
    ASSERT_EQ(records.size(), 4u);
    EXPECT_EQ(records[0].kind, DatagramKind::kRtp);
    EXPECT_EQ(records[0].bytes, rtp);
    EXPECT_EQ(records[1].kind, DatagramKind::kRtcp);
    EXPECT_EQ(records[2].kind, DatagramKind::kRtcp);
    EXPECT_EQ(records[3].kind, DatagramKind::kSignalling);
    ASSERT_TRUE(records[3].msg);
    EXPECT_EQ(records[3].msg->subtype, kHebt);
    // Equal times are allowed, since datagrams handled in quick succession may get the same clock
    // value.
    for (size_t i = 1; i < records.size(); ++i) EXPECT_LE(records[i - 1].at, records[i].at);
    EXPECT_TRUE(sfu_.WaitForCount(IsMedia(), 3, kWait));
    // This wait is expected to run out, so it is kept short instead of using kWait.
    EXPECT_FALSE(sfu_.WaitFor(IsMsg(kDisc, kRequest), milliseconds(20)));
    EXPECT_NE(Describe(records[3], sfu_.started_at()).find("HEBT Request id=1"), std::string::npos);

    // Undecodable signalling is recorded with the reason.
    Bytes bad = Malform(Request(kCon, 1), Malformation::kPaddingZero);
    c.Send(sfu_.port(), bad);
    auto r = sfu_.WaitFor([](const Received& x) { return !x.error.empty(); }, kWait);
    ASSERT_TRUE(r);
    EXPECT_FALSE(r->msg);

    // Media to the client leaves unchanged.
    ASSERT_TRUE(sfu_.SendDatagram(rtp, SendOptions::To(c.endpoint())));
    auto d = c.Recv();
    ASSERT_TRUE(d);
    EXPECT_EQ(d->bytes, rtp);
}

TEST_F(TestSfuTest, KeepsClientsApart) {
    RawClient a;
    RawClient b;
    // The delay keeps both requests pending together. If requests were matched by id alone, the
    // second client's connect would look like a repeat of the first and get no answer.
    sfu_.SetScript(kCon, Script::Codes({{200, 100}}));
    a.Send(sfu_.port(), ConnectRequest(100));
    b.Send(sfu_.port(), ConnectRequest(100));
    auto ma = Answer(a);
    auto mb = Answer(b);
    ASSERT_TRUE(ma && mb);
    EXPECT_EQ(ma->msg_id, 100);
    EXPECT_EQ(mb->msg_id, 100);
    // b sent last and is the default target, so the notification for a needs an explicit address.
    EXPECT_EQ(sfu_.LastClient(), b.endpoint());
    ASSERT_TRUE(sfu_.SendUpstreamInfo(1, 1, SendOptions::To(a.endpoint())));
    auto n = Answer(a);
    ASSERT_TRUE(n);
    EXPECT_EQ(n->subtype, kNoti);
}

}  // namespace
}  // namespace testsfu
