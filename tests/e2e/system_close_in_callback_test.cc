// A host's log callback removes a stream of its connection while library threads are inside
// host callbacks: the stream's own worker removes it and subscribes it again, or removes it and
// returns a little later; the workers of two streams remove each other; and a sink that holds
// its own lock for each line removes a stream while a host thread reads under that lock. Each
// removal returns, the server and the reads see it at once, and the destroy ends every thread
// the connection started.

#include <gtest/gtest.h>
#include <pthread.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdarg>
#include <cstdint>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <ostream>
#include <string>
#include <thread>

#include "system_host.h"
#include "testsfu/sfu_wire.h"
#include "vexnet/vexnet.h"

namespace systest {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

// The name the library gives a subscription's worker, cut to the 15 characters Linux keeps.
constexpr const char* kWorkerName = "RemoteStateChec";

enum class Removal {
    // B's worker unsubscribes B, subscribes it again and returns once the server has the new
    // subscribe, 30 ms later at least.
    kResubscribe,
    // B's worker unsubscribes B and returns 10 ms later.
    kSelf,
    // A's and B's workers, each inside its callback for the line it logs as it starts after an
    // outage, unsubscribe the other stream.
    kEachOther,
    // A thread that is none of B's, with the sink's own lock held, unsubscribes B for a line
    // logged as it is.
    kUnderSinkLock,
};

struct RemovalCase {
    const char* name;
    Removal removal;
};

void PrintTo(const RemovalCase& c, std::ostream* os) { *os << c.name; }

// The line a subscription's worker logs as it starts.
bool StartLine(const char* format) { return std::strncmp(format, "Running thread", 14) == 0; }

// Whether the calling thread renders a subscription's audio, whichever subscription it is.
bool OnRenderThread() {
    char name[16] = {};
    pthread_getname_np(pthread_self(), name, sizeof(name));
    return std::strcmp(name, "AJBThr") == 0;
}

// One subscribing connection with two streams: A, opened with the connection, and B, added to
// it. Its log callback removes streams as the case says, and a host thread reads it.
class TwoStreamHost : public CountingReader {
public:
    TwoStreamHost(Removal removal, const std::string& openUrl, std::string streamA,
                  std::string streamB)
        : mRemoval(removal),
          mOpenUrl(openUrl),
          mStreamA(std::move(streamA)),
          mStreamB(std::move(streamB)) {}

    ~TwoStreamHost() {
        StopReading();
        if (mHandle != nullptr) vex_net_destroy_connection(mHandle);
    }

    TwoStreamHost(const TwoStreamHost&) = delete;
    TwoStreamHost& operator=(const TwoStreamHost&) = delete;

    // Opens A and adds B; false with the reason on failure.
    bool Open(std::string* why) {
        net_conn_cfg_t cfg;
        net_conn_cfg_init(&cfg);
        cfg.log_callback = &TwoStreamHost::OnLog;
        cfg.log_opaque = this;
        cfg.local.audio_format = VEXNET_AUDIO_OPUS;
        cfg.local.aac_profile = 0;
        std::map<int, std::string> before = ProcessThreads();
        mHandle = vex_net_create_connection(&cfg);
        net_stream_cfg_t open = {0, mOpenUrl.c_str(), 0};
        if (mHandle == nullptr || vex_net_subscribe_open(mHandle, &open) != 1) {
            *why = "the subscribe open failed";
            return false;
        }
        mWorkerA = NewWorker(&before);
        if (vex_net_subscribe(mHandle, mStreamB.c_str(), true, true) != VEXNET_OK) {
            *why = "adding B failed";
            return false;
        }
        mWorkerB = NewWorker(&before);
        if (mWorkerA == 0 || mWorkerB == 0) {
            *why = "the streams' workers were not found";
            return false;
        }
        if (vex_net_get_uid_with_url(mHandle, mStreamA.c_str(), &mUidA) != VEXNET_OK ||
            vex_net_get_uid_with_url(mHandle, mStreamB.c_str(), &mUidB) != VEXNET_OK) {
            *why = "the streams' uids were not found";
            return false;
        }
        StartReading([this] { return ReadOnce(); });
        return true;
    }

    // `resubscribed`: whether the server has the subscribe that the resubscribing callback
    // waits for.
    void Arm(std::function<bool()> resubscribed) {
        mResubscribedAtServer = std::move(resubscribed);
        mArmed = true;
    }
    void* handle() const { return mHandle; }
    uint32_t uidA() const { return static_cast<uint32_t>(mUidA); }
    uint32_t uidB() const { return static_cast<uint32_t>(mUidB); }
    // Callbacks that began a removal, and those whose removal calls have all returned.
    int entered() const { return mEntered.load(); }
    int returned() const { return mReturned.load(); }
    Clock::time_point returnedAt() const {
        std::lock_guard<std::mutex> g(mLock);
        return mReturnedAt;
    }
    int removeResult() const { return mRemoveResult.load(); }
    int resubscribeResult() const { return mResubscribeResult.load(); }

    // Frames of B's first uid got by reads that began after its removal had returned.
    int readAfterRemoval() const { return mReadAfterRemoval.load(); }

private:
    static int OnLog(void* opaque, int, const char* format, va_list args) {
        return static_cast<TwoStreamHost*>(opaque)->Log(format, WorkerUid(format, args));
    }

    // The worker thread that appeared since `before`, which then takes it in.
    static int NewWorker(std::map<int, std::string>* before) {
        int found = 0;
        WaitUntil(
            [&] {
                for (const auto& thread : ProcessThreads()) {
                    if (before->count(thread.first) == 0 && thread.second == kWorkerName) {
                        found = thread.first;
                    }
                }
                return found != 0;
            },
            seconds(10));
        *before = ProcessThreads();
        return found;
    }

    // `worker`: the uid of the stream whose worker logs, when its start line told; else 0.
    int Log(const char* format, uint32_t worker) {
        // The case of a sink that serialises the lines of several threads holds its lock for
        // the whole line, whatever it does meanwhile.
        std::unique_lock<std::recursive_mutex> sink(mSinkLock, std::defer_lock);
        if (mRemoval == Removal::kUnderSinkLock) sink.lock();
        if (!mArmed) return 0;
        // The worker threads found at the open, or the ones that a session restart started.
        const int tid = ThreadId();
        const bool onA = tid == mWorkerA || static_cast<int>(worker) == mUidA;
        const bool onB = tid == mWorkerB || static_cast<int>(worker) == mUidB;
        switch (mRemoval) {
            case Removal::kResubscribe:
                if (onB && !mActed.exchange(true)) {
                    ++mEntered;
                    mRemoveResult = vex_net_unsubscribe(mHandle, mStreamB.c_str());
                    mResubscribeResult = vex_net_subscribe(mHandle, mStreamB.c_str(), true, true);
                    const auto earliest = Clock::now() + milliseconds(30);
                    WaitUntil(mResubscribedAtServer, seconds(2));
                    std::this_thread::sleep_until(earliest);
                    NoteReturn();
                }
                break;
            case Removal::kSelf:
                if (onB && !mActed.exchange(true)) {
                    ++mEntered;
                    mRemoveResult = vex_net_unsubscribe(mHandle, mStreamB.c_str());
                    mRemoved = true;
                    std::this_thread::sleep_for(milliseconds(10));
                    NoteReturn();
                }
                break;
            case Removal::kEachOther: {
                if ((!onA && !onB) || !StartLine(format)) break;
                std::atomic<bool>& acted = onA ? mActedA : mActedB;
                if (acted || !MeetTheOtherWorker()) break;
                acted = true;
                ++mEntered;
                const int rc = vex_net_unsubscribe(mHandle, (onA ? mStreamB : mStreamA).c_str());
                if (rc != VEXNET_OK) mRemoveResult = rc;
                NoteReturn();
                break;
            }
            case Removal::kUnderSinkLock:
                if (!onB && !OnRenderThread() && LoggedAsItIs(format) && !mActed.exchange(true)) {
                    ++mEntered;
                    mRemoveResult = vex_net_unsubscribe(mHandle, mStreamB.c_str());
                    NoteReturn();
                }
                break;
        }
        return 0;
    }

    // Both workers inside their callbacks at once: true once the other one has come too, false
    // when it has not within 2 s (the next line tries again).
    bool MeetTheOtherWorker() {
        std::unique_lock<std::mutex> g(mMeetLock);
        ++mArrived;
        mMet.notify_all();
        if (mMet.wait_for(g, seconds(2), [&] { return mArrived >= 2; })) return true;
        --mArrived;
        return false;
    }

    void NoteReturn() {
        {
            std::lock_guard<std::mutex> g(mLock);
            mReturnedAt = Clock::now();
        }
        ++mReturned;
    }

    // 1 with a frame, which it counts and frees, else 0.
    int ReadOnce() {
        const bool removed = mRemoved.load();
        lur_frame* f = nullptr;
        int got = 0;
        {
            std::unique_lock<std::recursive_mutex> sink(mSinkLock, std::defer_lock);
            if (mRemoval == Removal::kUnderSinkLock) sink.lock();
            got = vex_net_read(mHandle, 1, &f);
        }
        if (got != 1 || f == nullptr) return 0;
        if (removed && f->uid == static_cast<uint32_t>(mUidB)) ++mReadAfterRemoval;
        return Take(got, f);
    }

    const Removal mRemoval;
    const std::string mOpenUrl;
    const std::string mStreamA;
    const std::string mStreamB;
    net_connection_t* mHandle = nullptr;
    int mWorkerA = 0;
    int mWorkerB = 0;
    int mUidA = 0;
    int mUidB = 0;
    std::recursive_mutex mSinkLock;
    std::function<bool()> mResubscribedAtServer;
    std::atomic<bool> mArmed{false};
    // The single removal of the other cases has been made, and each worker's of this one.
    std::atomic<bool> mActed{false};
    std::atomic<bool> mActedA{false};
    std::atomic<bool> mActedB{false};
    std::atomic<int> mEntered{0};
    std::atomic<int> mReturned{0};
    std::atomic<int> mRemoveResult{VEXNET_OK};
    std::atomic<int> mResubscribeResult{VEXNET_OK};
    std::atomic<bool> mRemoved{false};
    std::atomic<int> mReadAfterRemoval{0};
    std::mutex mMeetLock;
    std::condition_variable mMet;
    int mArrived = 0;
    mutable std::mutex mLock;
    Clock::time_point mReturnedAt;
};

// The subscribes and stops the server got for `url` from record `from` on, in order.
std::string Requests(const testsfu::TestSfu& sfu, const std::string& url, size_t from) {
    std::string out;
    for (const testsfu::Received& r : sfu.Records()) {
        if (r.seq < from || !r.msg || r.msg->kind != testsfu::kRequest || r.msg->url != url) {
            continue;
        }
        if (r.msg->subtype == testsfu::kSub) out += "subscribe, ";
        if (r.msg->subtype == testsfu::kStop) out += "stop, ";
    }
    return out;
}

class SystemCloseInCallback : public ::testing::TestWithParam<RemovalCase> {};

TEST_P(SystemCloseInCallback, TheRemovalReturnsTakesEffectAtOnceAndTheDestroyEndsEveryThread) {
    const RemovalCase& c = GetParam();
    Watchdog watchdog;
    watchdog.Stage("opening the connections", seconds(60));
    LoopbackServer server;
    const std::map<int, std::string> threadsBefore = ProcessThreads();
    const std::string streamA = "rtmp://127.0.0.1/live/close-a";
    const std::string streamB = "rtmp://127.0.0.1/live/close-b";
    std::unique_ptr<Publisher> pubs[2] = {std::make_unique<Publisher>(server.Url("close-a")),
                                          std::make_unique<Publisher>(server.Url("close-b"))};
    for (auto& pub : pubs) {
        ASSERT_TRUE(pub->ok()) << pub->error();
        // A new subscription gets its first picture soon.
        pub->SetKeyFrameInterval(1);
        pub->AnswerPictureRequests();
        pub->Start();
    }
    auto host = std::make_unique<TwoStreamHost>(c.removal, server.Url("close-a"), streamA, streamB);
    std::string why;
    ASSERT_TRUE(host->Open(&why)) << why;

    watchdog.Stage("media of both streams", seconds(60));
    ASSERT_TRUE(WaitUntil(
        [&] {
            return host->Read(host->uidA()).video >= 30 && host->Read(host->uidB()).video >= 30;
        },
        seconds(30)))
        << "video read of A: " << host->Read(host->uidA()).video
        << ", of B: " << host->Read(host->uidB()).video;
    if (c.removal == Removal::kSelf) {
        // Two streams that play pass the check made below: a pause leaves frames waiting, which
        // the reads then take in a row.
        ASSERT_GE(host->DrainAfterPause(), 10)
            << "frames read before a read returned 0, after 500 ms unread, before the removal";
    }
    const size_t records = server.sfu().RecordCount();
    host->Arm([&] {
        return server.sfu()
            .WaitFor(
                [&](const testsfu::Received& r) {
                    return r.Is(testsfu::kSub, testsfu::kRequest) && r.msg->url == streamB;
                },
                milliseconds(0), records)
            .has_value();
    });
    // An outage of the server ends the session, and the new one starts both workers anew, so
    // that both log their start lines at once.
    const bool outage = c.removal == Removal::kEachOther;
    server.sfu().SetSilent(outage);

    watchdog.Stage(std::string("a worker's line to the removing callback, ") + c.name, seconds(40));
    ASSERT_TRUE(WaitUntil([&] { return host->entered() > 0; }, seconds(30)))
        << "no line of the worker reached the callback";
    server.sfu().SetSilent(false);
    const int removals = c.removal == Removal::kEachOther ? 2 : 1;
    // A removal that hangs ends the test here, with the stage's name.
    watchdog.Stage(std::string("the removal in the callback, ") + c.name, seconds(15));
    WaitUntil([&] { return host->returned() >= removals; }, seconds(30));
    EXPECT_EQ(VEXNET_OK, host->removeResult());

    switch (c.removal) {
        case Removal::kResubscribe: {
            EXPECT_EQ(VEXNET_OK, host->resubscribeResult());
            int uid = 0;
            EXPECT_EQ(VEXNET_OK, vex_net_get_uid_with_url(host->handle(), streamB.c_str(), &uid));
            EXPECT_NE(static_cast<int>(host->uidB()), uid);
            // The old stream's stop reached the server before the new subscribe, so the new
            // subscription plays within a key frame interval and a buffering.
            const auto deadline = host->returnedAt() + seconds(3);
            const uint32_t now = static_cast<uint32_t>(uid);
            EXPECT_TRUE(
                WaitUntil([&] { return host->Read(now).video >= 10; },
                          std::chrono::duration_cast<milliseconds>(deadline - Clock::now())))
                << "video of the new subscription read within 3 s: " << host->Read(now).video
                << "; the server got for the stream: " << Requests(server.sfu(), streamB, records);
            break;
        }
        case Removal::kSelf: {
            int uid = 0;
            EXPECT_EQ(VEXNET_EFAIL,
                      vex_net_get_uid_with_url(host->handle(), streamB.c_str(), &uid));
            lur_worker_demux_info info;
            std::memset(&info, 0, sizeof(info));
            EXPECT_NE(VEXNET_OK, vex_net_get_stream_info(host->handle(), 1, host->uidB(), &info));
            // Each read takes a frame while A has some waiting, however the round-robin turns.
            for (int i = 0; i < 3; ++i) {
                const int run = host->DrainAfterPause();
                EXPECT_GE(run, 10) << "frames read before a read returned 0, after A was left "
                                      "unread for 500 ms, drain "
                                   << i;
            }
            EXPECT_EQ(0, host->readAfterRemoval()) << "frames of the removed stream read after "
                                                      "its removal returned";
            break;
        }
        case Removal::kEachOther:
            for (const std::string& stream : {streamA, streamB}) {
                int uid = 0;
                EXPECT_EQ(VEXNET_EFAIL,
                          vex_net_get_uid_with_url(host->handle(), stream.c_str(), &uid))
                    << stream;
            }
            break;
        case Removal::kUnderSinkLock: {
            // The reads go on under the sink's lock.
            const int before = host->Read(host->uidA()).video;
            EXPECT_TRUE(WaitUntil([&] { return host->Read(host->uidA()).video >= before + 30; },
                                  seconds(10)))
                << "video of A read after the removal: " << host->Read(host->uidA()).video - before;
            break;
        }
    }

    watchdog.Stage(std::string("destroying the connections, ") + c.name, seconds(60));
    host.reset();
    for (auto& pub : pubs) pub.reset();
    EXPECT_EQ("", ThreadsLeftSince(threadsBefore, milliseconds(500)))
        << "threads still running after every connection was destroyed";
}

INSTANTIATE_TEST_SUITE_P(
    Rows, SystemCloseInCallback,
    ::testing::Values(RemovalCase{"ResubscribeFromTheOwnWorker", Removal::kResubscribe},
                      RemovalCase{"SelfRemovalThatReturnsLater", Removal::kSelf},
                      RemovalCase{"TwoWorkersRemoveEachOther", Removal::kEachOther},
                      RemovalCase{"RemovalUnderTheSinksLock", Removal::kUnderSinkLock}),
    [](const ::testing::TestParamInfo<RemovalCase>& info) { return info.param.name; });

}  // namespace
}  // namespace systest
