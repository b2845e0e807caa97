// A host process frozen (SIGSTOP) and resumed (SIGCONT), as a debugger, a suspended laptop or
// an overloaded machine does to it: after each resume it plays audio at real-time pace, not
// everything the freeze held back at once, and video flows again, whether or not its
// sessions started anew meanwhile.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "system_host.h"

extern char** environ;

namespace systest {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

// What the host had read at one moment, as it reports it.
struct Report {
    int64_t at_ms = 0;  // steady clock, shared by both processes
    int64_t audio_ms = 0;
    int video = 0;
    int sessions = 0;
    int pub_sessions = 0;
};

int64_t NowMs() {
    return std::chrono::duration_cast<milliseconds>(Clock::now().time_since_epoch()).count();
}

// The host program as a child process, its reports collected by a thread of the test.
class HostProcess {
public:
    explicit HostProcess(const std::string& url) {
        int in[2];
        int out[2];
        // Not inherited by hosts spawned later: a host's input must close when this one does.
        if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0) return;
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, in[0], 0);
        posix_spawn_file_actions_adddup2(&actions, out[1], 1);
        posix_spawn_file_actions_addclose(&actions, in[1]);
        posix_spawn_file_actions_addclose(&actions, out[0]);
        std::string path = VEX_FREEZE_HOST;
        std::string arg = url;
        char* argv[] = {&path[0], &arg[0], nullptr};
        if (posix_spawn(&mPid, path.c_str(), &actions, nullptr, argv, environ) != 0) mPid = -1;
        posix_spawn_file_actions_destroy(&actions);
        close(in[0]);
        close(out[1]);
        mStdin = in[1];
        mStdout = fdopen(out[0], "r");
        mReader = std::thread([this] { Read(); });
    }

    ~HostProcess() {
        if (mPid > 0) {
            kill(mPid, SIGCONT);
            // Its standard input closing ends the host.
            close(mStdin);
            int status = 0;
            waitpid(mPid, &status, 0);
        }
        if (mReader.joinable()) mReader.join();
        if (mStdout != nullptr) fclose(mStdout);
    }

    bool ok() const { return mPid > 0; }
    void Freeze() { kill(mPid, SIGSTOP); }
    void Resume() { kill(mPid, SIGCONT); }

    std::vector<Report> Reports() const {
        std::lock_guard<std::mutex> g(mLock);
        return mReports;
    }
    Report Last() const {
        std::lock_guard<std::mutex> g(mLock);
        return mReports.empty() ? Report{} : mReports.back();
    }

private:
    void Read() {
        char line[256];
        while (mStdout != nullptr && fgets(line, sizeof(line), mStdout) != nullptr) {
            Report r;
            long long at = 0;
            long long audio = 0;
            if (std::sscanf(line, "%lld %lld %d %d %d", &at, &audio, &r.video, &r.sessions,
                            &r.pub_sessions) != 5) {
                continue;
            }
            r.at_ms = at;
            r.audio_ms = audio;
            std::lock_guard<std::mutex> g(mLock);
            mReports.push_back(r);
        }
    }

    pid_t mPid = -1;
    int mStdin = -1;
    FILE* mStdout = nullptr;
    std::thread mReader;
    mutable std::mutex mLock;
    std::vector<Report> mReports;
};

// The first report at or after `ms` that satisfies `done`, within the reports so far.
const Report* FirstFrom(const std::vector<Report>& reports, int64_t ms,
                        const std::function<bool(const Report&)>& done) {
    for (const Report& r : reports) {
        if (r.at_ms >= ms && done(r)) return &r;
    }
    return nullptr;
}

TEST(SystemFreeze, PlayoutGoesOnAtRealTimePaceAfterEachResume) {
    LoopbackServer server;
    // Heartbeats answered late: a freeze then often falls while an answer is on its way, and
    // whether a session outlives the freeze depends on which of its threads runs first after
    // the resume, so both cases come up.
    server.sfu().SetScript(testsfu::kHebt, testsfu::Script::Codes({testsfu::Reply{200, 900}}));
    HostProcess host(server.Url("freeze"));
    ASSERT_TRUE(host.ok());
    ASSERT_TRUE(WaitUntil([&] { return host.Last().video >= 60; }, seconds(60)));
    constexpr int64_t kWindowMs = 12000;
    for (const int64_t freezeMs : {int64_t{10000}, int64_t{30000}}) {
        SCOPED_TRACE(freezeMs);
        const Report before = host.Last();
        host.Freeze();
        // The freeze itself: nothing runs in the host meanwhile.
        std::this_thread::sleep_for(milliseconds(freezeMs));
        const int64_t resumed = NowMs();
        host.Resume();
        ASSERT_TRUE(WaitUntil([&] { return host.Last().at_ms >= resumed + kWindowMs; },
                              milliseconds(kWindowMs + 30000)));
        const std::vector<Report> reports = host.Reports();
        const Report* end =
            FirstFrom(reports, resumed + kWindowMs, [](const Report&) { return true; });
        ASSERT_NE(end, nullptr);
        std::ostringstream seen;
        seen << "player sessions " << before.sessions << " -> " << end->sessions
             << ", publisher sessions " << before.pub_sessions << " -> " << end->pub_sessions
             << ", audio " << end->audio_ms - before.audio_ms << " ms in " << end->at_ms - resumed
             << " ms after the resume";
        // Real-time pace: no more than the window, the half second a late render thread still
        // catches up and what was queued; and not far less either, even when the sessions
        // started anew.
        EXPECT_LE(end->audio_ms - before.audio_ms, end->at_ms - resumed + 1000) << seen.str();
        if (kCheckAudioQuality) {
            EXPECT_GE(end->audio_ms - before.audio_ms, end->at_ms - resumed - 4000) << seen.str();
        }
        // The video: once the first frame after the resume is read, 60 more follow within 3 s.
        const Report* first =
            FirstFrom(reports, resumed, [&](const Report& r) { return r.video > before.video; });
        ASSERT_NE(first, nullptr) << seen.str();
        const int sixty = first->video + 60;
        const Report* flowing =
            FirstFrom(reports, first->at_ms, [&](const Report& r) { return r.video >= sixty; });
        ASSERT_NE(flowing, nullptr) << seen.str();
        // Under ThreadSanitizer a loaded machine slows the whole path several times over; a
        // stalled video still takes far longer than the wider bound.
        EXPECT_LE(flowing->at_ms - first->at_ms, kCheckAudioQuality ? 3000 : 10000)
            << seen.str() << ", first frame " << first->at_ms - resumed << " ms after the resume";
    }
}

// One host frozen once: what it had read as it was frozen and once the window after the resume
// had passed.
struct FreezeRun {
    Report before;
    Report end;
    int64_t resumedMs = 0;
    std::string error;
};

FreezeRun FreezeOnce(int64_t freezeMs, int64_t windowMs) {
    FreezeRun run;
    LoopbackServer server;
    // Heartbeats answered late, as in the test above, so that some sessions outlive the freeze.
    server.sfu().SetScript(testsfu::kHebt, testsfu::Script::Codes({testsfu::Reply{200, 900}}));
    HostProcess host(server.Url("freeze"));
    if (!host.ok()) {
        run.error = "the host did not start";
        return run;
    }
    if (!WaitUntil([&] { return host.Last().video >= 60; }, seconds(60))) {
        run.error = "no video before the freeze";
        return run;
    }
    run.before = host.Last();
    const int64_t frozenMs = NowMs();
    host.Freeze();
    std::this_thread::sleep_for(milliseconds(freezeMs));
    run.resumedMs = NowMs();
    host.Resume();
    if (!WaitUntil([&] { return host.Last().at_ms >= run.resumedMs + windowMs; },
                   milliseconds(windowMs + 30000))) {
        run.error = "the host stopped reporting after the resume";
        return run;
    }
    const std::vector<Report> reports = host.Reports();
    // A host that went on reporting was not stopped: it played through the "freeze", and its
    // audio and sessions say nothing about one.
    const Report* during = FirstFrom(reports, frozenMs + 100, [](const Report&) { return true; });
    if (during != nullptr && during->at_ms < run.resumedMs) {
        run.error = "the host was not stopped: it reported " +
                    std::to_string(during->at_ms - frozenMs) + " ms into the freeze";
        return run;
    }
    const Report* end =
        FirstFrom(reports, run.resumedMs + windowMs, [](const Report&) { return true; });
    if (end == nullptr) {
        run.error = "no report after the window";
        return run;
    }
    run.end = *end;
    return run;
}

int EnvCount(const char* name, int otherwise) {
    const char* text = std::getenv(name);
    return text != nullptr && std::atoi(text) > 0 ? std::atoi(text) : otherwise;
}

// A long run for scripts/soak --freeze, not for CI: a minute a run, and whether a player's
// session outlives a 30 s freeze is a race after the resume that few runs win. A few hosts are
// frozen at once, each worker starting its next run as its last one ends (their first runs
// staggered, so the resumes do not all fall together), until enough players kept their
// sessions or the runs run out; no run may read more than 23 s of audio in the 20 s after its
// resume.
TEST(SystemFreeze, DISABLED_PlayersThatKeepTheirSessionGoOnAtRealTimePace) {
    constexpr int64_t kFreezeMs = 30000;
    constexpr int64_t kWindowMs = 20000;
    constexpr int64_t kMostAudioMs = 23000;
    const int atOnce = EnvCount("VEX_FREEZE_SOAK_AT_ONCE", 4);
    const int maxRuns = EnvCount("VEX_FREEZE_SOAK_MAX_RUNS", 200);
    const int wantKept = EnvCount("VEX_FREEZE_SOAK_KEPT", 1);
    std::mutex lock;
    int started = 0;
    int kept = 0;
    std::vector<FreezeRun> done;
    const auto work = [&](int worker) {
        std::this_thread::sleep_for(milliseconds(worker * (kFreezeMs + kWindowMs) / atOnce));
        for (;;) {
            {
                std::lock_guard<std::mutex> g(lock);
                if (kept >= wantKept || started >= maxRuns) {
                    return;
                }
                ++started;
            }
            const FreezeRun r = FreezeOnce(kFreezeMs, kWindowMs);
            std::lock_guard<std::mutex> g(lock);
            done.push_back(r);
            if (!r.error.empty()) {
                std::printf("freeze run %zu: %s\n", done.size(), r.error.c_str());
                continue;
            }
            const bool keptSession = r.end.sessions == r.before.sessions;
            kept += keptSession ? 1 : 0;
            std::printf(
                "freeze run %zu: player sessions %d -> %d (%s), publisher %d -> %d, audio "
                "%lld ms in %lld ms after the resume\n",
                done.size(), r.before.sessions, r.end.sessions,
                keptSession ? "kept" : "started anew", r.before.pub_sessions, r.end.pub_sessions,
                static_cast<long long>(r.end.audio_ms - r.before.audio_ms),
                static_cast<long long>(r.end.at_ms - r.resumedMs));
            std::fflush(stdout);
        }
    };
    std::vector<std::thread> workers;
    for (int i = 0; i < atOnce; ++i) {
        workers.emplace_back(work, i);
    }
    for (std::thread& t : workers) {
        t.join();
    }
    int64_t least = INT64_MAX;
    int64_t most = 0;
    for (size_t i = 0; i < done.size(); ++i) {
        const FreezeRun& r = done[i];
        EXPECT_EQ(r.error, "") << "freeze run " << i + 1;
        if (!r.error.empty()) {
            continue;
        }
        const int64_t audio = r.end.audio_ms - r.before.audio_ms;
        least = std::min(least, audio);
        most = std::max(most, audio);
        EXPECT_LE(audio, kMostAudioMs) << "freeze run " << i + 1 << ", player sessions "
                                       << r.before.sessions << " -> " << r.end.sessions;
    }
    std::printf(
        "freeze soak: %zu runs, %d kept the player's session, audio read in the %lld ms after "
        "the resume %lld to %lld ms\n",
        done.size(), kept, static_cast<long long>(kWindowMs),
        static_cast<long long>(least == INT64_MAX ? 0 : least), static_cast<long long>(most));
    EXPECT_GE(kept, wantKept) << "too few players kept their session in " << done.size() << " runs";
}

}  // namespace
}  // namespace systest
