/*
 * Checks when a statistics report is due and what it says. The tests fill per-user state strings
 * and counters in the store, call PostStatisticsReport and compare the messages caught by the
 * recording sink. State is printed as it stands, while counters are divided by the elapsed time
 * and then zeroed, so each report covers only its own interval. A publisher yields two messages
 * with the same text, and a subscriber yields a long line followed by a short one.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "api/stats_report.h"
#include "base/engine_messages.h"
#include "base/store_handle.h"
#include "user_media_test_util.h"

namespace vextest {
namespace {

struct Posted {
    int code;
    std::string who;
    std::string desc;
};

// Cuts a message into its code, who and desc; if either marker is missing, both strings stay
// empty.
Posted Split(const RecordingSink::Message& m) {
    Posted p{m.code, "", ""};
    size_t who = m.text.find(",who=");
    size_t desc = m.text.find(",desc=\"");
    if (who != std::string::npos && desc != std::string::npos) {
        p.who = m.text.substr(who + 5, desc - who - 5);
        // Skips the 7 characters of the marker and drops the closing quote, so desc must be the
        // last field. In x,who=11,desc="a" the markers sit at 1 and 8 and the size is 17, which
        // gives who 2 characters and desc 17 - 8 - 8 = 1.
        p.desc = m.text.substr(desc + 7, m.text.size() - desc - 8);
    }
    return p;
}

class StatisticsReportTest : public ContextFixture {
protected:
    static constexpr int64_t kLast = 100000;
    // Four seconds after kLast, so every expected rate is a counter's total divided by 4.
    static constexpr int64_t kNow = 104000;

    void SetUp() override {
        // User 13 is left out on purpose; the last test needs a user without tables.
        for (uint32_t uid : {1u, 11u, 12u}) {
            db_create(&mStore, uid);
        }
    }
    void SetCounter(uint32_t uid, const std::string& key, int64_t value) {
        // Goes through Add rather than a plain store; each test fills a given key at most once per
        // user.
        Plexa::StoreHandle(&mStore, uid, Plexa::StoreHandle::kCounters).Add(key, value);
    }
    std::string Counter(uint32_t uid, const std::string& key) {
        // The fallback text tells a counter that was reset to 0 from one that is not there.
        return Plexa::StoreHandle(&mStore, uid, Plexa::StoreHandle::kCounters)
            .GetString(key, "absent");
    }
    // The publisher has audio only, yet video values are stored as well; the report must show
    // video defaults instead of them.
    void FillPublisher() {
        const std::pair<const char*, const char*> state[] = {
            {"have_audio", "true"},
            {"have_video", "false"},
            {"audio_codec_type", "2"},
            {"video_codec_type", "2"},
            {"stable_target_rate_bps", "800000"},
            {"round_trip_time", "45"},
            {"recovery_loss_rate", "2"},
            {"loss_rate", "5"},
            {"audio_loss_rate", "1"},
            {"loss_bwe_rate_bps", "900000"},
            {"delay_bwe_rate_bps", "850000"},
            {"link_capacity_rate_bps", "1000000"},
            {"ack_rate_bps", "700000"},
            {"audio_send_rate_bps", "64000"},
            {"lost_twcc_rtp_count", "3"},
        };
        for (const auto& kv : state) {
            SetState(1, kv.first, kv.second);
        }
        SetCounter(1, "video_out_bytes", 512000);
        // Kilobits count 1024 bits and fractions are cut off: 32000 * 8 / 1024 / 4 = 62.5 is
        // reported as 62, and the 48000 below as 93.
        SetCounter(1, "audio_in_bytes", 32000);
        SetCounter(1, "audio_out_bytes", 48000);
        SetCounter(1, "audio_nack_count", 8);
        // Despite its key this is a counter and is scaled like the byte counts: 5120 * 8 / 1024 /
        // 4 = 10.
        SetCounter(1, "padding_rate_bps", 5120);
    }
    // Sets no have_audio, so the stored audio_channels of 1 must not appear; the lines show the
    // default of 2 channels.
    void FillVideoSubscriber() {
        const std::pair<const char*, const char*> state[] = {
            {"have_video", "true"},
            {"video_codec_type", "2"},
            {"video_width", "1280"},
            {"video_height", "720"},
            {"gop", "60"},
            {"va_latency_avg", "30"},
            {"va_latency_max", "50"},
            {"va_latency_min", "10"},
            {"jitterbuffer_length", "250"},
            {"vjb_target_delay", "300"},
            {"vjb_delay_by_network", "120"},
            {"vjb_delay_by_jitter", "80"},
            {"vjb_loss_precent", "3"},
            {"vjb_min_rtt", "20"},
            {"vjb_max_rtt", "90"},
            {"audio_channels", "1"},
        };
        for (const auto& kv : state) {
            SetState(11, kv.first, kv.second);
        }
        SetCounter(11, "video_receive_byte_count", 512000);
        // The key frame rate is the one printed with decimals: 6 / 4 gives 1.50.
        SetCounter(11, "video_keyframe_count", 6);
        SetCounter(11, "video_packet_lost_count", 8);
        SetCounter(11, "video_received_pkt_count", 4000);
        SetCounter(11, "video_received_frame_count", 100);
        SetCounter(11, "video_nack_count", 4);
    }
    void FillAudioSubscriber() {
        SetState(12, "have_audio", "true");
        SetState(12, "audio_channels", "1");
        SetState(12, "audio_samplerate", "48000");
        SetState(12, "audio_codec_type", "2");
        // 64000 * 8 / 1024 / 4 gives the 125 expected in both lines for this user.
        SetCounter(12, "audio_receive_byte_count", 64000);
        SetCounter(12, "audio_packet_lost_count", 4);
        SetCounter(12, "audio_received_pkt_count", 200);
    }
    std::vector<Posted> Report(const std::vector<uint32_t>& users, size_t expected,
                               bool dynamicJitterBuffer = true, int64_t now = kNow,
                               int64_t last = kLast) {
        // The sink keeps earlier messages, so the count before posting marks where this report's
        // own messages begin.
        size_t before = mSink.Messages().size();
        PostStatisticsReport(mCtx.get(), users, now, last, now - last, dynamicJitterBuffer);
        EXPECT_TRUE(mSink.WaitForMessages(before + expected, std::chrono::seconds(10)));
        std::vector<Posted> out;
        // Reads whatever has arrived, which can differ from the expected number, so callers assert
        // the size before they index into the result.
        auto all = mSink.Messages();
        for (size_t i = before; i < all.size(); ++i) {
            out.push_back(Split(all[i]));
        }
        return out;
    }
};

// The function returns the time elapsed since last, or 0 for no report, and that elapsed time is
// what rates are divided by. At 9020 with last 5000 it returns the true 4020, not the interval of
// 4000. Apart from the arming call it leaves last alone, so moving it on after a report is up to
// the caller.
TEST_F(StatisticsReportTest, TimerArmsFirstAndNeverDividesByZero) {
    const struct {
        int64_t now;
        int64_t interval;
        int64_t last;
        int64_t due;
        int64_t lastAfter;
    } cases[] = {
        {5000, 4000, 0, 0, 5000},     // first call only arms
        {8999, 4000, 5000, 0, 5000},  // not yet
        {9020, 4000, 5000, 4020, 5000},
        {5000, 0, 5000, 0, 5000},   // zero interval, no time passed: skipped
        {4000, -5, 5000, 0, 5000},  // clock went back
        {5001, -5, 5000, 1, 5000},
    };
    for (const auto& c : cases) {
        // A copy, because the function takes last by reference and may change it.
        int64_t last = c.last;
        EXPECT_EQ(c.due, StatisticsReportDue(c.now, c.interval, last)) << c.now;
        EXPECT_EQ(c.lastAfter, last) << c.now;
    }
}

TEST_F(StatisticsReportTest, LinesInOrderWithRatesAndZeroedCounters) {
    FillPublisher();
    FillVideoSubscriber();
    FillAudioSubscriber();
    // User 0 is not in the reported list, yet its counters are expected to be reset along with the
    // others.
    SetCounter(0, "session_bytes", 77);

    // Two messages for each of the three users, in the order of the list.
    auto posted = Report({1, 11, 12}, 6);
    ASSERT_EQ(6u, posted.size());
    // The ltm field holds the time of the previous report, not the current one.
    const std::string pub =
        "id:1,stableTargetRateBps:800000,rtt:45,recoveryLostRate:2,lostrate:5,vc:1,vidkbpsin:0,"
        "vidResendKbps:0,vidkbpsout:0,vidnackpersec:0,videolossrate:0,vidAvgInterval:0,"
        "vidMaxInterval:0,vidMinInterval:0,ac:2,audkbpsin:62,audResendKbps:0,audkbpsout:93,"
        "audnackpersec:2,audiolossrate:1,ltm:100000,lossBweRateBps:900000,"
        "delayBweRateBps:850000,linkCapacityRateBps:1000000,ackRateBps:700000,"
        "remoteVideoBps:0,paddingRateBps:10,audioSendRateBps:64000,videoSendRateBps:0,"
        "lostTwccRtpCount:3,";
    const std::string videoLong =
        "ts:104000,id:11,haveVideo:1,videoCodecType:2,width:1280,height:720,"
        "receivedKeyFramePerSec:1.50,receivedVideoKbps:1000,videoPktLostPerSec:2,"
        "receivedVideoPktPerSec:1000,receivedVideoFramePerSec:25,videoNackPerSec:1,haveAudio:0,"
        "channels:2,sampleRate:44100,codecType:1,receivedAudioKbps:0,audioPktLostPerSec:0,"
        "receivedAudioPktPerSec:0,audioNackPerSec:0,cacheDuration:250,jank:0,vaLatencyAvg:30,"
        "vaLatencyMax:50,vaLatencyMin:10,audioQueueDuration:0,videoQueueDuration:0,"
        "enable_dynamic_jitter_buffer:1,vjb_target_delay:300,vjb_delay_by_network:120,"
        "vjb_delay_by_jitter:80,vjb_loss_precent:3,vjb_min_rtt:20,vjb_max_rtt:90,"
        "timeInterval:4000";
    const std::string videoShort =
        "id:11,vc:2,w:1280,h:720,gop:60,fps:25,vbps:1000,vloss:2,ac:1,sr:44100,ch:2,abps:0,"
        "aloss:0,jb:250,aql:0,vql:0,latavg:30,latmax:50,latmin:10,jnk:0,jbt:300,jbtn:120,"
        "jbtj:80,jbloss:3,jbsrtt:20,jblrtt:90,ltm:100000,";
    // Listed after a user with video, the audio-only user still shows the record's defaults.
    const std::string audioShort =
        "id:12,vc:1,w:0,h:0,gop:0,fps:0,vbps:0,vloss:0,ac:2,sr:48000,ch:1,abps:125,aloss:1,jb:0,"
        "aql:0,vql:0,latavg:0,latmax:0,latmin:0,jnk:0,jbt:0,jbtn:0,jbtj:0,jbloss:0,jbsrtt:0,"
        "jblrtt:0,ltm:100000,";
    const struct {
        int code;
        const char* who;
        std::string desc;
    } expected[] = {{vexqorm::kEngineMsgPublishStatistics, "1", pub},
                    {vexqorm::kEngineMsgStatistics, "1", pub},
                    {vexqorm::kEngineMsgStatistics, "11", videoLong},
                    {vexqorm::kEngineMsgSubscribeStatistics, "11", videoShort},
                    {vexqorm::kEngineMsgStatistics, "12", ""},
                    {vexqorm::kEngineMsgSubscribeStatistics, "12", audioShort}};
    for (size_t i = 0; i < 6; ++i) {
        EXPECT_EQ(expected[i].code, posted[i].code) << i;
        EXPECT_EQ(expected[i].who, posted[i].who) << i;
        // An empty desc means that only code and who are compared here; that long line is checked
        // piece by piece below.
        if (!expected[i].desc.empty()) {
            EXPECT_EQ(expected[i].desc, posted[i].desc) << i;
        }
    }
    EXPECT_NE(std::string::npos,
              posted[4].desc.find("haveVideo:0,videoCodecType:1,width:0,height:0,"));
    EXPECT_NE(std::string::npos, posted[4].desc.find("haveAudio:1,channels:1,sampleRate:48000,"
                                                     "codecType:2,receivedAudioKbps:125,"
                                                     "audioPktLostPerSec:1,"
                                                     "receivedAudioPktPerSec:50,"));

    // The video_out_bytes counter is reset too, although the report showed 0 for it because the
    // publisher has no video.
    for (const char* key : {"video_out_bytes", "audio_in_bytes", "padding_rate_bps"}) {
        EXPECT_EQ("0", Counter(1, key)) << key;
    }
    EXPECT_EQ("0", Counter(11, "video_receive_byte_count"));
    EXPECT_EQ("0", Counter(12, "audio_receive_byte_count"));
    EXPECT_EQ("0", Counter(0, "session_bytes"));
    // Only counters are reset; state values such as this one stay for the next report.
    EXPECT_EQ("250", State(11, "jitterbuffer_length"));

    // Nothing counted since: the next report shows zero rates.
    auto next = Report({11}, 2, true, kNow + 4000, kNow);
    ASSERT_EQ(2u, next.size());
    // The second window starts where the first ended, so a counter that was not reset would show
    // its old rate again.
    EXPECT_NE(std::string::npos, next[0].desc.find("receivedKeyFramePerSec:0.00,"
                                                   "receivedVideoKbps:0,videoPktLostPerSec:0,"));
    EXPECT_NE(std::string::npos, next[1].desc.find(",fps:0,vbps:0,vloss:0,"));
}

TEST_F(StatisticsReportTest, StaticJitterBufferHidesItsValuesButNotTheAudioBuffer) {
    FillVideoSubscriber();
    auto posted = Report({11}, 2, false);
    ASSERT_EQ(2u, posted.size());
    // The cache length comes from jitterbuffer_length and is still shown, while the stored vjb
    // values are replaced by 0.
    EXPECT_NE(std::string::npos, posted[0].desc.find("cacheDuration:250,"));
    EXPECT_NE(std::string::npos,
              posted[0].desc.find("enable_dynamic_jitter_buffer:0,vjb_target_delay:0,"
                                  "vjb_delay_by_network:0,vjb_delay_by_jitter:0,"
                                  "vjb_loss_precent:0,vjb_min_rtt:0,vjb_max_rtt:0,"));
    // The short line follows the same split: jb and the latencies keep their values, and jbt
    // through jblrtt become 0.
    EXPECT_NE(std::string::npos,
              posted[1].desc.find(",jb:250,aql:0,vql:0,latavg:30,latmax:50,latmin:10,jnk:0,"
                                  "jbt:0,jbtn:0,jbtj:0,jbloss:0,jbsrtt:0,jblrtt:0,"));
}

// Missing tables do not suppress the report: both lines are still posted, with codec type 1, 44100
// Hz and 2 channels as defaults and 0 for the measured values.
TEST_F(StatisticsReportTest, UserWithoutTablesReportsDefaults) {
    auto posted = Report({13}, 2);
    ASSERT_EQ(2u, posted.size());
    EXPECT_EQ(
        "id:13,vc:1,w:0,h:0,gop:0,fps:0,vbps:0,vloss:0,ac:1,sr:44100,ch:2,abps:0,aloss:0,"
        "jb:0,aql:0,vql:0,latavg:0,latmax:0,latmin:0,jnk:0,jbt:0,jbtn:0,jbtj:0,jbloss:0,"
        "jbsrtt:0,jblrtt:0,ltm:100000,",
        posted[1].desc);
}

}  // namespace
}  // namespace vextest
