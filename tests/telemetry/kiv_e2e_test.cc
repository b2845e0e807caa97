/*
 * Runs the client from settings to upload against two loopback servers, one handing out a token
 * and one taking logs. Ten records go in, and the single upload that comes out is checked header
 * by header, its digest and signature recomputed with reference code, and its body decoded back
 * into the records. Everything happens in the child process of a death test, so failures are
 * gathered as text and reach the parent through stderr and the exit code.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "loopback_http_server.h"
#include "producer_fixture.h"
#include "reference_digests.h"
#include "telemetry/http_functions.h"
#include "telemetry/kiv_client.h"

namespace {

// These travel in the token reply: the key id and secret then sign the upload, and the token goes
// out in a header of its own.
const char kSecret[] = "e2e-secret";
const char kToken[] = "e2e-token";
const char kKeyId[] = "e2e-id";

// The value of the header as the server saw it (curl writes "Name: value").
std::string Seen(const LoopbackHttpServer::Request& r, const std::string& name) {
    std::vector<std::string> lines = LinesNamed(r, name);
    // A missing or repeated header gives a text such as "<0 lines>", which matches no expected
    // value and shows the count in the failure.
    if (lines.size() != 1) {
        return "<" + std::to_string(lines.size()) + " lines>";
    }
    // Skips the name and its colon, then at most one space: "Host: x" gives " x" and then "x".
    std::string v = lines[0].substr(name.size() + 1);
    return v.compare(0, 1, " ") == 0 ? v.substr(1) : v;
}

// Four of the eleven values depend on i, so a lost or swapped record shows up: Record(3) has msgid
// 103 and args "bitrate=30&loss=0".
std::map<std::string, std::string> Record(int i) {
    return {{"msgid", std::to_string(100 + i)},
            {"hlpid", "help-" + std::to_string(i)},
            {"tm", std::to_string(1766000000000 + i)},
            {"sdkv", "2.0.1"},
            {"os", "mac"},
            {"osv", "14.1"},
            {"dt", "MacBookPro18,1"},
            {"uuid", "uuid-1"},
            {"bt", "com.example"},
            {"bv", "3.2"},
            {"args", "bitrate=" + std::to_string(i * 10) + "&loss=0"}};
}

// Runs in a process of its own: the service is one per process and never destroyed.
// Returns what went wrong, empty when all is well.
std::string RunEndToEnd() {
    std::ostringstream failures;
    // Records a failure and goes on, so one run reports as many problems as it can.
    auto check = [&failures](bool ok, const std::string& what) {
        if (!ok) {
            failures << what << "\n";
        }
    };
    set_http_functions();
    LoopbackHttpServer token_server;
    LoopbackHttpServer log_server;
    // Both replies are set before the client starts, so its first requests already find them.
    token_server.SetReply(200, TokenReply(kToken, kKeyId, kSecret, "2030-01-01T00:00:00Z"));
    log_server.SetReply(200, "");
    check(KivSetSettings({token_server.Url(""), log_server.Url(""), "0123456789abcdef"}),
          "settings refused");

    KivClient client;
    client.Init();
    for (int i = 0; i < 10; ++i) {
        auto record = Record(i);
        client.AddLog(&record);
    }
    // The wait comes before DeInit, which could otherwise stop the work before the upload is sent.
    bool got = log_server.WaitForRequests(1);
    client.DeInit();
    check(got, "no upload arrived");
    // Leaves early because the code below takes the first log request without asking again whether
    // there is one.
    if (!got) {
        return failures.str();
    }

    std::vector<LoopbackHttpServer::Request> tokens = token_server.Requests();
    check(tokens.size() == 1, "one token request");
    // No credentials exist before the first token reply, so this request must carry neither a
    // signature nor a key id.
    check(!tokens.empty() && tokens[0].request_line.find("GET /?Action=AssumeKivRole&") == 0 &&
              tokens[0].request_line.find("Signature=") == std::string::npos &&
              tokens[0].request_line.find("AccessKeyId=") == std::string::npos,
          "first token request unsigned: " + (tokens.empty() ? "" : tokens[0].request_line));

    LoopbackHttpServer::Request up = log_server.Requests()[0];
    check(up.request_line == "POST /logstores/lursdk/shards/lb HTTP/1.1",
          "request line " + up.request_line);
    check(Seen(up, "Content-Type") == "application/x-protobuf", "content type");
    check(Seen(up, "x-log-apiversion") == "0.6.0", "api version");
    check(Seen(up, "x-log-compresstype") == "lz4", "compress type");
    check(Seen(up, "x-log-signaturemethod") == "hmac-sha1", "signature method");
    check(Seen(up, "x-wvd-security-token") == kToken, "token header");
    // The digest covers the body as sent, that is after compression.
    check(Seen(up, "Content-MD5") == ReferenceMd5Hex(up.body, true), "content digest");
    check(Seen(up, "Content-Length") == std::to_string(up.body.size()), "content length");
    // The request goes to the loopback address itself, but the Host header carries the "tessel."
    // prefix, and the port because it isn't the default one.
    check(Seen(up, "Host") == "tessel.127.0.0.1:" + std::to_string(log_server.port()), "host");
    std::string raw = Seen(up, "x-log-bodyrawsize");
    // The signed text is the method, digest, type and date, then the x- headers in this order,
    // then the path with no line break at its end. The date and raw size differ from run to run,
    // so they are taken from the request.
    std::string to_sign = "POST\n" + ReferenceMd5Hex(up.body, true) + "\napplication/x-protobuf\n" +
                          Seen(up, "Date") + "\nx-wvd-security-token:" + kToken +
                          "\nx-log-apiversion:0.6.0\nx-log-bodyrawsize:" + raw +
                          "\nx-log-compresstype:lz4\nx-log-signaturemethod:hmac-sha1\n"
                          "/logstores/lursdk/shards/lb";
    check(Seen(up, "Authorization") ==
              std::string("LOG ") + kKeyId + ":" + ReferenceHmacSha1Base64(kSecret, to_sign),
          "signature " + Seen(up, "Authorization"));

    PostedRequest as_posted;
    as_posted.body = up.body;
    // The decoder needs the raw size and the compression type beside the body, so these two lines
    // are rebuilt in the form the POST slot gets them.
    as_posted.lines = {"x-log-bodyrawsize:" + raw, "x-log-compresstype:lz4"};
    UploadedGroup g = DecodeUpload(as_posted);
    check(g.ok, "upload decodes");
    check(g.logs.size() == 10, "ten logs, got " + std::to_string(g.logs.size()));
    for (size_t i = 0; i < g.logs.size(); ++i) {
        std::map<std::string, std::string> r = Record(static_cast<int>(i));
        // A map iterates in key order, and the upload must list its pairs the same way.
        Pairs expected(r.begin(), r.end());
        check(g.logs[i].contents == expected, "log " + std::to_string(i) + " contents");
        check(expected[0].first == "args" && expected[10].first == "uuid", "key order");
        // 1263563523 is the value the group builder writes for earlier times, so a larger one
        // shows that a real clock time came through.
        check(g.logs[i].time > 1263563523, "log time");
    }
    check(g.source == "undefined", "source");
    // The pack id is a 16 character prefix and "-0" for the first group; the size is tested first
    // because substr throws past the end.
    check(g.tags.size() == 1 && g.tags[0].first == "__pack_id__" && g.tags[0].second.size() == 18 &&
              g.tags[0].second.substr(16) == "-0",
          "pack id");
    return failures.str();
}

TEST(KivEndToEndTest, RecordsReachTheLogServiceSignedAndCompressed) {
    // In this style the child starts the test binary anew, so it doesn't inherit a process in
    // which other tests had threads running.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            std::string failures = RunEndToEnd();
            fprintf(stderr, "%s", failures.empty() ? "end to end ok\n" : failures.c_str());
            // A normal exit: process statics go while the detached worker may still run.
            exit(failures.empty() ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "end to end ok");
}

}  // namespace
