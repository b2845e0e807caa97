// Publishing participant costs: OnFrame of a 1080p-sized H.264 frame on the host's write
// thread (packetising included), and the worker draining a full queue of feedback datagrams.

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "base/database.h"
#include "base/engine_service.h"
#include "base/store_handle.h"
#include "media/frames/stream_frame.h"
#include "media/rtcp/nack.h"
#include "participants/local_participant.h"
#include "session/frame_source.h"
#include "session/qorm_transport.h"
#include "signalling/settings.h"
#include "testsfu/test_sfu.h"

namespace {

using namespace std::chrono_literals;

constexpr const char* kUrl = "rtmp://sfu.example/live/bench";

// Checks the condition before the deadline, so one that already holds returns at once. Returns
// false after about 5 s.
bool WaitUntil(const std::function<bool()>& cond) {
    const auto deadline = std::chrono::steady_clock::now() + 5s;
    while (!cond()) {
        if (std::chrono::steady_clock::now() > deadline) {
            return false;
        }
        std::this_thread::sleep_for(1ms);
    }
    return true;
}

// A participant publishing both tracks to the loopback media server.
class PublishingSession {
public:
    // The order counts: the script is set before the server starts, the port is read after that,
    // and the participant is created on a transport that has been given time to connect. Failure
    // does not throw; it leaves mReady false, which callers must check.
    PublishingSession() {
        mStore.CreateTablesFor(0);
        mCtx.SetUserData(&mStore);
        mSfu.SetScript(testsfu::kPub, testsfu::Script::EchoOffer());
        mSfu.Start();
        mTransport = std::make_unique<vexqorm::QormTransport>(&mCtx);
        const std::string port = std::to_string(mSfu.port());
        mTransport->StartTransport(kUrl, "127.0.0.1", port.c_str());
        mReady = WaitUntil(
            [&] { return mTransport->GetConnState() == vexqorm::QormTransport::kConnConnected; });
        vexqorm::LocalParticipantConfig config;
        config.mPaddingEnable = 0;
        mParticipant = std::make_unique<vexqorm::LocalParticipant>(&mCtx, 1, mTransport.get(), kUrl,
                                                                   &mSource, config);
        mParticipant->SetInputBitrate(0, 8000000);
        mParticipant->Publish(true, true);
        mParticipant->SetConnState(vexqorm::QormTransport::kConnConnected);
        // If the transport did not connect, the short circuit skips this second wait of up to 5 s.
        // Otherwise the session is ready once both the audio and the video flag are set.
        mReady = mReady && WaitUntil([&] {
                     bool a = false;
                     bool v = false;
                     mParticipant->GetPubInfo(a, v);
                     return a && v;
                 });
    }
    // Takes things down in reverse order of use: the participant holds a raw pointer to the
    // transport, so it goes first, and the server stops last.
    ~PublishingSession() {
        mParticipant.reset();
        mTransport->StopTransport();
        mTransport.reset();
        mCtx.StopMessageOutput();
        mSfu.Stop();
    }

    // The 1 is the same number the participant was created with, so this reads the counters kept
    // under it. The handle is a temporary and is gone when the call returns.
    int64_t Counter(const char* key) {
        return Plexa::StoreHandle(&mStore, 1, Plexa::StoreHandle::kCounters).GetInt64(key);
    }

    bool mReady = false;
    // Declared before mCtx, which keeps a pointer to it, so that the store is destroyed after the
    // context.
    Plexa::DatabaseManager mStore;
    vexqorm::EngineServiceContext mCtx{"bench"};
    testsfu::TestSfu mSfu;
    std::unique_ptr<vexqorm::QormTransport> mTransport;
    vexqorm::FrameSource mSource;
    std::unique_ptr<vexqorm::LocalParticipant> mParticipant;
};

void BM_OnFrameH264_1080p(benchmark::State& state) {
    PublishingSession session;
    if (!session.mReady) {
        state.SkipWithError("publish did not complete");
        return;
    }
    // A 1080p P-frame of a typical 4 Mbps stream at 25 fps: one slice of about 20 KB.
    std::vector<uint8_t> frame = {0, 0, 0, 1, 0x41};
    // Keeps the five bytes above and fills up to 20000 with 0x5A, so no second start code appears
    // and the frame stays one slice.
    frame.resize(20000, 0x5A);
    int64_t pts = 1000;
    for (auto _ : state) {
        // A new frame is needed for each call, as the pointer is handed to SendFrame and not used
        // or deleted here. Its allocation and the SetBits call are part of the measured time.
        auto* f = new Plexa::StreamFrameH264();
        f->SetBits(frame.data(), static_cast<int>(frame.size()), false);
        f->SetPts(pts);
        f->SetDts(pts);
        // 40 ms a frame matches 25 fps.
        pts += 40;
        session.mSource.SendFrame(f);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) *
                            static_cast<int64_t>(frame.size()));
}
// Bounded: the pacer sends at the session's rate, so a longer run only fills its queue.
BENCHMARK(BM_OnFrameH264_1080p)->Iterations(500)->Unit(benchmark::kMicrosecond);

// Times a batch from the first datagram queued until the counter shows that the worker has handled
// the last one, so queueing and processing overlap in the figure.
void BM_WorkerDrainsFullPacketQueue(benchmark::State& state) {
    PublishingSession session;
    if (!session.mReady) {
        state.SkipWithError("publish did not complete");
        return;
    }
    netsdk::webrtc::rtcp::Nack nack;
    nack.SetSenderSsrc(1);
    nack.SetMediaSsrc(77);
    const uint16_t ids[] = {4};
    nack.SetPacketIds(ids, 1);
    const std::vector<uint8_t> bytes = nack.Build();
    // The batch equals the queue's limit, so it could fit even if the worker took nothing
    // meanwhile. Each iteration waits for its batch to be counted before the next one starts.
    const int64_t batch = static_cast<int64_t>(vexqorm::LocalParticipant::kMaxQueuedPackets);
    for (auto _ : state) {
        const int64_t before = session.Counter("audio_nack_count");
        const auto start = std::chrono::steady_clock::now();
        for (int64_t i = 0; i < batch; ++i) {
            session.mParticipant->OnRtpRtcpPacket(bytes.data(), static_cast<int>(bytes.size()));
        }
        // The counter keeps growing over iterations, so the target is relative: with batches of
        // 5000, the second waits for 10000 if the count began at 0. A datagram that is never
        // counted ends the run with an error after the timeout. Polling can add a millisecond or
        // so to the result.
        if (!WaitUntil([&] { return session.Counter("audio_nack_count") >= before + batch; })) {
            state.SkipWithError("queue not drained");
            return;
        }
        state.SetIterationTime(
            std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * batch);
}
// Queueing and draining 5000 NACK datagrams; includes up to one 5 ms idle sleep per batch.
BENCHMARK(BM_WorkerDrainsFullPacketQueue)
    ->UseManualTime()
    ->Iterations(20)
    ->Unit(benchmark::kMillisecond);

}  // namespace
