/*
 * Tests a client that fetches temporary credentials over HTTP, from the signed request URL to the
 * stored result. A scripted GET function stands in for the network: the fixture installs it, a
 * test sets the status and body it returns, and the client's renewal then calls it. The URLs it
 * records are split and decoded by helpers here, while signatures and digests are compared with
 * separate reference implementations. The scripted state is global, so a test that expects a
 * particular reply has to script it before renewing. One test uses real HTTP against a loopback
 * server instead.
 */
#include "telemetry/zan_client.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <map>
#include <mutex>
#include <regex>
#include <string>
#include <vector>

#include "loopback_http_server.h"
#include "reference_digests.h"
#include "telemetry/http_functions.h"

namespace {

const char kAuthConstant[] = "0123456789abcdef";

// Percent-encoding written out again here, so the client's is checked, not reused.
std::string Encode(const std::string& s) {
    std::string out;
    // Unsigned, because a negative char is undefined behaviour for isalnum and would be widened by
    // %02X to eight digits such as FFFFFFE9.
    for (unsigned char c : s) {
        if (isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~') {
            out += static_cast<char>(c);
        } else {
            // Room for the percent sign, two hex digits and the terminating NUL. A space becomes
            // %20, and encoding that once more gives %2520.
            char buf[4];
            snprintf(buf, sizeof(buf), "%%%02X", c);
            out += buf;
        }
    }
    return out;
}

std::string Decode(const std::string& s) {
    std::string out;
    for (size_t i = 0; i < s.size(); ++i) {
        // An escape needs two more characters: for "%2F" the test is 2 < 3 and it is decoded,
        // while a cut-off "%2" is copied as it stands. A plus sign is not turned into a space.
        if (s[i] == '%' && i + 2 < s.size()) {
            out += static_cast<char>(strtol(s.substr(i + 1, 2).c_str(), nullptr, 16));
            i += 2;
        } else {
            out += s[i];
        }
    }
    return out;
}

// Query names in the order sent, with their decoded values.
std::vector<std::pair<std::string, std::string>> QueryOf(const std::string& url) {
    std::vector<std::pair<std::string, std::string>> out;
    size_t start = url.find("/?");
    if (start == std::string::npos) {
        return out;
    }
    std::string query = url.substr(start + 2);
    size_t pos = 0;
    while (pos <= query.size()) {
        size_t amp = query.find('&', pos);
        // Without a further '&' the length is npos, which substr reads as the rest of the string.
        std::string pair = query.substr(pos, amp == std::string::npos ? amp : amp - pos);
        size_t eq = pair.find('=');
        // Decoding comes after the split, so an encoded '&' or '=' inside a value cannot break a
        // pair. Without any '=', eq + 1 wraps to 0 and the whole text becomes both name and value.
        out.emplace_back(Decode(pair.substr(0, eq)), Decode(pair.substr(eq + 1)));
        if (amp == std::string::npos) {
            break;
        }
        pos = amp + 1;
    }
    return out;
}

// The texts are pasted in without JSON escaping, so a test can plant an escape that becomes a real
// control character only when the JSON is parsed. A non-empty extra has to start with its own
// comma.
std::string Credentials(const std::string& token, const std::string& id, const std::string& secret,
                        const std::string& expiration, const std::string& extra = "") {
    return "{\"SecurityToken\":\"" + token + "\",\"AccessKeyId\":\"" + id +
           "\",\"AccessKeySecret\":\"" + secret + "\",\"Expiration\":\"" + expiration + "\"" +
           extra + "}";
}

// Base64 output has no quotes or backslashes, so the inner JSON can sit in the outer string
// unescaped. The member name has to match the role being renewed.
std::string Reply(const std::string& credentials, const char* member = "KivAuthResult") {
    return std::string("{\"RequestId\":\"r\",\"") + member + "\":\"" +
           ReferenceBase64(credentials) + "\"}";
}

// Global because the GET function receives no context argument through which a test could hand
// over its script.
struct ScriptedGet {
    std::mutex mutex;
    std::vector<std::string> urls;
    int status = 200;
    std::string body;
};

ScriptedGet g_get;

int scripted_get(const char* url, char* reply, int size) {
    std::lock_guard<std::mutex> lock(g_get.mutex);
    g_get.urls.push_back(url);
    // One byte is kept for the NUL, so a longer body is cut: with a 65536-byte buffer, 70000 bytes
    // become 65535.
    size_t n = std::min(g_get.body.size(), static_cast<size_t>(size - 1));
    memcpy(reply, g_get.body.data(), n);
    reply[n] = '\0';
    return g_get.status;
}

class ZanClientTest : public ::testing::Test {
protected:
    void SetUp() override {
        // Only the URLs are reset. Status and body keep whatever an earlier test scripted.
        g_get.urls.clear();
        set_http_get_func(scripted_get);
        zan_.SetService("https://token.example.test", kAuthConstant);
    }
    // The GET function outlives the fixture, so the scripted one must not be left installed.
    void TearDown() override { set_http_functions(); }
    void Script(int status, const std::string& body) {
        g_get.status = status;
        g_get.body = body;
    }
    // Renews with stdout captured into out.
    int Renew(std::string* out, bool kiv_role = true) {
        testing::internal::CaptureStdout();
        // The tests below expect 1 for newly stored credentials, 0 for unchanged ones and -1 for a
        // failure.
        int r = zan_.RenewZan(kiv_role, 2000);
        *out = testing::internal::GetCapturedStdout();
        return r;
    }

    ZanClient zan_;
};

TEST(ZanSignatureTest, SignedUrlGoldenCheckedByAnIndependentHmac) {
    std::map<std::string, std::string> params = {
        {"Version", "2017-03-14"}, {"Action", "AssumeKivRole"}, {"Name", "a b"}, {"Z", "~x/y"}};
    // The map sorts by name, so Action leads although Version is listed first. '~' stays as it is,
    // while the space and '/' are encoded.
    const std::string query = "Action=AssumeKivRole&Name=a%20b&Version=2017-03-14&Z=~x%2Fy";
    // An empty secret gives the plain URL with no Signature parameter.
    EXPECT_EQ("https://t.example.test/?" + query,
              GetSignedRequestUrl("https://t.example.test", params, ""));

    // The finished query is encoded a second time for signing, so %20 becomes %2520 and '='
    // becomes %3D.
    const std::string to_sign =
        "GET&%2F&Action%3DAssumeKivRole%26Name%3Da%2520b%26Version%3D2017-03-14%26Z%3D~x%252Fy";
    EXPECT_EQ(to_sign, "GET&" + Encode("/") + "&" + Encode(query));
    // The HMAC key is the secret with '&' appended, not the bare secret.
    std::string signature = ReferenceHmacSha1Base64("s3cret&", to_sign);
    // SHA-1 gives 20 bytes, which Base64 turns into 28 characters ending in one '='. That padding
    // alone means the signature must be encoded before it joins the URL.
    ASSERT_EQ(28u, signature.size());
    EXPECT_EQ("https://t.example.test/?" + query + "&Signature=" + Encode(signature),
              GetSignedRequestUrl("https://t.example.test", params, "s3cret"));
    EXPECT_EQ("", GetSignedRequestUrl("https://t.example.test", {}, "s3cret"));
}

TEST(ZanSignatureTest, AuthInfoAndTimeHelpers) {
    // The digest covers id, constant and timestamp joined by '|'. The caller owns the returned
    // buffer and releases it with free.
    char* auth = gen_auth_info("<phone uuid>", "1700000000123", kAuthConstant);
    EXPECT_EQ(
        ReferenceMd5Hex(std::string("<phone uuid>|") + kAuthConstant + "|1700000000123", false),
        auth);
    free(auth);

    // 17239 days of 86400 s plus 29109 s for 08:05:09 make 1489478709. Text that lacks the seconds
    // gives 0.
    EXPECT_EQ(1489478709, KivConvertUTCTimeStringToTime("2017-03-14T08:05:09Z"));
    EXPECT_EQ(0, KivConvertUTCTimeStringToTime("2017-03-14T08:05"));
    EXPECT_TRUE(std::regex_match(KivGetUTCTime(0),
                                 std::regex("20[0-9]{2}-[01][0-9]-[0-3][0-9]T[0-2][0-9]:[0-5][0-9]:"
                                            "[0-6][0-9]Z")));
    // The clock is read again by later calls, so the comparisons allow a difference of 2 seconds.
    int64_t now = KivConvertUTCTimeStringToTime(KivGetUTCTime(0));
    EXPECT_NEAR(now + 3600, KivConvertUTCTimeStringToTime(KivGetUTCTime(3600)), 2);
    EXPECT_NEAR(KivGetUTCTimeInMilliseconds() / 1000, now, 2);

    std::string nonce = KivGenerateRandomString(64);
    EXPECT_EQ(64u, nonce.size());
    EXPECT_TRUE(std::regex_match(nonce, std::regex("[0-9A-Za-z]{64}")));
    EXPECT_NE(nonce, KivGenerateRandomString(64));
    EXPECT_EQ("", KivGenerateRandomString(0));
}

TEST_F(ZanClientTest, FirstRequestUnsignedLaterOnesSignedAndNoChangeReported) {
    Script(200, Reply(Credentials("tok-1", "id-1", "sec-1", "2030-01-01T00:00:00Z")));
    std::string out;
    ASSERT_EQ(1, Renew(&out));
    EXPECT_EQ("", out);
    ZanClient::ZanInfo info;
    zan_.GetCurrentZan(&info);
    EXPECT_EQ("id-1", info.accessKeyId);
    EXPECT_EQ("sec-1", info.accessKeySecret);
    EXPECT_EQ("tok-1", info.securityToken);
    EXPECT_EQ("2030-01-01T00:00:00Z", info.expiration);
    // 60 years with 15 leap days are 21915 days, times 86400 s.
    EXPECT_EQ(1893456000, info.expirationTime);

    // The same body is still scripted, so the renewal succeeds but finds the credentials it
    // already holds.
    ASSERT_EQ(0, Renew(&out));
    EXPECT_EQ("Auth: no change\n", out);

    ASSERT_EQ(2u, g_get.urls.size());
    EXPECT_EQ(0u, g_get.urls[0].find("https://token.example.test/?"));
    // The vector keeps the order sent, which the name check needs; the map made from it only
    // serves lookups by name.
    auto first = QueryOf(g_get.urls[0]);
    std::map<std::string, std::string> sent(first.begin(), first.end());
    std::vector<std::string> names;
    for (const auto& p : first) {
        names.push_back(p.first);
    }
    EXPECT_EQ(
        (std::vector<std::string>{"Action", "AppVersion", "AuthInfo", "AuthTimestamp", "ClientId",
                                  "DeviceModel", "Format", "SignatureMethod", "SignatureNonce",
                                  "SignatureVersion", "TerminalType", "Timestamp", "Version"}),
        names)
        << "sorted, and no AccessKeyId, SecurityToken or Signature";
    EXPECT_EQ("AssumeKivRole", sent["Action"]);
    EXPECT_EQ("<phone uuid>", sent["ClientId"]);
    EXPECT_EQ("mac|pad|phone", sent["TerminalType"]);
    EXPECT_EQ("device model", sent["DeviceModel"]);
    EXPECT_EQ("1.0", sent["AppVersion"]);
    EXPECT_EQ("2017-03-14", sent["Version"]);
    EXPECT_EQ("JSON", sent["Format"]);
    EXPECT_EQ("HMAC-SHA1", sent["SignatureMethod"]);
    EXPECT_EQ("1.0", sent["SignatureVersion"]);
    EXPECT_EQ(64u, sent["SignatureNonce"].size());
    // The timestamp is taken from the request itself, so this also proves that the digest and
    // AuthTimestamp belong together.
    EXPECT_EQ(
        ReferenceMd5Hex("<phone uuid>|" + std::string(kAuthConstant) + "|" + sent["AuthTimestamp"],
                        false),
        sent["AuthInfo"]);
    // Looks at the raw URL, since QueryOf has already undone the encoding.
    EXPECT_NE(std::string::npos, g_get.urls[0].find("ClientId=%3Cphone%20uuid%3E"));

    // The second request carries the held credentials and is signed with the held secret.
    const std::string& url = g_get.urls[1];
    auto second = QueryOf(url);
    std::map<std::string, std::string> signed_params(second.begin(), second.end());
    EXPECT_EQ("id-1", signed_params["AccessKeyId"]);
    EXPECT_EQ("tok-1", signed_params["SecurityToken"]);
    // Signature must come last, because the signed query is cut out below as everything between
    // "/?" and "&Signature=".
    ASSERT_EQ("Signature", second.back().first);
    size_t q = url.find("/?") + 2;
    size_t sig = url.find("&Signature=");
    std::string query = url.substr(q, sig - q);
    EXPECT_EQ(ReferenceHmacSha1Base64("sec-1&", "GET&%2F&" + Encode(query)), second.back().second);
}

TEST_F(ZanClientTest, FailuresPrintStatusAndLengthButNoCredential) {
    const std::string secret = "sec-SECRET";
    const std::string token = "tok-TOKEN";
    struct Case {
        int status;
        std::string body;
        std::string line;
    };
    // A well-formed reply, so the 500 case can fail only because of its status.
    const std::string good = Reply(Credentials(token, "id", secret, "2030-01-01T00:00:00Z"));
    // Each line is the start of the expected output. The cases go inwards: status and empty body,
    // outer JSON, member name, inner JSON, then field contents. An empty body is reported as 400
    // whatever the status was. The planted escapes become CR, LF or NUL when the inner JSON is
    // parsed. The long secret is 10 + 9000 = 9010 bytes, and the 70000 spaces overrun the reply
    // buffer.
    const std::vector<Case> cases = {
        {500, good, "Bad response code=500 length=" + std::to_string(good.size()) + "\n"},
        {200, "", "Bad response code=400 length=0\n"},
        {404, "", "Bad response code=400 length=0\n"},
        {200, "not json " + secret, "Bad response code=200 length="},
        {200, "[\"" + secret + "\"]", "Bad response code=200 length="},
        {200, "{\"KivAuthResult\":7,\"x\":\"" + secret + "\"}", "Bad response code=200 length="},
        {200, Reply(Credentials(token, "id", secret, "2030"), "PelAuthResult"),
         "Bad response code=200 length="},
        {200,
         Reply("{\"SecurityToken\":\"" + token +
               "\",\"AccessKeyId\":\"id\",\"AccessKeySecret\":\"" + secret + "\"}"),
         "Parse failed"},
        {200, Reply("{" + secret), "Parse failed"},
        {200, Reply(Credentials(token, "", secret, "2030")), "Auth failed: some field is empty\n"},
        {200, Reply(Credentials(token + "\\r\\nX-Evil: 1", "id", secret, "2030")),
         "Auth failed: a field holds CR, LF or NUL\n"},
        {200, Reply(Credentials(token, "id\\n", secret, "2030")),
         "Auth failed: a field holds CR, LF or NUL\n"},
        {200, Reply(Credentials(token, "id", secret + "\\u0000tail", "2030")),
         "Auth failed: a field holds CR, LF or NUL\n"},
        {200, Reply(Credentials(token, "id", secret + std::string(9000, 'x'), "2030")),
         "Auth failed: secret of 9010 bytes is too long to sign\n"},
        {200, Reply(Credentials(token, "id", secret, "2030")) + std::string(70000, ' '),
         "Bad response code=200 length=65535 (reply too large)\n"},
    };
    for (const Case& c : cases) {
        Script(c.status, c.body);
        std::string out;
        EXPECT_EQ(-1, Renew(&out)) << c.body;
        EXPECT_EQ(0u, out.find(c.line)) << out;
        EXPECT_EQ(std::string::npos, out.find(secret)) << out;
        EXPECT_EQ(std::string::npos, out.find(token)) << out;
    }
    // One client goes through the whole table, so a single check at the end covers every case.
    ZanClient::ZanInfo info;
    zan_.GetCurrentZan(&info);
    EXPECT_EQ("", info.accessKeyId) << "nothing stored by a failure";
}

TEST_F(ZanClientTest, StorageRoleNeedsEndpointAndBucket) {
    std::string out;
    // Both storage fields are absent here; next the endpoint is present but empty, which gives a
    // different message.
    Script(200, Reply(Credentials("t", "i", "s", "2030-01-01T00:00:00Z"), "PelAuthResult"));
    EXPECT_EQ(-1, Renew(&out, false));
    EXPECT_EQ("Parse pel extra failed\n", out);
    Script(200, Reply(Credentials("t", "i", "s", "2030", ",\"Endpoint\":\"\",\"BucketName\":\"b\""),
                      "PelAuthResult"));
    EXPECT_EQ(-1, Renew(&out, false));
    EXPECT_EQ("Auth failed: endpoint or bucket field is empty\n", out);
    // "2030" is not a full timestamp, yet the credentials are still stored.
    Script(200,
           Reply(Credentials("t", "i", "s", "2030", ",\"Endpoint\":\"e\",\"BucketName\":\"b\""),
                 "PelAuthResult"));
    EXPECT_EQ(1, Renew(&out, false));
    ZanClient::ZanInfo info;
    zan_.GetCurrentZan(&info);
    EXPECT_EQ("e", info.endpoint);
    EXPECT_EQ("b", info.bucketName);
    auto query = QueryOf(g_get.urls.back());
    std::map<std::string, std::string> sent(query.begin(), query.end());
    EXPECT_EQ("AssumePelRole", sent["Action"]);
    EXPECT_EQ("CLIENT", sent["Source"]);
    EXPECT_EQ("live", sent["BusinessType"]);
}

TEST_F(ZanClientTest, WithoutServiceNothingIsRequested) {
    // Replaces the service set by SetUp. No reply is scripted, since the renewal has to fail
    // before any GET.
    zan_.SetService("", kAuthConstant);
    std::string out;
    EXPECT_EQ(-1, Renew(&out));
    EXPECT_TRUE(g_get.urls.empty());
}

TEST(ZanLoopbackTest, RepliesLongerThan4095BytesAreReadWhole) {
    set_http_functions();
    LoopbackHttpServer server;
    // 6000 characters grow by a third in Base64, so the reply exceeds 8000 bytes and cannot fit in
    // a 4095-byte read.
    const std::string token(6000, 'T');
    server.SetReply(200, Reply(Credentials(token, "id", "sec", "2030-01-01T00:00:00Z")));
    ZanClient zan;
    zan.SetService(server.Url(""), kAuthConstant);
    ASSERT_EQ(1, zan.RenewZan(true, 2000));
    ZanClient::ZanInfo info;
    zan.GetCurrentZan(&info);
    EXPECT_EQ(token, info.securityToken);
    ASSERT_EQ(1u, server.Requests().size());
    // Action sorts first among the parameters, so it directly follows "/?".
    EXPECT_EQ(0u, server.Requests()[0].request_line.find("GET /?Action=AssumeKivRole&"));
}

}  // namespace
