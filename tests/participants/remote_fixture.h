/*
 * Fixtures for tests of subscribing participants. In the controller-based one, a test adds
 * participants and connects, then waits on results from two sides. Frames and subscription results
 * land in the recording sink, which wakes its waiters, while log text, message codes and store
 * values are polled. Connection states are not handled in the background: the test thread drains
 * them, and a participant added after that needs a broadcast from the test itself. The bare
 * fixture offers the same log, store and sink around a transport alone.
 */
#pragma once

// Subscribing participants behind a real session controller, connected to the loopback media
// server, with a frame sink that records what the subscription delivers.

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/database.h"
#include "base/engine_service.h"
#include "base/store_handle.h"
#include "media/frames/stream_frame.h"
#include "osal/osal.h"
#include "participants/session_controller.h"
#include "session/frame_sink.h"
#include "session/qorm_transport.h"
#include "signalling/settings.h"
#include "support/recording_sink.h"
#include "testsfu/test_sfu.h"

namespace vexqorm {
namespace remotetest {

using namespace std::chrono_literals;

// Waits for a condition that nothing signals, polling with a deadline.
inline bool WaitUntil(const std::function<bool()>& pred, std::chrono::milliseconds timeout = 5s) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    // The condition is tested before the clock, so one that already holds succeeds even with a
    // zero timeout. It runs about once per millisecond on the calling thread with no lock held, so
    // it must bear being repeated.
    while (!pred()) {
        if (std::chrono::steady_clock::now() > deadline) {
            return false;
        }
        std::this_thread::sleep_for(1ms);
    }
    return true;
}

// Each callback appends under mLock and then notifies, so a waiter sees an entry whole or not at
// all.
class RecordingFrameSink : public FrameSink {
public:
    struct SubResult {
        uint32_t uid;
        AudioSubResult audio;
        VideoSubResult video;
    };
    struct Video {
        uint32_t uid;
        uint32_t flag;
        int format;
        std::vector<uint8_t> bytes;
    };
    struct First {
        uint32_t uid;
        int32_t kind;
    };

    void onVideoFrame(uint32_t uid, Plexa::StreamFrameVideo& frame) override {
        std::lock_guard<std::mutex> g(mLock);
        Video v{uid, frame.GetFlag(), static_cast<int>(frame.GetFormat()), {}};
        // A frame without data is still recorded, with empty bytes, so the size of mVideo counts
        // callbacks and not payloads.
        if (frame.Bits() != nullptr && frame.mSize > 0) {
            v.bytes.assign(frame.Bits(), frame.Bits() + frame.mSize);
        }
        mVideo.push_back(std::move(v));
        mChanged.notify_all();
    }
    void onPcmFrame(uint32_t uid, Plexa::StreamFramePcm& frame) override {
        std::lock_guard<std::mutex> g(mLock);
        // The three PCM vectors grow together under one lock: index i in each describes the same
        // frame.
        mPcmUids.push_back(uid);
        mPcmSamples.push_back(frame.GetSamples());
        mPcmPts.push_back(frame.GetPts());
        mChanged.notify_all();
    }
    void onSubResult(uint32_t uid, AudioSubResult& audio, VideoSubResult& video) override {
        std::lock_guard<std::mutex> g(mLock);
        mSubResults.push_back(SubResult{uid, audio, video});
        mChanged.notify_all();
    }
    void onFirstPacketReceived(uint32_t uid, int32_t kind, int64_t) override {
        std::lock_guard<std::mutex> g(mLock);
        mFirst.push_back(First{uid, kind});
        mChanged.notify_all();
    }

    // The predicate runs with mLock held, so it can read the vectors directly but must not call
    // Wait again or lock mLock, which is not recursive.
    bool Wait(const std::function<bool()>& pred, std::chrono::milliseconds timeout = 5s) {
        std::unique_lock<std::mutex> g(mLock);
        return mChanged.wait_for(g, timeout, pred);
    }

    std::mutex mLock;
    std::condition_variable mChanged;
    std::vector<SubResult> mSubResults;
    std::vector<Video> mVideo;
    std::vector<uint32_t> mPcmUids;
    std::vector<int> mPcmSamples;
    std::vector<int64_t> mPcmPts;
    std::vector<First> mFirst;
};

class RemoteTest : public ::testing::Test {
protected:
    static constexpr const char* kUrl = "rtmp://sfu.example/live/stream?token=secret";

    void SetUp() override {
        unsetenv("SFUIP");
        unsetenv("SFUPORT");
        mCtx.SetLogFunc(true, &vextest::RecordingSink::OnLog, &mLog, false, false, false,
                        EngineService::kLogDetail);
        mCtx.SetMsgHandler(&vextest::RecordingSink::OnMessage, &mLog);
        mStore.CreateTablesFor(0);
        mCtx.SetUserData(&mStore);
        // A failure here leaves SetUp before the controller exists, which is why TearDown tests
        // the pointer.
        ASSERT_TRUE(mSfu.Start());
        mController = std::make_unique<SessionController>(&mCtx, true);
    }

    void TearDown() override {
        if (mController) {
            // The controller goes first, while the context, store, sink and server it works with
            // are still alive.
            mController->StopSession();
            mController.reset();
        }
        mCtx.StopMessageOutput();
        mSfu.Stop();
        // Tests move the tick count forward by hand; without the reset the offset would carry over
        // into the next test of the process.
        OS_ResetTickCountForTest();
    }

    // Connects and runs the control thread's turn until the participants are started.
    void Connect() {
        const std::string port = std::to_string(mSfu.port());
        mController->StartSession(kUrl, "127.0.0.1", port.c_str());
        // A failed assertion returns from this helper only, so callers wrap it in a
        // no-fatal-failure check if they need to stop.
        ASSERT_TRUE(WaitUntil([&] { return mController->GetConnState() == 2; }));
        DrainStates();
    }

    // One control-thread pass over the queued state changes, as the engine context runs it.
    void DrainStates() {
        uint32_t state = 0;
        bool any = false;
        // Every queued change gets its own session call, but the participants hear one broadcast
        // after the loop. With two changes queued, the second being connected, OnSessionStarted
        // runs once and one broadcast follows. An empty queue broadcasts nothing.
        while (mController->RetrieveConnStateChangeMsg(state)) {
            any = true;
            if (state == QormTransport::kConnConnected) {
                mController->OnSessionStarted();
            } else if (state == QormTransport::kConnDisconnecting) {
                mController->OnSessionBroken();
            }
        }
        if (any) {
            mController->BroadcastConnState(state);
        }
    }

    uint32_t AddRemote(const char* url = kUrl) {
        // Settings are taken from mConfig as it stands at this call, so a test changes it
        // beforehand.
        return mController->AddRemoteParticipant(url, &mFrames, mConfig);
    }

    size_t CountCode(int code) {
        size_t n = 0;
        for (const auto& m : mLog.Messages()) {
            n += m.code == code ? 1 : 0;
        }
        return n;
    }

    // Messages of one participant: their text carries ",who=<uid>,".
    size_t CountCodeFor(int code, uint32_t uid) {
        // The commas on both sides keep uids apart: ",who=1," does not match inside ",who=12,".
        const std::string who = ",who=" + std::to_string(uid) + ",";
        size_t n = 0;
        for (const auto& m : mLog.Messages()) {
            n += m.code == code && m.text.find(who) != std::string::npos ? 1 : 0;
        }
        return n;
    }

    // Counts from the start of the test, not from this call: to wait for a second message with the
    // same code, pass 2.
    bool WaitForCode(int code, size_t count = 1, std::chrono::milliseconds timeout = 5s) {
        return WaitUntil([&] { return CountCode(code) >= count; }, timeout);
    }

    std::vector<vextest::RecordingSink::Message> MessagesWithCode(int code) {
        std::vector<vextest::RecordingSink::Message> out;
        for (const auto& m : mLog.Messages()) {
            if (m.code == code) {
                out.push_back(m);
            }
        }
        return out;
    }

    bool HasLog(const std::string& text) { return mLog.HasLog(text); }

    std::string StateKey(uint32_t uid, const char* key) {
        Plexa::StoreHandle h(&mStore, uid, Plexa::StoreHandle::kState);
        return h.GetString(key);
    }

    int64_t CounterKey(uint32_t uid, const char* key) {
        Plexa::StoreHandle h(&mStore, uid, Plexa::StoreHandle::kCounters);
        return h.GetInt64(key);
    }

    EngineServiceContext mCtx{"remote-test"};
    vextest::RecordingSink mLog;
    Plexa::DatabaseManager mStore;
    testsfu::TestSfu mSfu;
    RecordingFrameSink mFrames;
    RemoteParticipantConfig mConfig;
    // Declared last, so it is also destroyed first should TearDown not have released it.
    std::unique_ptr<SessionController> mController;
};

// A participant built directly on a transport that never connects: the test hands it events
// and datagrams itself and reads what its sink gets, with no server in between.
class BareParticipantTest : public ::testing::Test {
protected:
    BareParticipantTest() {
        // The members, mTransport included, are already built when this body runs, so the
        // transport is constructed before the context has its log function and store.
        mCtx.SetLogFunc(true, &vextest::RecordingSink::OnLog, &mLog, false, false, false,
                        EngineService::kLogDetail);
        mStore.CreateTablesFor(0);
        mCtx.SetUserData(&mStore);
    }
    // Message output stops while mLog still exists, since members are destroyed only after this
    // body.
    ~BareParticipantTest() override { mCtx.StopMessageOutput(); }

    EngineServiceContext mCtx{"remote-bare"};
    vextest::RecordingSink mLog;
    Plexa::DatabaseManager mStore;
    QormTransport mTransport{&mCtx};
    RemoteParticipantConfig mConfig;
    RecordingFrameSink mFrames;
};

}  // namespace remotetest
}  // namespace vexqorm
