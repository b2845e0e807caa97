/*
 * Sends GET and POST calls through the HTTP slots to a loopback server and checks both the bytes
 * that arrive and the status that comes back. Besides real HTTP codes the calls return 700 for
 * refused arguments, 701 when no reply could be had, and 702 for a 200 reply whose body is not
 * valid UTF-8. The slots and timeouts outlive a single call, so the fixture puts them back around
 * each test. The last test swaps in host functions to show which work happens before a slot is
 * called.
 */
#include "telemetry/http_functions.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <thread>
#include <vector>

#include "loopback_http_server.h"
#include "telemetry/os_http.h"

namespace {

class HttpFunctionsTest : public ::testing::Test {
protected:
    void SetUp() override { set_http_functions(); }
    void TearDown() override {
        set_http_functions();
        // The timeout test lowers both values to 300; without this the later tests would run with
        // them.
        os_http_set_timeouts(10000, 60000);
    }

    // A fresh fixture object is made for each test, so Requests()[0] is the first request of that
    // test.
    LoopbackHttpServer server_;
};

TEST_F(HttpFunctionsTest, PostMergesRepeatedNamesSkipsEmptyLinesAndFixesUserAgent) {
    // Covers the header rules in one call: the two X-Merge lines differ in case and spacing yet
    // become one line under the first spelling, entries without a colon, a name or a value are
    // dropped, and the caller's User-Agent loses to the fixed one.
    const char* lines[] = {"X-Merge:one", "x-merge: two", "NoColon",        ":no-name",
                           "Date:",       "X-Space: v",   "User-Agent:evil"};
    const std::string body(1100000, 'b');  // past the size where libcurl asks to expect 100
    // A null reply with size 0 is the accepted way to ignore the body; a real buffer of size 1 is
    // refused further down.
    EXPECT_EQ(200, OS_HttpPost(server_.Url("/up").c_str(), lines, 7, body.data(),
                               static_cast<int>(body.size()), nullptr, 0));
    ASSERT_TRUE(server_.WaitForRequests(1));
    LoopbackHttpServer::Request r = server_.Requests()[0];
    EXPECT_EQ("POST /up HTTP/1.1", r.request_line);
    EXPECT_EQ(std::vector<std::string>{"X-Merge:one, two"}, LinesNamed(r, "X-Merge"));
    EXPECT_EQ(std::vector<std::string>{"X-Space: v"}, LinesNamed(r, "X-Space"));
    EXPECT_EQ(std::vector<std::string>{"User-Agent: log-c-lite_0.1.1"},
              LinesNamed(r, "User-Agent"));
    EXPECT_TRUE(LinesNamed(r, "Date").empty());
    EXPECT_TRUE(LinesNamed(r, "NoColon").empty());
    // An Expect line would make libcurl hold back the body while it waits for an interim reply.
    EXPECT_TRUE(LinesNamed(r, "Expect").empty());
    // The JSON type is added only when no header lines are given, and libcurl's own default type
    // for posts must not slip in here either.
    EXPECT_TRUE(LinesNamed(r, "Content-Type").empty());
    for (const auto& line : r.header_lines) {
        EXPECT_NE(':', line[0]) << line;
    }
    EXPECT_EQ(body, r.body);
}

TEST_F(HttpFunctionsTest, PostWithoutHeaderLinesSendsJsonContentType) {
    EXPECT_EQ(200, OS_HttpPost(server_.Url().c_str(), nullptr, 0, "{}", 2, nullptr, 0));
    ASSERT_TRUE(server_.WaitForRequests(1));
    EXPECT_EQ(std::vector<std::string>{"Content-Type:application/json"},
              LinesNamed(server_.Requests()[0], "Content-Type"));
}

// Too long a reply is cut, not refused: from 5000 bytes a 4096 byte buffer gets 4095 and the
// terminator, and the status stays 200.
TEST_F(HttpFunctionsTest, GetCopiesAtMostSizeMinusOneBytes) {
    server_.SetReply(200, std::string(5000, 'r'));
    std::vector<char> reply(4096, 'z');
    EXPECT_EQ(200, OS_HttpGet(server_.Url().c_str(), reply.data(), 4096));
    EXPECT_EQ(std::string(4095, 'r'), std::string(reply.data()));
    ASSERT_TRUE(server_.WaitForRequests(1));
    EXPECT_EQ("GET / HTTP/1.1", server_.Requests()[0].request_line);
}

TEST_F(HttpFunctionsTest, ReplyBodyRules) {
    struct Case {
        int status;
        std::string body;
        int want_status;
        std::string want_reply;
    };
    // The UTF-8 check applies to 200 replies: the four 702 rows hold a lead byte with no
    // continuation, a character cut short, an overlong form and a surrogate. Other statuses are
    // passed on unchanged with an empty reply, so the 404 with a stray byte stays 404.
    const Case cases[] = {
        {200, "caf\xc3\xa9 \xf0\x9f\x98\x80", 200, "caf\xc3\xa9 \xf0\x9f\x98\x80"},
        {200, "", 200, ""},
        {200, "bad \xc3\x28", 702, ""},
        {200, "cut \xe2\x82", 702, ""},
        {200, "overlong \xc0\xaf", 702, ""},
        {200, "surrogate \xed\xa0\x80", 702, ""},
        {404, "not \xff utf-8", 404, ""},
        {500, "down", 500, ""},
    };
    for (const Case& c : cases) {
        server_.SetReply(c.status, c.body);
        char reply[64];
        // With the buffer full of z, an empty reply can only come from a terminator the call wrote
        // itself.
        memset(reply, 'z', sizeof(reply));
        EXPECT_EQ(c.want_status, OS_HttpGet(server_.Url().c_str(), reply, sizeof(reply))) << c.body;
        EXPECT_EQ(c.want_reply, std::string(reply)) << c.body;
    }
}

TEST_F(HttpFunctionsTest, BadArgumentsGive700AndSendNothing) {
    // A 700 leaves the caller's buffer as it was, while 701 and 702 empty it.
    char reply[16] = "untouched";
    const std::string url = server_.Url();
    // A line break inside a header line would end it and start a second header, so the whole call
    // is refused, even though the first entry is fine.
    const char* crlf[] = {"X-Ok:1", "X-Evil:1\r\nX-Injected:2"};
    const char* lf[] = {"X-Evil:1\nX-Injected:2"};
    EXPECT_EQ(700, OS_HttpGet("", reply, sizeof(reply)));
    EXPECT_EQ(700, OS_HttpGet(nullptr, reply, sizeof(reply)));
    // One byte has room for the terminator only, which counts as no buffer.
    EXPECT_EQ(700, OS_HttpGet(url.c_str(), reply, 1));
    EXPECT_EQ(700, OS_HttpGet(url.c_str(), nullptr, 0));
    EXPECT_EQ(700, OS_HttpPost("", nullptr, 0, "x", 1, nullptr, 0));
    EXPECT_EQ(700, OS_HttpPost(url.c_str(), nullptr, 0, "x", 1, reply, 1));
    EXPECT_EQ(700, OS_HttpPost(url.c_str(), crlf, 2, "x", 1, nullptr, 0));
    EXPECT_EQ(700, OS_HttpPost(url.c_str(), lf, 1, "x", 1, nullptr, 0));
    EXPECT_EQ(700, OS_HttpPost((url + "a b").c_str(), nullptr, 0, "x", 1, nullptr, 0));
    EXPECT_EQ(700, OS_HttpPost((url + "\r\nX:1").c_str(), nullptr, 0, "x", 1, nullptr, 0));
    // A null body is refused when its length says there are bytes to send.
    EXPECT_EQ(700, OS_HttpPost(url.c_str(), nullptr, 0, nullptr, 5, nullptr, 0));
    EXPECT_STREQ("untouched", reply);
    // A request that is sent afterwards is the first the server sees.
    EXPECT_EQ(200, OS_HttpPost(url.c_str(), nullptr, 0, "x", 1, nullptr, 0));
    ASSERT_TRUE(server_.WaitForRequests(1));
    EXPECT_EQ(1u, server_.Requests().size());
}

TEST_F(HttpFunctionsTest, RefusedConnectionGives701) {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Port 0 lets the kernel choose a free port, which getsockname then reads back. Once the
    // socket is closed nobody listens there, so the connection is refused.
    ASSERT_EQ(0, bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)));
    socklen_t len = sizeof(addr);
    getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
    close(fd);
    std::string url = "http://127.0.0.1:" + std::to_string(ntohs(addr.sin_port)) + "/";
    char reply[16] = "x";
    EXPECT_EQ(701, OS_HttpGet(url.c_str(), reply, sizeof(reply)));
    EXPECT_STREQ("", reply);
    EXPECT_EQ(701, OS_HttpPost(url.c_str(), nullptr, 0, "x", 1, nullptr, 0));
}

TEST_F(HttpFunctionsTest, ServerThatNeverAnswersTimesOutWith701) {
    // Listening but never accepting: the connection completes, no reply ever comes.
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(0, bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)));
    ASSERT_EQ(0, listen(fd, 4));
    socklen_t len = sizeof(addr);
    getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
    std::string url = "http://127.0.0.1:" + std::to_string(ntohs(addr.sin_port)) + "/";
    // Must come before the calls, or the test would wait for the long default timeouts.
    os_http_set_timeouts(300, 300);
    EXPECT_EQ(701, OS_HttpPost(url.c_str(), nullptr, 0, "x", 1, nullptr, 0));
    char reply[16];
    EXPECT_EQ(701, OS_HttpGet(url.c_str(), reply, sizeof(reply)));
    close(fd);
}

TEST_F(HttpFunctionsTest, ConcurrentCallsEachGetTheirReply) {
    server_.SetReply(200, "ok");
    std::vector<std::thread> threads;
    // Sized before the threads start, so each thread writes only its own elements and the vectors
    // never reallocate under them.
    std::vector<int> get_status(4), post_status(4);
    for (int i = 0; i < 4; ++i) {
        // The index is captured by value because the loop goes on changing it while the thread
        // runs.
        threads.emplace_back([&, i] {
            char reply[8];
            get_status[i] = OS_HttpGet(server_.Url().c_str(), reply, sizeof(reply));
            post_status[i] = OS_HttpPost(server_.Url().c_str(), nullptr, 0, "p", 1, nullptr, 0);
        });
    }
    for (auto& t : threads) {
        t.join();
    }
    for (int i = 0; i < 4; ++i) {
        EXPECT_EQ(200, get_status[i]);
        EXPECT_EQ(200, post_status[i]);
    }
}

// The slots take plain function pointers, which can't carry captured state, so the fakes record
// into globals.
std::vector<std::string> g_seen_lines;
std::string g_seen_url;

// The odd codes 299 and 298 show that the result came from the host function.
int capture_post(const char* url, const char* const* lines, int count, const char*, int, char*,
                 int) {
    g_seen_url = url;
    // Makes strings of the lines, as the pointers need not outlive the call.
    g_seen_lines.assign(lines, lines + count);
    return 299;
}

int capture_get(const char* url, char*, int) {
    g_seen_url = url;
    return 298;
}

TEST_F(HttpFunctionsTest, SlotsHoldHostFunctionsAndRefillWhenEmpty) {
    EXPECT_TRUE(check_http_os_func());
    set_http_post_func(capture_post);
    set_http_get_func(capture_get);
    // The default content type is added before the slot is called, so a host function sees it too.
    EXPECT_EQ(299, OS_HttpPost("http://h/p", nullptr, 0, nullptr, 0, nullptr, 0));
    EXPECT_EQ(std::vector<std::string>{"Content-Type:application/json"}, g_seen_lines);
    const char* one[] = {"A:b"};
    EXPECT_EQ(299, OS_HttpPost("http://h/p", one, 1, nullptr, 0, nullptr, 0));
    EXPECT_EQ(std::vector<std::string>{"A:b"}, g_seen_lines);
    // The built-in GET answers 700 to a null buffer, but here the host function is reached: that
    // check belongs to the built-in function, not to the slot call.
    EXPECT_EQ(298, OS_HttpGet("http://h/g", nullptr, 0));
    EXPECT_EQ("http://h/g", g_seen_url);

    set_http_get_func(nullptr);
    EXPECT_FALSE(check_http_os_func());
    char reply[8];
    // The call finds the GET slot empty and refills it before running; the 700 for the empty
    // address then comes from the built-in function, and both slots are full again.
    EXPECT_EQ(700, OS_HttpGet("", reply, sizeof(reply)));
    EXPECT_TRUE(check_http_os_func());
}

}  // namespace
