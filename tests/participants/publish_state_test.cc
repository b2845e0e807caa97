// The publish state machine through the publishing participant, against the loopback media
// server's scripted answers, on the engine clock.

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "base/engine_messages.h"
#include "participants/local_fixture.h"
#include "participants/publish_state.h"
#include "testsfu/sfu_wire.h"

namespace vexqorm {
namespace {

using namespace std::chrono_literals;
using localtest::LocalParticipantTest;
using localtest::RtpHeaderOf;
using testsfu::kPub;
using testsfu::kStop;
using testsfu::kSubu;

// Drives a publishing participant through publishing, track updates, stops, pauses and
// republishing, and checks the outcome in the requests the loopback server recorded, the messages
// the host sink collected and the state the participant reports. A server answer is scripted
// before the request it applies to, and the engine clock is advanced by hand to bring deadlines
// on. Waiting for a state before advancing matters: time that passes before a deadline is set does
// not count towards it. Server records and sink messages accumulate over a test, so a count taken
// before an action marks where the search for its effects begins.
class PublishStateTest : public LocalParticipantTest {
protected:
    // The text of the last engine message with the code, or "".
    std::string LastText(int code) {
        // The loop runs to the end and overwrites, so with repeated codes the newest message wins;
        // an empty result can also mean that the code never arrived.
        std::string text;
        for (const auto& m : mSink.Messages()) {
            if (m.code == code) {
                text = m.text;
            }
        }
        return text;
    }

    static bool HasDesc(const std::string& text, const std::string& desc) {
        // The closing quote is part of the search, so the description has to match to its end:
        // "id:1" would not be found in a text that holds "id:12".
        return text.find("desc=\"" + desc + "\"") != std::string::npos;
    }
};

// The layout is 5 bits of object type (profile + 1), 4 of rate index and 4 of channel
// configuration, padded to whole bytes. 0x11 0x90 is 00010 0011 0010 000: type 2, index 3 for
// 48000 Hz, 2 channels.
TEST(AudioSpecificConfigTest, BytesFromProfileRateAndChannels) {
    struct Case {
        int profile;
        int rate;
        int channels;
        std::vector<uint8_t> bytes;
    };
    // The channel field is a code, not a count: 8 channels are written as 7, and 7 channels, which
    // have no code, as 0. In the last row index 15 announces a 24-bit rate, 0x002AF8 = 11000,
    // which makes 5 + 4 + 24 + 4 = 37 bits, padded to 5 bytes.
    const Case cases[] = {
        {1, 48000, 2, {0x11, 0x90}},
        {1, 44100, 1, {0x12, 0x08}},
        {4, 16000, 8, {0x2C, 0x38}},
        {1, 11000, 7, {0x17, 0x80, 0x15, 0x7C, 0x00}},  // rate not in the table: written out
    };
    for (const Case& c : cases) {
        uint8_t out[8] = {};
        const int n = BuildAudioSpecificConfig(c.profile, c.rate, c.channels, out);
        // Only the returned number of bytes is compared, so a wrong length fails as well as a
        // wrong byte.
        EXPECT_EQ(std::vector<uint8_t>(out, out + n), c.bytes) << c.rate << " Hz";
    }
}

// Runs each row with a new participant over one connection. A 200 ends in the published state even
// when the reply takes no track; a refusal leads to a stop and leaves nothing published.
TEST_F(PublishStateTest, PublishResultsOfTracksAndCodes) {
    struct Case {
        const char* name;
        bool audio;
        bool video;
        uint16_t code;
        bool echo;
        int message;
        // This and the two fields after it are read only for code 200; the refused rows leave them
        // blank.
        const char* desc;
        const char* haveAudio;
        const char* haveVideo;
    };
    const Case cases[] = {
        {"both", true, true, 200, true, kEngineMsgPublishAccepted,
         "vp:1,vc:1,ap:1,ac:1,sr:48000,ch:1", "true", "true"},
        {"audio only", true, false, 200, true, kEngineMsgPublishAccepted,
         "vp:0,vc:0,ap:1,ac:1,sr:48000,ch:1", "true", "false"},
        {"no track", true, true, 200, false, kEngineMsgPublishNoTrack, "", "false", "false"},
        {"refused", true, true, 403, true, kEngineMsgForbidden, "", "", ""},
        {"overloaded", true, true, 611, true, kEngineMsgRefused611, "", "", ""},
    };
    Connect();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        testsfu::Script pub = testsfu::Script::Codes({testsfu::Reply{c.code}});
        // With echo off, the 200 reply carries no tracks, which separates "accepted without a
        // track" from a refusal.
        pub.echo_ssrcs = c.echo;
        mSfu.SetScript(kPub, pub);
        Create();
        // Requests and messages of earlier rows are still recorded; without these two marks a wait
        // could be met by the previous row's publish or result.
        const size_t from = mSfu.RecordCount();
        const size_t messages = mSink.Messages().size();
        Publish(c.audio, c.video);
        auto request = WaitForRequest(kPub, from);
        ASSERT_TRUE(request && request->msg->sdp);
        EXPECT_EQ(request->msg->sdp->audios.size(), c.audio ? 1u : 0u);
        EXPECT_EQ(request->msg->sdp->videos.size(), c.video ? 1u : 0u);
        const auto text = WaitForMessage(c.message, messages);
        ASSERT_TRUE(text.has_value());
        if (c.code == 200) {
            EXPECT_TRUE(HasDesc(*text, c.desc)) << *text;
            ASSERT_TRUE(WaitForState(PublishState::kPublished));
            EXPECT_EQ(State("have_audio"), c.haveAudio);
            EXPECT_EQ(State("have_video"), c.haveVideo);
            // A track the server did not take must not leave its offered codec and rate in the
            // state: both read as zero.
            if (std::string(c.haveAudio) == "false") {
                EXPECT_EQ(State("audio_codec_type"), "0");
                EXPECT_EQ(State("audio_samplerate"), "0");
            }
            EXPECT_FALSE(State("publish_time").empty());
            EXPECT_FALSE(State("first_pub_time", 0).empty());
        } else {
            // A refused publish is stopped at once, reported as a failed publish.
            ASSERT_TRUE(WaitForRequest(kStop, from).has_value());
            ASSERT_TRUE(WaitForMessage(kEngineMsgPublishFailed, messages).has_value());
            bool a = true;
            bool v = true;
            mParticipant->GetPubInfo(a, v);
            EXPECT_FALSE(a || v);
        }
        mParticipant.reset();
    }
}

// Checks what the offer is built from: the configured channels and msid, SSRCs with their two low
// bits clear, and a URL that is reported without its query.
TEST_F(PublishStateTest, RequestCarriesTracksConfigAndUrlWithoutQuery) {
    Connect();
    mSettings.mLocal.mChannels = 2;
    std::strcpy(mSettings.mLocal.mVideoMsid, "quvane_video_camera_large");
    // Constructed here directly so that the URL carries a query, which must then be missing from
    // the reported text.
    mParticipant = std::make_unique<LocalParticipant>(&mCtx, 1, mTransport.get(),
                                                      std::string(kUrl) + "?token=secret", &mSource,
                                                      mSettings.mLocal);
    Publish(true, true);
    auto request = WaitForRequest(kPub);
    ASSERT_TRUE(request && request->msg->sdp);
    const testsfu::MiniSdp& sdp = *request->msg->sdp;
    ASSERT_EQ(sdp.audios.size(), 1u);
    ASSERT_EQ(sdp.videos.size(), 1u);
    EXPECT_EQ(sdp.audios[0].pt, 99);
    // Profile 1 at 48000 Hz with the 2 channels set above, the same bytes as the first row of the
    // config test.
    EXPECT_EQ(sdp.audios[0].aac_config, (testsfu::Bytes{0x11, 0x90}));
    EXPECT_EQ(sdp.audios[0].ssrc & 3u, 0u);
    // This exact msid selects payload type 127. The second half of the test adds one letter to it
    // and gets 100, so a match on the beginning alone would not pass.
    EXPECT_EQ(sdp.videos[0].pt, 127);
    EXPECT_EQ(sdp.videos[0].msid, "quvane_video_camera_large");
    EXPECT_EQ(sdp.videos[0].ssrc & 3u, 0u);
    EXPECT_NE(sdp.audios[0].ssrc, sdp.videos[0].ssrc);
    ASSERT_TRUE(WaitForCode(kEngineMsgPublishSent));
    const std::string text = LastText(124);
    EXPECT_TRUE(HasDesc(text, "id:1,dn:sfu.example,an:live,sn:stream,url:" + std::string(kUrl)))
        << text;
    // Searches the whole text, not just the description, so the query value may not turn up in
    // another field either.
    EXPECT_EQ(text.find("secret"), std::string::npos);
    mParticipant.reset();

    // Any other msid keeps payload type 100.
    std::strcpy(mSettings.mLocal.mVideoMsid, "quvane_video_camera_larger");
    // Skips the first participant's publish request, which is still in the record and carries
    // payload type 127.
    const size_t from = mSfu.RecordCount();
    Create();
    Publish(false, true);
    request = WaitForRequest(kPub, from);
    ASSERT_TRUE(request && request->msg->sdp);
    ASSERT_EQ(request->msg->sdp->videos.size(), 1u);
    EXPECT_EQ(request->msg->sdp->videos[0].pt, 100);
}

// Walks the longest path: no reply to the publish, a stop at the deadline, an answered stop, the
// pause, then a second publish that succeeds. The reply wait outlasts 3000 ms and is over once
// 4000 ms have been advanced.
TEST_F(PublishStateTest, UnansweredPublishFailsAfterItsDeadlineAndPublishesAgain) {
    Connect();
    mSfu.SetScript(kPub, testsfu::Script::NoAnswer());
    Create();
    Publish(true, true);
    // Connected twice: only the first change counts.
    mParticipant->SetConnState(QormTransport::kConnConnected);
    ASSERT_TRUE(WaitForRequest(kPub).has_value());
    ASSERT_TRUE(WaitForState(PublishState::kWaitPublishReply));
    // The engine clock also moves with real time: the checks keep a margin below deadlines.
    ASSERT_NO_FATAL_FAILURE(Advance(3000));
    EXPECT_EQ(mParticipant->GetPublishStateForTest(), PublishState::kWaitPublishReply);
    EXPECT_EQ(CountRequests(kStop), 0u);
    ASSERT_NO_FATAL_FAILURE(Advance(1000));
    ASSERT_TRUE(WaitForRequest(kStop).has_value());
    ASSERT_TRUE(WaitForCode(kEngineMsgPublishFailed));
    // The stop is answered: a 2000 ms pause, then a new publish that waits for its own reply.
    ASSERT_TRUE(WaitForState(PublishState::kPause));
    // The working answer has to be in place before the pause runs out, or the second publish would
    // go unanswered like the first.
    testsfu::Script pub;
    pub.echo_ssrcs = true;
    mSfu.SetScript(kPub, pub);
    const size_t from = mSfu.RecordCount();
    ASSERT_NO_FATAL_FAILURE(Advance(1000));
    EXPECT_EQ(CountRequests(kPub, from), 0u);
    ASSERT_NO_FATAL_FAILURE(Advance(1000));
    ASSERT_TRUE(WaitForRequest(kPub, from).has_value());
    ASSERT_TRUE(WaitForState(PublishState::kPublished));
    // Counted over the whole record: the first publish and the one after the pause. The repeated
    // connected state added none.
    EXPECT_EQ(CountRequests(kPub), 2u);
}

TEST_F(PublishStateTest, UnansweredStopPublishesAgainAtItsDeadline) {
    Connect();
    // The refusal is only the means to get a stop sent; the unanswered stop is what the test is
    // about.
    mSfu.SetScript(kPub, testsfu::Script::Codes({testsfu::Reply{403}}));
    mSfu.SetScript(kStop, testsfu::Script::NoAnswer());
    Create();
    Publish(true, false);
    ASSERT_TRUE(WaitForCode(kEngineMsgForbidden));
    ASSERT_TRUE(WaitForRequest(kStop).has_value());
    ASSERT_TRUE(WaitForState(PublishState::kWaitStopReply));
    // Taken once the stop is pending, so a publish found from here on can only be the new attempt.
    const size_t from = mSfu.RecordCount();
    ASSERT_NO_FATAL_FAILURE(Advance(3000));
    EXPECT_EQ(CountRequests(kPub, from), 0u);
    // No pause after an unanswered stop.
    ASSERT_NO_FATAL_FAILURE(Advance(1000));
    ASSERT_TRUE(WaitForRequest(kPub, from, 3s).has_value());
}

TEST_F(PublishStateTest, TrackUpdateCompletesInOneRoundTrip) {
    Connect();
    Create();
    Publish(true, true);
    auto request = WaitForRequest(kPub);
    ASSERT_TRUE(request && request->msg->sdp);
    ASSERT_TRUE(WaitForHave(true, true));
    ASSERT_TRUE(WaitForState(PublishState::kPublished));
    // The server's answer to the update lists the tracks it keeps.
    testsfu::Script update;
    // Reuses the audio track from the participant's own offer and leaves the video out, so the
    // reply itself says that the video is gone.
    update.sdp.audios = request->msg->sdp->audios;
    mSfu.SetScript(kSubu, update);
    const size_t from = mSfu.RecordCount();
    // Changes the wanted tracks of a live publish. The request follows only after the 300 ms
    // settle time, hence the advance before the wait.
    mParticipant->Publish(true, false);
    ASSERT_NO_FATAL_FAILURE(Advance(300));
    auto sent = WaitForRequest(kSubu, from);
    ASSERT_TRUE(sent.has_value());
    // Only the track that changes is named; the audio that stays is not mentioned in the commands.
    ASSERT_EQ(sent->msg->msid_cmds.size(), 1u);
    EXPECT_EQ(sent->msg->msid_cmds[0].cmd, 1);
    EXPECT_EQ(sent->msg->msid_cmds[0].msid, "lur video");
    ASSERT_TRUE(WaitForHave(true, false));
    EXPECT_EQ(State("have_video"), "false");
    ASSERT_TRUE(WaitForState(PublishState::kPublished));
    // Settled: no further update, no stop.
    ASSERT_NO_FATAL_FAILURE(Advance(2000));
    EXPECT_EQ(CountRequests(kSubu, from), 1u);
    EXPECT_EQ(CountRequests(kStop), 0u);
    EXPECT_EQ(mParticipant->GetPublishStateForTest(), PublishState::kPublished);
}

// The server takes only the video of the first publish; the update that adds the audio brings
// an audio track that is negotiated and recorded as one of a publish reply: its redundancy,
// its codec, rate and channels, beside the video's codec.
TEST_F(PublishStateTest, AnAddedAudioTrackIsTakenLikeAPublishedOne) {
    testsfu::VideoTrack video;
    video.pt = 100;
    video.msid = "lur video";
    video.ssrc = 0x0102;
    video.codec = testsfu::kVideoH264;
    testsfu::AudioTrack audio;
    audio.pt = 99;
    audio.msid = "lur audio";
    audio.ssrc = 0x0304;
    audio.audio_config = testsfu::AudioConfig(testsfu::kAudioOpus, 48000, 2);
    audio.trans_config = testsfu::TransConfig(3, true, false, false, true);
    audio.red = testsfu::RedConfig(1, 127);
    testsfu::Script pub;
    // The reply lists the video alone although both tracks were offered. The gap between wanted
    // and accepted tracks makes the participant send the update without another call.
    pub.sdp.videos = {video};
    mSfu.SetScript(kPub, pub);
    testsfu::Script update;
    update.sdp.audios = {audio};
    // The video is listed again because the reply names the tracks the server keeps; leaving it
    // out would drop it, as in the test above.
    update.sdp.videos = {video};
    mSfu.SetScript(kSubu, update);
    Connect();
    Create();
    Publish(true, true);
    auto request = WaitForRequest(kPub);
    ASSERT_TRUE(request && request->msg->sdp && request->msg->sdp->audios.size() == 1u);
    // The SSRC the participant offered, not the 0x0304 in the server's answer, is the one its
    // audio packets are found by below.
    const uint32_t audioSsrc = request->msg->sdp->audios[0].ssrc;
    ASSERT_TRUE(WaitForHave(false, true));
    EXPECT_EQ(State("audio_codec_type"), "0");

    const size_t from = mSfu.RecordCount();
    ASSERT_NO_FATAL_FAILURE(Advance(300));
    ASSERT_TRUE(WaitForRequest(kSubu, from).has_value());
    ASSERT_TRUE(WaitForHave(true, true));
    ASSERT_TRUE(WaitForState(PublishState::kPublished));
    EXPECT_EQ(State("have_audio"), "true");
    EXPECT_EQ(State("audio_codec_type"), "2");
    EXPECT_EQ(State("audio_channels"), "2");
    EXPECT_EQ(State("audio_samplerate"), "48000");
    EXPECT_EQ(State("video_codec_type"), "1");
    // The line may wait behind lines other threads logged under a lock, and so reach the sink
    // after the state it went out with.
    ASSERT_TRUE(WaitForLogCount("audio red negotiation result: supported", 1));
    EXPECT_EQ(CountLogs("audio red negotiation result: supported"), 1u);

    // The audio goes out in the redundancy format.
    const size_t media = mSfu.RecordCount();
    for (int i = 0; i < 3; ++i) {
        WriteAudio(new Plexa::StreamFrameOpus(), std::vector<uint8_t>(40, 0x11), 1000 + 20 * i);
    }
    std::vector<testsfu::Received> sent;
    ASSERT_TRUE(WaitUntil([&] {
        // Each poll collects from the mark again; without the clear, one packet seen in three
        // polls would count as three.
        sent.clear();
        for (const auto& r : Media(media)) {
            if (RtpHeaderOf(r).mSsrc == audioSsrc) sent.push_back(r);
        }
        return sent.size() >= 3;
    }));
    for (const auto& r : sent) {
        // 127 is the number handed to the redundancy config; plain audio would go out with the
        // track's own 99.
        EXPECT_EQ(RtpHeaderOf(r).mPayloadType, 127);
    }
}

TEST_F(PublishStateTest, FiveUnansweredUpdatesStopAndRepublishTheWantedTracks) {
    Connect();
    mSfu.SetScript(kSubu, testsfu::Script::NoAnswer());
    Create();
    Publish(true, true);
    ASSERT_TRUE(WaitForHave(true, true));
    ASSERT_TRUE(WaitForState(PublishState::kPublished));
    const size_t from = mSfu.RecordCount();
    mParticipant->Publish(true, false);
    // Each attempt: 300 ms settle, then a 1000 ms wait for the reply.
    for (size_t attempt = 1; attempt <= 5; ++attempt) {
        SCOPED_TRACE(attempt);
        ASSERT_NO_FATAL_FAILURE(Advance(300));
        // Equality also catches extra requests: should two go out in one attempt, the count would
        // pass the expected number and the wait would fail.
        ASSERT_TRUE(WaitUntil([&] { return CountRequests(kSubu, from) == attempt; }));
        ASSERT_TRUE(WaitForState(PublishState::kWaitUpdateReply));
        EXPECT_EQ(CountRequests(kStop, from), 0u);
        ASSERT_NO_FATAL_FAILURE(Advance(1000));
        ASSERT_NO_FATAL_FAILURE(Advance(1));
        // The old reply wait must be over before the next round advances 300 ms, or that time
        // would be spent on it instead of on the new settle time.
        ASSERT_TRUE(WaitUntil([&] {
            return mParticipant->GetPublishStateForTest() != PublishState::kWaitUpdateReply;
        }));
    }
    ASSERT_TRUE(WaitForRequest(kStop, from).has_value());
    EXPECT_EQ(CountRequests(kSubu, from), 5u);
    ASSERT_TRUE(WaitForState(PublishState::kPause));
    // Taken during the pause, so the first publish, which offered both tracks, is not mistaken for
    // the new one.
    const size_t beforeRepublish = mSfu.RecordCount();
    ASSERT_NO_FATAL_FAILURE(Advance(2000));
    auto again = WaitForRequest(kPub, beforeRepublish);
    ASSERT_TRUE(again && again->msg->sdp);
    EXPECT_EQ(again->msg->sdp->audios.size(), 1u);
    // The new offer follows the tracks last asked for, audio only, and not those of the original
    // publish.
    EXPECT_EQ(again->msg->sdp->videos.size(), 0u);
    ASSERT_TRUE(WaitForHave(true, false));
}

TEST_F(PublishStateTest, StopResultClearsTracksAndDropsFrames) {
    Connect();
    mSettings.mLocal.mPaddingEnable = 0;
    Create();
    Publish(false, true);
    ASSERT_TRUE(WaitForHave(false, true));
    // The server's stop request is reported only; publishing goes on.
    ASSERT_TRUE(mSfu.SendStreamStop(kUrl, 200).has_value());
    ASSERT_TRUE(WaitForCode(kEngineMsgStreamStopped));
    EXPECT_EQ(mParticipant->GetPublishStateForTest(), PublishState::kPublished);
    // A stop result arriving (here: after a refused update) clears both tracks.
    mSfu.SetScript(kSubu, testsfu::Script::Codes({testsfu::Reply{500}}));
    // Asking for audio as well creates the difference that sends updates, each of which the server
    // now refuses.
    mParticipant->Publish(true, true);
    for (size_t attempt = 1; attempt <= 5; ++attempt) {
        // A refusal ends the reply wait at once, so each round needs only the settle time and not
        // the further 1000 ms of an unanswered update.
        ASSERT_NO_FATAL_FAILURE(Advance(301));
        ASSERT_TRUE(WaitUntil([&] { return CountRequests(kSubu) == attempt; }));
        ASSERT_TRUE(WaitUntil([&] {
            return mParticipant->GetPublishStateForTest() != PublishState::kWaitUpdateReply;
        }));
    }
    ASSERT_TRUE(WaitForRequest(kStop).has_value());
    ASSERT_TRUE(WaitForHave(false, false));
    const size_t from = mSfu.RecordCount();
    Plexa::StreamFrameH264* frame = new Plexa::StreamFrameH264();
    WriteVideo(frame, {0, 0, 0, 1, 0x65, 1, 2, 3}, 40);
    // Waiting for this line shows that the frame was taken and dropped. Without it, the empty
    // media check below could pass merely because the frame had not been handled yet.
    ASSERT_TRUE(WaitForLogCount("mpVideoSender is null", 1));
    EXPECT_TRUE(Media(from).empty());
}

}  // namespace
}  // namespace vexqorm
