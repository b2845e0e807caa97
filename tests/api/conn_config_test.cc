// Create normalisation, the help-support id and the stream URL options of the connection API.

#include <gtest/gtest.h>

#include <cstring>
#include <regex>
#include <string>

#include "api/conn_manager.h"
#include "api/vex_net_internal.h"
#include "base/engine_service.h"
#include "support/recording_sink.h"
#include "vexnet/vexnet.h"

namespace vextest {
namespace {

// One row of the create test: the values written into the host's record, then, with the want
// prefix, the values the handle's own copy must hold. The second sample rate has no column because
// it has to end up equal to wantRate.
struct NormalizeCase {
    const char* name;
    // In the rows, -1 asks for the default: create turns it into 1500 and leaves the dynamic
    // switch as given. Any other value is held between 100 and 1000 and clears the switch, so 50
    // becomes 100, 5000 becomes 1000 and 500 stays.
    int64_t buffering;
    bool dynamic;
    // Format and profile are judged together. OPUS with profile 1 and G722 with profile 5 both end
    // as AAC with profile 1, and AAC with profile 0 gets profile 1, while profile 0 leaves OPUS
    // and G722 unchanged.
    int32_t format, profile, rate, channels, codec;
    int64_t wantBuffering;
    bool wantDynamic;
    int32_t wantFormat, wantProfile, wantRate, wantChannels, wantCodec;
};

// Values outside the supported set are replaced rather than refused, so create still returns a
// handle: rate 96000 becomes 48000, 3 or 0 channels become 1, and codec 7 becomes H264.
TEST(ConnConfigTest, CreateNormalisesTheRecordCopy) {
    const NormalizeCase cases[] = {
        {"default buffering keeps the switch", -1, true, VEXNET_AUDIO_AAC, 1, 48000, 1,
         VEXNET_VIDEO_H264, 1500, true, VEXNET_AUDIO_AAC, 1, 48000, 1, VEXNET_VIDEO_H264},
        {"default buffering keeps a cleared switch", -1, false, VEXNET_AUDIO_OPUS, 0, 44100, 2,
         VEXNET_VIDEO_H265, 1500, false, VEXNET_AUDIO_OPUS, 0, 44100, 2, VEXNET_VIDEO_H265},
        {"short buffering is raised", 50, true, VEXNET_AUDIO_AAC, 4, 16000, 1, VEXNET_VIDEO_H264,
         100, false, VEXNET_AUDIO_AAC, 4, 16000, 1, VEXNET_VIDEO_H264},
        {"long buffering is cut", 5000, true, VEXNET_AUDIO_AAC, 28, 8000, 1, VEXNET_VIDEO_H264,
         1000, false, VEXNET_AUDIO_AAC, 28, 8000, 1, VEXNET_VIDEO_H264},
        {"a set buffering turns adaptation off", 500, true, VEXNET_AUDIO_G722, 0, 32000, 1,
         VEXNET_VIDEO_H264, 500, false, VEXNET_AUDIO_G722, 0, 32000, 1, VEXNET_VIDEO_H264},
        {"opus with an aac profile becomes aac", -1, true, VEXNET_AUDIO_OPUS, 1, 22050, 1,
         VEXNET_VIDEO_H264, 1500, true, VEXNET_AUDIO_AAC, 1, 22050, 1, VEXNET_VIDEO_H264},
        {"unknown rate, channels and codec", -1, true, VEXNET_AUDIO_G722, 5, 96000, 3, 7, 1500,
         true, VEXNET_AUDIO_AAC, 1, 48000, 1, VEXNET_VIDEO_H264},
        {"aac without profile", -1, true, VEXNET_AUDIO_AAC, 0, 24000, 0, 0, 1500, true,
         VEXNET_AUDIO_AAC, 1, 24000, 1, VEXNET_VIDEO_H264},
    };
    for (const NormalizeCase& c : cases) {
        SCOPED_TRACE(c.name);
        net_conn_cfg_t cfg;
        // Init comes before the row's values, as it could otherwise overwrite them.
        net_conn_cfg_init(&cfg);
        cfg.remote.buffering_duration = c.buffering;
        cfg.remote.dynamic_jitter_buffer = c.dynamic;
        cfg.local.audio_format = c.format;
        cfg.local.aac_profile = c.profile;
        cfg.local.sample_rate = c.rate;
        // No row wants 12345, so the later check on this field passes only if create writes the
        // normalised rate over it.
        cfg.local.sample_rate2 = 12345;
        cfg.local.channels = c.channels;
        cfg.local.video_codec = c.codec;
        net_connection_t* h = vex_net_create_connection(&cfg);
        // The checks below read through h, so a null handle has to end the test here.
        ASSERT_NE(nullptr, h);
        EXPECT_EQ(c.wantBuffering, h->cfg.remote.buffering_duration);
        EXPECT_EQ(c.wantDynamic, h->cfg.remote.dynamic_jitter_buffer);
        EXPECT_EQ(c.wantFormat, h->cfg.local.audio_format);
        EXPECT_EQ(c.wantProfile, h->cfg.local.aac_profile);
        EXPECT_EQ(c.wantRate, h->cfg.local.sample_rate);
        EXPECT_EQ(c.wantRate, h->cfg.local.sample_rate2);
        EXPECT_EQ(c.wantChannels, h->cfg.local.channels);
        EXPECT_EQ(c.wantCodec, h->cfg.local.video_codec);
        // Create only stores settings; the context appears once the handle is opened for
        // publishing or subscribing.
        EXPECT_EQ(nullptr, h->context);
        // The host's record is copied, not kept.
        EXPECT_EQ(c.buffering, cfg.remote.buffering_duration);
        EXPECT_EQ(VEXNET_OK, vex_net_destroy_connection(h));
    }
    // A null record yields no handle, not one with default settings.
    EXPECT_EQ(nullptr, vex_net_create_connection(nullptr));
}

// Create stores the prefix URL-encoded and cut to 64 characters, with emptyappid in place of an
// empty one. A space becomes a plus sign and a slash becomes %2F.
TEST(ConnConfigTest, HelpPrefixIsEncodedAndReadOnlyWithinItsField) {
    struct {
        std::string prefix;
        std::string want;
    } const cases[] = {
        {"", "emptyappid"},
        {"my app/1", "my+app%2F1"},
        // Encoding grows the text; the cut at 64 characters may split an escape.
        {std::string(40, '.'),
         [] {
             // Each of the 40 dots encodes to three characters, 120 in all. The first 64 hold 21
             // whole escapes, which is 63 characters, plus the percent sign of the next one.
             std::string s;
             for (int i = 0; i < 21; ++i) s += "%2E";
             return s + "%";
         }()},
        {std::string(72, 'a'), std::string(64, 'a')},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.prefix);
        // A heap record of exactly its size: a prefix without NUL must not be read past.
        auto* cfg = new net_conn_cfg_t;
        net_conn_cfg_init(cfg);
        // Only the string's characters are copied, without a NUL. A shorter prefix therefore ends
        // at what init left in the field, and one that fills the field has no end mark at all.
        std::memcpy(cfg->help_prefix, c.prefix.data(),
                    std::min(c.prefix.size(), sizeof(cfg->help_prefix)));
        net_connection_t* h = vex_net_create_connection(cfg);
        // The host's record is freed before the handle is read, so a handle that still pointed
        // into it would be caught by a memory checker.
        delete cfg;
        ASSERT_NE(nullptr, h);
        EXPECT_EQ(c.want, std::string(h->cfg.help_prefix));
        EXPECT_LE(std::strlen(h->cfg.help_prefix), 64u);
        EXPECT_EQ(VEXNET_OK, vex_net_destroy_connection(h));
    }
}

// The id joins prefix, encoded domain, mac, 14 digits and 16 letters or digits with dashes. Dots
// and the colon of the domain are escaped too, so the only dashes in this id are the separators.
TEST(ConnConfigTest, HelpSupportIdNamesPrefixDomainTimeAndRandom) {
    const std::string id = vex_net_build_help("emptyappid", "live.example.com:1935");
    EXPECT_TRUE(std::regex_match(
        id, std::regex("emptyappid-live%2Eexample%2Ecom%3A1935-mac-[0-9]{14}-[0-9A-Za-z]{16}")))
        << id;
    // With equal arguments only the digits and the last 16 characters can differ, and two calls
    // this close together may share the digits.
    EXPECT_NE(id, vex_net_build_help("emptyappid", "live.example.com:1935"));
    const std::string longDomain = vex_net_build_help("p", std::string(100, 'd'));
    // The match has to be at position 0, and -mac- right after 64 letters shows that the domain of
    // 100 characters was cut to 64.
    EXPECT_EQ(0u, longDomain.find("p-" + std::string(64, 'd') + "-mac-"));
}

// One row of the URL test: the URL passed in, the URL that must remain once its options are
// removed, and the settings the options must produce.
struct UrlCase {
    const char* name;
    const char* url;
    const char* wantUrl;
    bool audio, video;
    // The value is 0 when trackmode=quvane follows the question mark, otherwise 1; the same text
    // inside the path has no effect.
    uint8_t trackMode;
    // Stays 0 when the option is absent or refused: 44100 is taken over, 16000 is not.
    int32_t forceRate;
    // The URL option has a higher ceiling than the create record: 50 is raised to 100, but 20000
    // is cut to 10000 rather than 1000. The refused -5 leaves the -1 in place.
    int64_t buffering;
    bool sfuOverride;
    // Address and port are compared only in rows that want the override; elsewhere the empty
    // strings are fillers.
    const char* sfuIp;
    const char* sfuPort;
    // Each msid is expected in the local and the remote settings alike, and an empty option leaves
    // both empty.
    const char* audioMsid;
    const char* videoMsid;
    const char* logLine;  // a line that must be logged, or null
};

TEST(ConnConfigTest, UrlOptionsAfterTheAtSign) {
    const std::string longIp(63, '1');
    // The table keeps only the pointer from c_str(), so this string needs a name and must outlive
    // the loop; a temporary would be gone by then.
    const std::string longIpUrl = "rtmp://h/a/s@sfu_ip=" + longIp;
    const UrlCase cases[] = {
        {"no options", "rtmp://h/a/s", "rtmp://h/a/s", true, true, 1, 0, -1, false, "", "", "", "",
         nullptr},
        {"audio only with a short buffer", "rtmp://h/a/s@subvideo=no&jitterbuffer=50",
         "rtmp://h/a/s", true, false, 1, 0, 100, false, "", "", "", "",
         "set parameter: jitterbuffer 100 \n"},
        {"video only, long buffer", "rtmp://h/a/s@jitterbuffer=20000&subaudio=no", "rtmp://h/a/s",
         false, true, 1, 0, 10000, false, "", "", "", "", nullptr},
        {"bad jitterbuffer", "rtmp://h/a/s@jitterbuffer=-5", "rtmp://h/a/s", true, true, 1, 0, -1,
         false, "", "", "", "", "Invalid parameter: jitterbuffer -5 not supported.\n"},
        {"supported audio rate", "rtmp://h/a/s@audiorate=44100", "rtmp://h/a/s", true, true, 1,
         44100, -1, false, "", "", "", "", nullptr},
        {"unsupported audio rate", "rtmp://h/a/s@audiorate=16000", "rtmp://h/a/s", true, true, 1, 0,
         -1, false, "", "", "", "", "Invalid parameter: audio sample rate 16000 not supported.\n"},
        {"explicit sfu", "rtmp://h/a/s?trackmode=quvane@sfu_ip=127.0.0.1&sfu_port=9000",
         "rtmp://h/a/s?trackmode=quvane", true, true, 0, 0, -1, true, "127.0.0.1", "9000", "", "",
         nullptr},
        {"empty sfu ip", "rtmp://h/a/s@sfu_ip=&subvideo=no", "rtmp://h/a/s", true, false, 1, 0, -1,
         false, "", "", "", "", "Invalid parameter: suf_ip len 0\n"},
        {"sfu ip too long", longIpUrl.c_str(), "rtmp://h/a/s", true, true, 1, 0, -1, false, "", "",
         "", "", "Invalid parameter: suf_ip len 63\n"},
        {"sfu port too long", "rtmp://h/a/s@sfu_port=123456789012345", "rtmp://h/a/s", true, true,
         1, 0, -1, false, "", "", "", "", "Invalid parameter: suf_port len 15\n"},
        {"msids", "rtmp://h/a/s@video_msid=cam&audio_msid=mic", "rtmp://h/a/s", true, true, 1, 0,
         -1, false, "", "", "mic", "cam", "Override audio msid with mic\n"},
        {"empty msid", "rtmp://h/a/s@audio_msid=&x=1", "rtmp://h/a/s", true, true, 1, 0, -1, false,
         "", "", "", "", "Invalid parameter: empty string.\n"},
        {"track mode only after the question mark", "rtmp://h/trackmode=quvane/s",
         "rtmp://h/trackmode=quvane/s", true, true, 1, 0, -1, false, "", "", "", "", nullptr},
    };
    for (const UrlCase& c : cases) {
        SCOPED_TRACE(c.name);
        // Declared before the context, the sink is destroyed after it and stays valid for as long
        // as the context can log. A new sink per row also keeps an earlier row's lines from
        // satisfying this one.
        RecordingSink sink;
        vexqorm::EngineServiceContext ctx("url-options");
        ctx.SetLogFunc(true, &RecordingSink::OnLog, &sink, false, false, false,
                       vexqorm::EngineService::kLogInfo);
        vexqorm::CdnSettings settings;
        // Starting from true makes the rows that want false prove that the call clears the flag,
        // not that it was left at a default.
        settings.mSfuOverride = true;
        std::string url = c.url;
        // The call shortens url in place and writes most options into settings; only the audio and
        // video switches come back in the result. A query before the at sign stays in the URL.
        const NetUrlOptions options = vex_net_apply_url_options(&ctx, url, settings);
        EXPECT_EQ(c.wantUrl, url);
        EXPECT_EQ(c.audio, options.audio);
        EXPECT_EQ(c.video, options.video);
        EXPECT_EQ(c.trackMode, settings.mLocal.mTrackMode);
        EXPECT_EQ(c.trackMode, settings.mRemote.mTrackMode);
        EXPECT_EQ(c.forceRate, settings.mRemote.mForceSampleRate);
        EXPECT_EQ(c.buffering, settings.mRemote.mBufferingMs);
        EXPECT_EQ(c.sfuOverride, settings.mSfuOverride);
        if (c.sfuOverride) {
            EXPECT_STREQ(c.sfuIp, settings.mSfuIp);
            EXPECT_STREQ(c.sfuPort, settings.mSfuPort);
        }
        EXPECT_STREQ(c.audioMsid, settings.mLocal.mAudioMsid);
        EXPECT_STREQ(c.audioMsid, settings.mRemote.mAudioMsid);
        EXPECT_STREQ(c.videoMsid, settings.mLocal.mVideoMsid);
        EXPECT_STREQ(c.videoMsid, settings.mRemote.mVideoMsid);
        if (c.logLine != nullptr) {
            bool found = false;
            for (const auto& line : sink.Logs()) {
                // The whole text must match, the line break included; other lines may be logged as
                // well.
                found = found || line.text == c.logLine;
            }
            EXPECT_TRUE(found) << c.logLine;
        }
    }
}

}  // namespace
}  // namespace vextest
