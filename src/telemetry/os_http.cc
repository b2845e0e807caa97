#include "telemetry/os_http.h"

#include <curl/curl.h>
#include <strings.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "telemetry/http_functions.h"

namespace {

const char kUserAgent[] = "log-c-lite_0.1.1";

std::atomic<long> g_connect_timeout_ms{10000};
std::atomic<long> g_total_timeout_ms{60000};

// Strict UTF-8 (RFC 3629): no overlong forms, no surrogates, nothing above U+10FFFF.
class Utf8Checker {
public:
    void Feed(const unsigned char* p, size_t n) {
        for (size_t i = 0; i < n && valid_; ++i) {
            Step(p[i]);
        }
    }
    bool Complete() const { return valid_ && need_ == 0; }

private:
    void Step(unsigned char c) {
        if (need_ > 0) {
            if (c < lo_ || c > hi_) {
                valid_ = false;
                return;
            }
            --need_;
            lo_ = 0x80;
            hi_ = 0xbf;
            return;
        }
        lo_ = 0x80;
        hi_ = 0xbf;
        if (c < 0x80) {
            return;
        } else if (c >= 0xc2 && c <= 0xdf) {
            need_ = 1;
        } else if (c >= 0xe0 && c <= 0xef) {
            need_ = 2;
            if (c == 0xe0) lo_ = 0xa0;
            if (c == 0xed) hi_ = 0x9f;
        } else if (c >= 0xf0 && c <= 0xf4) {
            need_ = 3;
            if (c == 0xf0) lo_ = 0x90;
            if (c == 0xf4) hi_ = 0x8f;
        } else {
            valid_ = false;
        }
    }

    bool valid_ = true;
    int need_ = 0;
    unsigned char lo_ = 0x80;
    unsigned char hi_ = 0xbf;
};

struct ReplySink {
    char* buf = nullptr;
    size_t capacity = 0;  // bytes that may be copied: size - 1
    size_t copied = 0;
    size_t received = 0;
    Utf8Checker utf8;
};

size_t on_body(char* data, size_t size, size_t nmemb, void* user) {
    auto* sink = static_cast<ReplySink*>(user);
    size_t n = size * nmemb;
    sink->received += n;
    if (sink->buf != nullptr) {
        sink->utf8.Feed(reinterpret_cast<unsigned char*>(data), n);
        size_t take = std::min(n, sink->capacity - sink->copied);
        memcpy(sink->buf + sink->copied, data, take);
        sink->copied += take;
    }
    return n;
}

bool has_line_break(const char* s) { return strpbrk(s, "\r\n") != nullptr; }

// Any byte at or below space, or DEL, in a URL would change the request line.
bool url_is_clean(const char* url) {
    for (const unsigned char* p = reinterpret_cast<const unsigned char*>(url); *p; ++p) {
        if (*p <= 0x20 || *p == 0x7f) {
            return false;
        }
    }
    return true;
}

using HeaderFields = std::vector<std::pair<std::string, std::string>>;

// Header names are case-insensitive; a repeated name adds its value to the first one.
void add_field(HeaderFields& fields, const std::string& name, const std::string& value) {
    for (auto& field : fields) {
        if (strcasecmp(field.first.c_str(), name.c_str()) == 0) {
            field.second += "," + value;
            return;
        }
    }
    fields.emplace_back(name, value);
}

bool has_field(const HeaderFields& fields, const char* name) {
    for (const auto& field : fields) {
        if (strcasecmp(field.first.c_str(), name) == 0) {
            return true;
        }
    }
    return false;
}

void init_curl_once() {
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// Checks the caller's "Name:value" lines and merges them by name. A line without a name or
// value is skipped, and so is User-Agent: the fixed one is always sent. False when a line is
// missing or holds a line break.
bool collect_fields(const char* const* header_array, int header_count, HeaderFields* fields) {
    for (int i = 0; i < header_count; ++i) {
        const char* line = header_array[i];
        if (line == nullptr || has_line_break(line)) {
            return false;
        }
        const char* colon = strchr(line, ':');
        if (colon == nullptr || colon == line || colon[1] == '\0') {
            continue;
        }
        std::string name(line, static_cast<size_t>(colon - line));
        if (strcasecmp(name.c_str(), "User-Agent") == 0) {
            continue;
        }
        add_field(*fields, name, colon + 1);
    }
    return true;
}

// The libcurl header list; false (and nothing left to free) when memory runs out, since a
// request with headers missing must not be sent.
bool make_header_list(const HeaderFields& fields, bool post, curl_slist** out) {
    curl_slist* list = nullptr;
    bool list_ok = true;
    auto append = [&list, &list_ok](const char* line) {
        curl_slist* grown = curl_slist_append(list, line);
        list_ok = list_ok && grown != nullptr;
        list = grown != nullptr ? grown : list;
    };
    for (const auto& field : fields) {
        append((field.first + ":" + field.second).c_str());
    }
    // libcurl would otherwise add headers of its own that the request never asked for.
    if (!has_field(fields, "Expect")) {
        append("Expect:");
    }
    if (post && !has_field(fields, "Content-Type")) {
        append("Content-Type:");
    }
    if (!list_ok) {
        curl_slist_free_all(list);
        return false;
    }
    *out = list;
    return true;
}

void set_request_options(CURL* curl, bool post, const char* url, curl_slist* list, const char* data,
                         int data_len, ReplySink* sink) {
    curl_easy_setopt(curl, CURLOPT_URL, url);
    curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http,https");
    // libcurl's signal-driven time-outs are not safe while other threads run requests.
    curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT_MS, g_connect_timeout_ms.load());
    curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, g_total_timeout_ms.load());
    curl_easy_setopt(curl, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(curl, CURLOPT_SSL_VERIFYHOST, 2L);
    curl_easy_setopt(curl, CURLOPT_USERAGENT, kUserAgent);
    curl_easy_setopt(curl, CURLOPT_HTTPHEADER, list);
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, on_body);
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, sink);
    if (post) {
        curl_easy_setopt(curl, CURLOPT_POST, 1L);
        curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(data_len));
        curl_easy_setopt(curl, CURLOPT_POSTFIELDS, data_len > 0 ? data : "");
    } else {
        curl_easy_setopt(curl, CURLOPT_HTTPGET, 1L);
    }
}

// The result for the caller: the status, 701 without an answer (status 0) or 702 for a 200
// body that is not UTF-8. The reply holds a body only for a 200 with one; otherwise it is
// left empty, so a caller never parses an error page.
int finish_reply(long status, const ReplySink& sink, char* reply) {
    if (status <= 0) {
        if (reply != nullptr) {
            reply[0] = '\0';
        }
        return OS_HTTP_NO_ANSWER;
    }
    if (reply == nullptr) {
        return static_cast<int>(status);
    }
    if (status != 200 || sink.received == 0) {
        reply[0] = '\0';
        return static_cast<int>(status);
    }
    if (!sink.utf8.Complete()) {
        reply[0] = '\0';
        return OS_HTTP_BAD_UTF8;
    }
    reply[sink.copied] = '\0';
    return static_cast<int>(status);
}

}  // namespace

void os_http_set_timeouts(long connect_ms, long total_ms) {
    g_connect_timeout_ms.store(connect_ms);
    g_total_timeout_ms.store(total_ms);
}

int os_http_post_get(bool post, const char* url, const char* const* header_array, int header_count,
                     const char* data, int data_len, char* reply, int reply_size) {
    if (url == nullptr || url[0] == '\0' || (reply != nullptr && reply_size < 2) ||
        (!post && reply == nullptr) || header_count < 0 ||
        (header_count > 0 && header_array == nullptr) || data_len < 0 ||
        (data == nullptr && data_len > 0) || !url_is_clean(url)) {
        return OS_HTTP_BAD_ARGUMENTS;
    }
    HeaderFields fields;
    if (!collect_fields(header_array, header_count, &fields)) {
        return OS_HTTP_BAD_ARGUMENTS;
    }
    if (reply != nullptr) {
        reply[0] = '\0';
    }

    init_curl_once();
    CURL* curl = curl_easy_init();
    if (curl == nullptr) {
        return OS_HTTP_NO_ANSWER;
    }
    curl_slist* list = nullptr;
    if (!make_header_list(fields, post, &list)) {
        curl_easy_cleanup(curl);
        return OS_HTTP_NO_ANSWER;
    }
    ReplySink sink;
    if (reply != nullptr) {
        sink.buf = reply;
        sink.capacity = static_cast<size_t>(reply_size) - 1;
    }
    set_request_options(curl, post, url, list, data, data_len, &sink);
    CURLcode rc = curl_easy_perform(curl);
    long status = 0;
    if (rc == CURLE_OK) {
        curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
    }
    curl_slist_free_all(list);
    curl_easy_cleanup(curl);
    return finish_reply(rc == CURLE_OK && status > 0 ? status : 0, sink, reply);
}

int os_http_get(const char* url, char* reply, int reply_size) {
    return os_http_post_get(false, url, nullptr, 0, nullptr, 0, reply, reply_size);
}

int os_http_post(const char* url, const char* const* header_array, int header_count,
                 const char* data, int data_len, char* reply, int reply_size) {
    return os_http_post_get(true, url, header_array, header_count, data, data_len, reply,
                            reply_size);
}
