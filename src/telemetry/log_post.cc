#include "telemetry/log_post.h"

#include <cstdarg>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "osal/osal.h"
#include "telemetry/base64.h"
#include "telemetry/http_functions.h"
#include "telemetry/md5.h"
#include "telemetry/qzb_log.h"
#include "telemetry/sha1.h"

namespace {

constexpr int kMaxBitKeyBytes = 8191;

// Appends formatted text; on failure the text is released and left null.
__attribute__((format(printf, 2, 3))) void cat_printf(sds* s, const char* fmt, ...) {
    if (*s == nullptr) {
        return;
    }
    va_list ap;
    va_start(ap, fmt);
    sds grown = sdscatvprintf(*s, fmt, ap);
    va_end(ap);
    if (grown == nullptr) {
        sdsfree(*s);
    }
    *s = grown;
}

// A header value must not end its line early: CR or LF would let it start a new header.
bool header_safe(const char* value) {
    return value != nullptr && strpbrk(value, "\r\n") == nullptr;
}

post_log_result* new_result(int status) {
    auto* result = static_cast<post_log_result*>(calloc(1, sizeof(post_log_result)));
    if (result == nullptr) {
        return nullptr;
    }
    result->statusCode = status;
    result->errorMessage = sdsnew("n/a");
    result->requestID = sdsnewEmpty(0);
    if (result->errorMessage == nullptr || result->requestID == nullptr) {
        post_log_result_destroy(result);
        return nullptr;
    }
    return result;
}

void two_digits(char* out, int v) {
    out[0] = static_cast<char>('0' + (v / 10) % 10);
    out[1] = static_cast<char>('0' + v % 10);
}

// One upload is one HTTP POST; its body is the packed LogGroup (see log_group.cc), as LZ4 block
// or plain bytes:
//
// +----------------------------------------------------------------+
// | POST <scheme>://<endpoint>/logstores/<logstore>/shards/lb      |
// +----------------------------------------------------------------+
// | header lines in the order header_lines makes them; the         |
// | Authorization line signs string_to_sign with the access key    |
// +----------------------------------------------------------------+
// |                                                                |
// :  body: Content-Length bytes, LZ4 block of the LogGroup when    :
// :  x-log-compresstype is lz4; x-log-bodyrawsize is its length    :
// :  before packing, Content-MD5 the upper-case hex MD5 of the     :
// :  body as sent                                                  :
// |                                                                |
// +----------------------------------------------------------------+
//
// What one upload is made of, gathered once for the signature and the header lines.
struct UploadRequest {
    const char* accesskeyId;
    const char* accessKey;
    const char* stsToken;  // null without a security token
    const char* project;
    const char* endpoint;
    const char* logstore;
    const lz4_log_buf* buffer;
    bool compress;
    char date[32];
    char digest[33];
};

// The text the Authorization header signs: verb, body digest, type and date, then the
// x-log-* and token headers in name order, then the resource. Null when memory runs out.
sds string_to_sign(const UploadRequest& r) {
    sds to_sign = sdsnewEmpty(512);
    cat_printf(&to_sign, "POST\n%s\napplication/x-protobuf\n%s\n", r.digest, r.date);
    if (r.stsToken != nullptr) {
        cat_printf(&to_sign, "x-wvd-security-token:%s\n", r.stsToken);
    }
    cat_printf(&to_sign, "x-log-apiversion:0.6.0\nx-log-bodyrawsize:%zu\n", r.buffer->raw_length);
    if (r.compress) {
        cat_printf(&to_sign, "x-log-compresstype:lz4\n");
    }
    cat_printf(&to_sign, "x-log-signaturemethod:hmac-sha1\n/logstores/%s/shards/lb", r.logstore);
    return to_sign;
}

sds header_line(const char* name, const char* value) {
    sds line = sdsnew(name);
    cat_printf(&line, "%s", value);
    return line;
}

// The request's header lines in the order they are sent; a line that could not be made is
// null. Without a string to sign the Authorization line is null.
std::vector<sds> header_lines(const UploadRequest& r, sds to_sign) {
    std::vector<sds> lines;
    lines.push_back(sdsnew("Content-Type:application/x-protobuf"));
    lines.push_back(sdsnew("x-log-apiversion:0.6.0"));
    if (r.compress) {
        lines.push_back(sdsnew("x-log-compresstype:lz4"));
    }
    if (r.stsToken != nullptr) {
        lines.push_back(header_line("x-wvd-security-token:", r.stsToken));
    }
    lines.push_back(sdsnew("x-log-signaturemethod:hmac-sha1"));
    lines.push_back(header_line("Date:", r.date));
    lines.push_back(header_line("Content-MD5:", r.digest));
    sds length_line = sdsnewEmpty(32);
    cat_printf(&length_line, "Content-Length:%zu", r.buffer->length);
    lines.push_back(length_line);
    sds raw_line = sdsnewEmpty(32);
    cat_printf(&raw_line, "x-log-bodyrawsize:%zu", r.buffer->raw_length);
    lines.push_back(raw_line);
    sds host_line = sdsnewEmpty(64);
    cat_printf(&host_line, "Host:%s.%s", r.project, r.endpoint);
    lines.push_back(host_line);
    sds auth_line = nullptr;
    if (to_sign != nullptr) {
        char signature[32];
        int n = signature_to_base64(to_sign, static_cast<int>(sdslen(to_sign)), r.accessKey,
                                    static_cast<int>(strlen(r.accessKey)), signature);
        signature[n] = '\0';
        auth_line = sdsnewEmpty(64);
        cat_printf(&auth_line, "Authorization:LOG %s:%s", r.accesskeyId, signature);
    }
    lines.push_back(auth_line);
    return lines;
}

// Sends the body with the header lines, and frees the lines. A request missing its URL or any
// line is not sent at all (-1): without every header it would be refused or misread.
int post_with_headers(const char* url, const std::vector<sds>& lines, const lz4_log_buf* buffer) {
    cur_slist* headers = nullptr;
    bool ok = url != nullptr;
    for (sds s : lines) {
        cur_slist* grown = s != nullptr ? cur_slist_append(headers, s) : nullptr;
        ok = ok && grown != nullptr;
        headers = grown != nullptr ? grown : headers;
        sdsfree(s);
    }
    int status = -1;
    if (ok) {
        std::vector<const char*> array;
        for (cur_slist* h = headers; h != nullptr; h = h->next) {
            array.push_back(h->data);
        }
        status = OS_HttpPost(url, array.data(), static_cast<int>(array.size()),
                             reinterpret_cast<const char*>(buffer->data),
                             static_cast<int>(buffer->length), nullptr, 0);
    }
    cur_slist_free_all(headers);
    return status;
}

}  // namespace

void post_log_result_destroy(post_log_result* result) {
    if (result == nullptr) {
        return;
    }
    sdsfree(result->errorMessage);
    sdsfree(result->requestID);
    free(result);
}

void kiv_rfc822_date(char* buffer, const struct tm* tm) {
    static const char kDays[7][4] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
    static const char kMonths[12][4] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                        "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    int year = tm->tm_year + 1900;
    memcpy(buffer, kDays[((tm->tm_wday % 7) + 7) % 7], 3);
    buffer[3] = ',';
    buffer[4] = ' ';
    two_digits(buffer + 5, tm->tm_mday);
    buffer[7] = ' ';
    memcpy(buffer + 8, kMonths[((tm->tm_mon % 12) + 12) % 12], 3);
    buffer[11] = ' ';
    two_digits(buffer + 12, year / 100);
    two_digits(buffer + 14, year % 100);
    buffer[16] = ' ';
    two_digits(buffer + 17, tm->tm_hour);
    buffer[19] = ':';
    two_digits(buffer + 20, tm->tm_min);
    buffer[22] = ':';
    two_digits(buffer + 23, tm->tm_sec);
    memcpy(buffer + 25, " GMT", 5);
}

void get_now_time_str(char* buffer) {
    time_t now = static_cast<time_t>(osal_get_time_ms() / 1000);
    struct tm utc;
    gmtime_r(&now, &utc);
    kiv_rfc822_date(buffer, &utc);
}

void md5_to_string(const char* buffer, size_t len, char* md5) {
    unsigned char digest[16];
    kiv_mbedtls_md5(reinterpret_cast<const unsigned char*>(buffer), len, digest);
    DigestToHex(digest, sizeof(digest), true, md5);
}

int signature_to_base64(const char* sig, int sig_len, const char* key, int key_len, char* base64) {
    unsigned char mac[SHA1_HASH_BYTES];
    unsigned char hashed_key[SHA1_HASH_BYTES];
    const void* k = key;
    // The bit-length HMAC reads the key length as 16 bits; a longer key is hashed first,
    // which is what HMAC does with any key longer than a block.
    if (key_len > kMaxBitKeyBytes) {
        sha1(hashed_key, key, uint64_t(key_len) * 8);
        k = hashed_key;
        key_len = SHA1_HASH_BYTES;
    }
    hmac_sha1(mac, k, static_cast<uint16_t>(key_len * 8), sig, uint64_t(sig_len) * 8);
    return qzb_base64_encode(mac, SHA1_HASH_BYTES, base64);
}

cur_slist* cur_slist_append(cur_slist* list, const char* data) {
    auto* node = static_cast<cur_slist*>(malloc(sizeof(cur_slist)));
    if (node == nullptr) {
        return nullptr;
    }
    node->data = strdup(data);
    node->next = nullptr;
    if (node->data == nullptr) {
        free(node);
        return nullptr;
    }
    if (list == nullptr) {
        return node;
    }
    cur_slist* last = list;
    while (last->next != nullptr) {
        last = last->next;
    }
    last->next = node;
    return list;
}

void cur_slist_free_all(cur_slist* list) {
    while (list != nullptr) {
        cur_slist* next = list->next;
        free(list->data);
        free(list);
        list = next;
    }
}

post_log_result* post_logs_from_lz4buf(const char* endpoint, const char* accesskeyId,
                                       const char* accessKey, const char* stsToken,
                                       const char* project, const char* logstore,
                                       const lz4_log_buf* buffer, const log_post_option* option) {
    if (accessKey == nullptr || buffer == nullptr || !header_safe(endpoint) ||
        !header_safe(accesskeyId) || !header_safe(project) || !header_safe(logstore) ||
        (stsToken != nullptr && !header_safe(stsToken))) {
        qzb_log_error(
            "upload request refused: a setting or credential is missing or breaks a "
            "header line");
        return new_result(OS_HTTP_BAD_ARGUMENTS);
    }
    UploadRequest request;
    request.accesskeyId = accesskeyId;
    request.accessKey = accessKey;
    request.stsToken = stsToken;
    request.project = project;
    request.endpoint = endpoint;
    request.logstore = logstore;
    request.buffer = buffer;
    request.compress = option == nullptr || option->compress_type == 1;
    get_now_time_str(request.date);
    md5_to_string(reinterpret_cast<const char*>(buffer->data), buffer->length, request.digest);
    request.digest[32] = '\0';

    sds url = sdsnew(option != nullptr && option->using_http != 0 ? "https://" : "http://");
    cat_printf(&url, "%s/logstores/%s/shards/lb", endpoint, logstore);
    sds to_sign = string_to_sign(request);
    std::vector<sds> lines = header_lines(request, to_sign);
    sdsfree(to_sign);
    int status = post_with_headers(url, lines, buffer);
    sdsfree(url);
    return new_result(status);
}
