/*
 * Tests what the log producer does with the outcome of an upload: which kind a status maps to, how
 * long a failed buffer waits, and when its bytes leave the buffered total. The first tests call
 * the status mapping and the send-done function directly, on a manager without threads. The others
 * run whole producers against scripted POST statuses and judge them by the recorded reports and
 * uploads. Back-off follows the engine clock and log times follow the wall clock; tests move these
 * by hand, so long waits pass quickly. Clocks and POST function are shared by the process and must
 * be restored after each producer test.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <ctime>
#include <string>
#include <thread>
#include <vector>

#include "osal/osal.h"
#include "producer_fixture.h"
#include "telemetry/http_functions.h"
#include "telemetry/log_producer_client.h"
#include "telemetry/log_producer_manager.h"
#include "telemetry/log_producer_sender.h"

namespace {

// Compared in full with the producer's message, so the two must stay identical to the letter.
const char kExitText[] =
    "producer is being destroyed, producer has no time to send this buffer out";

// The texts are sds strings and have to be released through Free below, since plain free does not
// fit their allocation.
post_log_result Result(int status) {
    post_log_result r;
    r.statusCode = status;
    r.errorMessage = sdsnew("n/a");
    r.requestID = sdsnew("");
    return r;
}

// Releases just the two strings, as the struct itself is a local variable of the caller.
void Free(post_log_result* r) {
    sdsfree(r->errorMessage);
    sdsfree(r->requestID);
}

TEST(ProducerSenderTest, StatusesMapToKinds) {
    struct Case {
        int status;
        int kind;
    };
    // The OS_HTTP_ codes count as server errors and are therefore retried like a 500. 404 is
    // grouped with 401, while 302 and 400 discard the buffer.
    const Case cases[] = {
        {200, LOG_SEND_OK},
        {204, LOG_SEND_OK},
        {0, LOG_SEND_NETWORK_ERROR},
        {-1, LOG_SEND_NETWORK_ERROR},
        {500, LOG_SEND_SERVER_ERROR},
        {503, LOG_SEND_SERVER_ERROR},
        {OS_HTTP_BAD_ARGUMENTS, LOG_SEND_SERVER_ERROR},
        {OS_HTTP_NO_ANSWER, LOG_SEND_SERVER_ERROR},
        {OS_HTTP_BAD_UTF8, LOG_SEND_SERVER_ERROR},
        {403, LOG_SEND_QUOTA_EXCEED},
        {401, LOG_SEND_UNAUTHORIZED},
        {404, LOG_SEND_UNAUTHORIZED},
        {400, LOG_SEND_DISCARD_ERROR},
        {302, LOG_SEND_DISCARD_ERROR},
    };
    for (const Case& c : cases) {
        post_log_result r = Result(c.status);
        EXPECT_EQ(c.kind, QzbStatusToResult(&r)) << c.status;
        Free(&r);
    }
    // A missing result is treated like status 0.
    EXPECT_EQ(LOG_SEND_NETWORK_ERROR, QzbStatusToResult(nullptr));
}

// One attempt's outcome on a manager of its own, without threads.
class SendDoneTest : public ::testing::Test {
protected:
    void SetUp() override {
        ResetSendDone();
        config_ = TelemetryTestConfig();
        manager_.producer_config = config_;
        // The manager is a plain member rather than one built by the producer, so its lock needs a
        // handle before anything can take it.
        manager_.lock.handle = osal_create_lock(1);
        manager_.send_done_function = RecordSendDone;
        // The payload stays unset because these tests look only at the sizes. 100 and 300 differ
        // so that swapping packed and raw size would show in the reports.
        buf_ = static_cast<lz4_log_buf*>(malloc(sizeof(lz4_log_buf) + 100));
        buf_->length = 100;
        buf_->raw_length = 300;
        param_ = create_log_producer_send_param(config_, &manager_, buf_, 0);
    }
    // Undoes SetUp in reverse order. No sender takes over the parameter or the buffer here, so the
    // test frees both itself.
    void TearDown() override {
        free(param_);
        free(buf_);
        osal_delete_lock(manager_.lock.handle);
        destroy_log_producer_config(config_);
    }
    void SetBuffered(uint32_t bytes) {
        manager_.lock.lock();
        manager_.totalBufferSize = bytes;
        manager_.lock.unlock();
    }
    uint32_t Buffered() {
        manager_.lock.lock();
        uint32_t n = manager_.totalBufferSize;
        manager_.lock.unlock();
        return n;
    }
    // Plays the end of one upload and returns the wait before the next try in milliseconds, with 0
    // when the buffer is finished. param_ and info_ stay the same from call to call, so the
    // back-off carries on where the last attempt left it.
    int32_t Attempt(int status) {
        post_log_result r = Result(status);
        int32_t wait = log_producer_on_send_done(param_, &r, &info_);
        Free(&r);
        return wait;
    }

    log_producer_config* config_ = nullptr;
    log_producer_manager manager_{};
    lz4_log_buf* buf_ = nullptr;
    log_producer_send_param* param_ = nullptr;
    send_error_info info_{};
};

TEST_F(SendDoneTest, NetworkAndServerWaitsDoubleUpTo4096Seconds) {
    std::vector<int32_t> waits;
    for (int i = 0; i < 15; ++i) {
        // Network and server failures alternate, so an unbroken doubling proves that they share
        // one sequence. It starts at 1000, reaches 1000 * 2^12 = 4096000 at the thirteenth attempt
        // and stays there.
        waits.push_back(Attempt(i % 2 == 0 ? 0 : 500));
    }
    const std::vector<int32_t> expected = {1000,    2000,    4000,    8000,    16000,
                                           32000,   64000,   128000,  256000,  512000,
                                           1024000, 2048000, 4096000, 4096000, 4096000};
    EXPECT_EQ(expected, waits);
    std::vector<SendDone> dones = SendDones();
    ASSERT_EQ(15u, dones.size());
    // The reports still tell the two kinds apart although their waits do not, and failed attempts
    // are reported too.
    EXPECT_EQ(LOG_PRODUCER_SEND_NETWORK_ERROR, dones[0].code);
    EXPECT_EQ(LOG_PRODUCER_SEND_SERVER_ERROR, dones[1].code);
    EXPECT_EQ("lursdk", dones[0].logstore);
    EXPECT_EQ(300u, dones[0].raw_bytes);
    EXPECT_EQ(100u, dones[0].packed_bytes);
}

TEST_F(SendDoneTest, QuotaWaitsDoubleUpTo96SecondsAndKindsRestart) {
    std::vector<int32_t> waits;
    for (int i = 0; i < 7; ++i) {
        waits.push_back(Attempt(403));
    }
    // Quota failures start at 3000 and reach the limit of 96000 after five doublings.
    EXPECT_EQ((std::vector<int32_t>{3000, 6000, 12000, 24000, 48000, 96000, 96000}), waits);
    EXPECT_EQ(1000, Attempt(500)) << "a new kind starts its own sequence";
    // Going back to quota starts at 3000 again, not at the 96000 reached before.
    EXPECT_EQ(3000, Attempt(403));
    EXPECT_EQ(LOG_PRODUCER_SEND_QUOTA_ERROR, SendDones()[0].code);
}

TEST_F(SendDoneTest, FinishedBuffersReleaseTheirBytes) {
    struct Case {
        int status;
        int code;
    };
    const Case cases[] = {{200, LOG_PRODUCER_OK},
                          {401, LOG_PRODUCER_SEND_UNAUTHORIZED},
                          {404, LOG_PRODUCER_SEND_UNAUTHORIZED},
                          {400, LOG_PRODUCER_SEND_DISCARD_ERROR}};
    for (const Case& c : cases) {
        ResetSendDone();
        SetBuffered(1000);
        EXPECT_EQ(0, Attempt(c.status));
        // The packed length is released, not the raw one: 1000 - 100 = 900. Discarded buffers give
        // their bytes back just like sent ones, since they are not tried again.
        EXPECT_EQ(900u, Buffered()) << c.status;
        ASSERT_EQ(1u, SendDones().size());
        EXPECT_EQ(c.code, SendDones()[0].code);
    }
    SetBuffered(1000);
    EXPECT_GT(Attempt(503), 0);
    EXPECT_EQ(1000u, Buffered()) << "a buffer in back-off keeps its bytes";
}

// Whole producers with statuses scripted through the POST slot.
class ProducerRetryTest : public ::testing::Test {
protected:
    void SetUp() override { ResetSendDone(); }
    // The producer goes first, while the scripted POST is still installed, so that nothing it
    // sends on the way out reaches the network. A test that destroys the producer itself sets
    // producer_ to null to avoid a second destroy.
    void TearDown() override {
        destroy_log_producer(producer_);
        set_http_functions();
        OS_ResetTickCountForTest();
        OS_ResetWallClockForTest();
    }
    // The script has to be installed before the producer exists, so that even its first upload
    // meets it. manager_ belongs to the producer and must not be used after the destroy.
    void Start(const std::vector<int>& statuses, int then) {
        ScriptPosts(statuses, then);
        producer_ = create_log_producer(TelemetryTestConfig(), RecordSendDone);
        ASSERT_NE(nullptr, producer_);
        manager_ = producer_->root_client->private_data->producer_manager;
    }
    // The tests below expect ten logs in one upload, whether added together or as 5 + 5. Each
    // value is the log's index within the call.
    void AddGroup(int logs) {
        for (int i = 0; i < logs; ++i) {
            std::string k = "k", v = std::to_string(i);
            const char* keys[] = {k.c_str()};
            const char* values[] = {v.c_str()};
            size_t kl[] = {k.size()};
            size_t vl[] = {v.size()};
            ASSERT_EQ(LOG_PRODUCER_OK, log_producer_client_add_log_with_len(
                                           producer_->root_client, 1, keys, kl, values, vl));
        }
    }
    // Read under the manager's lock, because producer threads change the total in the meantime.
    uint32_t Buffered() {
        manager_->lock.lock();
        uint32_t n = manager_->totalBufferSize;
        manager_->lock.unlock();
        return n;
    }
    // The report comes before the bytes are released, so wait for them.
    bool WaitForNothingBuffered() {
        // A real steady clock, which the test clock functions do not move, so a hanging producer
        // fails the test after 20 seconds.
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (Buffered() != 0) {
            if (std::chrono::steady_clock::now() > deadline) {
                return false;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        return true;
    }
    // Time passing moves both clocks; a test can move neither by waiting.
    static void PassTime(int64_t ms) {
        OS_AdvanceTickCountForTest(ms);
        OS_StepWallClockForTest(ms);
    }
    // Moves the engine clock on until the n-th report; the sender may start its wait just
    // after a move.
    bool AdvanceUntilSendDones(size_t n, int64_t step_ms) {
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (SendDones().size() < n) {
            if (std::chrono::steady_clock::now() > deadline) {
                return false;
            }
            // Repeated steps are needed because a step taken before the sender starts waiting does
            // not shorten that wait. The short real pause gives the sender time to act before the
            // next one.
            OS_AdvanceTickCountForTest(step_ms);
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        return true;
    }
    std::vector<int> Codes() {
        std::vector<int> out;
        for (const SendDone& d : SendDones()) {
            out.push_back(d.code);
        }
        return out;
    }

    log_producer* producer_ = nullptr;
    log_producer_manager* manager_ = nullptr;
};

TEST_F(ProducerRetryTest, RetriesThroughServerAndQuotaFailuresUntilSent) {
    Start({500, 500, 403, 403}, 200);
    AddGroup(10);
    // Each back-off ends when the engine clock has moved past it.
    ASSERT_TRUE(WaitForSendDones(1));
    // The four back-offs are 1, 2, 3 and 6 seconds, so a single step of 10 seconds ends any of
    // them.
    ASSERT_TRUE(AdvanceUntilSendDones(5, 10 * 1000));
    // Both 500s are reported as 7, both 403s as 5 and the final 200 as 0.
    EXPECT_EQ((std::vector<int>{7, 7, 5, 5, 0}), Codes());
    std::vector<PostedRequest> posts = Posts();
    ASSERT_EQ(5u, posts.size());
    // The wall clock is not moved here, unlike in the tests where a retry gets new log times, so
    // all five bodies must match byte for byte.
    for (const auto& p : posts) {
        EXPECT_EQ(posts[0].body, p.body) << "the same buffer each time";
    }
    EXPECT_TRUE(WaitForNothingBuffered());
}

TEST_F(ProducerRetryTest, UnauthorisedIsDiscardedAfterOneAttempt) {
    Start({401}, 200);
    AddGroup(10);
    // Waiting before the second group is added ties the 401 to the first group and the 200 to the
    // second. A retry of the first group would show up as a third post.
    ASSERT_TRUE(WaitForSendDones(1));
    AddGroup(10);
    ASSERT_TRUE(WaitForSendDones(2));
    EXPECT_EQ((std::vector<int>{LOG_PRODUCER_SEND_UNAUTHORIZED, LOG_PRODUCER_OK}), Codes());
    EXPECT_EQ(2u, Posts().size()) << "no retry of the discarded group";
    EXPECT_TRUE(WaitForNothingBuffered());
}

TEST_F(ProducerRetryTest, DestroyDuringBackOffReportsTheBufferAsNotSent) {
    // With an empty script every post fails with 503, so neither buffer can ever be sent.
    Start({}, 503);
    AddGroup(10);
    ASSERT_TRUE(WaitForSendDones(1));
    AddGroup(10);  // waits in the sender queue behind the one in back-off
    destroy_log_producer(producer_);
    producer_ = nullptr;
    // Retries may fall inside the destroy's wait; the two buffers end as not sent.
    std::vector<SendDone> dones = SendDones();
    // The first attempt gives one report, and each of the two buffers gives one more at the end.
    ASSERT_GE(dones.size(), 3u);
    for (size_t i = 0; i < dones.size(); ++i) {
        // Picks all but the last two reports. With four, indexes 0 and 1 must be failed attempts
        // and 2 and 3 the buffers given up.
        if (i + 2 < dones.size()) {
            EXPECT_EQ(LOG_PRODUCER_SEND_SERVER_ERROR, dones[i].code);
            continue;
        }
        EXPECT_EQ(LOG_PRODUCER_SEND_EXIT_BUFFERED, dones[i].code);
        EXPECT_EQ(kExitText, dones[i].error_message);
        EXPECT_EQ("<none>", dones[i].request_id);
    }
    // Giving up a buffer makes a report but no post, hence the difference of two.
    EXPECT_EQ(dones.size() - 2, Posts().size());
}

TEST_F(ProducerRetryTest, OldBufferIsSentWithFreshTimesAndReleasesExactlyItsBytes) {
    Start({503}, 200);
    // Two different times in the group, one after the rebuild: the packed size changes.
    AddGroup(5);
    PassTime(1000);
    AddGroup(5);
    ASSERT_TRUE(WaitForSendDones(1));
    // Ten minutes and more later the retry carries the time of the attempt.
    PassTime(700 * 1000);
    // Read after the clocks have moved, so it is a lower limit for the new log times, in whole
    // seconds as the logs carry them. The move of 700 seconds both ends the back-off and makes the
    // buffer old.
    int64_t advanced_now = osal_get_time_ms() / 1000;
    ASSERT_TRUE(WaitForSendDones(2));
    EXPECT_EQ((std::vector<int>{7, 0}), Codes());
    std::vector<PostedRequest> posts = Posts();
    ASSERT_EQ(2u, posts.size());
    // The final check needs differing sizes: if the rebuilt size were subtracted instead of the
    // one counted in, the total would not return to zero.
    ASSERT_NE(posts[0].body.size(), posts[1].body.size());
    UploadedGroup first = DecodeUpload(posts[0]);
    UploadedGroup second = DecodeUpload(posts[1]);
    ASSERT_TRUE(first.ok);
    ASSERT_TRUE(second.ok);
    ASSERT_EQ(10u, second.logs.size());
    for (size_t i = 0; i < second.logs.size(); ++i) {
        // The first upload carries times of about T and T + 1, the retry T + 701 or later, so each
        // log gains more than 600 seconds while its contents stay the same.
        EXPECT_LT(first.logs[i].time + 600, second.logs[i].time);
        EXPECT_GE(second.logs[i].time, uint64_t(advanced_now));
        EXPECT_EQ(first.logs[i].contents, second.logs[i].contents);
    }
    EXPECT_EQ(first.tags, second.tags);
    EXPECT_TRUE(WaitForNothingBuffered()) << "released by what was counted in";
}

// Seconds since the epoch of an upload's Date header.
int64_t DateSeconds(const PostedRequest& request) {
    struct tm utc = {};
    const std::string date = HeaderValue(request.lines, "Date");
    // A missing header comes back as "<absent>", which does not parse; the -1 then fails the lower
    // limit in the test below.
    if (strptime(date.c_str(), "%a, %d %b %Y %H:%M:%S GMT", &utc) == nullptr) {
        return -1;
    }
    // timegm takes the fields as UTC, while mktime would shift them by the machine's time zone.
    return static_cast<int64_t>(timegm(&utc));
}

// A correction of the system clock, back or forward, while a buffer waits out its back-off:
// the retry is re-stamped with the corrected time, and the logs added after the correction,
// and every upload's date, carry it too.
TEST_F(ProducerRetryTest, ClockCorrectionRestampsTheWaitingBufferAndNewLogsCarryIt) {
    // One hour back, then one hour forward. Each round builds its own producer and has to leave
    // clocks and records as it found them.
    for (const int64_t step : {int64_t{-3600 * 1000}, int64_t{3600 * 1000}}) {
        SCOPED_TRACE(step);
        ResetSendDone();
        Start({503}, 200);
        AddGroup(10);
        ASSERT_TRUE(WaitForSendDones(1));
        OS_StepWallClockForTest(step);
        // Read after the step, so no corrected time can lie below it; later is read once all
        // reports are in and is the upper limit.
        const int64_t stepped = osal_get_time_ms() / 1000;
        AddGroup(10);
        // The back-off is on the engine clock, which the correction does not move.
        ASSERT_TRUE(AdvanceUntilSendDones(3, 10 * 1000));
        const int64_t later = osal_get_time_ms() / 1000;
        EXPECT_EQ((std::vector<int>{7, 0, 0}), Codes());
        const std::vector<PostedRequest> posts = Posts();
        ASSERT_EQ(3u, posts.size());
        // Starts at 1 because the first post went out before the correction.
        for (size_t p = 1; p < posts.size(); ++p) {
            SCOPED_TRACE(p);
            const UploadedGroup group = DecodeUpload(posts[p]);
            ASSERT_TRUE(group.ok);
            ASSERT_EQ(10u, group.logs.size());
            for (const UploadedLog& log : group.logs) {
                // The two limits catch a stale time in one direction each: after the step back an
                // old stamp is about an hour too late, after the step forward an hour too early.
                EXPECT_GE(static_cast<int64_t>(log.time), stepped);
                EXPECT_LE(static_cast<int64_t>(log.time), later);
            }
            EXPECT_GE(DateSeconds(posts[p]), stepped);
            EXPECT_LE(DateSeconds(posts[p]), later);
        }
        // The next round overwrites producer_, so this one is destroyed here, and the null keeps
        // TearDown from doing it again after the last round.
        destroy_log_producer(producer_);
        producer_ = nullptr;
        OS_ResetWallClockForTest();
        OS_ResetTickCountForTest();
    }
}

}  // namespace
