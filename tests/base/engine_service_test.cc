/*
 * Exercises the engine service context: its message queue, its log callback, its telemetry
 * records, and the parser that reads message text back. Messages reach the handler on another
 * thread, so the tests wait on a recorder before they look. A log line goes straight to the
 * callback when its thread holds no osal lock and nothing is ahead of it; otherwise it is held and
 * passed on later in order. Gates, atomic flags and delays bring about the timing a case needs,
 * and bounded waits turn a missing event into a failure.
 */
#include "base/engine_service.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <map>
#include <mutex>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "base/engine_messages.h"
#include "osal/osal.h"
#include "support/recording_sink.h"
#include "telemetry/kiv_client.h"

namespace {

using std::chrono::milliseconds;
using vexqorm::EngineService;
using vexqorm::EngineServiceContext;
using vextest::RecordingSink;

// An upper bound for waits that normally end as soon as their event arrives, so a large value
// costs time only when a test fails.
constexpr milliseconds kDeadline(10000);

TEST(EngineMessageTest, TextCarriesCodeTickModuleUidAndDescription) {
    EngineServiceContext ctx("test");
    RecordingSink sink;
    ctx.SetMsgHandler(&RecordingSink::OnMessage, &sink);

    // Reading the same clock before and after the post gives a range that the message's time must
    // fall into, whatever the speed of the machine.
    int64_t before = osal_get_time_ms();
    EngineService::PostEngineMessage(&ctx, vexqorm::kEngineMsgConnected, "transport", 0,
                                     "code:200");
    int64_t after = osal_get_time_ms();
    ASSERT_TRUE(sink.WaitForMessages(1, kDeadline));

    RecordingSink::Message m = sink.Messages()[0];
    EXPECT_EQ(vexqorm::kEngineMsgConnected, m.code);
    std::smatch match;
    // regex_match has to cover the whole text, so an extra field or a changed order fails as well.
    // The 20009 is the number behind kEngineMsgConnected.
    ASSERT_TRUE(std::regex_match(
        m.text, match,
        std::regex("code=20009,when=([0-9]+),where=transport,who=0,desc=\"code:200\"")))
        << m.text;
    int64_t when = std::stoll(match[1].str());
    EXPECT_LE(before, when);
    EXPECT_LE(when, after);
    // The length handed to the handler counts the terminating null, hence one more than the text.
    EXPECT_EQ(static_cast<int64_t>(m.text.size()) + 1, m.length);
}

// The time stamp says when it happened: after a correction of the system clock it reads the
// corrected clock, while the engine clock goes on undisturbed.
TEST(EngineMessageTest, TimeStampFollowsAStepOfTheWallClock) {
    EngineServiceContext ctx("test");
    RecordingSink sink;
    ctx.SetMsgHandler(&RecordingSink::OnMessage, &sink);
    size_t posted = 0;
    // One hour back, then one hour forward, in milliseconds: 60 * 60 * 1000 = 3600000.
    for (const int64_t step : {int64_t{-3600000}, int64_t{3600000}}) {
        SCOPED_TRACE(step);
        OS_StepWallClockForTest(step);
        const int64_t before = osal_get_time_ms();
        EngineService::PostEngineMessage(&ctx, vexqorm::kEngineMsgConnected, "transport", 0, "");
        const int64_t after = osal_get_time_ms();
        // The clock goes back to normal before the first assertion, because a failed ASSERT leaves
        // the test at once and would hand a shifted clock to the tests after it.
        OS_ResetWallClockForTest();
        // The recorder keeps the message of the first round, so the second round has to wait for
        // two.
        ASSERT_TRUE(sink.WaitForMessages(++posted, kDeadline));
        std::smatch match;
        const std::string text = sink.Messages().back().text;
        ASSERT_TRUE(std::regex_search(text, match, std::regex("when=([0-9]+),")));
        const int64_t when = std::stoll(match[1].str());
        EXPECT_LE(before, when);
        EXPECT_LE(when, after);
    }
}

TEST(EngineMessageTest, ModuleIsCutTo31CharactersOrNamedNa) {
    EngineServiceContext ctx("test");
    RecordingSink sink;
    ctx.SetMsgHandler(&RecordingSink::OnMessage, &sink);

    // Nine characters more than fit: the message must show the first 31 and go on with the next
    // field as usual.
    std::string module40(40, 'm');
    EngineService::PostEngineMessage(&ctx, 1, module40.c_str(), 11, "a:1");
    // An empty module and a null one both turn into "na", and a null description reads the same as
    // an empty one.
    EngineService::PostEngineMessage(&ctx, 2, "", -1, nullptr);
    EngineService::PostEngineMessage(&ctx, 3, nullptr, 1, "");
    // Delivery follows the order of posting, so one wait for all three lets the checks below go by
    // index.
    ASSERT_TRUE(sink.WaitForMessages(3, kDeadline));

    std::vector<RecordingSink::Message> msgs = sink.Messages();
    EXPECT_NE(std::string::npos, msgs[0].text.find(",where=" + std::string(31, 'm') + ",who=11,"));
    EXPECT_NE(std::string::npos, msgs[1].text.find(",where=na,who=-1,desc=\"\""));
    EXPECT_NE(std::string::npos, msgs[2].text.find(",where=na,who=1,desc=\"\""));
}

TEST(EngineMessageTest, NullContextIsIgnored) {
    EngineService::PostEngineMessage(nullptr, 1, "x", 0, "a:1");
    EngineService::PostMessageToKiv(nullptr, nullptr);
    EXPECT_EQ(nullptr, EngineService::GetUserData(nullptr));
    // With no context the result is -1, which differs from the 0 of a context whose logging is
    // switched off.
    EXPECT_EQ(-1, EngineService::MyPrintf(nullptr, EngineService::kLogError, "x"));
}

// Blocks in the handler on the first message until the test opens the gate.
struct BlockingHandler {
    vextest::Gate gate;
    std::atomic<bool> entered{false};
    RecordingSink sink;

    static int OnMessage(void* param, int code, void* text, int64_t length) {
        BlockingHandler* h = static_cast<BlockingHandler*>(param);
        // Set before the wait, so the test can tell that the first message has left the queue and
        // that later ones will pile up behind it.
        h->entered = true;
        // Longer than kDeadline, so the handler stays blocked for as long as a test may wait for
        // something else.
        h->gate.Wait(milliseconds(60000));
        return RecordingSink::OnMessage(&h->sink, code, text, length);
    }
};

bool WaitFor(const std::atomic<bool>& flag) {
    auto give_up = std::chrono::steady_clock::now() + kDeadline;
    while (!flag && std::chrono::steady_clock::now() < give_up) {
        std::this_thread::sleep_for(milliseconds(1));
    }
    // Reads the flag once more instead of reporting a timeout, so a flag set at the last moment
    // still counts.
    return flag;
}

// Lines a thread left to others may still be on their way to the callback.
bool WaitUntilPassedOn(EngineServiceContext& ctx) {
    auto give_up = std::chrono::steady_clock::now() + kDeadline;
    while (ctx.HoldsLines() && std::chrono::steady_clock::now() < give_up) {
        std::this_thread::sleep_for(milliseconds(1));
    }
    // Asks again after the loop, so lines passed on just as time ran out count as delivered.
    return !ctx.HoldsLines();
}

TEST(EngineMessageTest, BlockedHandlerLosesAllButTheNewest1001) {
    EngineServiceContext ctx("test");
    BlockingHandler handler;
    ctx.SetMsgHandler(&BlockingHandler::OnMessage, &handler);

    EngineService::PostEngineMessage(&ctx, 0, "q", 0, nullptr);
    // Message 0 must be inside the handler before the rest is posted; still queued, it would take
    // up one of the places that the test counts.
    ASSERT_TRUE(WaitFor(handler.entered));
    for (uint32_t code = 1; code <= 1500; ++code) {
        EngineService::PostEngineMessage(&ctx, code, "q", 0, nullptr);
    }
    handler.gate.Open();
    ASSERT_TRUE(handler.sink.WaitForMessages(1 + 1001, kDeadline));

    std::vector<RecordingSink::Message> msgs = handler.sink.Messages();
    ASSERT_EQ(1u + 1001u, msgs.size());
    EXPECT_EQ(0, msgs[0].code);
    for (size_t i = 1; i < msgs.size(); ++i) {
        // Of the codes 1 to 1500 the oldest 499 are lost. Index 1 therefore holds 499 + 1 = 500,
        // and index 1001 holds 1500, the last one posted.
        EXPECT_EQ(static_cast<int>(499 + i), msgs[i].code);
    }
}

TEST(EngineMessageTest, DestroyingAContextWhileItsHandlerDeliversWaitsAndDropsTheRest) {
    BlockingHandler handler;
    // Allocated with new so that another thread can run the destructor while this one keeps
    // control of the gate.
    auto* ctx = new EngineServiceContext("test");
    ctx->SetMsgHandler(&BlockingHandler::OnMessage, &handler);
    EngineService::PostEngineMessage(ctx, 1, "q", 0, nullptr);
    ASSERT_TRUE(WaitFor(handler.entered));
    for (uint32_t code = 2; code <= 5; ++code) {
        EngineService::PostEngineMessage(ctx, code, "q", 0, nullptr);
    }

    std::atomic<bool> destroyed{false};
    std::thread destroyer([&] {
        delete ctx;
        destroyed = true;
    });
    // Gives a destructor that fails to wait the time to finish and be caught. A slow start of the
    // thread can hide that fault but cannot make a correct run fail.
    std::this_thread::sleep_for(milliseconds(50));
    EXPECT_FALSE(destroyed);
    // The gate has to open before the join, since the destructor is waiting for the handler that
    // stands at this gate.
    handler.gate.Open();
    destroyer.join();

    std::vector<RecordingSink::Message> msgs = handler.sink.Messages();
    // No wait is needed: the context is gone, so nothing more can be delivered. Messages 2 to 5
    // were still queued and went with it.
    ASSERT_EQ(1u, msgs.size());
    EXPECT_EQ(1, msgs[0].code);
}

TEST(EngineMessageTest, ExplicitStopEndsDelivery) {
    EngineServiceContext ctx("test");
    RecordingSink sink;
    ctx.SetMsgHandler(&RecordingSink::OnMessage, &sink);
    EngineService::PostEngineMessage(&ctx, 1, "q", 0, nullptr);
    ASSERT_TRUE(sink.WaitForMessages(1, kDeadline));
    ctx.StopMessageOutput();
    // A second stop must do no harm, as the destructor will also run on a context that has been
    // stopped already.
    ctx.StopMessageOutput();
    EngineService::PostEngineMessage(&ctx, 2, "q", 0, nullptr);
    // Delivery has ended, so the count is final and can be read without waiting for a message that
    // should not come.
    EXPECT_EQ(1u, sink.Messages().size());
}

struct TaggedSink {
    RecordingSink sink;
    // Counts the calls in which a handler was given the other handler's parameter.
    std::atomic<int> mismatches{0};
};
// Globals, because each handler has to know the address it should receive without relying on the
// parameter under test.
TaggedSink g_first;
TaggedSink g_second;

int FirstHandler(void* param, int code, void* text, int64_t length) {
    if (param != &g_first) {
        ++g_first.mismatches;
    }
    return RecordingSink::OnMessage(&g_first.sink, code, text, length);
}

int SecondHandler(void* param, int code, void* text, int64_t length) {
    if (param != &g_second) {
        ++g_second.mismatches;
    }
    return RecordingSink::OnMessage(&g_second.sink, code, text, length);
}

TEST(EngineMessageTest, HandlerAndParameterChangeTogether) {
    EngineServiceContext ctx("test");
    std::atomic<bool> stop{false};
    std::thread poster([&] {
        while (!stop) {
            EngineService::PostEngineMessage(&ctx, 7, "q", 0, nullptr);
            std::this_thread::sleep_for(milliseconds(1));
        }
    });
    // Swaps both values over and over while another thread posts. If they could be read apart, a
    // message would now and then pair one handler with the other's sink.
    for (int i = 0; i < 400; ++i) {
        ctx.SetMsgHandler(&FirstHandler, &g_first);
        std::this_thread::yield();
        ctx.SetMsgHandler(&SecondHandler, &g_second);
        EXPECT_EQ(&g_second, ctx.GetMsgParam());
        // In 8 of the 400 rounds a pause leaves the settings alone for a while, so the delivery
        // thread gets to run between swaps.
        if (i % 50 == 0) {
            std::this_thread::sleep_for(milliseconds(45));
        }
    }
    stop = true;
    poster.join();
    // Stops delivery before the counts are read, so no handler can still be adding to them.
    ctx.StopMessageOutput();
    EXPECT_EQ(0, g_first.mismatches);
    EXPECT_EQ(0, g_second.mismatches);
}

// Does nothing but count, so the test can show that a callback which has been switched off or
// replaced is not called.
int CountingLog(void* user, int, const char*, va_list) {
    ++*static_cast<int*>(user);
    return 42;
}

TEST(EngineLogTest, SwitchAndCallbackDecideTheResult) {
    EngineServiceContext ctx("test");
    EXPECT_EQ(0, EngineService::MyPrintf(&ctx, EngineService::kLogError, "off"));

    ctx.SetLogFunc(true, nullptr, nullptr, false, false, false, EngineService::kLogInfo);
    // Logging that is on but has no callback gives -1, so the caller can tell it from logging that
    // is off.
    EXPECT_EQ(-1, EngineService::MyPrintf(&ctx, EngineService::kLogError, "no callback"));

    int calls = 0;
    ctx.SetLogFunc(true, &CountingLog, &calls, false, false, false, EngineService::kLogInfo);
    ctx.SetLogFunc(false, nullptr, nullptr, false, false, false, EngineService::kLogInfo);
    EXPECT_EQ(0, EngineService::MyPrintf(&ctx, EngineService::kLogError, "off again"));
    EXPECT_EQ(0, calls);

    RecordingSink sink;
    ctx.SetLogFunc(true, &RecordingSink::OnLog, &sink, false, false, false,
                   EngineService::kLogInfo);
    // The line arrives with its own level, kLogDetail, although SetLogFunc was given kLogInfo.
    EngineService::MyPrintf(&ctx, EngineService::kLogDetail, "late packet %d @%lld", 7, 123LL);
    ASSERT_EQ(1u, sink.Logs().size());
    EXPECT_EQ(EngineService::kLogDetail, sink.Logs()[0].level);
    EXPECT_EQ("late packet 7 @123", sink.Logs()[0].text);
    EXPECT_EQ(0, calls);
}

// What a log callback sees of each line, and whether the test held its locks then.
struct LockedLog {
    struct Line {
        int level;
        std::string text;
        // The format as the callback received it, which for a held line is not the one the caller
        // passed.
        std::string format;
        bool underLock;
    };
    std::vector<Line> lines;
    // A plain bool is enough only because this test logs from one thread and expects the callback
    // on that same thread.
    bool underLock = false;

    static int OnLog(void* user, int level, const char* format, va_list args) {
        auto* self = static_cast<LockedLog*>(user);
        char buf[256];
        vsnprintf(buf, sizeof(buf), format, args);
        self->lines.push_back({level, buf, format, self->underLock});
        return 0;
    }
};

// The host may call the library from its log callback, and such a call may wait for a lock the
// logging thread holds: a line logged under locks reaches the callback once the thread has
// released the last of them, in order, as the same text and level.
TEST(EngineLogTest, LinesLoggedUnderALockReachTheHostAfterTheLastRelease) {
    EngineServiceContext ctx("test");
    LockedLog log;
    ctx.SetLogFunc(true, &LockedLog::OnLog, &log, false, false, false, EngineService::kLogInfo);
    osal::mutex outer;
    osal::recursive_mutex inner;
    {
        // The library can take notice of a lock only if it goes through the osal types; it has no
        // way to see a std::mutex being held.
        osal::lock_guard<osal::mutex> a(outer);
        log.underLock = true;
        // The %% becomes one percent sign in the held text. When that text later serves as a
        // format itself the sign has to be doubled again, or it would start a conversion.
        EngineService::MyPrintf(&ctx, EngineService::kLogWarning, "first %d%%", 50);
        {
            osal::lock_guard<osal::recursive_mutex> b(inner);
            EngineService::MyPrintf(&ctx, EngineService::kLogError, "second %s", "line");
        }
        // Releasing the inner lock must not let the lines out, since the thread still holds the
        // outer one.
        EXPECT_TRUE(log.lines.empty());
        EngineService::MyPrintf(&ctx, EngineService::kLogDetail, "third");
        EXPECT_TRUE(log.lines.empty());
        // Cleared just before the outer lock goes. A line delivered earlier is recorded with true,
        // and one delivered during or after the release with false.
        log.underLock = false;
    }
    ASSERT_EQ(3u, log.lines.size());
    EXPECT_EQ(EngineService::kLogWarning, log.lines[0].level);
    EXPECT_EQ("first 50%", log.lines[0].text);
    EXPECT_EQ(EngineService::kLogError, log.lines[1].level);
    EXPECT_EQ("second line", log.lines[1].text);
    EXPECT_EQ(EngineService::kLogDetail, log.lines[2].level);
    EXPECT_EQ("third", log.lines[2].text);
    for (const LockedLog::Line& line : log.lines) {
        EXPECT_FALSE(line.underLock) << line.text;
    }
    // A held line's format prints the line itself.
    EXPECT_EQ("first 50%%", log.lines[0].format);
    // Without a lock the line goes to the host at once, with its own format.
    EngineService::MyPrintf(&ctx, EngineService::kLogInfo, "fourth %d", 4);
    ASSERT_EQ(4u, log.lines.size());
    EXPECT_EQ("fourth 4", log.lines[3].text);
    EXPECT_EQ("fourth %d", log.lines[3].format);
}

// A log callback that several threads may call at once, as slow as the test sets it: a line
// containing `blockOn` waits in it until `release` opens, and one containing `signalOn`
// opens `seen`.
struct SharedLog {
    // This and the two strings are set before the callback is installed and only read afterwards,
    // so they need no lock. The list of lines does, as several threads append to it.
    milliseconds delay{0};
    std::string blockOn;
    std::string signalOn;
    vextest::Gate release;
    vextest::Gate seen;
    std::mutex lock;
    std::vector<RecordingSink::LogLine> lines;

    static int OnLog(void* user, int level, const char* format, va_list args) {
        auto* self = static_cast<SharedLog*>(user);
        // Longer lines would be cut here. The longest that a test expects to get back has 1000
        // characters.
        char buf[2048];
        vsnprintf(buf, sizeof(buf), format, args);
        const std::string text(buf);
        {
            std::lock_guard<std::mutex> g(self->lock);
            // Recorded before the gates are touched, so a test that has seen `seen` open finds the
            // line in the list.
            self->lines.push_back({level, text});
        }
        // The check for an empty string is needed because find("") succeeds at position 0 and
        // would match each line.
        if (!self->signalOn.empty() && text.find(self->signalOn) != std::string::npos) {
            self->seen.Open();
        }
        if (!self->blockOn.empty() && text.find(self->blockOn) != std::string::npos) {
            // The wait and the sleep come after the list's lock is released, so Lines() and
            // callbacks on other threads are not held up.
            self->release.Wait(kDeadline);
        }
        std::this_thread::sleep_for(self->delay);
        return 0;
    }

    std::vector<RecordingSink::LogLine> Lines() {
        std::lock_guard<std::mutex> g(lock);
        return lines;
    }
};

std::string FloodLine(size_t i, size_t length) {
    std::string text = "flood " + std::to_string(i) + " ";
    text.resize(length, 'x');
    return text;
}

// While the callback is busy with another thread's line, a thread logs far more under one
// lock hold than the callback can take: what waits stays within the limits, and the lines
// past them are dropped and reported, after the last one kept.
TEST(EngineLogTest, AFloodUnderALockIsHeldWithinTheLimitsAndItsDropsReported) {
    struct Case {
        const char* what;
        size_t length;
        size_t flood;
        size_t kept;
    };
    // The short lines stop one below the line limit. For the long ones the byte limit is divided
    // by 1000, the length of one line. In the last case a single line is already one byte over the
    // limit, so none of the 30 is kept.
    const Case cases[] = {
        {"short lines fill the count", 40, 3000, EngineServiceContext::kHeldLinesLimit - 1},
        {"long lines fill the bytes", 1000, 3000, EngineServiceContext::kHeldBytesLimit / 1000},
        {"lines longer than the bytes", EngineServiceContext::kHeldBytesLimit + 1, 30, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        EngineServiceContext ctx("test");
        SharedLog log;
        log.blockOn = "busy";
        log.signalOn = "busy";
        ctx.SetLogFunc(true, &SharedLog::OnLog, &log, false, false, false, EngineService::kLogInfo);
        osal::mutex busyLock;
        std::thread busy([&] {
            osal::lock_guard<osal::mutex> g(busyLock);
            EngineService::MyPrintf(&ctx, EngineService::kLogInfo, "busy");
        });
        // The flood may start only when the callback is occupied; otherwise the lines could be
        // passed on as they come and the limits would not be reached.
        EXPECT_TRUE(log.seen.Wait(kDeadline));
        osal::mutex floodLock;
        {
            osal::lock_guard<osal::mutex> g(floodLock);
            for (size_t i = 0; i < c.flood; ++i) {
                EngineService::MyPrintf(&ctx, EngineService::kLogDetail, "%s",
                                        FloodLine(i, c.length).c_str());
            }
            // Checked at the fullest moment: the flood is complete, its lock is still held and the
            // callback is still blocked.
            EXPECT_LE(ctx.HeldLineCount(), EngineServiceContext::kHeldLinesLimit);
            EXPECT_LE(ctx.HeldTextBytes(), EngineServiceContext::kHeldBytesLimit);
            // Lets the busy thread out of the callback; without it the join below would last until
            // that wait gave up.
            log.release.Open();
        }
        busy.join();
        EXPECT_TRUE(WaitUntilPassedOn(ctx));
        EXPECT_EQ(0u, ctx.HeldLineCount());
        EXPECT_EQ(0u, ctx.HeldTextBytes());

        const std::vector<RecordingSink::LogLine> lines = log.Lines();
        // The busy line, the flood lines that were kept and one report, which has to be the last.
        ASSERT_EQ(1 + c.kept + 1, lines.size());
        EXPECT_EQ("busy", lines[0].text);
        for (size_t i = 0; i < c.kept; ++i) {
            EXPECT_EQ(FloodLine(i, c.length), lines[1 + i].text);
        }
        EXPECT_EQ(EngineService::kLogWarning, lines.back().level);
        // The report carries the exact number: with 30 lines and none kept it begins with "30 log
        // lines dropped".
        EXPECT_EQ(
            std::to_string(c.flood - c.kept) + " log lines dropped while the log callback was busy",
            lines.back().text);
        // Once the callback has caught up, lines get through again.
        {
            osal::lock_guard<osal::mutex> g(floodLock);
            EngineService::MyPrintf(&ctx, EngineService::kLogInfo, "after");
        }
        // Read without a wait: nothing else is pending, so the line must have reached the callback
        // by the time the lock is released.
        EXPECT_EQ("after", log.Lines().back().text);
    }
}

// A host call that logs under a lock while a library thread floods lines with a slow callback
// returns at once: it passes on no more than what goes before its own line. The flooding thread
// does not wait for the callback either; what it logs past the limits meanwhile is dropped and
// counted, and every line is either passed on, in its thread's order, or counted.
TEST(EngineLogTest, AHostCallReturnsPromptlyWhileAnotherThreadFloods) {
    EngineServiceContext ctx("test");
    SharedLog log;
    // At 2 ms a line the callback takes 500 lines a second at best, far fewer than a loop can log.
    log.delay = milliseconds(2);
    log.signalOn = "host";
    ctx.SetLogFunc(true, &SharedLog::OnLog, &log, false, false, false, EngineService::kLogInfo);
    std::atomic<bool> stop{false};
    // Written by the flooding thread and read here only after the join, so it needs no atomic.
    int flooded = 0;
    std::thread flooder([&] {
        // Starts once the host's first line is in the callback.
        if (!log.seen.Wait(kDeadline)) {
            return;
        }
        osal::mutex queueLock;
        for (; flooded < 2000 && !stop; ++flooded) {
            // Taken anew for each line, so each is logged under a lock and falls due at that
            // lock's release.
            osal::lock_guard<osal::mutex> g(queueLock);
            EngineService::MyPrintf(&ctx, EngineService::kLogWarning,
                                    "packet queue of user %d full", flooded);
        }
    });
    constexpr int kCalls = 10;
    osal::mutex hostLock;
    for (int call = 0; call < kCalls; ++call) {
        const auto start = std::chrono::steady_clock::now();
        {
            osal::lock_guard<osal::mutex> g(hostLock);
            EngineService::MyPrintf(&ctx, EngineService::kLogInfo, "host %d", call);
        }
        const auto took =
            std::chrono::duration_cast<milliseconds>(std::chrono::steady_clock::now() - start);
        // 50 ms leaves room for about 25 callbacks. A call that had to work off a queue of 100
        // lines would take at least 200 ms.
        EXPECT_LT(took.count(), 50) << "call " << call;
    }
    stop = true;
    flooder.join();
    ASSERT_TRUE(WaitUntilPassedOn(ctx));

    int lastHost = -1;
    int lastFlood = -1;
    int passed = 0;
    int dropped = 0;
    for (const RecordingSink::LogLine& line : log.Lines()) {
        int n = 0;
        if (sscanf(line.text.c_str(), "host %d", &n) == 1) {
            // Greater, not greater by one: dropped lines may leave gaps, but a line that is
            // repeated or out of order fails.
            EXPECT_GT(n, lastHost);
            lastHost = n;
            ++passed;
        } else if (sscanf(line.text.c_str(), "packet queue of user %d full", &n) == 1) {
            EXPECT_GT(n, lastFlood);
            lastFlood = n;
            ++passed;
        } else if (sscanf(line.text.c_str(), "%d log lines dropped while the log callback was busy",
                          &n) == 1) {
            // There may be several reports, each for its own run of dropped lines, so the numbers
            // are added up.
            dropped += n;
        } else {
            ADD_FAILURE() << line.text;
        }
    }
    // Each logged line has to show up once, as text or in a report: with the full flood that is 10
    // + 2000 = 2010.
    EXPECT_EQ(kCalls + flooded, passed + dropped);
    EXPECT_GE(lastHost, 0);
    EXPECT_GE(lastFlood, 0);
}

// Without a flood nothing is dropped: every line of every thread arrives, each thread's in the
// order it logged them, whether logged under locks, nested ones, or none.
TEST(EngineLogTest, LinesOfSeveralThreadsAllArriveInEachThreadsOrder) {
    EngineServiceContext ctx("test");
    SharedLog log;
    ctx.SetLogFunc(true, &SharedLog::OnLog, &log, false, false, false, EngineService::kLogInfo);
    constexpr int kThreads = 4;
    constexpr int kRounds = 60;
    osal::mutex outer;
    osal::recursive_mutex inner;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            // Numbers the lines of this thread without gaps, whichever way they are logged, so the
            // check below sees both losses and swaps.
            int n = 0;
            for (int round = 0; round < kRounds; ++round) {
                switch (round % 3) {
                    case 0:
                        EngineService::MyPrintf(&ctx, EngineService::kLogInfo, "t%d n%d", t, n++);
                        break;
                    case 1: {
                        osal::lock_guard<osal::recursive_mutex> b(inner);
                        EngineService::MyPrintf(&ctx, EngineService::kLogInfo, "t%d n%d", t, n++);
                        break;
                    }
                    default: {
                        osal::lock_guard<osal::mutex> a(outer);
                        EngineService::MyPrintf(&ctx, EngineService::kLogInfo, "t%d n%d", t, n++);
                        // The second lock is taken while the first is held, and a line is logged
                        // before and after that; both may go out only when `outer` is released.
                        osal::lock_guard<osal::recursive_mutex> b(inner);
                        EngineService::MyPrintf(&ctx, EngineService::kLogInfo, "t%d n%d", t, n++);
                        break;
                    }
                }
            }
        });
    }
    for (std::thread& thread : threads) {
        thread.join();
    }
    ASSERT_TRUE(WaitUntilPassedOn(ctx));

    std::vector<int> next(kThreads, 0);
    for (const RecordingSink::LogLine& line : log.Lines()) {
        int t = -1;
        int n = -1;
        ASSERT_EQ(2, sscanf(line.text.c_str(), "t%d n%d", &t, &n)) << line.text;
        ASSERT_TRUE(t >= 0 && t < kThreads) << line.text;
        // Equality leaves no room for gaps, because this test must not lose a line.
        EXPECT_EQ(next[t], n) << line.text;
        next[t] = n + 1;
    }
    for (int t = 0; t < kThreads; ++t) {
        // Three rounds log 1 + 1 + 2 = 4 lines, so 60 rounds give 60 / 3 * 4 = 80 for each thread.
        EXPECT_EQ(kRounds / 3 * 4, next[t]) << t;
    }
}

// A log callback may wait for a library thread, as a callback that unsubscribes joins the
// subscriber's worker. A line that thread logs under a lock meanwhile is left queued behind the
// callback's own line without a wait, so the join ends; the line then goes on in its place.
TEST(EngineLogTest, ALogCallbackThatJoinsALoggingThreadIsNotWaitedForWithoutEnd) {
    struct JoiningLog {
        EngineServiceContext* ctx = nullptr;
        std::mutex lock;
        std::vector<std::string> lines;
        std::atomic<bool> joined{false};

        static int OnLog(void* user, int, const char* format, va_list args) {
            auto* self = static_cast<JoiningLog*>(user);
            char buf[256];
            vsnprintf(buf, sizeof(buf), format, args);
            {
                // Released before the worker starts, because another thread that delivers a line
                // needs this mutex too.
                std::lock_guard<std::mutex> g(self->lock);
                self->lines.push_back(buf);
            }
            // Only the first line starts a worker. The others have to return here, or the worker's
            // own line would start another one.
            if (std::string(buf) != "join") {
                return 0;
            }
            std::thread worker([self] {
                // No other thread wants this lock; it is there so that the worker logs while
                // holding one.
                osal::mutex workerLock;
                osal::lock_guard<osal::mutex> g(workerLock);
                EngineService::MyPrintf(self->ctx, EngineService::kLogInfo, "worker");
            });
            const auto deadline = std::chrono::steady_clock::now() + kDeadline;
            // Waits until the worker's line is held, which shows that it was logged while this
            // callback was still running. The time limit lets the test go on to its checks if that
            // never happens.
            while (self->ctx->HeldLineCount() == 0 && std::chrono::steady_clock::now() < deadline) {
                std::this_thread::yield();
            }
            // A joiner that never returns would hang the test: a watchdog ends it instead.
            std::thread watchdog([self] {
                const auto end = std::chrono::steady_clock::now() + kDeadline;
                while (!self->joined && std::chrono::steady_clock::now() < end) {
                    std::this_thread::sleep_for(milliseconds(10));
                }
                if (!self->joined) {
                    fprintf(stderr, "the log callback's join of the logging thread hangs\n");
                    // A join takes no time limit, so ending the process is the way left to turn a
                    // hang into a visible failure.
                    std::abort();
                }
            });
            // Returns only if the worker did not wait for the callback, which is this very
            // function.
            worker.join();
            self->joined = true;
            watchdog.join();
            return 0;
        }

        std::vector<std::string> Lines() {
            std::lock_guard<std::mutex> g(lock);
            return lines;
        }
    };
    // Declared before the context and so destroyed after it, since the context calls back into
    // this object.
    JoiningLog log;
    EngineServiceContext ctx("test");
    log.ctx = &ctx;
    ctx.SetLogFunc(true, &JoiningLog::OnLog, &log, false, false, false, EngineService::kLogInfo);
    osal::mutex hostLock;
    {
        osal::lock_guard<osal::mutex> g(hostLock);
        EngineService::MyPrintf(&ctx, EngineService::kLogInfo, "join");
    }
    // True at this point only if the callback ran before the lock scope above was left, on the
    // host's own thread.
    EXPECT_TRUE(log.joined);
    {
        osal::lock_guard<osal::mutex> g(hostLock);
        EngineService::MyPrintf(&ctx, EngineService::kLogInfo, "after");
    }
    EXPECT_TRUE(WaitUntilPassedOn(ctx));
    EXPECT_EQ((std::vector<std::string>{"join", "worker", "after"}), log.Lines());
    EXPECT_EQ(0u, ctx.HeldLineCount());
}

// A worker logs its last lines, one under a lock, while the log callback is busy with another
// thread's line: blocked for longer than a worker would ever wait, or joining the worker, as a
// callback that unsubscribes joins the subscriber's worker. The worker ends at once, its lines
// reach the host in their place without any thread logging again, and a line logged later
// without a lock does not overtake them.
TEST(EngineLogTest, AWorkersLastLinesArriveInTheirPlaceWhileTheCallbackIsBusy) {
    struct BusyLog {
        // Decides what the callback does with the busy line: run and join the worker itself, or
        // wait for `release` while the test runs it.
        bool joins;
        EngineServiceContext* ctx = nullptr;
        vextest::Gate seen;
        vextest::Gate release;
        std::thread worker;
        // Set by whichever thread calls RunWorker and read after the busy thread has been joined,
        // so it needs no lock.
        milliseconds workerTook{0};
        std::mutex lock;
        std::vector<std::string> lines;

        void RunWorker() {
            // The time runs from before the thread is created until it has been joined, so a wait
            // in either of the worker's log calls shows up in it.
            const auto start = std::chrono::steady_clock::now();
            worker = std::thread([this] {
                {
                    osal::mutex workerLock;
                    osal::lock_guard<osal::mutex> g(workerLock);
                    EngineService::MyPrintf(ctx, EngineService::kLogInfo, "worker's first");
                }
                // Logged with no lock held, yet it must queue up behind the first line and not go
                // straight to the callback.
                EngineService::MyPrintf(ctx, EngineService::kLogInfo, "worker's last");
            });
            worker.join();
            workerTook =
                std::chrono::duration_cast<milliseconds>(std::chrono::steady_clock::now() - start);
        }

        static int OnLog(void* user, int, const char* format, va_list args) {
            auto* self = static_cast<BusyLog*>(user);
            char buf[256];
            vsnprintf(buf, sizeof(buf), format, args);
            {
                std::lock_guard<std::mutex> g(self->lock);
                self->lines.push_back(buf);
            }
            if (std::string(buf) == "busy") {
                // Opens before the worker runs or the wait begins, so the test continues while the
                // callback is still busy.
                self->seen.Open();
                if (self->joins) {
                    self->RunWorker();
                } else {
                    self->release.Wait(kDeadline);
                }
            }
            return 0;
        }

        std::vector<std::string> Lines() {
            std::lock_guard<std::mutex> g(lock);
            return lines;
        }
    };
    struct Case {
        const char* what;
        bool joins;
    };
    const Case cases[] = {
        {"a callback slower than any wait", false},
        {"a callback that joins the logging worker", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        EngineServiceContext ctx("test");
        BusyLog log;
        log.joins = c.joins;
        log.ctx = &ctx;
        ctx.SetLogFunc(true, &BusyLog::OnLog, &log, false, false, false, EngineService::kLogInfo);
        // On a thread of its own, because the callback will block the thread that logs this line.
        std::thread busy([&] {
            osal::mutex busyLock;
            osal::lock_guard<osal::mutex> g(busyLock);
            EngineService::MyPrintf(&ctx, EngineService::kLogInfo, "busy");
        });
        ASSERT_TRUE(log.seen.Wait(kDeadline));
        if (!c.joins) {
            log.RunWorker();
            // Logged without a lock while the callback is blocked and the worker's two lines are
            // waiting, so it has to line up as the fourth.
            EngineService::MyPrintf(&ctx, EngineService::kLogInfo, "later");
            log.release.Open();
        }
        busy.join();
        // The callback could stay blocked for up to 10 seconds, so a worker that waited for it
        // would go well past 50 ms.
        EXPECT_LT(log.workerTook.count(), 50);
        const std::vector<std::string> logged = {"busy", "worker's first", "worker's last"};
        const auto give_up = std::chrono::steady_clock::now() + kDeadline;
        // Only watches, without logging: when the callback joined the worker, the two lines must
        // come through with no later log call to push them on.
        while (log.Lines().size() < logged.size() && std::chrono::steady_clock::now() < give_up) {
            std::this_thread::sleep_for(milliseconds(1));
        }
        if (c.joins) {
            // In the joining case this line comes only after the wait, so it cannot be what set
            // the worker's lines moving.
            EngineService::MyPrintf(&ctx, EngineService::kLogInfo, "later");
        }
        EXPECT_TRUE(WaitUntilPassedOn(ctx));
        EXPECT_EQ((std::vector<std::string>{"busy", "worker's first", "worker's last", "later"}),
                  log.Lines());
    }
}

TEST(EngineServiceTest, UserDataAndTelemetryRecordsReachTheirOwners) {
    EngineServiceContext ctx("test");
    // Only the address matters; the context hands the pointer back as it got it.
    int store = 0;
    EXPECT_EQ(nullptr, EngineService::GetUserData(&ctx));
    ctx.SetUserData(&store);
    EXPECT_EQ(&store, EngineService::GetUserData(&ctx));
    EXPECT_EQ(&store, ctx.GetUserData());

    // The telemetry queue is reached through a static member and may hold records of earlier
    // tests, so it is emptied first.
    while (KivClient::mService->TakeLog(nullptr)) {
    }
    std::map<std::string, std::string> record{{"msgid", "20009"}, {"args", "code=200&"}};
    EngineService::PostMessageToKiv(&ctx, &record);
    // Changed after posting: the record taken below still has 20009, which shows that the post
    // made a copy.
    record["msgid"] = "changed";
    std::map<std::string, std::string> taken;
    ASSERT_TRUE(KivClient::mService->TakeLog(&taken));
    EXPECT_EQ("20009", taken["msgid"]);
    EXPECT_EQ("code=200&", taken["args"]);
}

struct ParseCase {
    const char* desc;
    bool ok;
    // The expected result, compared only when the parse should succeed.
    const char* args;
};

TEST(ParseMessageStringTest, DescriptionTable) {
    // Pairs turn from key:value, into key=value&. The first colon splits, so "b:x:y" gives b the
    // value x:y. One trailing comma is allowed, but a leading or doubled comma, a missing key or a
    // missing value fails the description.
    const ParseCase cases[] = {
        {"", true, ""},
        {"a:1", true, "a=1&"},
        {"a:1,", true, "a=1&"},
        {"a:1,b:x:y", true, "a=1&b=x:y&"},
        {"code:200,msg:ok", true, "code=200&msg=ok&"},
        {",a:1", false, ""},
        {"a:1,,b:2", false, ""},
        {"a", false, ""},
        {":1", false, ""},
        {"a:", false, ""},
        {",", false, ""},
    };
    for (const ParseCase& c : cases) {
        std::string text =
            std::string("code=105,when=1700000000123,where=transport,who=11,desc=\"") + c.desc +
            "\"";
        int64_t when = 0;
        std::string where;
        uint32_t who = 0;
        // Starts out non-empty, so the case with an empty description proves that success
        // overwrites what was there before.
        std::string args = "stale";
        bool ok = parse_message_string(text.c_str(), 0, when, where, who, args);
        EXPECT_EQ(c.ok, ok) << c.desc;
        // Checked for the failing cases too: the time, module and uid are filled in even when the
        // description is rejected.
        EXPECT_EQ(1700000000123, when) << c.desc;
        EXPECT_EQ("transport", where) << c.desc;
        EXPECT_EQ(11u, who) << c.desc;
        if (c.ok) {
            EXPECT_EQ(c.args, args) << c.desc;
        }
    }
}

TEST(ParseMessageStringTest, MalformedTextsFail) {
    int64_t when = 0;
    std::string where;
    uint32_t who = 0;
    std::string args;
    EXPECT_FALSE(parse_message_string(nullptr, 0, when, where, who, args));
    EXPECT_FALSE(parse_message_string("garbage", 0, when, where, who, args));
    // An empty module name is an error, and so is a last field that is not called desc, as in the
    // call after this one.
    EXPECT_FALSE(
        parse_message_string("code=1,when=2,where=,who=3,desc=\"\"", 0, when, where, who, args));
    EXPECT_FALSE(
        parse_message_string("code=1,when=2,where=x,who=3,text=\"\"", 0, when, where, who, args));
    // A module name far longer than any poster writes must not overflow the parser.
    std::string long_where =
        "code=1,when=2,where=" + std::string(5000, 'w') + ",who=3,desc=\"a:1\"";
    EXPECT_FALSE(parse_message_string(long_where.c_str(), 0, when, where, who, args));
    // A name of 1023 characters still has to come back whole, while the 5000 above are refused and
    // not cut.
    std::string edge = "code=1,when=2,where=" + std::string(1023, 'w') + ",who=3,desc=\"a:1\"";
    EXPECT_TRUE(parse_message_string(edge.c_str(), 0, when, where, who, args));
    EXPECT_EQ(1023u, where.size());
}

TEST(ParseMessageStringTest, ReadsBackWhatThePosterWrote) {
    EngineServiceContext ctx("test");
    RecordingSink sink;
    ctx.SetMsgHandler(&RecordingSink::OnMessage, &sink);
    EngineService::PostEngineMessage(&ctx, vexqorm::kEngineMsgSubscribedStream, "subscriber", 12,
                                     "vs:1,w:1280,h:720");
    ASSERT_TRUE(sink.WaitForMessages(1, kDeadline));

    int64_t when = 0;
    std::string where;
    uint32_t who = 0;
    std::string args;
    std::string text = sink.Messages()[0].text;
    ASSERT_TRUE(parse_message_string(text.c_str(), 0, when, where, who, args));
    // The variable started at 0, so a positive value must have come from the posted text.
    EXPECT_GT(when, 0);
    EXPECT_EQ("subscriber", where);
    EXPECT_EQ(12u, who);
    // The poster keeps the colons and commas as given; it is the parser that turns them into the =
    // and & form.
    EXPECT_EQ("vs=1&w=1280&h=720&", args);
}

}  // namespace
