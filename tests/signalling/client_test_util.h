#pragma once

// A listener that keeps copies of every event and packet, and a fixture that runs the
// signalling client against the loopback media server.

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/engine_service.h"
#include "signalling/vex_qorm.h"
#include "support/recording_listener.h"
#include "support/recording_sink.h"
#include "testsfu/test_sfu.h"

namespace sigtest {

using namespace std::chrono_literals;

using RecordingListener = vextest::RecordingListener;

class ClientTest : public ::testing::Test {
protected:
    void SetUp() override {
        unsetenv("SFUIP");
        unsetenv("SFUPORT");
        mCtx.SetLogFunc(true, &vextest::RecordingSink::OnLog, &mLog, false, false, false,
                        vexqorm::EngineService::kLogDetail);
        ASSERT_TRUE(mSfu.Start());
    }

    void TearDown() override {
        vexqorm::VexQorm::Destroy(mClient);
        mClient = nullptr;
        mSfu.Stop();
        unsetenv("SFUIP");
        unsetenv("SFUPORT");
        OS_ResetTickCountForTest();
    }

    vexqorm::SfuUrl LoopbackUrl() {
        vexqorm::SfuUrl url;
        url.mUrl = "rtmp://sfu.example/live/stream";
        url.mIp = "127.0.0.1";
        url.mPort = std::to_string(mSfu.port()).c_str();
        return url;
    }

    void StartClient() {
        vexqorm::SfuUrl url = LoopbackUrl();
        mClient = vexqorm::VexQorm::Create(&mCtx, &mListener, url);
        ASSERT_NE(nullptr, mClient);
    }

    void QueueConnect() {
        vexqorm::SigCmdConnParam cmd("0");
        cmd.mUrl = "rtmp://sfu.example/live/stream";
        ASSERT_TRUE(mClient->QueueCommand(&cmd));
    }

    // Starts a client and waits for its connect result.
    void Connect() {
        StartClient();
        QueueConnect();
        ASSERT_TRUE(mListener.WaitForCount(vexqorm::kMsgConnResult, 1, 3s));
    }

    // A line logged while the reader holds a lock reaches the sink once the reader has
    // released it, which may be after the event it logged with.
    bool WaitForLog(int level, const std::string& part) {
        const auto deadline = std::chrono::steady_clock::now() + 3s;
        while (!HasLog(level, part)) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                deadline - std::chrono::steady_clock::now());
            if (left.count() <= 0 || !mLog.WaitForLogs(mLog.Logs().size() + 1, left)) {
                return HasLog(level, part);
            }
        }
        return true;
    }

    bool HasLog(int level, const std::string& part) {
        for (const auto& line : mLog.Logs()) {
            if (line.level == level && line.text.find(part) != std::string::npos) {
                return true;
            }
        }
        return false;
    }

    size_t CountRecords(const testsfu::Predicate& pred, size_t from = 0) {
        size_t n = 0;
        for (const testsfu::Received& r : mSfu.Records()) {
            n += r.seq >= from && pred(r) ? 1 : 0;
        }
        return n;
    }

    vextest::RecordingSink mLog;
    vexqorm::EngineServiceContext mCtx{"sigtest"};
    RecordingListener mListener;
    testsfu::TestSfu mSfu;
    vexqorm::VexQorm* mClient = nullptr;
};

}  // namespace sigtest
