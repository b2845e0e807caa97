// Costs of the subscribing side: one received packet through a participant (copy,
// statistics, sync, jitter-buffer insert), the pieces of one worker turn (two NACK passes,
// transport-wide feedback, receiver reports), and how long the host's SetCurMediaTime waits
// while another participant's session break joins its worker.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "base/database.h"
#include "base/engine_service.h"
#include "participants/remote_participant.h"
#include "participants/session_controller.h"
#include "session/packet_statistics.h"
#include "session/qorm_transport.h"
#include "session/rtcp_feedback.h"
#include "signalling/settings.h"
#include "support/raw_rtp.h"
#include "support/subscribe_offer.h"
#include "testsfu/test_sfu.h"

namespace {

using namespace std::chrono_literals;

constexpr uint32_t kVideoSsrc = vextest::kOfferVideoSsrc;

bool WaitUntil(const std::function<bool()>& pred, std::chrono::milliseconds timeout = 5s) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!pred()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(1ms);
    }
    return true;
}

// A 1200-byte H.264 slice in a single-unit packet with the marker set.
std::vector<uint8_t> VideoRtp(uint16_t seq, uint32_t ts) {
    std::vector<uint8_t> slice(1200 - 12, 0x5A);
    slice[0] = 0x41;
    return vextest::RawRtp(0x80 | 100, seq, ts, kVideoSsrc, slice);
}

// A connected transport and one subscribed participant whose SSRC filter is installed.
class Subscriber {
public:
    Subscriber() {
        mStore.CreateTablesFor(0);
        mCtx.SetUserData(&mStore);
        // Video only: frames leave the jitter buffer by their wait, not against audio playback.
        testsfu::Script sub;
        sub.sdp = vextest::AudioAndVideoOffer();
        sub.sdp.audios.clear();
        mSfu.SetScript(testsfu::kSub, sub);
        mSfu.Start();
        mTransport = std::make_unique<vexqorm::QormTransport>(&mCtx);
        const std::string port = std::to_string(mSfu.port());
        mTransport->StartTransport("rtmp://sfu.example/live/bench", "127.0.0.1", port.c_str());
        WaitUntil([&] { return mTransport->GetConnState() == 2; });
        vexqorm::RemoteParticipantConfig config;
        mParticipant = std::make_unique<vexqorm::RemoteParticipant>(
            &mCtx, 11, mTransport.get(), "rtmp://sfu.example/live/bench", nullptr, config);
        mParticipant->Subscribe(true, true);
        mParticipant->OnSessionStarted();
        WaitUntil([&] { return mParticipant->GetSubscribeStateForTest() == 3; });
    }
    ~Subscriber() {
        mParticipant.reset();
        mTransport->StopTransport();
        mTransport.reset();
        mCtx.StopMessageOutput();
        mSfu.Stop();
    }

    vexqorm::EngineServiceContext mCtx{"bench"};
    Plexa::DatabaseManager mStore;
    testsfu::TestSfu mSfu;
    std::unique_ptr<vexqorm::QormTransport> mTransport;
    std::unique_ptr<vexqorm::RemoteParticipant> mParticipant;
};

// Batches of 256 packets routed by the transport and taken by the worker; per-packet time is
// the batch time over 256 (the worker's 5 ms sleep only comes when its queue is empty). The
// packets come faster than real time, so each batch starts on fresh receive objects (a
// session break and a new subscription, not timed) instead of a growing backlog.
void BM_ReceivePacket(benchmark::State& state) {
    Subscriber s;
    constexpr int kBatch = 256;
    uint16_t seq = 0;
    for (auto _ : state) {
        state.PauseTiming();
        s.mParticipant->OnSessionBroken();
        s.mParticipant->OnSessionStarted();
        WaitUntil([&] { return s.mParticipant->GetSubscribeStateForTest() == 3; });
        state.ResumeTiming();
        for (int i = 0; i < kBatch; ++i, ++seq) {
            const auto p = VideoRtp(seq, 3000u * seq);
            s.mTransport->OnRtpRtcpPacket(p.data(), static_cast<int>(p.size()));
        }
        while (s.mParticipant->QueuedPacketsForTest() > 0) {
            std::this_thread::yield();
        }
    }
    state.SetItemsProcessed(state.iterations() * kBatch);
}
BENCHMARK(BM_ReceivePacket)->Unit(benchmark::kMicrosecond)->UseRealTime();

// The pieces of one worker turn on the real classes it uses: an audio and a video NACK pass
// over a window with a few gaps, transport-wide feedback and both reports.
void BM_WorkerTurnPieces(benchmark::State& state) {
    vexqorm::EngineServiceContext ctx("bench");
    vexqorm::AVPacketsStatistcs stats(&ctx);
    for (uint16_t seq = 0; seq < 600; ++seq) {
        if (seq % 50 == 7) continue;
        const auto p = VideoRtp(seq, 3000u * seq);
        uint64_t useq = 0;
        uint64_t uts = 0;
        stats.onOneRtpPacket(p.data(), p.size(), false, &useq, &uts, OS_GetTickCount());
    }
    vexqorm::RemoteEstimator estimator;
    estimator.SetMediaSSRC(kVideoSsrc, &ctx);
    vexqorm::ReceiverReportBuilder report;
    report.SetMediaSSRC(kVideoSsrc);
    uint8_t buffer[1024];
    uint16_t tseq = 0;
    for (auto _ : state) {
        for (Plexa::PacketStatistcs* stat : {&stats.mAudioStat, &stats.mVideoStat}) {
            size_t asked = 0;
            for (uint16_t seq : stat->GetNackList()) {
                if (asked >= 253) break;
                asked += stat->update_nack_time(seq, OS_GetTickCount(), 20, 10000) ? 1 : 0;
            }
            benchmark::DoNotOptimize(asked);
        }
        for (int i = 0; i < 10; ++i) estimator.IncomingPacket(OS_GetTickCount(), tseq++);
        size_t length = 0;
        estimator.ProcessFeedBack(buffer, &length, sizeof(buffer));
        report.IncomingSRPacket(1, 2);
        length = 0;
        report.BuildRR(buffer, &length, sizeof(buffer), stats.mVideoStat);
        length = 0;
        report.BuildRRTR(buffer, &length, sizeof(buffer));
        benchmark::DoNotOptimize(buffer);
    }
}
BENCHMARK(BM_WorkerTurnPieces)->Unit(benchmark::kMicrosecond);

// A host thread calls SetCurMediaTime for one participant while the control thread breaks
// the session of all of them in a loop. Reported: the longest and the mean wait of the host
// call, and the longest single participant's session break (one worker stop and restart).
void BM_SetCurMediaTimeDuringBreak(benchmark::State& state) {
    const int participants = static_cast<int>(state.range(0));
    vexqorm::EngineServiceContext ctx("bench");
    Plexa::DatabaseManager store;
    store.CreateTablesFor(0);
    ctx.SetUserData(&store);
    auto controller = std::make_unique<vexqorm::SessionController>(&ctx, true);
    vexqorm::RemoteParticipantConfig config;
    std::vector<uint32_t> uids;
    for (int i = 0; i < participants; ++i) {
        const std::string url = "rtmp://sfu.example/live/b" + std::to_string(i);
        uids.push_back(controller->AddRemoteParticipant(url.c_str(), nullptr, config));
    }
    std::atomic<bool> stop{false};
    std::atomic<int64_t> longestBreakUs{0};
    std::thread control([&] {
        while (!stop) {
            const auto t0 = std::chrono::steady_clock::now();
            controller->OnSessionBroken();
            const auto us = std::chrono::duration_cast<std::chrono::microseconds>(
                                std::chrono::steady_clock::now() - t0)
                                .count() /
                            participants;
            longestBreakUs = std::max<int64_t>(longestBreakUs.load(), us);
        }
    });
    int64_t longest = 0;
    int64_t total = 0;
    for (auto _ : state) {
        const auto t0 = std::chrono::steady_clock::now();
        controller->SetCurMediaTime(uids.back(), 1000);
        const int64_t us = std::chrono::duration_cast<std::chrono::microseconds>(
                               std::chrono::steady_clock::now() - t0)
                               .count();
        longest = std::max(longest, us);
        total += us;
    }
    stop = true;
    control.join();
    controller.reset();
    ctx.StopMessageOutput();
    state.counters["max_wait_us"] = static_cast<double>(longest);
    state.counters["mean_wait_us"] =
        state.iterations() > 0 ? static_cast<double>(total) / state.iterations() : 0;
    state.counters["break_per_participant_us"] = static_cast<double>(longestBreakUs.load());
}
BENCHMARK(BM_SetCurMediaTimeDuringBreak)->Arg(1)->Arg(4)->Arg(8)->UseRealTime();

}  // namespace
