/*
 * Tests the telemetry service with scripted HTTP functions in place of a network. A worker started
 * by a command waits for both addresses, fetches a token with a GET, and then turns queued records
 * into uploads that leave through the POST function. Ten records are enough to set off an upload,
 * which is why the tests add them in tens and wait for a count of posts. The cases cover which
 * settings are taken, what becomes of records while nothing can be sent, stopping and resuming,
 * and what is printed on failure.
 */
#include "telemetry/kiv_service.h"

#include <gtest/gtest.h>
#include <signal.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "osal/osal.h"
#include "producer_fixture.h"
#include "telemetry/http_functions.h"

namespace {

// Exactly 16 characters; the settings test shows 15 and 17 being refused.
const char kAuth[] = "0123456789abcdef";

KivSettings Settings() {
    return {"https://token.example.test", "https://logs.example.test", kAuth};
}

// "args" sorts before "msgid", so in an upload the number is found in contents[1].
std::map<std::string, std::string> Record(int i) {
    return {{"msgid", std::to_string(i)}, {"args", "n=" + std::to_string(i)}};
}

// Polls every 10 ms and gives up after 20 seconds, so a worker that never stops fails the test
// instead of hanging it.
bool WaitUntilIdle(KivService* svc) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!svc->IsIdle()) {
        if (std::chrono::steady_clock::now() > deadline) {
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
}

class KivServiceTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The scripts are in place before the service exists, so no request can reach the real
        // HTTP functions.
        ScriptGets(200, TokenReply("tok-1", "id-1", "sec-1", "2030-01-01T00:00:00Z"));
        ScriptPosts({}, 200);
        svc_ = std::make_unique<KivService>();
    }
    void TearDown() override {
        // The service goes first, so the slots are still scripted while it shuts down.
        svc_.reset();
        set_http_functions();
    }
    void Add(int from, int count) {
        for (int i = from; i < from + count; ++i) {
            auto r = Record(i);
            svc_->AddLog(&r);
        }
    }

    std::unique_ptr<KivService> svc_;
};

TEST_F(KivServiceTest, SettingsTakeOnlyServiceAddressesAndAnAuthInfoConstant) {
    struct Case {
        KivSettings s;
        bool taken;
    };
    // Plain http is taken for loopback hosts only. An address may have a scheme, host and port but
    // no path, query, user name, blank or line break, and empty settings are allowed. The last
    // literal is in two pieces because the hex escape would otherwise swallow the b, c and d after
    // it.
    const Case cases[] = {
        {Settings(), true},
        {{"", "", ""}, true},
        {{"http://127.0.0.1:8080", "http://localhost:9", kAuth}, true},
        {{"http://[::1]:80", "https://logs.example.test:8443", kAuth}, true},
        {{"http://token.example.test", "https://logs.example.test", kAuth}, false},
        {{"https://token.example.test", "http://10.0.0.1", kAuth}, false},
        {{"https://token.example.test/path", "https://logs.example.test", kAuth}, false},
        {{"https://token.example.test?a=b", "https://logs.example.test", kAuth}, false},
        {{"ftp://token.example.test", "https://logs.example.test", kAuth}, false},
        {{"https://", "https://logs.example.test", kAuth}, false},
        {{"https://user@token.example.test", "https://logs.example.test", kAuth}, false},
        {{"https://token.example.test\r\nX: 1", "https://logs.example.test", kAuth}, false},
        {{"https://token.example.test", "https://logs .example.test", kAuth}, false},
        {{"https://token.example.test", "https://logs.example.test", ""}, false},
        {{"https://token.example.test", "https://logs.example.test", "0123456789abcde"}, false},
        {{"https://token.example.test", "https://logs.example.test", "0123456789abcdef0"}, false},
        {{"https://token.example.test", "https://logs.example.test", "0123456789 abcde"}, false},
        {{"", "https://logs.example.test",
          "0123456789\xc3\xa9"
          "bcd"},
         false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(c.taken, svc_->SetSettings(c.s)) << c.s.token_url << " " << c.s.endpoint;
    }
}

TEST_F(KivServiceTest, NothingIsSentUntilBothAddressesAreSet) {
    // An empty token address is valid as a setting; it only keeps the worker waiting.
    ASSERT_TRUE(svc_->SetSettings({"", "https://logs.example.test", kAuth}));
    svc_->PostCommand(KivService::kStart);
    Add(0, 10);
    // Not an exact check of absence, but a worker that sent anything would show it here.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_TRUE(GetUrls().empty());
    EXPECT_TRUE(Posts().empty());

    // No second start is needed: the running worker notices the new settings and sends the records
    // queued before them.
    ASSERT_TRUE(svc_->SetSettings(Settings()));
    ASSERT_TRUE(WaitForPosts(1));
    ASSERT_EQ(1u, GetUrls().size());
    // A find result of 0 means that the address begins with this text.
    EXPECT_EQ(0u, GetUrls()[0].find("https://token.example.test/?Action=AssumeKivRole&"));
    PostedRequest post = Posts()[0];
    EXPECT_EQ("https://logs.example.test/logstores/lursdk/shards/lb", post.url);
    EXPECT_EQ("tok-1", HeaderValue(post.lines, "x-wvd-security-token"));
    EXPECT_EQ(0u, HeaderValue(post.lines, "Authorization").find("LOG id-1:"));
    EXPECT_EQ("tessel.logs.example.test", HeaderValue(post.lines, "Host"));
    UploadedGroup g = DecodeUpload(post);
    ASSERT_TRUE(g.ok);
    ASSERT_EQ(10u, g.logs.size());
    for (int i = 0; i < 10; ++i) {
        EXPECT_EQ((Pairs{{"args", "n=" + std::to_string(i)}, {"msgid", std::to_string(i)}}),
                  g.logs[i].contents);
    }
}

TEST_F(KivServiceTest, RecordsWaitWhileTheTokenServiceRefuses) {
    ScriptGets(500, "busy");
    ASSERT_TRUE(svc_->SetSettings(Settings()));
    // Capturing starts before the worker does, so the first refusal is in the output.
    testing::internal::CaptureStdout();
    svc_->PostCommand(KivService::kStart);
    // Waiting for a GET makes sure the worker has met the refusal before the queue fills up.
    ASSERT_TRUE(WaitForGets(1));
    Add(0, 150);
    std::vector<int> kept;
    std::map<std::string, std::string> r;
    // Emptying the queue by hand shows what it kept: of 150 records numbered from 0 the oldest 51
    // are gone, which leaves 51 to 149, or 99 records.
    while (svc_->TakeLog(&r)) {
        kept.push_back(std::stoi(r["msgid"]));
    }
    // The service is destroyed before the captured output is read, so its messages are in by then.
    // The length 4 in the message is that of "busy".
    svc_.reset();
    std::string out = testing::internal::GetCapturedStdout();
    ASSERT_EQ(99u, kept.size());
    EXPECT_EQ(51, kept.front());
    EXPECT_EQ(149, kept.back());
    EXPECT_NE(std::string::npos, out.find("Bad response code=500 length=4\n"));
    EXPECT_TRUE(Posts().empty());
}

TEST_F(KivServiceTest, OneStopEndsTheWorkerForAllAndTheNextStartResumes) {
    ASSERT_TRUE(svc_->SetSettings(Settings()));
    svc_->PostCommand(KivService::kStart);
    svc_->PostCommand(KivService::kStart);  // a second connection changes nothing
    Add(0, 10);
    ASSERT_TRUE(WaitForPosts(1));
    svc_->PostCommand(KivService::kStop);  // one connection goes away
    // Records added before the worker is idle might still be picked up, and the count of waiting
    // ones would be unsure.
    ASSERT_TRUE(WaitUntilIdle(svc_.get()));
    Add(10, 4);  // the other connection's records wait
    // Two starts led to a single token request.
    ASSERT_EQ(1u, GetUrls().size());

    svc_->PostCommand(KivService::kStart);
    ASSERT_TRUE(WaitForGets(2));
    std::string renewal = GetUrls()[1];
    // The credentials outlive the stop: the new request is signed and names the old key id and
    // token, unlike the very first one.
    EXPECT_NE(std::string::npos, renewal.find("/?AccessKeyId=id-1&"));
    EXPECT_NE(std::string::npos, renewal.find("&SecurityToken=tok-1&"));
    EXPECT_NE(std::string::npos, renewal.find("&Signature="));
    // Six more join the four that waited, which makes the ten for a second upload.
    Add(14, 6);
    ASSERT_TRUE(WaitForPosts(2));
    UploadedGroup g = DecodeUpload(Posts()[1]);
    ASSERT_EQ(10u, g.logs.size());
    for (int i = 0; i < 10; ++i) {
        EXPECT_EQ((std::pair<std::string, std::string>("msgid", std::to_string(10 + i))),
                  g.logs[i].contents[1]);
    }
}

TEST_F(KivServiceTest, RecordPairsBecomeContentsInKeyOrderCutAtNul) {
    ASSERT_TRUE(svc_->SetSettings(Settings()));
    svc_->PostCommand(KivService::kStart);
    // Neither an empty nor a null record makes a log or counts towards the ten; the first real
    // record and the nine after it do.
    std::map<std::string, std::string> empty;
    svc_->AddLog(&empty);
    svc_->AddLog(nullptr);
    // The length argument is needed to get the NUL into the strings at all. Both are cut there, so
    // the pair arrives as "c" and "v".
    std::map<std::string, std::string> first = {
        {"b", "2"}, {"a", "1"}, {std::string("c\0x", 3), std::string("v\0w", 3)}};
    svc_->AddLog(&first);
    Add(1, 9);
    ASSERT_TRUE(WaitForPosts(1));
    UploadedGroup g = DecodeUpload(Posts()[0]);
    ASSERT_EQ(10u, g.logs.size()) << "the empty record makes no log";
    EXPECT_EQ((Pairs{{"a", "1"}, {"b", "2"}, {"c", "v"}}), g.logs[0].contents);
}

TEST_F(KivServiceTest, FailedUploadsAreReportedWithoutCredentials) {
    ScriptPosts({}, 401);
    ASSERT_TRUE(svc_->SetSettings(Settings()));
    testing::internal::CaptureStdout();
    svc_->PostCommand(KivService::kStart);
    Add(0, 10);
    ASSERT_TRUE(WaitForPosts(1));
    // Ends the service before reading the output, so that the failure report has been printed.
    svc_.reset();
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_NE(std::string::npos, out.find("send fail, config : lursdk, result : 6, log bytes : "))
        << out;
    EXPECT_NE(std::string::npos, out.find(", request id : , error message : n/a\n")) << out;
    // Neither the secret nor the token from the token reply may show up in what is printed.
    EXPECT_EQ(std::string::npos, out.find("sec-1"));
    EXPECT_EQ(std::string::npos, out.find("tok-1"));
    EXPECT_EQ(1u, Posts().size()) << "discarded, not retried";
}

// Whether the calling thread has an alternate signal stack: 1 yes, 0 no.
int HasSignalStack() {
    stack_t current;
    // With a null first argument sigaltstack changes nothing and only reports the current stack; a
    // failed call counts as having none.
    return sigaltstack(nullptr, &current) == 0 && (current.ss_flags & SS_DISABLE) == 0 ? 1 : 0;
}

// The GET runs on the telemetry worker, the POST on the log producer's sender thread.
std::atomic<int> g_workerStack{-1};
// Stays at -1 until the function has run, so "not called yet" differs from "no stack".
std::atomic<int> g_senderStack{-1};

// Notes the stack of the calling thread, then still returns a usable token, since without one no
// upload would follow and the POST function would never run.
int GetOnTheWorker(const char*, char* reply, int size) {
    g_workerStack = HasSignalStack();
    const std::string body = TokenReply("tok-1", "id-1", "sec-1", "2030-01-01T00:00:00Z");
    snprintf(reply, static_cast<size_t>(size), "%s", body.c_str());
    return 200;
}

int PostOnTheSender(const char*, const char* const*, int, const char*, int, char*, int) {
    g_senderStack = HasSignalStack();
    return 200;
}

// The crash report of a stack overflow runs on an alternate stack: the telemetry threads have
// one, as the OS layer's threads do.
TEST_F(KivServiceTest, TelemetryThreadsHaveAnAlternateSignalStack) {
    // Replaces the scripted functions before the start, so the first calls already land here.
    set_http_get_func(GetOnTheWorker);
    set_http_post_func(PostOnTheSender);
    ASSERT_TRUE(svc_->SetSettings(Settings()));
    svc_->PostCommand(KivService::kStart);
    Add(0, 10);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    // Ends when both threads have reported or after 20 seconds; a thread that never called then
    // fails the checks below with -1.
    while ((g_workerStack.load() < 0 || g_senderStack.load() < 0) &&
           std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_EQ(1, g_workerStack.load());
    EXPECT_EQ(1, g_senderStack.load());
}

}  // namespace
