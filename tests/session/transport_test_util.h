#pragma once

// A participant stand-in that records what the transport routes to it, and a fixture that
// runs a transport with the real signalling client against the loopback media server.

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/database.h"
#include "base/engine_messages.h"
#include "base/engine_service.h"
#include "base/store_handle.h"
#include "session/qorm_transport.h"
#include "support/recording_listener.h"
#include "support/recording_sink.h"
#include "support/rtp_packet_builders.h"
#include "testsfu/test_sfu.h"

namespace transporttest {

using namespace std::chrono_literals;

using TestParticipant = vextest::RecordingListener;

// An RTP packet of 12 header bytes and one payload byte that tells packets apart.
inline testsfu::Bytes Rtp(uint32_t ssrc, uint8_t mark) {
    return vextest::PlainRtp(mark, 0, ssrc, {mark});
}

inline bool HasMark(const std::vector<uint8_t>& p, uint8_t mark) {
    return p.size() == 13 && p[12] == mark;
}

class TransportTest : public ::testing::Test {
protected:
    static constexpr const char* kUrl = "rtmp://sfu.example/live/stream";

    void SetUp() override {
        unsetenv("SFUIP");
        unsetenv("SFUPORT");
        mCtx.SetLogFunc(true, &vextest::RecordingSink::OnLog, &mSink, false, false, false,
                        vexqorm::EngineService::kLogDetail);
        mCtx.SetMsgHandler(&vextest::RecordingSink::OnMessage, &mSink);
        mStore.CreateTablesFor(0);
        mCtx.SetUserData(&mStore);
        ASSERT_TRUE(mSfu.Start());
        mTransport.reset(new vexqorm::QormTransport(&mCtx));
    }

    void TearDown() override {
        mTransport->StopTransport();
        mTransport.reset();
        mCtx.StopMessageOutput();
        mSfu.Stop();
        OS_ResetTickCountForTest();
    }

    void Start() {
        const std::string port = std::to_string(mSfu.port());
        mTransport->StartTransport(kUrl, "127.0.0.1", port.c_str());
    }

    // The line a change of state logs once the state is set and the change queued.
    static std::string StateChangeLine(uint32_t state) {
        return "Connect state changed to: " + std::to_string(state);
    }

    // Starts and waits until the answer has moved the state to `state` and queued that change.
    void StartUntilState(uint32_t state) {
        const std::string changed = StateChangeLine(state);
        const size_t before = CountLogs(changed);
        Start();
        ASSERT_TRUE(WaitForLogCount(changed, before + 1));
    }

    // Starts and waits until the connect is answered 200, its change is queued and the host
    // has heard of it.
    void Connect() {
        ASSERT_NO_FATAL_FAILURE(StartUntilState(vexqorm::QormTransport::kConnConnected));
        ASSERT_TRUE(WaitForCode(vexqorm::kEngineMsgConnected));
    }

    // The state is written by the client's threads; nothing else signals it.
    bool WaitForState(uint32_t state, std::chrono::milliseconds timeout = 3s) {
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        while (mTransport->GetConnState() != state) {
            if (std::chrono::steady_clock::now() > deadline) {
                return false;
            }
            std::this_thread::sleep_for(1ms);
        }
        return true;
    }

    std::vector<int> Codes() {
        std::vector<int> codes;
        for (const auto& m : mSink.Messages()) {
            codes.push_back(m.code);
        }
        return codes;
    }

    size_t CountCode(int code) {
        size_t n = 0;
        for (int c : Codes()) {
            n += c == code ? 1 : 0;
        }
        return n;
    }

    bool WaitForCode(int code, std::chrono::milliseconds timeout = 3s) {
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        for (;;) {
            const size_t seen = mSink.Messages().size();
            if (CountCode(code) > 0) {
                return true;
            }
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                deadline - std::chrono::steady_clock::now());
            if (left <= 0ms) {
                return false;
            }
            mSink.WaitForMessages(seen + 1, left);
        }
    }

    size_t CountLogs(const std::string& part) { return mSink.CountLogs(part); }

    bool WaitForLogCount(const std::string& part, size_t count,
                         std::chrono::milliseconds timeout = 3s) {
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        for (;;) {
            const size_t seen = mSink.Logs().size();
            if (CountLogs(part) >= count) {
                return true;
            }
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                deadline - std::chrono::steady_clock::now());
            if (left <= 0ms) {
                return false;
            }
            mSink.WaitForLogs(seen + 1, left);
        }
    }

    std::vector<uint32_t> DrainStates() {
        std::vector<uint32_t> states;
        uint32_t state = 0;
        while (mTransport->RetrieveConnStateChangeMsg(state)) {
            states.push_back(state);
        }
        return states;
    }

    // Sends through the client as every borrower does.
    bool QueueThroughClient(const vexqorm::SigCmdParam& cmd) {
        vexqorm::VexQorm* client = mTransport->Lock();
        const bool queued = client != nullptr && client->QueueCommand(&cmd);
        mTransport->Unlock(client);
        return queued;
    }

    // Returns the first engine message text with the code, or "".
    std::string TextOf(int code) {
        for (const auto& m : mSink.Messages()) {
            if (m.code == code) {
                return m.text;
            }
        }
        return "";
    }

    void SetFact(const char* key, const std::string& value) {
        Plexa::StoreHandle(&mStore, 0, Plexa::StoreHandle::kState).Set(key, value);
    }

    vextest::RecordingSink mSink;
    Plexa::DatabaseManager mStore;
    vexqorm::EngineServiceContext mCtx{"transporttest"};
    // Outlive the transport, which may still route to them until it stops.
    TestParticipant mFirst;
    TestParticipant mSecond;
    testsfu::TestSfu mSfu;
    std::unique_ptr<vexqorm::QormTransport> mTransport;
};

}  // namespace transporttest
