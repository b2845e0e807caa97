// Signalling client against the loopback media server: how long a queued command takes to
// reach the wire, how regular the heartbeats are, and how late a silent server is noticed.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

#include "signalling/vex_qorm.h"
#include "testsfu/test_sfu.h"

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// Turns client callbacks into moments a benchmark can wait for. The mutex guards both flags and
// both times, and the flags are never reset, so one listener serves one connection.
class TimingListener : public vexqorm::Listener {
public:
    void OnMessage(const vexqorm::MsgParam* msg) override {
        std::lock_guard<std::mutex> lock(mLock);
        if (msg->type == vexqorm::kMsgConnResult) {
            // The time is taken inside the callback, so the delay until the waiting thread wakes
            // up is not measured.
            mConnectedAt = Clock::now();
            mConnected = true;
        } else if (msg->type == vexqorm::kMsgErrorWarning) {
            mTimeoutAt = Clock::now();
            mTimedOut = true;
        }
        mChanged.notify_all();
    }
    void OnRtpRtcpPacket(const unsigned char*, int) override {}

    // The flag is the wait condition, so a result that came before the call is still seen. When
    // the wait fails, the output is a default time point and must not be used.
    bool WaitConnected(Clock::time_point* at) {
        std::unique_lock<std::mutex> lock(mLock);
        const bool ok = mChanged.wait_for(lock, 3s, [&] { return mConnected; });
        *at = mConnectedAt;
        return ok;
    }
    bool WaitTimeout(Clock::time_point* at) {
        std::unique_lock<std::mutex> lock(mLock);
        // Ten seconds leave ample room beyond the 4000 ms that the time-out benchmark expects.
        const bool ok = mChanged.wait_for(lock, 10s, [&] { return mTimedOut; });
        *at = mTimeoutAt;
        return ok;
    }

private:
    std::mutex mLock;
    std::condition_variable mChanged;
    bool mConnected = false;
    bool mTimedOut = false;
    Clock::time_point mConnectedAt;
    Clock::time_point mTimeoutAt;
};

// Owns a running server and a client aimed at it. The listener is only borrowed, so callers
// declare it before the session and it is destroyed afterwards.
struct Session {
    explicit Session(TimingListener* listener) {
        // The server starts first because its port goes into the URL the client is created with.
        sfu.Start();
        url.mUrl = "rtmp://bench/live/s";
        url.mIp = "127.0.0.1";
        url.mPort = std::to_string(sfu.port()).c_str();
        client = vexqorm::VexQorm::Create(&ctx, listener, url);
    }
    ~Session() {
        // The client goes before the server stops and before the context it was created with is
        // destroyed.
        vexqorm::VexQorm::Destroy(client);
        sfu.Stop();
    }
    // Returns false both when the command is refused and when no result arrives within three
    // seconds.
    bool Connect(TimingListener* listener, Clock::time_point* at) {
        vexqorm::SigCmdConnParam cmd("0");
        cmd.mUrl = url.mUrl;
        return client->QueueCommand(&cmd) && listener->WaitConnected(at);
    }

    testsfu::TestSfu sfu;
    vexqorm::EngineServiceContext ctx{"bench"};
    vexqorm::SfuUrl url;
    vexqorm::VexQorm* client = nullptr;
};

double Ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

void BM_CommandQueueToWire(benchmark::State& state) {
    TimingListener listener;
    Session session(&listener);
    Clock::time_point connected;
    if (!session.Connect(&listener, &connected)) {
        state.SkipWithError("no connect result");
        return;
    }
    vexqorm::SigCmdStopParam stop("00000001");
    stop.mUrl = "rtmp://bench/live/s";
    for (auto _ : state) {
        // Marks the end of the existing records so that the wait does not match the stop request
        // of an earlier iteration.
        const size_t mark = session.sfu.RecordCount();
        const Clock::time_point start = Clock::now();
        session.client->QueueCommand(&stop);
        auto seen =
            session.sfu.WaitFor(testsfu::IsMsg(testsfu::kStop, testsfu::kRequest), 2s, mark);
        if (!seen) {
            state.SkipWithError("request never arrived");
            return;
        }
        // The end time is the one stored in the server's record, so the wake-up of this thread is
        // left out. This works only together with UseManualTime in the registration.
        state.SetIterationTime(std::chrono::duration<double>(seen->at - start).count());
    }
}
BENCHMARK(BM_CommandQueueToWire)->UseManualTime()->Unit(benchmark::kMicrosecond)->Iterations(200);

void BM_HeartbeatPeriod(benchmark::State& state) {
    for (auto _ : state) {
        TimingListener listener;
        Session session(&listener);
        Clock::time_point connected;
        if (!session.Connect(&listener, &connected)) {
            state.SkipWithError("no connect result");
            return;
        }
        const int beats = 6;
        // Six beats give five periods. The outcome of the wait is not tested here; the periods
        // come from whatever was recorded, and fewer than two beats end in the error below.
        session.sfu.WaitForCount(testsfu::IsMsg(testsfu::kHebt, testsfu::kRequest), beats, 10s);
        std::vector<Clock::time_point> at;
        for (const auto& r : session.sfu.Records()) {
            if (r.Is(testsfu::kHebt, testsfu::kRequest)) {
                at.push_back(r.at);
            }
        }
        std::vector<double> gaps;
        for (size_t i = 1; i < at.size(); ++i) {
            gaps.push_back(Ms(at[i] - at[i - 1]));
        }
        if (gaps.empty()) {
            state.SkipWithError("no heartbeats");
            return;
        }
        // At least one gap means at least two beats, so at[0] exists.
        state.counters["first_after_connect_ms"] = Ms(at[0] - connected);
        state.counters["min_period_ms"] = *std::min_element(gaps.begin(), gaps.end());
        state.counters["max_period_ms"] = *std::max_element(gaps.begin(), gaps.end());
    }
}
BENCHMARK(BM_HeartbeatPeriod)->Unit(benchmark::kMillisecond)->Iterations(1);

void BM_TimeoutDetection(benchmark::State& state) {
    std::vector<double> lags;
    for (auto _ : state) {
        TimingListener listener;
        Session session(&listener);
        // Has to be set before connecting, so that not even the first heartbeat gets an answer.
        session.sfu.SetScript(testsfu::kHebt, testsfu::Script::NoAnswer());
        Clock::time_point connected;
        Clock::time_point timed_out;
        if (!session.Connect(&listener, &connected) || !listener.WaitTimeout(&timed_out)) {
            state.SkipWithError("no time-out");
            return;
        }
        // Lag is the time beyond 4000 ms after the connect result: a warning after 4130 ms gives
        // 130, and an earlier one gives a negative value.
        lags.push_back(Ms(timed_out - connected) - 4000.0);
    }
    // A failed iteration returns before this point, so lags holds one entry per iteration and is
    // not empty when dereferenced.
    state.counters["min_lag_ms"] = *std::min_element(lags.begin(), lags.end());
    state.counters["max_lag_ms"] = *std::max_element(lags.begin(), lags.end());
}
BENCHMARK(BM_TimeoutDetection)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace
