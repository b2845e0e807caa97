/*
 * Requests temporary credentials over HTTP, unpacks them from a JSON reply and keeps the latest
 * accepted set. A renewal copies the service settings and the held credentials under the lock,
 * builds and sends the request without it, and takes the lock again to compare and store. Held
 * credentials identify and sign the next request, so the first one goes out unsigned. A failed
 * renewal leaves the held set as it was.
 */
#include "telemetry/zan_client.h"

#include <rapidjson/document.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <exception>
#include <random>
#include <vector>

#include "osal/osal.h"
#include "telemetry/base64.h"
#include "telemetry/csha1.h"
#include "telemetry/http_functions.h"
#include "telemetry/md5.h"
#include "telemetry/url_encode.h"

namespace {

const char kClientId[] = "<phone uuid>";
// Large enough that any real reply arrives whole; one that fills it is taken as cut off.
constexpr int kReplyBufferSize = 64 * 1024;
// Both signatures take the secret (with "&" for this request) as a key of fewer than 8192
// bytes, the limit of the upload's bit-length HMAC.
constexpr size_t kMaxSecretBytes = 8190;

// The result points into the parsed document and is valid only while that lives. The argument must
// be a JSON object; callers check that first.
const rapidjson::Value* string_member(const rapidjson::Value& object, const char* name) {
    auto it = object.FindMember(name);
    if (it == object.MemberEnd() || !it->value.IsString()) {
        return nullptr;
    }
    return &it->value;
}

// Copies by length, so a NUL inside the value survives and can be found by the later check.
std::string text_of(const rapidjson::Value* v) {
    return std::string(v->GetString(), v->GetStringLength());
}

// CR or LF would break the header lines the credentials go into; NUL would cut them short.
bool clean(const std::string& s) { return s.find_first_of(std::string("\r\n\0", 3)) == s.npos; }

}  // namespace

// Applies from the next renewal: one already running keeps its own copies. Credentials already
// held stay in place.
void ZanClient::SetService(const std::string& url, const std::string& auth_constant) {
    osal::lock_guard<osal::mutex> guard(mLock);
    mUrl = url;
    mAuthConstant = auth_constant;
}

// Copies the whole set under the lock, so the fields come from one renewal and are never a mix of
// two.
void ZanClient::GetCurrentZan(ZanInfo* out) {
    osal::lock_guard<osal::mutex> guard(mLock);
    *out = mCurrent;
}

// Builds the parameters, sends the request and has the reply parsed into info. It takes the lock
// itself, so the caller must not hold it, and it does not store anything in the object.
bool ZanClient::renewZan(bool kiv_role, ZanInfo* info, int) {
    ZanInfo held;
    std::string url;
    std::string auth_constant;
    // Copied out so the lock is not held across the HTTP request, which can take seconds.
    {
        osal::lock_guard<osal::mutex> guard(mLock);
        held = mCurrent;
        url = mUrl;
        auth_constant = mAuthConstant;
    }
    if (url.empty()) {
        printf("Auth failed: no token service set\n");
        return false;
    }
    // The same text goes into the hash and into AuthTimestamp; reading the clock twice could make
    // the two disagree.
    std::string timestamp = std::to_string(KivGetUTCTimeInMilliseconds());
    char* auth_info = gen_auth_info(kClientId, timestamp.c_str(), auth_constant.c_str());
    if (auth_info == nullptr) {
        return false;
    }
    std::map<std::string, std::string> params;
    params["Action"] = kiv_role ? "AssumeKivRole" : "AssumePelRole";
    params["ClientId"] = kClientId;
    params["TerminalType"] = "mac|pad|phone";
    params["DeviceModel"] = "device model";
    if (!kiv_role) {
        params["Source"] = "CLIENT";
        params["BusinessType"] = "live";
    }
    params["AppVersion"] = "1.0";
    params["Version"] = "2017-03-14";
    params["AuthTimestamp"] = timestamp;
    params["AuthInfo"] = auth_info;
    params["Format"] = "JSON";
    params["SignatureMethod"] = "HMAC-SHA1";
    params["SignatureVersion"] = "1.0";
    params["Timestamp"] = KivGetUTCTime(0);
    params["SignatureNonce"] = KivGenerateRandomString(64);
    // Absent on the first request, when nothing is held yet. Later ones name the held key and
    // token, and the held secret signs them.
    if (!held.accessKeyId.empty()) {
        params["AccessKeyId"] = held.accessKeyId;
    }
    if (!held.securityToken.empty()) {
        params["SecurityToken"] = held.securityToken;
    }
    // The map holds its own copy by now. There is no return between the allocation and this point
    // except the one for null.
    free(auth_info);
    std::string request = GetSignedRequestUrl(url, params, held.accessKeySecret);

    std::vector<char> reply(kReplyBufferSize, '\0');
    int status = OS_HttpGet(request.c_str(), reply.data(), kReplyBufferSize);
    // The buffer starts zeroed, so a call that writes nothing is measured as length 0.
    size_t len = strnlen(reply.data(), reply.size());
    // Forces an empty reply down the failure path even when the status was 200.
    if (len == 0) {
        status = 400;
    }
    // At most 65535 bytes are copied into the 65536-byte buffer, so a reply of that length cannot
    // be told from one that was cut.
    if (len >= reply.size() - 1) {
        printf("Bad response code=%d length=%zu (reply too large)\n", status, len);
        return false;
    }
    return ParseZanReply(kiv_role, status, reply.data(), len, info);
}

// Unwraps two layers: the outer JSON object has one string member, chosen by role, whose Base64
// text decodes to a second JSON object with the credentials. On false, info may already be partly
// filled, so pass a scratch object and not the set in use.
bool ParseZanReply(bool kiv_role, int status, const char* reply, size_t reply_len,
                   ZanClient::ZanInfo* info) {
    rapidjson::Document doc;
    const rapidjson::Value* result = nullptr;
    if (status == 200) {
        // The iterative parser keeps its own stack, so deeply nested input does not use up the
        // call stack.
        doc.Parse<rapidjson::kParseIterativeFlag>(reply, reply_len);
        if (!doc.HasParseError() && doc.IsObject()) {
            result = string_member(doc, kiv_role ? "KivAuthResult" : "PelAuthResult");
        }
    }
    if (result == nullptr) {
        printf("Bad response code=%d length=%zu\n", status, reply_len);
        return false;
    }
    std::string decoded = Base64Decode(text_of(result));
    rapidjson::Document creds;
    creds.Parse<rapidjson::kParseIterativeFlag>(decoded.data(), decoded.size());
    const rapidjson::Value* token = nullptr;
    const rapidjson::Value* id = nullptr;
    const rapidjson::Value* secret = nullptr;
    const rapidjson::Value* expiration = nullptr;
    if (!creds.HasParseError() && creds.IsObject()) {
        token = string_member(creds, "SecurityToken");
        id = string_member(creds, "AccessKeyId");
        secret = string_member(creds, "AccessKeySecret");
        expiration = string_member(creds, "Expiration");
    }
    if (token == nullptr || id == nullptr || secret == nullptr || expiration == nullptr) {
        printf("Parse failed: credential part of %zu bytes lacks a field\n", decoded.size());
        return false;
    }
    info->securityToken = text_of(token);
    info->accessKeyId = text_of(id);
    info->accessKeySecret = text_of(secret);
    info->expiration = text_of(expiration);
    // Becomes 0 when the expiration text is too short to hold a date and time.
    info->expirationTime = KivConvertUTCTimeStringToTime(info->expiration);
    if (!kiv_role) {
        const rapidjson::Value* endpoint = string_member(creds, "Endpoint");
        const rapidjson::Value* bucket = string_member(creds, "BucketName");
        if (endpoint == nullptr || bucket == nullptr) {
            printf("Parse pel extra failed\n");
            return false;
        }
        info->endpoint = text_of(endpoint);
        info->bucketName = text_of(bucket);
    }
    return true;
}

// Works on a local set and checks it completely before the stored one is touched. The parser only
// proves that the fields are present strings; emptiness, forbidden characters and length are
// checked here.
int ZanClient::RenewZan(bool kiv_role, int timeout_ms) {
    ZanInfo fresh;
    if (!renewZan(kiv_role, &fresh, timeout_ms)) {
        return -1;
    }
    if (fresh.accessKeyId.empty() || fresh.accessKeySecret.empty() || fresh.securityToken.empty() ||
        fresh.expiration.empty()) {
        printf("Auth failed: some field is empty\n");
        return -1;
    }
    if (!kiv_role && (fresh.endpoint.empty() || fresh.bucketName.empty())) {
        printf("Auth failed: endpoint or bucket field is empty\n");
        return -1;
    }
    if (!clean(fresh.accessKeyId) || !clean(fresh.accessKeySecret) || !clean(fresh.securityToken) ||
        !clean(fresh.expiration) || !clean(fresh.endpoint) || !clean(fresh.bucketName)) {
        printf("Auth failed: a field holds CR, LF or NUL\n");
        return -1;
    }
    // With the "&" the longest secret makes 8191 bytes, or 65528 bits, which still fits the 16-bit
    // key length of the HMAC.
    if (fresh.accessKeySecret.size() > kMaxSecretBytes) {
        printf("Auth failed: secret of %zu bytes is too long to sign\n",
               fresh.accessKeySecret.size());
        return -1;
    }
    // Taken only now because renewZan locks the same mutex. If two renewals overlap, the one that
    // gets here last decides what is held.
    osal::lock_guard<osal::mutex> guard(mLock);
    // The numeric expiration time is left out since it is derived from the text compared here.
    if (fresh.accessKeyId == mCurrent.accessKeyId &&
        fresh.accessKeySecret == mCurrent.accessKeySecret &&
        fresh.securityToken == mCurrent.securityToken && fresh.expiration == mCurrent.expiration &&
        fresh.endpoint == mCurrent.endpoint && fresh.bucketName == mCurrent.bucketName) {
        printf("Auth: no change\n");
        return 0;
    }
    // Replaces all fields at once. A Kiv-role set has empty endpoint and bucket, so storing it
    // clears those of an earlier set.
    mCurrent = fresh;
    return 1;
}

// Returns an empty string when there are no parameters. The signature covers the query as it
// stands before Signature is appended.
std::string GetSignedRequestUrl(const std::string& base_url,
                                const std::map<std::string, std::string>& params,
                                const std::string& secret) {
    if (params.empty()) {
        return std::string();
    }
    // std::map already keeps the names in ascending byte order.
    std::string query;
    for (const auto& p : params) {
        if (!query.empty()) {
            query += "&";
        }
        query += KivUrlEncode(p.first) + "=" + KivUrlEncode(p.second);
    }
    std::string url = base_url + "/?" + query;
    if (secret.empty()) {
        return url;
    }
    // The query is encoded a second time here: a "/" in a value is "%2F" in the URL and "%252F" in
    // the signed text, and "=" becomes "%3D".
    std::string to_sign = "GET&" + KivUrlEncode("/") + "&" + KivUrlEncode(query);
    std::string key = secret + "&";
    unsigned char mac[20];
    CHMAC_SHA1 hmac;
    hmac.HMAC_SHA1(
        reinterpret_cast<const unsigned char*>(to_sign.data()), static_cast<int>(to_sign.size()),
        reinterpret_cast<const unsigned char*>(key.data()), static_cast<int>(key.size()), mac);
    // Twenty bytes make 28 Base64 characters. The text is encoded again for the URL because Base64
    // can contain "+", "/" and "=".
    char signature[32];
    int n = qzb_base64_encode(mac, sizeof(mac), signature);
    return url + "&Signature=" + KivUrlEncode(std::string(signature, static_cast<size_t>(n)));
}

// Null when the allocation fails, which renewZan treats as a failed renewal. The text comes from
// strdup and is released with free.
char* gen_auth_info(const char* client_id, const char* timestamp, const char* auth_constant) {
    std::string text = std::string(client_id) + "|" + auth_constant + "|" + timestamp;
    return strdup(md5(text).c_str());
}

int64_t KivGetUTCTimeInMilliseconds() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
}

std::string KivGetUTCTime(int offset_sec) {
    time_t t = time(nullptr) + offset_sec;
    struct tm utc;
    gmtime_r(&t, &utc);
    char buf[64];
    snprintf(buf, sizeof(buf), "%04d-%02d-%02dT%02d:%02d:%02dZ", utc.tm_year + 1900, utc.tm_mon + 1,
             utc.tm_mday, utc.tm_hour, utc.tm_min, utc.tm_sec);
    return buf;
}

std::string KivGenerateRandomString(int length) {
    static const char kAlphabet[] =
        "0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz";
    if (length <= 0) {
        return std::string();
    }
    std::minstd_rand engine;
    // Opening the random device can throw; the fallback seed keeps a renewal from failing for that
    // reason.
    try {
        std::random_device device("/dev/urandom");
        engine.seed(device());
    } catch (const std::exception&) {
        // The nonce only has to differ between requests.
        engine.seed(static_cast<std::minstd_rand::result_type>(osal_rand64()));
    }
    // Both ends are included: 0 to 61 covers the 62 characters and leaves out the terminating NUL.
    std::uniform_int_distribution<int> pick(0, 61);
    std::string out(static_cast<size_t>(length), '0');
    for (char& c : out) {
        c = kAlphabet[pick(engine)];
    }
    return out;
}

// Reads fixed positions without checking the separators, and ignores what follows the seconds.
// "2017-03-14T08:05:09Z" gives year 117, month 2, day 14 and 08:05:09, which is 1489478709.
int64_t KivConvertUTCTimeStringToTime(const std::string& text) {
    if (text.size() < 19) {
        return 0;
    }
    auto field = [&text](size_t pos, size_t len) {
        return static_cast<int>(strtol(text.substr(pos, len).c_str(), nullptr, 10));
    };
    struct tm tm = {};
    tm.tm_year = field(0, 4) - 1900;
    tm.tm_mon = field(5, 2) - 1;
    tm.tm_mday = field(8, 2);
    tm.tm_hour = field(11, 2);
    tm.tm_min = field(14, 2);
    tm.tm_sec = field(17, 2);
    // The text is UTC, so it is read as UTC rather than as local time.
    return static_cast<int64_t>(timegm(&tm));
}
