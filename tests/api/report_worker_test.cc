#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <string>

#include "api/qorm_context1.h"
#include "base/engine_messages.h"
#include "osal/osal.h"
#include "signalling/settings.h"
#include "support/recording_sink.h"

namespace vextest {
namespace {

long long TimeInterval(const std::string& text) {
    size_t at = text.find("timeInterval:");
    long long v = -1;
    if (at != std::string::npos) {
        sscanf(text.c_str() + at, "timeInterval:%lld", &v);
    }
    return v;
}

// The worker reports on its own turns: nothing until a whole interval has passed on the
// engine clock, then a subscriber's long and short lines measured over the elapsed time.
TEST(StatisticsReportWorkerTest, ReportsOncePerIntervalOnTheEngineClock) {
    RecordingSink sink;
    {
        QormContext1 ctx("report");
        ctx.SetMsgHandler(&RecordingSink::OnMessage, &sink);
        // The session has no server to reach (the discard port); the report runs regardless.
        vexqorm::CdnSettings settings;
        settings.mSfuOverride = true;
        snprintf(settings.mSfuIp, sizeof(settings.mSfuIp), "127.0.0.1");
        snprintf(settings.mSfuPort, sizeof(settings.mSfuPort), "9");
        ctx.Start("rtmp://127.0.0.1/live/report", settings);
        uint32_t uid = ctx.AddRemoteParticipant("rtmp://127.0.0.1/live/report");
        ASSERT_GE(uid, 11u);
        auto count = [&](int code) {
            size_t n = 0;
            for (const auto& m : sink.Messages()) {
                n += m.code == code ? 1 : 0;
            }
            return n;
        };
        // The first turn only arms the timer; each step moves the clock a whole interval.
        for (int step = 0; step < 20 && count(142) == 0; ++step) {
            OS_AdvanceTickCountForTest(4000);
            sink.WaitForMessages(sink.Messages().size() + 2, std::chrono::milliseconds(500));
        }
        OS_ResetTickCountForTest();
        ASSERT_GT(count(142), 0u);
        for (const auto& m : sink.Messages()) {
            if (m.code == vexqorm::kEngineMsgStatistics) {
                EXPECT_NE(std::string::npos, m.text.find(",who=" + std::to_string(uid) + ","));
                EXPECT_GE(TimeInterval(m.text), 4000) << m.text;
                EXPECT_NE(std::string::npos, m.text.find("haveVideo:0,videoCodecType:1,"));
            }
            if (m.code == vexqorm::kEngineMsgSubscribeStatistics) {
                EXPECT_NE(std::string::npos, m.text.find("id:" + std::to_string(uid) + ",vc:1,"));
            }
        }
        EXPECT_EQ(count(105), count(142));
    }
}

}  // namespace
}  // namespace vextest
