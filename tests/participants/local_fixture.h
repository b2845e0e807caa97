#pragma once

// A publishing participant on a transport connected to the loopback media server, with the
// connection's settings record reachable by the server configuration parser.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/store_handle.h"
#include "media/frames/stream_frame.h"
#include "media/rtp/rtp_header.h"
#include "participants/local_participant.h"
#include "session/frame_source.h"
#include "session/transport_test_util.h"
#include "signalling/server_config.h"
#include "signalling/settings.h"
#include "testsfu/test_sfu.h"

namespace vexqorm {
namespace localtest {

using namespace std::chrono_literals;

inline CdnSettings*& SettingsOfTest() {
    static CdnSettings* settings = nullptr;
    return settings;
}

inline Plexa::RTPHeader RtpHeaderOf(const testsfu::Received& r) {
    Plexa::RTPHeader h;
    EXPECT_EQ(h.ParseHeader(r.bytes.data(), static_cast<int>(r.bytes.size())), 0);
    return h;
}

class LocalParticipantTest : public transporttest::TransportTest {
protected:
    void SetUp() override {
        TransportTest::SetUp();
        // Padding would mix packets of its own into the published video.
        mSettings.mLocal.mPaddingEnable = 0;
        SettingsOfTest() = &mSettings;
        SetServerConfigSettingsLookup([](void*) { return SettingsOfTest(); });
        // Offered tracks come back as the accepted ones, with the client's own SSRCs.
        testsfu::Script pub;
        pub.echo_ssrcs = true;
        mSfu.SetScript(testsfu::kPub, pub);
    }

    void TearDown() override {
        mParticipant.reset();
        SetServerConfigSettingsLookup(nullptr);
        SettingsOfTest() = nullptr;
        TransportTest::TearDown();
    }

    // Opus audio and H.264 video unless the test changed the settings first.
    void Create() {
        mParticipant = std::make_unique<LocalParticipant>(&mCtx, 1, mTransport.get(), kUrl,
                                                          &mSource, mSettings.mLocal);
    }

    void Publish(bool audio, bool video) {
        mParticipant->Publish(audio, video);
        mParticipant->SetConnState(QormTransport::kConnConnected);
    }

    size_t Count(const testsfu::Predicate& pred, size_t from = 0) {
        size_t n = 0;
        for (const auto& r : mSfu.Records()) {
            n += r.seq >= from && pred(r) ? 1 : 0;
        }
        return n;
    }

    static testsfu::Predicate Request(uint8_t subtype) {
        return testsfu::IsMsg(subtype, testsfu::kRequest);
    }

    // The first new request of a kind (repeats share its message id).
    std::optional<testsfu::Received> WaitForRequest(uint8_t subtype, size_t from = 0,
                                                    std::chrono::milliseconds timeout = 5s) {
        return mSfu.WaitFor(Request(subtype), timeout, from);
    }

    // Distinct requests of a kind, retransmissions not counted.
    size_t CountRequests(uint8_t subtype, size_t from = 0) {
        std::vector<uint16_t> ids;
        for (const auto& r : mSfu.Records()) {
            if (r.seq >= from && Request(subtype)(r) &&
                std::find(ids.begin(), ids.end(), r.msg->msg_id) == ids.end()) {
                ids.push_back(r.msg->msg_id);
            }
        }
        return ids.size();
    }

    bool WaitUntil(const std::function<bool()>& cond, std::chrono::milliseconds timeout = 5s) {
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        while (!cond()) {
            if (std::chrono::steady_clock::now() > deadline) {
                return false;
            }
            std::this_thread::sleep_for(1ms);
        }
        return true;
    }

    // The text of the first engine message with the code at or after index from, once it came.
    std::optional<std::string> WaitForMessage(int code, size_t from,
                                              std::chrono::milliseconds timeout = 5s) {
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        for (;;) {
            const auto all = mSink.Messages();
            for (size_t i = from; i < all.size(); ++i) {
                if (all[i].code == code) {
                    return all[i].text;
                }
            }
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                deadline - std::chrono::steady_clock::now());
            if (left <= 0ms) {
                return std::nullopt;
            }
            mSink.WaitForMessages(all.size() + 1, left);
        }
    }

    bool WaitForState(uint32_t state, std::chrono::milliseconds timeout = 5s) {
        return WaitUntil([&] { return mParticipant->GetPublishStateForTest() == state; }, timeout);
    }

    bool WaitForHave(bool audio, bool video, std::chrono::milliseconds timeout = 5s) {
        return WaitUntil(
            [&] {
                bool a = false;
                bool v = false;
                mParticipant->GetPubInfo(a, v);
                return a == audio && v == video;
            },
            timeout);
    }

    // Moves the engine clock in steps of at most a heartbeat interval, each step waiting for
    // the heartbeat it makes due and for the client to have read the answer, so the signalling
    // connection stays alive: steps that outran the reader would pass its 4000 ms liveness
    // limit. The server's answer leaves before the request is on record, so a receiver report
    // sent after it and counted by the transport shows that the reader got past it.
    void Advance(int64_t ms) {
        while (ms > 0) {
            const int64_t step = ms < 1000 ? ms : 1000;
            const size_t before = mSfu.RecordCount();
            OS_AdvanceTickCountForTest(step);
            if (step == 1000) {
                const auto heartbeat = mSfu.WaitFor(Request(testsfu::kHebt), 3s, before);
                ASSERT_TRUE(heartbeat.has_value());
                const uint64_t read = mTransport->GetTotalPackeRx();
                ASSERT_TRUE(mSfu.SendDatagram({0x80, 201, 0x00, 0x01, 0x00, 0x00, 0x00, 0x01},
                                              testsfu::SendOptions::To(heartbeat->from)));
                ASSERT_TRUE(WaitUntil([&] { return mTransport->GetTotalPackeRx() > read; }, 3s));
            }
            ms -= step;
        }
    }

    std::string State(const char* key, uint32_t uid = 1) {
        return Plexa::StoreHandle(&mStore, uid, Plexa::StoreHandle::kState).GetString(key);
    }

    int64_t Counter(const char* key) {
        return Plexa::StoreHandle(&mStore, 1, Plexa::StoreHandle::kCounters).GetInt64(key);
    }

    std::vector<testsfu::Received> Media(size_t from = 0) {
        std::vector<testsfu::Received> media;
        for (const auto& r : mSfu.Records()) {
            if (r.seq >= from && testsfu::IsMedia()(r)) {
                media.push_back(r);
            }
        }
        return media;
    }

    static Plexa::RTPHeader Header(const testsfu::Received& r) { return RtpHeaderOf(r); }

    void WriteVideo(Plexa::StreamFrameVideo* frame, const std::vector<uint8_t>& bytes,
                    int64_t pts) {
        frame->SetBits(bytes.data(), static_cast<int>(bytes.size()), false);
        frame->SetFlag(Plexa::kVideoFlagKey);
        frame->SetPts(pts);
        frame->SetDts(pts);
        mSource.SendFrame(frame);
    }

    void WriteAudio(Plexa::StreamFrameAudioGeneric* frame, const std::vector<uint8_t>& bytes,
                    int64_t pts) {
        frame->CopyFrame(bytes.data(), static_cast<int>(bytes.size()));
        frame->SetPts(pts);
        mSource.SendFrame(frame);
    }

    CdnSettings mSettings;
    FrameSource mSource;
    std::unique_ptr<LocalParticipant> mParticipant;
};

}  // namespace localtest
}  // namespace vexqorm
