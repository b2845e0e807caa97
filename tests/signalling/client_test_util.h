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
#include "support/recording_sink.h"
#include "testsfu/test_sfu.h"

namespace sigtest {

using namespace std::chrono_literals;

class RecordingListener : public vexqorm::Listener {
public:
    ~RecordingListener() {
        for (vexqorm::MsgParam* event : mEvents) {
            delete event;
        }
    }

    void OnMessage(const vexqorm::MsgParam* msg) override {
        if (mOnEvent) {
            mOnEvent(*msg);
        }
        std::lock_guard<std::mutex> lock(mLock);
        mEvents.push_back(msg->Duplicate());
        mChanged.notify_all();
    }

    void OnRtpRtcpPacket(const unsigned char* data, int length) override {
        std::lock_guard<std::mutex> lock(mLock);
        mPackets.emplace_back(data, data + length);
        mChanged.notify_all();
    }

    // Runs on the delivering thread before the event is recorded.
    void SetOnEvent(std::function<void(const vexqorm::MsgParam&)> hook) { mOnEvent = hook; }

    size_t Count(uint32_t type) {
        std::lock_guard<std::mutex> lock(mLock);
        return CountLocked(type);
    }

    bool WaitForCount(uint32_t type, size_t n, std::chrono::milliseconds timeout) {
        std::unique_lock<std::mutex> lock(mLock);
        return mChanged.wait_for(lock, timeout, [&] { return CountLocked(type) >= n; });
    }

    bool WaitForPackets(size_t n, std::chrono::milliseconds timeout) {
        std::unique_lock<std::mutex> lock(mLock);
        return mChanged.wait_for(lock, timeout, [&] { return mPackets.size() >= n; });
    }

    // The index-th event of the type, copied; the caller owns it.
    template <typename Event>
    std::unique_ptr<Event> Get(uint32_t type, size_t index = 0) {
        std::lock_guard<std::mutex> lock(mLock);
        for (vexqorm::MsgParam* event : mEvents) {
            if (event->type == type && index-- == 0) {
                return std::unique_ptr<Event>(static_cast<Event*>(event->Duplicate()));
            }
        }
        return nullptr;
    }

    std::vector<uint32_t> Types() {
        std::lock_guard<std::mutex> lock(mLock);
        std::vector<uint32_t> types;
        for (vexqorm::MsgParam* event : mEvents) {
            types.push_back(event->type);
        }
        return types;
    }

    std::vector<std::vector<uint8_t>> Packets() {
        std::lock_guard<std::mutex> lock(mLock);
        return mPackets;
    }

private:
    size_t CountLocked(uint32_t type) {
        size_t n = 0;
        for (vexqorm::MsgParam* event : mEvents) {
            n += event->type == type ? 1 : 0;
        }
        return n;
    }

    std::mutex mLock;
    std::condition_variable mChanged;
    std::vector<vexqorm::MsgParam*> mEvents;
    std::vector<std::vector<uint8_t>> mPackets;
    std::function<void(const vexqorm::MsgParam&)> mOnEvent;
};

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
