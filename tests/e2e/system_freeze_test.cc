// A host process frozen (SIGSTOP) and resumed (SIGCONT), as a debugger, a suspended laptop or
// an overloaded machine does to it: after each resume it plays audio at real-time pace, not
// everything the freeze held back at once, and video flows again, whether or not its
// sessions started anew meanwhile.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <limits.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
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

// Starts argv[0] with `actions` in a process group of its own, tied to the session through this
// process; -1 if it could not start.
pid_t SpawnInItsOwnGroup(char* const argv[], const posix_spawn_file_actions_t* actions) {
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETPGROUP);
    posix_spawnattr_setpgroup(&attributes, 0);
    pid_t pid = -1;
    if (posix_spawn(&pid, argv[0], actions, &attributes, argv, environ) != 0) {
        pid = -1;
    }
    posix_spawnattr_destroy(&attributes);
    return pid;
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
        // In the test's group it is hung up and continued, as the kernel does to a stopped
        // group that loses its last tie, when the shell that started the run exits during a
        // freeze; where hang-ups are ignored (nohup) it then plays through its "freeze".
        mPid = SpawnInItsOwnGroup(argv, &actions);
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
    pid_t pid() const { return mPid; }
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
    // The first freeze is short of the liveness limit, so the player keeps its session and the
    // pace is checked on that path too; the longer ones mostly start new sessions.
    constexpr int64_t kKeptFreezeMs = 1500;
    for (const int64_t freezeMs : {kKeptFreezeMs, int64_t{10000}, int64_t{30000}}) {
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
        if (freezeMs == kKeptFreezeMs) {
            EXPECT_EQ(end->sessions, before.sessions) << seen.str();
        }
        if (kCheckAudioQuality) {
            EXPECT_GE(end->audio_ms - before.audio_ms, end->at_ms - resumed - 4000) << seen.str();
        }
        // The video flows again: within the window, 60 frames are read within 3 s, all after
        // the resume. What comes at once is held from before the freeze, and a new session
        // takes a moment to bring a key frame; neither says anything of the pace.
        const int64_t most = kCheckAudioQuality ? 3000 : 10000;
        const Report* from = nullptr;
        const Report* flowing = nullptr;
        for (size_t i = 0, j = 0; i < reports.size() && flowing == nullptr; ++i) {
            if (reports[i].at_ms < resumed) continue;
            j = std::max(j, i);
            while (j < reports.size() && reports[j].video < reports[i].video + 60) ++j;
            if (j == reports.size()) break;
            if (reports[j].at_ms - reports[i].at_ms <= most) {
                from = &reports[i];
                flowing = &reports[j];
            }
        }
        // Under ThreadSanitizer a loaded machine slows the whole path several times over; a
        // stalled video still takes far longer than the wider bound.
        ASSERT_NE(flowing, nullptr) << seen.str() << ": no 60 frames within " << most << " ms";
        EXPECT_LE(flowing->at_ms, end->at_ms)
            << seen.str() << ", flowing from " << from->at_ms - resumed << " ms after the resume";
        // And it still flows as the window ends: the check above is met by the first seconds
        // after the resume, or by the burst of frames the publisher makes up for after a long
        // freeze, even when the video then stalls or slows down.
        const Report* last =
            FirstFrom(reports, end->at_ms - most, [](const Report&) { return true; });
        ASSERT_NE(last, nullptr);
        EXPECT_GE(end->video - last->video, 60)
            << seen.str() << ", in the window's last " << end->at_ms - last->at_ms << " ms";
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

// `stop` false leaves the host running through the "freeze", as a stop signal that missed it
// would.
FreezeRun FreezeOnce(int64_t freezeMs, int64_t windowMs, bool stop = true) {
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
    if (stop) host.Freeze();
    std::this_thread::sleep_for(milliseconds(freezeMs));
    run.resumedMs = NowMs();
    if (stop) host.Resume();
    if (!WaitUntil([&] { return host.Last().at_ms >= run.resumedMs + windowMs; },
                   milliseconds(windowMs + 30000))) {
        run.error = "the host stopped reporting after the resume";
        return run;
    }
    const std::vector<Report> reports = host.Reports();
    const Report* end =
        FirstFrom(reports, run.resumedMs + windowMs, [](const Report&) { return true; });
    if (end == nullptr) {
        run.error = "no report after the window";
        return run;
    }
    run.end = *end;
    // A host that went on reporting was not stopped: it played through the "freeze", so it
    // reads the freeze and the window both and keeps its sessions, which says nothing about a
    // freeze.
    const Report* during = FirstFrom(reports, frozenMs + 100, [](const Report&) { return true; });
    if (during != nullptr && during->at_ms < run.resumedMs) {
        run.error = "the host was not stopped: it reported " +
                    std::to_string(during->at_ms - frozenMs) + " ms into the freeze, and read " +
                    std::to_string(run.end.audio_ms - run.before.audio_ms) + " ms of audio in " +
                    std::to_string(run.end.at_ms - frozenMs) + " ms from the freeze on";
    }
    return run;
}

// The four soak runs once counted as bursts (49.4-50.0 s of audio in the 20 s after a 30 s
// freeze, each keeping its player's session) have the mark of a host that was not stopped:
// it reads the freeze and the window both, and its sessions never lapse. The soak tells such
// a run apart instead of counting it.
TEST(SystemFreeze, AHostThatWasNotStoppedIsToldApartFromAFreeze) {
    constexpr int64_t kFreezeMs = 3000;
    constexpr int64_t kWindowMs = 3000;
    const FreezeRun run = FreezeOnce(kFreezeMs, kWindowMs, false);
    ASSERT_NE(run.error.find("the host was not stopped"), std::string::npos) << run.error;
    EXPECT_EQ(run.end.sessions, run.before.sessions) << run.error;
    EXPECT_GE(run.end.audio_ms - run.before.audio_ms, kFreezeMs + kWindowMs - 1000) << run.error;
}

// The state letter of a process in /proc ('T' while it is stopped); 0 once it is gone.
char ProcessState(pid_t pid) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
    const size_t name_end = text.rfind(')');
    return name_end == std::string::npos || name_end + 2 >= text.size() ? 0 : text[name_end + 2];
}

// The launcher of the case below: starts a host, freezes it once it plays, says so on standard
// output ("frozen <host pid>") and keeps it frozen until its standard input closes.
TEST(SystemFreeze, DISABLED_LauncherKeepsItsHostFrozen) {
    LoopbackServer server;
    HostProcess host(server.Url("freeze"));
    ASSERT_TRUE(host.ok());
    ASSERT_TRUE(WaitUntil([&] { return host.Last().video >= 1; }, seconds(60)));
    host.Freeze();
    std::printf("frozen %d\n", static_cast<int>(host.pid()));
    std::fflush(stdout);
    char byte = 0;
    while (read(0, &byte, 1) > 0) {
    }
}

// A frozen host stays stopped when the shell that started the run exits meanwhile. In the
// launcher's process group it did not: a stopped group that loses its last tie to the session
// is hung up and continued by the kernel, so the host died, or under nohup played through its
// freeze (reading the freeze and the window both, with its session kept).
TEST(SystemFreeze, AFrozenHostStaysStoppedWhenTheShellThatStartedTheRunExits) {
    int go[2];
    int report[2];
    int hold[2];
    ASSERT_EQ(pipe2(go, O_CLOEXEC), 0);
    ASSERT_EQ(pipe2(report, O_CLOEXEC), 0);
    ASSERT_EQ(pipe2(hold, O_CLOEXEC), 0);
    char self[PATH_MAX] = {};
    ASSERT_GT(readlink("/proc/self/exe", self, sizeof(self) - 1), 0);
    // The "shell" is a job: a process group of its own, in which it starts the launcher (input
    // from `hold`, output to `report`); it exits once a line comes on `go`.
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, go[0], 0);
    posix_spawn_file_actions_adddup2(&actions, report[1], 1);
    posix_spawn_file_actions_adddup2(&actions, hold[0], 3);
    std::string sh = "/bin/sh";
    std::string dash_c = "-c";
    std::string script =
        "\"$0\" --gtest_also_run_disabled_tests "
        "--gtest_filter=SystemFreeze.DISABLED_LauncherKeepsItsHostFrozen <&3 3<&- & read -r line";
    char* argv[] = {&sh[0], &dash_c[0], &script[0], self, nullptr};
    const pid_t shell = SpawnInItsOwnGroup(argv, &actions);
    posix_spawn_file_actions_destroy(&actions);
    close(go[0]);
    close(report[1]);
    close(hold[0]);
    ASSERT_GT(shell, 0);
    FILE* out = fdopen(report[0], "r");
    int host = -1;
    char line[512];
    while (host <= 0 && fgets(line, sizeof(line), out) != nullptr) {
        std::sscanf(line, "frozen %d", &host);
    }
    // A stop signal takes effect a moment after it is sent.
    const bool stopped =
        host > 0 && WaitUntil([&] { return ProcessState(host) == 'T'; }, seconds(10));
    // The shell exits; by the time it is reaped its exit has done what it does to the groups.
    EXPECT_EQ(write(go[1], "\n", 1), 1);
    close(go[1]);
    int status = 0;
    waitpid(shell, &status, 0);
    const char state = host > 0 ? ProcessState(host) : 0;
    // The launcher ends once its input closes, and its host with it.
    close(hold[1]);
    while (fgets(line, sizeof(line), out) != nullptr) {
    }
    fclose(out);
    ASSERT_GT(host, 0) << "the launcher never froze its host";
    ASSERT_TRUE(stopped) << "the host never stopped";
    EXPECT_EQ(state, 'T') << "the host was not left stopped (state '" << state << "')";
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
