// Shut-down of the client: last requests still leave, in-flight requests and bursts of
// replies end cleanly.

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <mutex>
#include <thread>

#include "client_test_util.h"

namespace sigtest {
namespace {

using testsfu::IsMsg;
using testsfu::Script;

TEST_F(ClientTest, DisconnectQueuedBeforeDestroyReachesTheServer) {
    // Right after other work (a connect) and from the command thread's idle sleep, in turn;
    // repeated, as a response racing the destroy would be handled only now and then.
    for (int round = 0; round < 20; ++round) {
        SCOPED_TRACE(round);
        StartClient();
        if (round % 2 == 0) {
            QueueConnect();
            ASSERT_TRUE(mListener.WaitForCount(vexqorm::kMsgConnResult, round / 2 + 1, 3s));
        }
        const size_t mark = mSfu.RecordCount();
        vexqorm::SigCmdDisconnParam disc("0");
        ASSERT_TRUE(mClient->QueueCommand(&disc));
        vexqorm::VexQorm::Destroy(mClient);
        mClient = nullptr;
        EXPECT_TRUE(mSfu.WaitFor(IsMsg(testsfu::kDisc, testsfu::kRequest), 2s, mark));
    }
    // Its response is no longer handled.
    EXPECT_EQ(0u, mListener.Count(vexqorm::kMsgDisconnResult));
}

TEST_F(ClientTest, DestroyWithRequestsInFlight) {
    for (uint8_t s = testsfu::kCon; s <= testsfu::kHebt; ++s) {
        Script slow = Script::Codes({testsfu::Reply{200, 30}});
        slow.duplicate_final = true;
        mSfu.SetScript(s, slow);
    }
    Connect();
    for (int i = 0; i < 20; ++i) {
        vexqorm::SigCmdPublishParam pub("00000001");
        pub.mAudioTrackCount = 1;
        ASSERT_TRUE(mClient->QueueCommand(&pub));
        vexqorm::SigCmdSubscribeParam sub("0000000B");
        ASSERT_TRUE(mClient->QueueCommand(&sub));
    }
    ASSERT_TRUE(mSfu.WaitFor(IsMsg(testsfu::kPub, testsfu::kRequest), 2s));
    vexqorm::VexQorm::Destroy(mClient);
    mClient = nullptr;
}

TEST_F(ClientTest, StopDuringBurstOfRepliesDoesNotDeadlock) {
    // Like the transport: events are handled under a listener lock, and the owner takes that
    // lock only to take the client away, never while destroying it.
    std::mutex listener_lock;
    vexqorm::VexQorm* shared = nullptr;
    mListener.SetOnEvent([&](const vexqorm::MsgParam&) {
        std::lock_guard<std::mutex> lock(listener_lock);
        if (shared != nullptr) {
            vexqorm::SigCmdStopParam stop("00000001");
            shared->QueueCommand(&stop);
        }
    });
    Connect();
    {
        std::lock_guard<std::mutex> lock(listener_lock);
        shared = mClient;
    }
    std::atomic<bool> done{false};
    std::thread burst([&] {
        testsfu::SendOptions copies;
        copies.copies = 2;
        while (!done) {
            mSfu.SendKeyInfo({1, 2, 3}, copies);
            mSfu.SendUpstreamInfo(100, 200);
            std::this_thread::yield();
        }
    });
    ASSERT_TRUE(mListener.WaitForCount(vexqorm::kMsgNotifyKeyInfo, 20, 5s));
    auto stopped = std::async(std::launch::async, [&] {
        vexqorm::VexQorm* client = nullptr;
        {
            std::lock_guard<std::mutex> lock(listener_lock);
            client = shared;
            shared = nullptr;
        }
        vexqorm::VexQorm::Destroy(client);
    });
    const bool finished = stopped.wait_for(10s) == std::future_status::ready;
    done = true;
    burst.join();
    mClient = nullptr;
    ASSERT_TRUE(finished);
}

}  // namespace
}  // namespace sigtest
