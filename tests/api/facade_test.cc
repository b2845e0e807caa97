/*
 * Drives QormContext2 through its public calls before Start, through destruction without Stop, and
 * through Start, a repeated Start, Stop and restart. RecordingSink objects, passed as the opaque
 * pointers of the log and message callbacks, collect what the facade emits, and the assertions
 * read them back. The sinks are declared outside the block that holds the facade, so they outlive
 * any callback made while it shuts down. The last test steers its session to a local TestSfu
 * through environment variables, which have to be set before Start.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>

#include "base/engine_messages.h"
#include "media/frames/stream_frame.h"
#include "support/recording_sink.h"
#include "testsfu/test_sfu.h"
#include "vexnet/qorm_context2.h"

namespace vextest {
namespace {

bool HasMessage(RecordingSink& sink, int code) {
    for (const auto& m : sink.Messages()) {
        if (m.code == code) {
            return true;
        }
    }
    return false;
}

// Waits in slices of at most 100 ms for one message more than are present, then searches the whole
// list again, since the new one may carry another code. The slice also covers a message that lands
// between the search and the size() call. The search comes before the deadline check, so a message
// already there counts even with a zero timeout.
bool WaitForMessage(RecordingSink& sink, int code, std::chrono::seconds timeout) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!HasMessage(sink, code)) {
        if (std::chrono::steady_clock::now() >= deadline) {
            return false;
        }
        sink.WaitForMessages(sink.Messages().size() + 1, std::chrono::milliseconds(100));
    }
    return true;
}

bool Logged(RecordingSink& sink, const std::string& piece) { return sink.HasLog(piece); }

TEST(FacadeTest, WithoutContextEverythingIsInert) {
    QormContext2 facade("idle");
    EXPECT_EQ(nullptr, facade.GetOneFrame());
    // 0 means that no participant was added; the later tests get 1 for a local participant and 11
    // or more for a remote one.
    EXPECT_EQ(0u, facade.AddLocalParticipant("rtmp://127.0.0.1/live/a"));
    EXPECT_EQ(0u, facade.AddRemoteParticipant("rtmp://127.0.0.1/live/a"));
    EXPECT_EQ(0, facade.GetUserCount());
    facade.Publish(true, true);
    facade.Subscribe(11, true, true);
    // Consumed: the leak checker reports it otherwise.
    facade.SendOneFrame(new Plexa::StreamFrameH264());
    facade.Stop();
    QormContext2 unnamed(nullptr);
    EXPECT_EQ(nullptr, unnamed.GetOneFrame());
}

// An owner that forgets Stop gets the context stopped by the destructor, not leaked with its
// threads still running.
TEST(FacadeTest, DestructorStopsAForgottenContext) {
    RecordingSink logs;
    {
        QormContext2 facade("forgotten");
        facade.Start(nullptr, "rtmp://127.0.0.1/live/forgotten", &RecordingSink::OnLog, &logs,
                     nullptr, nullptr, true);
        EXPECT_EQ(1u, facade.AddLocalParticipant("rtmp://127.0.0.1/live/forgotten"));
    }
    // Stop is not called in the block, so this line can come only from the destructor.
    EXPECT_TRUE(Logged(logs, "Stop and delete net sdk stack\n"));
}

// The server answers every connect with 601, so the session posts 30001 on each retry; the
// facade's handler receives it though the flat API's hook would keep it from the host.
TEST(FacadeTest, HandlerReceivesEveryMessageAndStartIsOnce) {
    testsfu::TestSfu sfu;
    ASSERT_TRUE(sfu.Start());
    sfu.SetScript(0, testsfu::Script::Codes({testsfu::Reply{601, 0}}));
    setenv("SFUIP", "127.0.0.1", 1);
    setenv("SFUPORT", std::to_string(sfu.port()).c_str(), 1);

    RecordingSink messages;
    RecordingSink logs;
    RecordingSink late;
    {
        QormContext2 facade("facade");
        facade.Start(nullptr, "rtmp://127.0.0.1/live/facade", &RecordingSink::OnLog, &logs,
                     &RecordingSink::OnMessage, &messages, true);
        // Everything but the message callback differs from the first call, so the empty late sink
        // shows that the second Start is ignored as a whole.
        facade.Start(nullptr, "rtmp://127.0.0.1/live/other", &RecordingSink::OnLog, &late,
                     &RecordingSink::OnMessage, &late, false);
        EXPECT_TRUE(Logged(logs, "Net sdk version "));
        EXPECT_TRUE(
            WaitForMessage(messages, vexqorm::kEngineMsgConnectResent, std::chrono::seconds(20)));
        EXPECT_TRUE(late.Messages().empty());
        EXPECT_TRUE(late.Logs().empty());

        uint32_t uid = facade.AddRemoteParticipant("rtmp://127.0.0.1/live/facade");
        EXPECT_GE(uid, 11u);
        EXPECT_EQ(1, facade.GetUserCount());
        // Switching off both tracks drops the participant, which takes the user count from 1 to 0.
        facade.Subscribe(uid, false, false);
        EXPECT_EQ(0, facade.GetUserCount());

        // Host threads may call while another one stops and starts the context again.
        std::atomic<bool> done{false};
        // Until the join the checks must be EXPECT: an ASSERT would return early and destroy a
        // joinable std::thread, which terminates the process.
        std::thread reader([&] {
            while (!done.load()) {
                delete facade.GetOneFrame();
                facade.GetUserCount();
            }
        });
        facade.Stop();
        EXPECT_TRUE(Logged(logs, "Stop and delete net sdk stack\n"));
        EXPECT_EQ(nullptr, facade.GetOneFrame());
        facade.Start(nullptr, "rtmp://127.0.0.1/live/facade", &RecordingSink::OnLog, &logs,
                     &RecordingSink::OnMessage, &messages, true);
        // The restarted context hands out local uid 1 again.
        EXPECT_EQ(1u, facade.AddLocalParticipant("rtmp://127.0.0.1/live/facade"));
        done.store(true);
        reader.join();
        facade.Stop();
    }
    unsetenv("SFUIP");
    unsetenv("SFUPORT");
}

}  // namespace
}  // namespace vextest
