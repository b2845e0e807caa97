/*
 * Feeds formatted engine messages to message_hook and checks its two results: the telemetry record
 * it queues and the call it forwards to the host callback. Deliver builds the text and calls the
 * hook with the fixture's MessageHookRecord, which joins the context, the callback and its opaque
 * pointer; TakeRecords then empties the queue for inspection. The queue belongs to a process-wide
 * service that outlives the context, so the fixture drains it before and after each test. Session
 * facts in the context's store and its telemetry switch decide what a record holds and whether one
 * is made.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "api/message_hook.h"
#include "api/qorm_context1.h"
#include "base/engine_messages.h"
#include "base/store_handle.h"
#include "telemetry/kiv_client.h"

namespace vextest {
namespace {

// Field names to values. Reading a missing field with [] adds it as empty, so a test for absence
// has to use count().
typedef std::map<std::string, std::string> Record;

struct Forwarded {
    int calls = 0;
    int lastId = 0;
    int64_t lastLength = 0;
};

int CountingCallback(void* opaque, int id, void*, int64_t length) {
    Forwarded* f = static_cast<Forwarded*>(opaque);
    ++f->calls;
    f->lastId = id;
    f->lastLength = length;
    // Differs from the 0 that the hook returns when it forwards nothing, so the result shows
    // whether the host was called.
    return 7;
}

// For id 141, when 5000, who 0 and desc a:1 this gives
// code=141,when=5000,where=na,who=0,desc="a:1". Text beyond 511 characters would be cut off,
// closing quote included.
std::string MessageText(int id, long long when, long long who, const char* desc) {
    char buf[512];
    snprintf(buf, sizeof(buf), "code=%d,when=%lld,where=na,who=%lld,desc=\"%s\"", id, when, who,
             desc);
    return buf;
}

// Records are taken where the telemetry client leaves them: the process-wide service keeps
// them waiting while no upload address is set.
std::vector<Record> TakeRecords() {
    std::vector<Record> out;
    Record r;
    while (KivClient::mService != nullptr && KivClient::mService->TakeLog(&r)) {
        out.push_back(r);
    }
    return out;
}

class MessageHookTest : public ::testing::Test {
protected:
    void SetUp() override {
        mCtx = std::make_unique<QormContext1>("hook");
        // Drained after the context is built, so whatever was queued up to this point is not
        // counted as the test's own.
        TakeRecords();
        Plexa::StoreHandle facts(mCtx->GetStore(), 0, Plexa::StoreHandle::kState);
        facts.Set("help_support_id", "app-host-mac-20261219-ABC");
        facts.Set("sdk_version", "1.8.0");
        facts.Set("os", "Mac");
        mRecord.callback = &CountingCallback;
        mRecord.opaque = &mForwarded;
        mRecord.context = mCtx.get();
    }
    void TearDown() override {
        // The context goes first, so that anything filed while it shuts down is drained as well.
        mCtx.reset();
        TakeRecords();
    }
    // Note the order: who comes before when here, the reverse of MessageText. The length passed on
    // includes the terminating null.
    int Deliver(int id, const char* desc, long long who = 0, long long when = 5000) {
        std::string text = MessageText(id, when, who, desc);
        return message_hook(&mRecord, id, &text[0], static_cast<int64_t>(text.size() + 1));
    }

    std::unique_ptr<QormContext1> mCtx;
    MessageHookRecord mRecord;
    Forwarded mForwarded;
};

TEST_F(MessageHookTest, ListedIdsMakeRecordsOfTheirKind) {
    // These ids keep their own number as msgid, and their args hold just the description, with k:v
    // turned into k=v&.
    const int normal[] = {
        vexqorm::kEngineMsgHelpSupportId,     vexqorm::kEngineMsgConnectTraceId,
        vexqorm::kEngineMsgPublishTraceId,    vexqorm::kEngineMsgSubscribeTraceId,
        vexqorm::kEngineMsgStreamOpened,      vexqorm::kEngineMsgConnectionDestroyed,
        vexqorm::kEngineMsgSfuAddress,        vexqorm::kEngineMsgPublishSent,
        vexqorm::kEngineMsgSubscribeSent,     vexqorm::kEngineMsgSubscribedStream,
        vexqorm::kEngineMsgPublishAccepted,   vexqorm::kEngineMsgFirstDatagram,
        vexqorm::kEngineMsgFirstVideoFrame,   vexqorm::kEngineMsgAudioOutputStarted,
        vexqorm::kEngineMsgPublishedVideo,    vexqorm::kEngineMsgPublishedAudio,
        vexqorm::kEngineMsgPublishStatistics, vexqorm::kEngineMsgSubscribeStatistics,
        vexqorm::kEngineMsgVideoFrozen,       vexqorm::kEngineMsgAudioFrozen,
        vexqorm::kEngineMsgSendDelay,         vexqorm::kEngineMsgPlayDelay,
        vexqorm::kEngineMsgConnectResent};
    // 20020, 20032 and 20056 are filed as errors though the library never posts them.
    const int error[] = {vexqorm::kEngineMsgSfuAddressRefused,
                         vexqorm::kEngineMsgForbidden,
                         vexqorm::kEngineMsgConnected,
                         vexqorm::kEngineMsgConnectFailed,
                         vexqorm::kEngineMsgSubscribeFailed,
                         vexqorm::kEngineMsgNotFound,
                         vexqorm::kEngineMsgVideoOnly,
                         vexqorm::kEngineMsgAudioOnly,
                         20020,
                         vexqorm::kEngineMsgPublishFailed,
                         vexqorm::kEngineMsgPublishNoTrack,
                         20032,
                         vexqorm::kEngineMsgStreamSilent,
                         vexqorm::kEngineMsgStreamRecovered,
                         vexqorm::kEngineMsgStreamStopped,
                         vexqorm::kEngineMsgConnectionLost,
                         20056,
                         vexqorm::kEngineMsgRefused611};
    for (int id : normal) {
        Deliver(id, "k:v");
        // Emptied after each delivery, so a count of one belongs to this id alone and a leftover
        // cannot hide a missing record.
        auto records = TakeRecords();
        ASSERT_EQ(1u, records.size()) << id;
        EXPECT_EQ(std::to_string(id), records[0]["msgid"]) << id;
        EXPECT_EQ("k=v&", records[0]["args"]) << id;
    }
    for (int id : error) {
        // Error ids share msgid 150, so the original id moves into args, followed by who and then
        // the description: 20020 with who 12 gives code=20020&id=12&k=v&.
        Deliver(id, "k:v", 12);
        auto records = TakeRecords();
        ASSERT_EQ(1u, records.size()) << id;
        EXPECT_EQ("150", records[0]["msgid"]) << id;
        EXPECT_EQ("code=" + std::to_string(id) + "&id=12&k=v&", records[0]["args"]) << id;
    }
    // 150 is the id of the error record itself.
    const int unlisted[] = {vexqorm::kEngineMsgStatistics, vexqorm::kEngineMsgDecryptBacklog,
                            vexqorm::kEngineMsgKeyFrameRequest, vexqorm::kEngineMsgFirstInternal,
                            150};
    for (int id : unlisted) {
        Deliver(id, "k:v");
        EXPECT_TRUE(TakeRecords().empty()) << id;
    }
}

TEST_F(MessageHookTest, RecordFieldsFromSessionFacts) {
    // Items split at commas and then at the first colon only, so b:x:y keeps its second colon and
    // becomes b=x:y&.
    EXPECT_EQ(7, Deliver(vexqorm::kEngineMsgPublishStatistics, "a:1,b:x:y", 1, 123456));
    auto records = TakeRecords();
    ASSERT_EQ(1u, records.size());
    // Facts that were never stored appear as empty fields and are not left out. The who value of 1
    // appears nowhere, since only error records carry it. Comparing whole maps also catches an
    // unexpected extra field.
    const Record expected = {{"msgid", "141"},
                             {"hlpid", "app-host-mac-20261219-ABC"},
                             {"tm", "123456"},
                             {"sdkv", "1.8.0"},
                             {"os", "Mac"},
                             {"osv", ""},
                             {"dt", ""},
                             {"uuid", ""},
                             {"bt", ""},
                             {"bv", ""},
                             {"args", "a=1&b=x:y&"}};
    EXPECT_EQ(expected, records[0]);
    EXPECT_EQ(1, mForwarded.calls);
    EXPECT_EQ(141, mForwarded.lastId);

    // A normal record without a description has no args at all; the error record of 20055
    // carries only its code and who.
    Deliver(vexqorm::kEngineMsgConnectionDestroyed, "");
    Deliver(vexqorm::kEngineMsgConnectionLost, "");
    // Both records were left in the queue, which returns them in the order of delivery.
    records = TakeRecords();
    ASSERT_EQ(2u, records.size());
    EXPECT_EQ(0u, records[0].count("args"));
    EXPECT_EQ("code=20055&id=0&", records[1]["args"]);
    EXPECT_EQ("150", records[1]["msgid"]);
}

TEST_F(MessageHookTest, ForwardingAndItsLimits) {
    // 30001 is recorded but stays inside the library.
    EXPECT_EQ(0, Deliver(vexqorm::kEngineMsgConnectResent, "x:1"));
    EXPECT_EQ(0, mForwarded.calls);
    EXPECT_EQ(1u, TakeRecords().size());

    // A malformed description makes no record but still reaches the host, length included.
    std::string text = MessageText(vexqorm::kEngineMsgPublishStatistics, 1, 0, "a:1,,b:2");
    // Called directly because the check below needs the length of the text, which Deliver keeps to
    // itself. The empty item between the two commas is what makes the description malformed.
    EXPECT_EQ(7, message_hook(&mRecord, vexqorm::kEngineMsgPublishStatistics, &text[0],
                              static_cast<int64_t>(text.size() + 1)));
    EXPECT_EQ(1, mForwarded.calls);
    EXPECT_EQ(static_cast<int64_t>(text.size() + 1), mForwarded.lastLength);
    EXPECT_TRUE(TakeRecords().empty());

    // With the telemetry switch off, 141 is still forwarded and makes no record.
    mCtx->GetSetting()->mTelemetry = false;
    EXPECT_EQ(7, Deliver(vexqorm::kEngineMsgPublishStatistics, "a:1"));
    // The counter runs on through the test: the malformed message was the first call and this is
    // the second.
    EXPECT_EQ(2, mForwarded.calls);
    EXPECT_TRUE(TakeRecords().empty());

    // Without a host callback nothing is forwarded and the hook returns 0.
    mCtx->GetSetting()->mTelemetry = true;
    mRecord.callback = nullptr;
    EXPECT_EQ(0, Deliver(vexqorm::kEngineMsgConnected, "code:200"));
    // The record does not depend on the host callback.
    EXPECT_EQ(1u, TakeRecords().size());

    // A null record, and one with neither context nor callback, must end in 0 before the null text
    // is read.
    EXPECT_EQ(0, message_hook(nullptr, 141, nullptr, 0));
    MessageHookRecord empty;
    EXPECT_EQ(0, message_hook(&empty, 141, nullptr, 0));
}

TEST_F(MessageHookTest, NoRecordWithoutHelpSupportId) {
    // Blanks the id that SetUp stored. The setting stays on and the message is well formed, so the
    // missing id alone holds the record back while forwarding goes on.
    Plexa::StoreHandle(mCtx->GetStore(), 0, Plexa::StoreHandle::kState).Set("help_support_id", "");
    EXPECT_EQ(7, Deliver(vexqorm::kEngineMsgPublishStatistics, "a:1"));
    EXPECT_TRUE(TakeRecords().empty());
}

}  // namespace
}  // namespace vextest
