#pragma once

// An engine context with a statistics store and an unconnected transport: the senders run
// for real, and what they send shows in the uid's counters and the recorded messages.

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>

#include "base/database.h"
#include "base/engine_service.h"
#include "base/store_handle.h"
#include "osal/osal.h"
#include "send/transport_sequence_number.h"
#include "session/qorm_transport.h"
#include "support/recording_sink.h"

namespace sendtest {

class SendEnv : public ::testing::Test {
protected:
    SendEnv() : mCtx("send-test"), mTransport(&mCtx) {
        mCtx.SetUserData(&mStore);
        mCtx.SetMsgHandler(&vextest::RecordingSink::OnMessage, &mSink);
        mCtx.SetLogFunc(true, &vextest::RecordingSink::OnLog, &mSink, false, false, false,
                        vexqorm::EngineService::kLogDetail);
        db_create(&mStore, kUid);
    }
    ~SendEnv() override { OS_ResetTickCountForTest(); }

    int64_t Counter(const char* key) {
        return Plexa::StoreHandle(&mStore, kUid, Plexa::StoreHandle::kCounters).GetInt64(key);
    }

    // Waits until the counter holds `value`; the final value is returned either way.
    int64_t WaitCounter(const char* key, int64_t value) {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (Counter(key) != value && std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
        return Counter(key);
    }

    // Posts a marker and waits for it, so every message posted before has arrived.
    std::vector<vextest::RecordingSink::Message> MessagesUpToMarker() {
        vexqorm::EngineService::PostEngineMessage(&mCtx, kMarker, "test", 0, "marker");
        if (!mSink.WaitForCode(kMarker, ++mMarkers, std::chrono::seconds(10))) {
            ADD_FAILURE() << "marker message never arrived";
        }
        return mSink.Messages();
    }

    static int Count(const std::vector<vextest::RecordingSink::Message>& messages, int code) {
        int n = 0;
        for (const auto& m : messages) {
            n += m.code == code ? 1 : 0;
        }
        return n;
    }

    static constexpr uint32_t kUid = 1;
    static constexpr int kMarker = 999;
    size_t mMarkers = 0;
    vextest::RecordingSink mSink;
    Plexa::DatabaseManager mStore;
    vexqorm::EngineServiceContext mCtx;
    vexqorm::QormTransport mTransport;
    Plexa::TransportSequenceNumber mTsn;
};

}  // namespace sendtest
