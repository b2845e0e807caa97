/*
 * Builds PCM and video frames with chosen time stamps and runs a QormContext0 against a store and
 * two recorders that the fixture owns. Tests push frames by uid, read them back from the context,
 * and check side effects in the uid's state table, the recorded messages and the log lines.
 * Messages arrive through a queue, so a test that looks at them should go through
 * MessagesWithCode, which waits until what was posted earlier has been delivered.
 */
#pragma once

// Frame makers and a context fixture for the tests of the per-user output buffers.

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "api/qorm_context0.h"
#include "api/user_media_data.h"
#include "base/database.h"
#include "base/store_handle.h"
#include "media/frames/stream_frame.h"
#include "osal/osal.h"
#include "support/recording_sink.h"

namespace vextest {

constexpr uint32_t kUid = 10;

inline std::unique_ptr<Plexa::StreamFramePcm> MakePcm(int64_t pts, int samples = 960,
                                                      int rate = 48000) {
    auto frame = std::make_unique<Plexa::StreamFramePcm>();
    // Two bytes a sample match the mono 16-bit format given to CopyFrame: the default 960 samples
    // make 1920 zero bytes.
    std::vector<uint8_t> data(static_cast<size_t>(samples) * 2, 0);
    frame->CopyFrame(data.data(), samples, 1, rate, 16);
    frame->SetPts(pts);
    frame->SetDts(pts);
    // samples * 1000 / rate is the length in milliseconds: 960 samples at 48000 Hz last 20 ms.
    frame->SetDuration(samples * 1000, rate);
    return frame;
}

inline std::unique_ptr<Plexa::StreamFrameVideo> MakeVideo(int64_t pts, int64_t dts, uint32_t flags,
                                                          int size = 64) {
    std::unique_ptr<Plexa::StreamFrameVideo> frame = std::make_unique<Plexa::StreamFrameH264>();
    std::vector<uint8_t> data(static_cast<size_t>(size), 0x41);
    frame->SetBits(data.data(), size, false);
    frame->SetPts(pts);
    frame->SetDts(dts);
    frame->SetFlag(flags);
    return frame;
}

constexpr uint32_t kKeyWithSets = Plexa::kVideoFlagKey | Plexa::kVideoFlagParamSets;

// A context with a statistics store and recorders for its messages and log lines.
class ContextFixture : public ::testing::Test {
protected:
    ContextFixture() : mCtx(new QormContext0("test")) {
        mCtx->SetUserData(&mStore);
        mCtx->SetMsgHandler(&RecordingSink::OnMessage, &mSink);
        mCtx->SetLogFunc(true, &RecordingSink::OnLog, &mLog, false, false, false,
                         vexqorm::EngineService::kLogDetail);
        db_create(&mStore, 0);
        db_create(&mStore, kUid);
    }
    // The context holds raw pointers to mStore, mSink and mLog, so it has to be gone before they
    // are destroyed.
    ~ContextFixture() override { mCtx.reset(); }

    void PushPcm(int64_t pts, int samples = 960, int rate = 48000, uint32_t uid = kUid) {
        auto frame = MakePcm(pts, samples, rate);
        mCtx->PushPcmFrame(uid, *frame);
    }
    void PushVideo(int64_t pts, int64_t dts, uint32_t flags, uint32_t uid = kUid) {
        auto frame = MakeVideo(pts, dts, flags);
        mCtx->PushVideoFrame(uid, *frame);
    }
    std::unique_ptr<Plexa::StreamFrameBase> Read(uint32_t uid = kUid) {
        int64_t ts = 0;
        return std::unique_ptr<Plexa::StreamFrameBase>(mCtx->GetFrame(uid, ts));
    }
    std::string State(uint32_t uid, const std::string& key) {
        return Plexa::StoreHandle(&mStore, uid, Plexa::StoreHandle::kState).GetString(key);
    }
    void SetState(uint32_t uid, const std::string& key, const std::string& value) {
        Plexa::StoreHandle(&mStore, uid, Plexa::StoreHandle::kState).Set(key, value);
    }
    // Engine messages with this code, once a marker posted now has come through.
    std::vector<std::string> MessagesWithCode(int code) {
        // Messages arrive in posting order, so once the marker is in mSink, whatever was posted
        // before it is there too.
        vexqorm::EngineService::PostEngineMessage(mCtx.get(), kMarker, "", 0, "");
        ++mMarkers;
        std::vector<std::string> out;
        for (;;) {
            const auto messages = mSink.Messages();
            size_t markers = 0;
            // Each pass reads the whole record again, so the matches of the pass before must go or
            // they would be doubled.
            out.clear();
            for (const auto& m : messages) {
                markers += m.code == kMarker ? 1 : 0;
                if (m.code == code) {
                    out.push_back(m.text);
                }
            }
            if (markers == mMarkers) {
                return out;
            }
            // Asks for one message beyond this snapshot, so one that came in since then ends the
            // wait at once.
            if (!mSink.WaitForMessages(messages.size() + 1, std::chrono::seconds(10))) {
                ADD_FAILURE() << "marker message never arrived";
                return out;
            }
        }
    }
    bool Logged(const std::string& text) { return mLog.HasLog(text); }

    static constexpr int kMarker = 9999;
    Plexa::DatabaseManager mStore;
    RecordingSink mSink;
    RecordingSink mLog;
    std::unique_ptr<QormContext0> mCtx;
    // Markers stay in mSink, so a second call has to see two of them before it returns.
    size_t mMarkers = 0;
};

}  // namespace vextest
