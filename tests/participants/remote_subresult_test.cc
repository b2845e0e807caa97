// What a subscribing participant makes of subscribe and subscribe-update results, through
// the real signalling client answered by the loopback media server.

#include <cstring>
#include <string>
#include <vector>

#include "base/engine_messages.h"
#include "participants/remote_fixture.h"
#include "support/bitstream_fixtures.h"
#include "testsfu/sfu_wire.h"

namespace vexqorm {
namespace remotetest {
namespace {

using testsfu::AudioConfig;
using testsfu::Bytes;
using testsfu::MiniSdp;

// Helpers build audio and video track descriptions, some of them deliberately broken, which go
// into a script for the loopback server before the client subscribes. The scripted answer then
// comes back through signalling, and its effects are checked where they surface: engine messages,
// the log, the descriptions handed to the frame sink and the stored state keys. One test walks a
// table of answers to first subscriptions, the other follows a single participant through two
// updates. Effects arrive asynchronously, so the tests wait for a message or description before
// they compare values.
constexpr uint32_t kAudioSsrc = 0x0A0B0C0D;
constexpr uint32_t kVideoSsrc = 0x01020304;

Bytes ToBytes(const uint8_t* data, size_t size) { return Bytes(data, data + size); }

// A rate and channel count of 0 are passed on as they are, which is how the table gets an Opus
// track that the participant has to complete by itself.
testsfu::AudioTrack Audio(uint8_t codec, uint32_t rate, uint8_t channels) {
    testsfu::AudioTrack a;
    a.pt = 111;
    a.msid = "mic";
    a.ssrc = kAudioSsrc;
    a.audio_config = AudioConfig(codec, rate, channels);
    return a;
}

// AAC object type 5 (profile code 4) at 24000 Hz, stereo.
testsfu::AudioTrack HeAac() {
    testsfu::AudioTrack a = Audio(testsfu::kAudioAac, 24000, 2);
    // These bytes carry the object type, rate and channel count named above, so they have to
    // change together with the rate and channels passed to Audio().
    a.aac_config = {0x2B, 0x10};
    return a;
}

// The parameter sets are not checked here, so a caller can hand in a malformed SPS as easily as a
// fixture.
testsfu::VideoTrack H264(Bytes sps, Bytes pps) {
    testsfu::VideoTrack v;
    v.pt = 100;
    v.msid = "cam";
    v.ssrc = kVideoSsrc;
    v.codec = testsfu::kVideoH264;
    v.sps = std::move(sps);
    v.pps = std::move(pps);
    return v;
}

testsfu::VideoTrack H264Fixture() {
    return H264(ToBytes(vextest::kH264Sps640x360High, vextest::kH264Sps640x360HighSize),
                ToBytes(vextest::kH264Pps640x360High, vextest::kH264Pps640x360HighSize));
}

// A baseline SPS whose cropping is wider than the picture: the parser answers -14.
Bytes H264SpsBadCrop() {
    // Each field: its value and its width in bits, 0 for an unsigned Exp-Golomb code.
    struct Field {
        uint64_t value;
        int bits;
    };
    // The order is that of the SPS syntax, and some values decide which fields follow: baseline
    // has no chroma format fields, and order count type 2 adds none of its own. The picture is (19
    // + 1) * 16 = 320 pixels wide. Crop offsets count in units of two pixels here, so left and
    // right together remove (200 + 200) * 2 = 800 pixels, more than there are.
    const Field fields[] = {
        {66, 8},    // profile_idc: baseline
        {0xC0, 8},  // constraint flags
        {30, 8},    // level_idc
        {0, 0},     // seq_parameter_set_id
        {0, 0},     // log2_max_frame_num_minus4
        {2, 0},     // pic_order_cnt_type
        {1, 0},     // max_num_ref_frames
        {0, 1},     // gaps_in_frame_num_value_allowed_flag
        {19, 0},    // pic_width_in_mbs_minus1: 320 pixels
        {14, 0},    // pic_height_in_map_units_minus1: 240 lines
        {1, 1},     // frame_mbs_only_flag
        {1, 1},     // direct_8x8_inference_flag
        {1, 1},     // frame_cropping_flag
        {200, 0},   // frame_crop_left_offset
        {200, 0},   // frame_crop_right_offset
        {0, 0},     // frame_crop_top_offset
        {0, 0},     // frame_crop_bottom_offset
        {0, 1},     // vui_parameters_present_flag
    };
    vextest::BitWriter w;
    for (const Field& f : fields) {
        // Width 0 selects the variable-length code, so a one-bit zero flag must be written {0, 1}.
        // As Exp-Golomb codes, 0 takes the single bit 1, and 19 becomes 000010100: 20 in binary
        // after four zeros.
        if (f.bits == 0) {
            w.Ue(f.value);
        } else {
            w.Put(f.value, f.bits);
        }
    }
    // The payload has to be closed after the last field and before its bytes are taken out.
    w.Trailing();
    // NAL header of an SPS (type 7). It is added outside the bit writer, which is why the field
    // list starts at profile_idc.
    Bytes sps = {0x67};
    const Bytes body = w.Escaped();
    sps.insert(sps.end(), body.begin(), body.end());
    return sps;
}

// Only the VPS varies; SPS and PPS are always the 1280x720 fixtures. A case that fails to decode
// therefore fails because of its VPS.
testsfu::VideoTrack H265(Bytes vps) {
    testsfu::VideoTrack v;
    v.pt = 101;
    v.msid = "cam";
    v.ssrc = kVideoSsrc;
    v.codec = testsfu::kVideoH265;
    v.vps = std::move(vps);
    v.sps = ToBytes(vextest::kH265Sps1280x720Main, vextest::kH265Sps1280x720MainSize);
    v.pps = ToBytes(vextest::kH265Pps1280x720Main, vextest::kH265Pps1280x720MainSize);
    return v;
}

// Rows fill this struct by position, so a new member has to be added to every row at the same
// place. The first members script the server and the participant, the rest are expectations.
struct SubCase {
    const char* name;
    uint16_t code;
    std::vector<testsfu::AudioTrack> audios;
    std::vector<testsfu::VideoTrack> videos;
    // Goes into mForceSampleRate; with 0 the rate follows from the track. A forced 44100 changes
    // the playing rate but leaves the RTP rate of the track at 48000.
    int32_t forceRate;
    // Expected: 0 for a result that is not handled (no description reaches the sink).
    int message;
    // A fragment to be found in the message, compared only in rows that expect code 126.
    const char* messageText;
    bool haveAudio;
    // The playing rate, as opposed to the RTP clock rate below. G.722 has 8000 on the wire and
    // 16000 here. Both rates and the channel count are compared only if haveAudio is set.
    int sampleRate;
    int rtpRate;
    int channels;
    bool haveVideo;
    // Tells whether parameter sets reach the description. They do even when the SPS has bad
    // cropping, but not when the VPS is cut short.
    bool paramSets;
    // Both keys are compared as whole strings. Without audio the stored rate is "0", whatever
    // sampleRate says in the row.
    const char* audioRateKey;
    const char* haveVideoKey;
    const char* log;
};

class RemoteSubResultTest : public RemoteTest {};

TEST_F(RemoteSubResultTest, ResultsAreCorrectedDecodedRecordedAndReported) {
    const std::vector<SubCase> cases = {
        {"g722 at 8000 plays at 16000",
         200,
         {Audio(testsfu::kAudioG722, 8000, 1)},
         {},
         0,
         126,
         "as:1,ac:3,sr:16000,ch:1",
         true,
         16000,
         8000,
         1,
         false,
         false,
         "16000",
         "false",
         "codec=3(g722)"},
        {"he-aac doubles its rate",
         200,
         {HeAac()},
         {},
         0,
         126,
         "sr:48000,ch:2",
         true,
         48000,
         24000,
         2,
         false,
         false,
         "48000",
         "false",
         "HE AAC: sample rate doubles"},
        {"opus without rate and channels is guessed",
         200,
         {Audio(testsfu::kAudioOpus, 0, 0)},
         {},
         0,
         126,
         "ac:2,sr:48000,ch:2",
         true,
         48000,
         48000,
         2,
         false,
         false,
         "48000",
         "false",
         "Invalid chanels. Guess it!"},
        {"forced rate wins",
         200,
         {Audio(testsfu::kAudioOpus, 48000, 2)},
         {},
         44100,
         126,
         "sr:44100",
         true,
         44100,
         48000,
         2,
         false,
         false,
         "44100",
         "false",
         "rtprate=48000"},
        {"no tracks",
         200,
         {},
         {},
         0,
         kEngineMsgNotFound,
         "",
         false,
         48000,
         48000,
         1,
         false,
         false,
         "0",
         "false",
         "sub->audioTrackArraySize 0"},
        {"h264 parameter sets give size and profile",
         200,
         {Audio(testsfu::kAudioOpus, 48000, 2)},
         {H264Fixture()},
         0,
         126,
         "vs:1,vc:1,w:640,h:360,pf:100,lv:30",
         true,
         48000,
         48000,
         2,
         true,
         true,
         "48000",
         "true",
         "parser h264 sps width 640 height 360"},
        {"h264 cropping failure still decodes",
         200,
         {},
         {H264(H264SpsBadCrop(),
               ToBytes(vextest::kH264Pps320x240Baseline, vextest::kH264Pps320x240BaselineSize))},
         0,
         126,
         "vs:1,vc:1",
         false,
         48000,
         48000,
         1,
         true,
         true,
         "0",
         "true",
         "parser h264 sps width"},
        {"h265 with a two-byte vps fails",
         200,
         {},
         {H265({0x40, 0x01})},
         0,
         126,
         "vs:1,vc:2",
         false,
         48000,
         48000,
         1,
         true,
         false,
         "0",
         "true",
         "DecVideoInfo failed ,ret -1"},
        {"h265 parameter sets give size",
         200,
         {},
         {H265(ToBytes(vextest::kH265Vps1280x720Main, vextest::kH265Vps1280x720MainSize))},
         0,
         126,
         "vs:1,vc:2,w:1280,h:720,pf:1",
         false,
         48000,
         48000,
         1,
         true,
         true,
         "0",
         "true",
         "Parser hevc sps width 1280 height 720"},
        {"403 changes nothing",
         403,
         {Audio(testsfu::kAudioOpus, 48000, 2)},
         {},
         0,
         kEngineMsgForbidden,
         "",
         false,
         0,
         0,
         0,
         false,
         false,
         "",
         "",
         "Subscribe code=403"},
    };
    // A fatal failure inside Connect() only leaves Connect() itself; the macro makes it end the
    // test too. All cases share this one connection.
    ASSERT_NO_FATAL_FAILURE(Connect());
    int index = 0;
    for (const SubCase& c : cases) {
        SCOPED_TRACE(c.name);
        testsfu::Script script;
        script.replies = {testsfu::Reply{c.code, 0}};
        script.sdp.audios = c.audios;
        script.sdp.videos = c.videos;
        // The answer must be in place before the subscription below can ask for it.
        mSfu.SetScript(testsfu::kSub, script);
        // A fresh configuration keeps the forced rate of one row from reaching the next.
        mConfig = RemoteParticipantConfig();
        mConfig.mForceSampleRate = c.forceRate;
        // Each row gets a stream of its own: case0, case1 and so on.
        const std::string url = "rtmp://sfu.example/live/case" + std::to_string(index++);
        // Taken before the participant exists, as many rows expect the same code. A message left
        // by an earlier row would otherwise end the wait at once; with one already there, the wait
        // is for the second.
        const size_t before = CountCode(c.message);
        const uint32_t uid = AddRemote(url.c_str());
        mController->Subscribe(uid, true, true);
        DrainStates();
        mController->BroadcastConnState(QormTransport::kConnConnected);
        ASSERT_TRUE(WaitForCode(c.message, before + 1));
        ASSERT_TRUE(WaitUntil([&] { return HasLog(c.log); })) << c.log;
        if (c.code != 200) {
            // The failure stops the subscription; only the stop result's empty description
            // may reach the sink.
            ASSERT_TRUE(WaitForCode(kEngineMsgSubscribeFailed));
            std::lock_guard<std::mutex> g(mFrames.mLock);
            for (const auto& r : mFrames.mSubResults) {
                if (r.uid == uid) {
                    EXPECT_FALSE(r.audio.mHaveAudio);
                }
            }
            // A handled result without audio stores "false", as the row without tracks shows. A
            // refused one must not store the key at all.
            EXPECT_EQ(StateKey(uid, "have_audio"), "");
            continue;
        }
        // The engine message seen above does not prove that the sink already has its description,
        // so this is a wait of its own.
        ASSERT_TRUE(mFrames.Wait([&] {
            for (const auto& r : mFrames.mSubResults) {
                if (r.uid == uid) return true;
            }
            return false;
        }));
        RecordingFrameSink::SubResult result;
        {
            std::lock_guard<std::mutex> g(mFrames.mLock);
            for (const auto& r : mFrames.mSubResults) {
                // No break: if several descriptions came for this uid, the latest is kept.
                if (r.uid == uid) result = r;
            }
        }
        EXPECT_EQ(result.audio.mHaveAudio, c.haveAudio);
        if (c.haveAudio) {
            EXPECT_EQ(result.audio.mSsrc, kAudioSsrc);
            EXPECT_EQ(result.audio.mSampleRate, c.sampleRate);
            EXPECT_EQ(result.audio.mRtpRate, c.rtpRate);
            EXPECT_EQ(result.audio.mChannels, c.channels);
        }
        EXPECT_EQ(result.video.mHaveVideo, c.haveVideo);
        EXPECT_EQ(result.video.mParamSetsLen > 0, c.paramSets);
        if (c.message == 126) {
            const auto messages = MessagesWithCode(kEngineMsgSubscribedStream);
            ASSERT_FALSE(messages.empty());
            // The newest message is the one of this row, as earlier rows have left theirs in the
            // list.
            EXPECT_NE(messages.back().text.find(c.messageText), std::string::npos)
                << messages.back().text;
        }
        EXPECT_EQ(StateKey(uid, "audio_samplerate"), c.audioRateKey);
        EXPECT_EQ(StateKey(uid, "have_audio"), c.haveAudio ? "true" : "false");
        EXPECT_EQ(StateKey(uid, "have_video"), c.haveVideoKey);
        EXPECT_FALSE(StateKey(uid, "subscribe_time").empty());
    }
    // This time is kept under uid 0 rather than under a participant, so one check after the loop
    // is enough.
    EXPECT_FALSE(StateKey(0, "first_sub_time").empty());
}

// Updates: re-describing an HE-AAC track keeps the doubled rate; removing audio clears the
// description but leaves the audio keys of the subscribe result.
TEST_F(RemoteSubResultTest, UpdatesRedescribeAndRemoveTracks) {
    testsfu::Script sub;
    sub.sdp.audios = {HeAac()};
    sub.sdp.videos = {H264Fixture()};
    mSfu.SetScript(testsfu::kSub, sub);
    testsfu::Script update;
    update.sdp.audios = {HeAac()};
    // Updates are answered from a script separate from that of the first subscription, so both can
    // be set up in advance.
    mSfu.SetScript(testsfu::kSubu, update);
    ASSERT_NO_FATAL_FAILURE(Connect());
    const uint32_t uid = AddRemote();
    mController->Subscribe(uid, true, true);
    mController->BroadcastConnState(QormTransport::kConnConnected);
    // Takes no lock itself; its calls all sit inside mFrames.Wait predicates.
    auto countFor = [&](uint32_t who) {
        size_t n = 0;
        for (const auto& r : mFrames.mSubResults) n += r.uid == who ? 1 : 0;
        return n;
    };
    ASSERT_TRUE(mFrames.Wait([&] { return countFor(uid) >= 1; }));
    // No longer wanting video sends an update with one entry; its answer describes only the
    // HE-AAC audio again.
    mController->Subscribe(uid, true, false);
    ASSERT_TRUE(mFrames.Wait([&] { return countFor(uid) >= 2; }));
    {
        std::lock_guard<std::mutex> g(mFrames.mLock);
        const auto& r = mFrames.mSubResults.back();
        EXPECT_TRUE(r.audio.mHaveAudio);
        // The doubling starts from the track's 24000 again. Applied to the rate of the first
        // result it would give 96000.
        EXPECT_EQ(r.audio.mSampleRate, 48000);
        EXPECT_EQ(r.audio.mRtpRate, 24000);
        EXPECT_FALSE(r.video.mHaveVideo);
    }
    EXPECT_EQ(StateKey(uid, "audio_samplerate"), "48000");
    const auto updates = mSfu.Records();
    size_t sent = 0;
    for (const auto& rec : updates) {
        sent += rec.Is(testsfu::kSubu, testsfu::kRequest) ? 1 : 0;
    }
    // Shows that the second description followed a real update request and was not produced
    // locally.
    EXPECT_GE(sent, 1u);

    testsfu::Script removeAudio;
    removeAudio.sdp.videos = {H264Fixture()};
    // Replaces the answer to updates before the next change of wishes sends one.
    mSfu.SetScript(testsfu::kSubu, removeAudio);
    mController->Subscribe(uid, false, true);
    // The count alone is not enough, since a further description could still carry audio; the
    // newest one must be without it. Looking at back() without checking the uid works because this
    // test has a single remote participant.
    ASSERT_TRUE(mFrames.Wait(
        [&] { return countFor(uid) >= 3 && !mFrames.mSubResults.back().audio.mHaveAudio; }));
    // The description has lost its audio by now, so these keys tell what the subscribe result
    // brought, not what is currently received.
    EXPECT_EQ(StateKey(uid, "have_audio"), "true");
    EXPECT_EQ(StateKey(uid, "audio_samplerate"), "48000");
}

}  // namespace
}  // namespace remotetest
}  // namespace vexqorm
