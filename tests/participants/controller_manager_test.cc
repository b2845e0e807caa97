// The session controller and its participant manager with real participants: the
// registry's tables, uid numbering across connections, the broken-stream answer, the host's
// reads racing a removal, destruction while media flows, and a participant removed by the
// host's log callback on its own worker.

#include <pthread.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "base/engine_messages.h"
#include "participants/participant_manager.h"
#include "participants/remote_fixture.h"
#include "session/frame_source.h"
#include "signalling/server_config.h"
#include "support/subscribe_offer.h"

namespace vexqorm {
namespace remotetest {
namespace {

class ControllerTest : public RemoteTest {
protected:
    // Moves a subscriber whose subscription stands but receives nothing into the stall
    // of both kinds (monitor anchor after 1000 ms, then 8000 ms of silence on its grid).
    void StallEverything() {
        OS_AdvanceTickCountForTest(1000);
        std::this_thread::sleep_for(30ms);
        OS_AdvanceTickCountForTest(10000);
    }

    FrameSource mSource;
    LocalParticipantConfig mLocalConfig;
};

TEST_F(ControllerTest, RegistryTables) {
    const char* a = "rtmp://sfu.example/live/a";
    const char* b = "rtmp://sfu.example/live/b";
    const char* pub = "rtmp://sfu.example/live/pub";
    EXPECT_EQ(mController->GetUserCount(), 0);
    EXPECT_FALSE(mController->IsStreamBroken());

    const uint32_t first = AddRemote(a);
    EXPECT_GE(first, 11u);
    // The same URL again: the same participant, whatever sink and settings come with it.
    RemoteParticipantConfig other;
    EXPECT_EQ(mController->AddRemoteParticipant(a, nullptr, other), first);
    const uint32_t second = AddRemote(b);
    EXPECT_EQ(second, first + 1);
    EXPECT_EQ(mController->AddLocalParticipant(pub, &mSource, mLocalConfig), 1);
    EXPECT_EQ(mController->AddLocalParticipant(b, &mSource, mLocalConfig), 1);
    EXPECT_EQ(mController->GetUserCount(), 3);

    std::vector<uint32_t> list;
    mController->GetUserList(list);
    EXPECT_EQ(list, (std::vector<uint32_t>{1, first, second}));

    struct UidCase {
        const char* url;
        uint32_t uid;
    };
    const UidCase uids[] = {{a, first}, {b, second}, {pub, 1}, {"rtmp://x/y/z", 0}};
    for (const UidCase& c : uids) {
        EXPECT_EQ(mController->GetUid(c.url), c.uid) << c.url;
    }

    bool audio = true;
    bool video = true;
    mController->GetLocalParticipantInfo(0, audio, video);
    EXPECT_FALSE(audio);
    EXPECT_FALSE(video);

    mController->RemoveRemoteParticipant(first);
    EXPECT_EQ(mController->GetRemoteCacheDuration(first), 0);
    EXPECT_EQ(mController->GetUid(a), 0u);
    mController->RemoveRemoteParticipant(first);
    mController->RemoveLocalParticipant();
    list.clear();
    mController->GetUserList(list);
    EXPECT_EQ(list, (std::vector<uint32_t>{second}));
    // Operations on unknown uids do nothing.
    mController->Subscribe(first, true, true);
    mController->SetCurMediaTime(first, 10);
    mController->RemoteParticipantSendPLI(first);
    mController->ProfileData();
    // A new subscriber never reuses a removed uid.
    EXPECT_EQ(AddRemote(a), second + 1);
}

TEST_F(ControllerTest, UidsAreNumberedAcrossConnections) {
    EngineServiceContext ctx("second");
    Plexa::DatabaseManager store;
    ctx.SetUserData(&store);
    SessionController secondConnection(&ctx, true);
    const uint32_t here = AddRemote("rtmp://sfu.example/live/one");
    const uint32_t there =
        secondConnection.AddRemoteParticipant("rtmp://sfu.example/live/one", &mFrames, mConfig);
    EXPECT_EQ(there, here + 1);
    EXPECT_EQ(getUniqueID(), there + 1);
    EXPECT_EQ(AddRemote("rtmp://sfu.example/live/two"), there + 2);
    ctx.StopMessageOutput();
}

TEST_F(ControllerTest, BrokenStreamTruthTable) {
    testsfu::Script sub;
    sub.sdp = vextest::AudioAndVideoOffer();
    mSfu.SetScript(testsfu::kSub, sub);
    ASSERT_NO_FATAL_FAILURE(Connect());
    const uint32_t broken = AddRemote("rtmp://sfu.example/live/silent");
    mController->Subscribe(broken, true, true);
    mController->BroadcastConnState(QormTransport::kConnConnected);
    ASSERT_TRUE(mFrames.Wait([&] { return !mFrames.mSubResults.empty(); }));
    EXPECT_FALSE(mController->IsStreamBroken());
    StallEverything();
    ASSERT_TRUE(WaitForCode(kEngineMsgStreamSilent));
    // A broken subscriber and no publisher.
    EXPECT_TRUE(mController->IsStreamBroken());
    // A second subscriber that never subscribed is not broken; one broken is enough.
    AddRemote("rtmp://sfu.example/live/idle");
    EXPECT_TRUE(mController->IsStreamBroken());
    // A publisher that is not broken keeps the connection alive.
    mController->AddLocalParticipant("rtmp://sfu.example/live/pub", &mSource, mLocalConfig);
    EXPECT_FALSE(mController->IsStreamBroken());
    mController->RemoveLocalParticipant();
    EXPECT_TRUE(mController->IsStreamBroken());
    mController->RemoveRemoteParticipant(broken);
    EXPECT_FALSE(mController->IsStreamBroken());
}

// The transport's failure states after a failed 601 re-send reach the participants like a
// failed connect: nothing is started, nothing breaks.
TEST_F(ControllerTest, RetryAndFailedStatesLeaveSubscribersWaiting) {
    ASSERT_NO_FATAL_FAILURE(Connect());
    const uint32_t uid = AddRemote();
    mController->Subscribe(uid, true, true);
    for (uint32_t state : {QormTransport::kConnFailed, QormTransport::kConnRetry,
                           QormTransport::kConnGot601, QormTransport::kConnIdle}) {
        mController->BroadcastConnState(state);
    }
    std::this_thread::sleep_for(30ms);
    size_t subs = 0;
    for (const auto& r : mSfu.Records()) {
        subs += r.Is(testsfu::kSub, testsfu::kRequest) ? 1 : 0;
    }
    EXPECT_EQ(subs, 0u);
    mController->BroadcastConnState(QormTransport::kConnConnected);
    EXPECT_TRUE(mSfu.WaitFor(testsfu::IsMsg(testsfu::kSub, testsfu::kRequest), 5s).has_value());
}

CdnSettings*& ConnectionSettings() {
    static CdnSettings* settings = nullptr;
    return settings;
}

// New subscribers copy the connection's settings record while a configuration from the server,
// applied for another subscription on another thread, writes it: under ThreadSanitizer the
// copy must be the snapshot of the fields the server writes, not a plain struct copy.
TEST_F(ControllerTest, SubscribersCopyTheSettingsWhileTheServerChangesThem) {
    CdnSettings settings;
    ConnectionSettings() = &settings;
    SetServerConfigSettingsLookup([](void*) { return ConnectionSettings(); });
    std::atomic<bool> stop{false};
    std::thread server([&] {
        for (int n = 0; !stop; ++n) {
            ProcessConfigFromServer(&mCtx, n % 2 == 0 ? "jbTime=300&dynamicJitterBuffer=0"
                                                      : "jbTime=800&dynamicJitterBuffer=1");
        }
    });
    for (int i = 0; i < 20; ++i) {
        const std::string url = "rtmp://sfu.example/live/c" + std::to_string(i);
        const uint32_t uid =
            mController->AddRemoteParticipant(url.c_str(), &mFrames, settings.mRemote);
        EXPECT_GE(uid, 11u);
        mController->RemoveRemoteParticipant(uid);
    }
    stop = true;
    server.join();
    SetServerConfigSettingsLookup(nullptr);
    ConnectionSettings() = nullptr;
}

// The host's per-frame reads name a subscriber that another of its threads removes: each read
// finds it whole or finds none (the sanitizers check that none uses it once it is destroyed),
// while its worker builds and tears down the receive objects those reads reach.
TEST_F(ControllerTest, PerFrameReadsRaceTheRemovalOfTheirSubscriber) {
    std::atomic<uint32_t> current{0};
    std::atomic<int> reads{0};
    std::atomic<bool> stop{false};
    std::thread host([&] {
        while (!stop) {
            const uint32_t uid = current.load();
            mController->SetCurMediaTime(uid, 100);
            EXPECT_EQ(mController->GetRemoteCacheDuration(uid), 0);
            ++reads;
        }
    });
    for (int i = 0; i < 20; ++i) {
        const std::string url = "rtmp://sfu.example/live/r" + std::to_string(i);
        const uint32_t uid = AddRemote(url.c_str());
        current = uid;
        const int before = reads.load();
        ASSERT_TRUE(WaitUntil([&] { return reads.load() > before + 2; }));
        mController->RemoveRemoteParticipant(uid);
    }
    stop = true;
    host.join();
}

// Media keeps arriving and the host keeps calling in while the controller goes away; the
// sanitizers check the teardown.
TEST_F(ControllerTest, DestructionWithTrafficFlowing) {
    testsfu::Script sub;
    sub.sdp = vextest::AudioAndVideoOffer();
    mSfu.SetScript(testsfu::kSub, sub);
    ASSERT_NO_FATAL_FAILURE(Connect());
    std::vector<uint32_t> uids;
    for (int i = 0; i < 3; ++i) {
        const std::string url = "rtmp://sfu.example/live/t" + std::to_string(i);
        uids.push_back(AddRemote(url.c_str()));
        mController->Subscribe(uids.back(), true, true);
    }
    mController->AddLocalParticipant("rtmp://sfu.example/live/pub", &mSource, mLocalConfig);
    mController->BroadcastConnState(QormTransport::kConnConnected);
    ASSERT_TRUE(mFrames.Wait([&] { return mFrames.mSubResults.size() >= 3; }));
    const auto client = mSfu.LastClient();
    ASSERT_TRUE(client.has_value());
    std::atomic<bool> stop{false};
    std::thread media([&] {
        uint16_t seq = 0;
        while (!stop) {
            for (uint32_t ssrc : {0x0A0B0C0Du, 0x01020304u}) {
                testsfu::Bytes rtp = {0x80,
                                      100,
                                      static_cast<uint8_t>(seq >> 8),
                                      static_cast<uint8_t>(seq),
                                      0,
                                      0,
                                      0,
                                      0,
                                      static_cast<uint8_t>(ssrc >> 24),
                                      static_cast<uint8_t>(ssrc >> 16),
                                      static_cast<uint8_t>(ssrc >> 8),
                                      static_cast<uint8_t>(ssrc),
                                      0x65,
                                      1,
                                      2,
                                      3};
                mSfu.SendDatagram(rtp, testsfu::SendOptions::To(*client));
            }
            ++seq;
            std::this_thread::sleep_for(1ms);
        }
    });
    std::thread host([&] {
        while (!stop) {
            for (uint32_t uid : uids) {
                mController->SetCurMediaTime(uid, 100);
                mController->GetRemoteCacheDuration(uid);
            }
            mController->ProfileData();
            mController->IsStreamBroken();
        }
    });
    ASSERT_TRUE(WaitUntil([&] { return mController->GetTotalPackeRx() > 200; }));
    mController->OnSessionBroken();
    mController->BroadcastConnState(QormTransport::kConnConnected);
    mController->StopSession();
    stop = true;
    host.join();
    mController.reset();
    media.join();
}

// A log callback that, once armed, removes a participant from a line logged on its worker.
struct SelfRemoval {
    SessionController* controller = nullptr;
    vextest::RecordingSink* log = nullptr;
    // The worker's thread name, cut to the 15 characters Linux keeps.
    const char* thread = nullptr;
    // Part of the line that triggers it; null for any.
    const char* line = nullptr;
    // The line comes once per worker. A line logged while lines of other threads wait is
    // passed on after them, possibly by another thread: the attempt then cannot trigger.
    bool once = false;
    // The subscriber removed; 0 removes the publisher.
    std::atomic<uint32_t> uid{0};
    std::atomic<bool> armed{false};
    std::atomic<bool> returned{false};
    std::atomic<bool> missed{false};

    static int OnLog(void* user, int level, const char* format, va_list args) {
        SelfRemoval* r = static_cast<SelfRemoval*>(user);
        vextest::RecordingSink::OnLog(r->log, level, format, args);
        char name[16] = {};
        pthread_getname_np(pthread_self(), name, sizeof(name));
        const bool own = std::strcmp(name, r->thread) == 0;
        const bool trigger = r->line == nullptr || std::strstr(format, r->line) != nullptr;
        if (trigger && !own && r->once && r->armed.exchange(false)) {
            r->missed = true;
        } else if (trigger && own && r->armed.exchange(false)) {
            if (r->uid == 0) {
                r->controller->RemoveLocalParticipant();
            } else {
                r->controller->RemoveRemoteParticipant(r->uid);
            }
            r->returned = true;
        }
        return 0;
    }
};

TEST_F(ControllerTest, AParticipantRemovedFromItsOwnWorkersLogCallbackClosesAndTheDestroyReturns) {
    enum class Sender { kNone, kAudio, kVideoPacer };
    struct Case {
        const char* name;
        bool publisher;
        // On the worker's last line as a session break joins it, instead of on any line once
        // the session has started.
        bool inBreak;
        // A publisher's sender thread instead of the worker, on the line it logs for what the
        // host sends: an audio frame too long for a packet, or a video frame stamped a minute
        // ago.
        Sender sender;
    };
    const Case cases[] = {
        {"publisher", true, false, Sender::kNone},
        {"subscriber", false, false, Sender::kNone},
        {"publisher in a session break", true, true, Sender::kNone},
        {"subscriber in a session break", false, true, Sender::kNone},
        {"publisher, from its audio sender", true, false, Sender::kAudio},
        {"publisher, from its video pacer", true, false, Sender::kVideoPacer},
    };
    testsfu::Script sub;
    sub.sdp = vextest::AudioAndVideoOffer();
    mSfu.SetScript(testsfu::kSub, sub);
    mSfu.SetScript(testsfu::kPub, testsfu::Script::EchoOffer());
    // Destroys the controller on another thread, within a deadline.
    const auto destroy = [this] {
        std::atomic<bool> destroyed{false};
        std::thread destroying([&] {
            mController->StopSession();
            mController.reset();
            destroyed = true;
        });
        if (!WaitUntil([&] { return destroyed.load(); }, 20s)) {
            ADD_FAILURE() << "the destroy did not return within 20 s";
            std::abort();
        }
        destroying.join();
    };
    // A held line keeps the callback it was logged under, so a removal's callback must not go
    // while such a line still waits.
    const auto restoreLog = [this] {
        mCtx.SetLogFunc(true, &vextest::RecordingSink::OnLog, &mLog, false, false, false,
                        EngineService::kLogDetail);
        if (!WaitUntil([&] { return !mCtx.HoldsLines(); }, 10s)) {
            ADD_FAILURE() << "log lines still held 10 s after the destroy";
            std::abort();
        }
    };
    constexpr int kAttempts = 5;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const char* firstLine =
            c.publisher ? "LocalParticipant: Running thread" : "Running thread StateCheckerThr uid";
        const char* lastLine =
            c.publisher ? "LocalParticipant: Quit thread" : "Deleted remote participant";
        for (int attempt = 1;; ++attempt) {
            SelfRemoval removal;
            removal.log = &mLog;
            removal.thread = c.publisher ? "LocalStateCheck" : "RemoteStateChec";
            removal.line = c.inBreak ? "Quit thread" : nullptr;
            removal.once = c.inBreak;
            if (c.sender == Sender::kAudio) {
                removal.thread = "AudioSenderThr";
                removal.line = "drop frame";
            } else if (c.sender == Sender::kVideoPacer) {
                removal.thread = "PacedSenderThr";
                removal.line = "input gdelay";
            }
            mCtx.SetLogFunc(true, &SelfRemoval::OnLog, &removal, false, false, false,
                            EngineService::kLogDetail);
            if (!mController) {
                mController = std::make_unique<SessionController>(&mCtx, true);
            }
            removal.controller = mController.get();
            ASSERT_NO_FATAL_FAILURE(Connect());
            const size_t runs = mLog.CountLogs(firstLine);
            const size_t ends = mLog.CountLogs(lastLine);
            if (c.publisher) {
                mController->AddLocalParticipant("rtmp://sfu.example/live/pub", &mSource,
                                                 mLocalConfig);
                mController->Publish(true, true);
            } else {
                removal.uid = AddRemote();
                mController->Subscribe(removal.uid, true, true);
            }
            ASSERT_TRUE(WaitUntil([&] { return mLog.CountLogs(firstLine) > runs; }));
            // The session's start moves the worker's state machine, which logs on the worker.
            removal.armed = !c.inBreak;
            mController->BroadcastConnState(QormTransport::kConnConnected);
            if (c.inBreak) {
                removal.armed = true;
                mController->BroadcastConnState(QormTransport::kConnDisconnecting);
                EXPECT_TRUE(WaitUntil([&] { return removal.returned || removal.missed; }, 10s));
                if (removal.missed) {
                    destroy();
                    restoreLog();
                    ASSERT_LT(attempt, kAttempts)
                        << "the worker's last line never reached the callback on the worker";
                    continue;
                }
            }
            if (c.sender != Sender::kNone) {
                removal.armed = true;
                int64_t pts = 1000;
                // Frames go on until the publish has its tracks and the sender logs.
                EXPECT_TRUE(WaitUntil(
                    [&] {
                        if (removal.returned) {
                            return true;
                        }
                        pts += 20;
                        if (c.sender == Sender::kAudio) {
                            auto* frame = new Plexa::StreamFrameOpus();
                            const std::vector<uint8_t> tooLong(2000, 1);
                            frame->CopyFrame(tooLong.data(), static_cast<int>(tooLong.size()));
                            frame->SetPts(pts);
                            mSource.SendFrame(frame);
                        } else {
                            auto* frame = new Plexa::StreamFrameH264();
                            const std::vector<uint8_t> key = {0, 0, 0, 1, 0x65, 0x88, 1, 2, 3};
                            frame->SetBits(key.data(), static_cast<int>(key.size()), false);
                            frame->SetFlag(Plexa::kVideoFlagKey);
                            frame->SetPts(pts);
                            frame->SetDts(pts);
                            frame->mPusherDelay.stamp1 = OS_GetTickCount() - 60001;
                            mSource.SendFrame(frame);
                        }
                        std::this_thread::sleep_for(20ms);
                        return false;
                    },
                    10s));
            }
            EXPECT_TRUE(WaitUntil([&] { return removal.returned.load(); }, 10s));
            // The connection's command worker reaps a closed participant once its worker has
            // left.
            EXPECT_TRUE(WaitUntil(
                [&] {
                    mController->ReapClosed();
                    return mLog.CountLogs(lastLine) > ends;
                },
                10s));
            EXPECT_EQ(mController->GetUserCount(), 0);
            // A removal that never came must not come while the controller goes.
            removal.armed = false;
            destroy();
            // No worker ran again for what was removed, not even after the break: the destroy
            // has joined every worker, so each one's first line is in.
            EXPECT_EQ(mLog.CountLogs(firstLine), runs + 1);
            restoreLog();
            break;
        }
    }
}

}  // namespace
}  // namespace remotetest
}  // namespace vexqorm
