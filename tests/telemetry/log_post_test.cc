/*
 * Checks how an upload is turned into an HTTP request, mostly by swapping the POST function for a
 * stub that records its arguments in one file-wide variable. The fixture clears that record and
 * installs the stub before each test, then puts the normal functions back, so its tests cannot run
 * side by side in one process. Expected signatures are rebuilt from reference digests over the
 * Date that was actually sent. One test drops the stub and posts to a loopback server to see the
 * request as it arrives. The last two tests call the date, digest, signature and header list
 * helpers directly.
 */
#include "telemetry/log_post.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <regex>
#include <string>
#include <vector>

#include "loopback_http_server.h"
#include "reference_digests.h"
#include "telemetry/http_functions.h"

namespace {

// Apart from the running count in calls, this holds only the latest request, since each post
// overwrites the other fields. had_reply starts as true, so finding it false proves that the stub
// ran and was given a null reply buffer.
struct Captured {
    int calls = 0;
    std::string url;
    std::vector<std::string> lines;
    std::string body;
    bool had_reply = true;
};

Captured g_captured;

// Copies everything it is given, so the record stays usable after the caller has released its
// request. The body is taken by length, which keeps zero bytes inside it. The 200 it returns is
// the status the caller then reports.
int capture_post(const char* url, const char* const* lines, int count, const char* data, int len,
                 char* reply, int) {
    g_captured.calls++;
    g_captured.url = url;
    g_captured.lines.assign(lines, lines + count);
    g_captured.body.assign(data, static_cast<size_t>(len));
    g_captured.had_reply = reply != nullptr;
    return 200;
}

// Header and payload share one malloc block, with room for the packed bytes from data onwards.
// raw_length is stored as given and need not fit the payload. The caller releases the block with
// free_lz4_log_buf.
lz4_log_buf* make_buf(const std::string& packed, size_t raw_length) {
    auto* buf = static_cast<lz4_log_buf*>(malloc(sizeof(lz4_log_buf) + packed.size()));
    memcpy(buf->data, packed.data(), packed.size());
    buf->length = packed.size();
    buf->raw_length = raw_length;
    return buf;
}

// Returns the first match. The colon is part of the comparison, so a name that merely begins
// another header's name does not match. Case matters, and no space is skipped after the colon:
// "Content-Length:12" gives "12".
std::string value_of(const std::vector<std::string>& lines, const std::string& name) {
    for (const auto& l : lines) {
        if (l.compare(0, name.size() + 1, name + ":") == 0) {
            return l.substr(name.size() + 1);
        }
    }
    return "<absent>";
}

class LogPostTest : public ::testing::Test {
protected:
    void SetUp() override {
        g_captured = Captured();
        set_http_post_func(capture_post);
        // The explicit length keeps the zero byte in the middle, 6 + 1 + 5 = 12 bytes; without it
        // the string would end after "packed". The 345 differs from 12 so that a mix-up of raw and
        // packed size would show.
        buf_ = make_buf(std::string("packed\0bytes", 12), 345);
    }
    void TearDown() override {
        // Without this the stub would stay installed for later tests in the same process.
        set_http_functions();
        free_lz4_log_buf(buf_);
    }

    lz4_log_buf* buf_ = nullptr;
};

TEST_F(LogPostTest, SignedHeadersWithTokenAndCompression) {
    log_post_option opt{};
    opt.compress_type = 1;
    opt.using_http = 1;
    post_log_result* r = post_logs_from_lz4buf("log.example.test", "AKID", "secret-key", "TOKEN",
                                               "proj", "store", buf_, &opt);
    ASSERT_NE(nullptr, r);
    EXPECT_EQ(200, r->statusCode);
    EXPECT_STREQ("n/a", r->errorMessage);
    EXPECT_STREQ("", r->requestID);
    post_log_result_destroy(r);

    ASSERT_EQ(1, g_captured.calls);
    // With using_http set to 1 the URL starts with https, while the null option in the next test
    // gives http. The project is not part of the URL and shows up only in the Host header.
    EXPECT_EQ("https://log.example.test/logstores/store/shards/lb", g_captured.url);
    EXPECT_EQ(std::string("packed\0bytes", 12), g_captured.body);
    // The upload passes a null reply buffer, so a replacement POST function must not write to it
    // unchecked.
    EXPECT_FALSE(g_captured.had_reply);

    const auto& lines = g_captured.lines;
    ASSERT_EQ(11u, lines.size());
    // The time of sending cannot be known beforehand, so the header is checked for its form and
    // its text is then reused in the string to sign.
    std::string date = value_of(lines, "Date");
    EXPECT_TRUE(std::regex_match(
        date, std::regex("(Sun|Mon|Tue|Wed|Thu|Fri|Sat), [0-3][0-9] "
                         "(Jan|Feb|Mar|Apr|May|Jun|Jul|Aug|Sep|Oct|Nov|Dec) [0-9]{4} "
                         "[0-2][0-9]:[0-5][0-9]:[0-6][0-9] GMT")))
        << date;
    std::string md5 = ReferenceMd5Hex(g_captured.body, true);
    // The signed order is not the sent order. Here the token stands before the x-log lines and the
    // raw size before the compression type, while in the list below the token comes third and the
    // raw size follows Content-Length. The path ends the text without a newline.
    std::string to_sign =
        "POST\n" + md5 + "\napplication/x-protobuf\n" + date +
        "\nx-wvd-security-token:TOKEN\nx-log-apiversion:0.6.0\nx-log-bodyrawsize:345\n"
        "x-log-compresstype:lz4\nx-log-signaturemethod:hmac-sha1\n/logstores/store/shards/lb";
    // Compared as a whole, so order, spelling and any extra line count. Content-Length is the
    // packed size, 12, and x-log-bodyrawsize the unpacked one, 345.
    std::vector<std::string> want = {
        "Content-Type:application/x-protobuf",
        "x-log-apiversion:0.6.0",
        "x-log-compresstype:lz4",
        "x-wvd-security-token:TOKEN",
        "x-log-signaturemethod:hmac-sha1",
        "Date:" + date,
        "Content-MD5:" + md5,
        "Content-Length:12",
        "x-log-bodyrawsize:345",
        "Host:proj.log.example.test",
        "Authorization:LOG AKID:" + ReferenceHmacSha1Base64("secret-key", to_sign),
    };
    EXPECT_EQ(want, lines);
}

// A null token removes both its header and its signed line, so 11 lines become 10. A null option
// still announces lz4; only compress_type 0 drops that header as well, which leaves 9.
TEST_F(LogPostTest, WithoutTokenAndWithoutCompression) {
    post_log_result* r =
        post_logs_from_lz4buf("ep.test", "id", "k", nullptr, "p", "s", buf_, nullptr);
    post_log_result_destroy(r);
    ASSERT_EQ(1, g_captured.calls);
    EXPECT_EQ("http://ep.test/logstores/s/shards/lb", g_captured.url);
    ASSERT_EQ(10u, g_captured.lines.size());
    EXPECT_EQ("<absent>", value_of(g_captured.lines, "x-wvd-security-token"));
    std::string date = value_of(g_captured.lines, "Date");
    std::string to_sign = "POST\n" + ReferenceMd5Hex(g_captured.body, true) +
                          "\napplication/x-protobuf\n" + date +
                          "\nx-log-apiversion:0.6.0\nx-log-bodyrawsize:345\n"
                          "x-log-compresstype:lz4\nx-log-signaturemethod:hmac-sha1\n"
                          "/logstores/s/shards/lb";
    EXPECT_EQ("LOG id:" + ReferenceHmacSha1Base64("k", to_sign),
              value_of(g_captured.lines, "Authorization"));

    // The fixture's buffer is being replaced, so the old one is freed here and TearDown frees the
    // new one.
    free_lz4_log_buf(buf_);
    buf_ = make_buf("plain", 5);
    log_post_option opt{};
    opt.compress_type = 0;
    r = post_logs_from_lz4buf("ep.test", "id", "k", nullptr, "p", "s", buf_, &opt);
    post_log_result_destroy(r);
    ASSERT_EQ(2, g_captured.calls);
    ASSERT_EQ(9u, g_captured.lines.size());
    EXPECT_EQ("<absent>", value_of(g_captured.lines, "x-log-compresstype"));
    EXPECT_EQ(value_of(g_captured.lines, "Content-Length"),
              value_of(g_captured.lines, "x-log-bodyrawsize"));
    date = value_of(g_captured.lines, "Date");
    to_sign = "POST\n" + ReferenceMd5Hex("plain", true) + "\napplication/x-protobuf\n" + date +
              "\nx-log-apiversion:0.6.0\nx-log-bodyrawsize:5\n"
              "x-log-signaturemethod:hmac-sha1\n/logstores/s/shards/lb";
    EXPECT_EQ("LOG id:" + ReferenceHmacSha1Base64("k", to_sign),
              value_of(g_captured.lines, "Authorization"));
}

// Each case puts a line break into one value, or passes a null endpoint, and must end with status
// 700 before the POST function is called. Otherwise the text after the break, such as X-Evil:1,
// would become a header line of its own.
TEST_F(LogPostTest, ValuesThatWouldBreakAHeaderLineAreNeverSent) {
    const struct {
        const char* endpoint;
        const char* id;
        const char* token;
        const char* project;
        const char* logstore;
    } cases[] = {
        {"ep", "id", "tok\r\nX-Evil:1", "p", "s"}, {"ep", "id\n", nullptr, "p", "s"},
        {"ep\r", "id", nullptr, "p", "s"},         {"ep", "id", nullptr, "p\nHost:x", "s"},
        {"ep", "id", nullptr, "p", "s\r\n"},       {nullptr, "id", nullptr, "p", "s"},
    };
    // Captures the log output, which must report an error without repeating the token.
    testing::internal::CaptureStdout();
    for (const auto& c : cases) {
        post_log_result* r = post_logs_from_lz4buf(c.endpoint, c.id, "key", c.token, c.project,
                                                   c.logstore, buf_, nullptr);
        ASSERT_NE(nullptr, r);
        EXPECT_EQ(700, r->statusCode);
        post_log_result_destroy(r);
    }
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(0, g_captured.calls);
    EXPECT_EQ(std::string::npos, out.find("tok")) << out;
    EXPECT_NE(std::string::npos, out.find("[ERROR]")) << out;
}

TEST_F(LogPostTest, SentOverLoopbackAsBuilt) {
    set_http_functions();
    LoopbackHttpServer server;
    std::string endpoint = "127.0.0.1:" + std::to_string(server.port());
    post_log_result* r =
        post_logs_from_lz4buf(endpoint.c_str(), "id", "k", "T", "p", "s", buf_, nullptr);
    ASSERT_NE(nullptr, r);
    EXPECT_EQ(200, r->statusCode);
    post_log_result_destroy(r);
    ASSERT_TRUE(server.WaitForRequests(1));
    LoopbackHttpServer::Request req = server.Requests()[0];
    EXPECT_EQ("POST /logstores/s/shards/lb HTTP/1.1", req.request_line);
    EXPECT_EQ(std::string("packed\0bytes", 12), req.body);
    // Comparing with a list of exactly one line also catches a second Host or Content-Length added
    // by the HTTP library. Host carries the project prefix although the connection goes to the
    // bare endpoint.
    EXPECT_EQ(std::vector<std::string>{"Host:p." + endpoint}, LinesNamed(req, "Host"));
    EXPECT_EQ(std::vector<std::string>{"Content-Length:12"}, LinesNamed(req, "Content-Length"));
    EXPECT_EQ(std::vector<std::string>{"x-wvd-security-token:T"},
              LinesNamed(req, "x-wvd-security-token"));
    // The server sends no interim 100 reply, so a client that announced Expect would hold its body
    // back until its own timeout.
    EXPECT_TRUE(LinesNamed(req, "Expect").empty());
}

TEST(LogPostHelpersTest, DateDigestAndSignature) {
    struct tm t = {};
    t.tm_year = 2026 - 1900;
    t.tm_mon = 11;
    t.tm_mday = 17;
    t.tm_wday = 4;
    t.tm_hour = 10;
    t.tm_min = 5;
    t.tm_sec = 9;
    char date[32];
    // The filler makes a missing terminator visible: the text takes 29 characters and its zero
    // byte the thirtieth of 32.
    memset(date, 'z', sizeof(date));
    kiv_rfc822_date(date, &t);
    EXPECT_STREQ("Thu, 17 Dec 2026 10:05:09 GMT", date);

    char md5[33] = {};
    md5_to_string("abc", 3, md5);
    EXPECT_STREQ("900150983CD24FB0D6963F7D28E17F72", md5);

    // HMAC-SHA1 pads keys of up to 64 bytes and hashes longer ones first, so the lengths cover
    // both ways. The differing first byte exposes a key that lost its start. A 20-byte digest
    // always gives 28 base64 characters.
    for (size_t key_len : {size_t{1}, size_t{64}, size_t{8191}, size_t{8192}, size_t{9000}}) {
        std::string key(key_len, 'k');
        key[0] = 'K';
        char sig[32] = {};
        EXPECT_EQ(28,
                  signature_to_base64("text", 4, key.data(), static_cast<int>(key.size()), sig));
        EXPECT_EQ(ReferenceHmacSha1Base64(key, "text"), std::string(sig)) << key_len;
    }
}

TEST(LogPostHelpersTest, HeaderListKeepsOrderAndCopies) {
    char text[] = "A:1";
    cur_slist* list = cur_slist_append(nullptr, text);
    list = cur_slist_append(list, "B:2");
    // Changing the source after the append shows that the node holds its own copy of the text.
    text[0] = 'Z';
    ASSERT_NE(nullptr, list);
    EXPECT_STREQ("A:1", list->data);
    ASSERT_NE(nullptr, list->next);
    EXPECT_STREQ("B:2", list->next->data);
    EXPECT_EQ(nullptr, list->next->next);
    cur_slist_free_all(list);
}

}  // namespace
