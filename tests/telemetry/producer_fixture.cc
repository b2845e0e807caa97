/*
 * Replaces the network and the send callback for producer tests and decodes what was uploaded. The
 * scripted functions and the recorder can run on producer threads while a test reads, so scripts
 * and records are file-wide variables behind one mutex, and a shared condition wakes the waiting
 * test. A test scripts the replies, which also installs the function, starts its producer, waits
 * for a count and then takes a copy of the records. Uploads are unpacked and read field by field
 * with a small protobuf reader, where an unknown field makes the result invalid.
 */
#include "producer_fixture.h"

#include <lz4.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <mutex>

#include "reference_digests.h"
#include "telemetry/http_functions.h"
#include "telemetry/kiv_service.h"

namespace {

constexpr auto kWait = std::chrono::seconds(20);

std::mutex g_mutex;
// Shared by the waits for posts, gets and reports, so changes use notify_all and each waiter
// checks its own count again.
std::condition_variable g_cond;
std::deque<int> g_script;
int g_default_status = 200;
std::vector<PostedRequest> g_posts;
std::vector<SendDone> g_dones;
int g_get_status = 200;
std::string g_get_body;
std::vector<std::string> g_get_urls;

// Copies at most size - 1 bytes and adds the zero: a body of 10 bytes in a buffer of 8 arrives as
// 7. size must be at least 1, since 0 would wrap round to a huge limit.
int scripted_get(const char* url, char* reply, int size) {
    std::lock_guard<std::mutex> lock(g_mutex);
    g_get_urls.push_back(url);
    size_t n = std::min(g_get_body.size(), static_cast<size_t>(size - 1));
    memcpy(reply, g_get_body.data(), n);
    reply[n] = '\0';
    g_cond.notify_all();
    return g_get_status;
}

// The post is recorded and its status taken under one lock, so the n-th record belongs to the n-th
// status. With {500, 403} and a default of 200, the third post gets 200. The reply buffer is left
// untouched.
int scripted_post(const char* url, const char* const* lines, int count, const char* data, int len,
                  char*, int) {
    std::lock_guard<std::mutex> lock(g_mutex);
    PostedRequest r;
    r.url = url;
    r.lines.assign(lines, lines + count);
    r.body.assign(data, static_cast<size_t>(len));
    g_posts.push_back(r);
    int status = g_default_status;
    if (!g_script.empty()) {
        status = g_script.front();
        g_script.pop_front();
    }
    g_cond.notify_all();
    return status;
}

// Points into the given string without copying it, so the string must outlive the reader. A failed
// read may already have moved the position, so callers give up at the first false.
class Reader {
public:
    Reader(const std::string& s) : p_(s.data()), end_(s.data() + s.size()) {}
    bool Done() const { return p_ == end_; }
    // Each byte carries 7 bits, lowest group first, and a set top bit means that more follow: AC
    // 02 gives 44 + (2 << 7) = 300. Fails when the input ends early or ten bytes pass without a
    // last one.
    bool Varint(uint64_t* v) {
        *v = 0;
        for (int shift = 0; shift < 64 && p_ != end_; shift += 7) {
            uint8_t b = static_cast<uint8_t>(*p_++);
            *v |= uint64_t(b & 0x7f) << shift;
            if ((b & 0x80) == 0) {
                return true;
            }
        }
        return false;
    }
    bool Bytes(std::string* out) {
        uint64_t n = 0;
        // Comparing the length with the bytes left, rather than adding it to the pointer, keeps a
        // huge length from overflowing.
        if (!Varint(&n) || n > uint64_t(end_ - p_)) {
            return false;
        }
        out->assign(p_, n);
        p_ += n;
        return true;
    }

private:
    const char* p_;
    const char* end_;
};

// A protobuf key is the field number times 8 plus the wire type, so 0x0A is field 1 and 0x12 field
// 2, both with a length in front. A missing field leaves its half empty, and a repeated one
// replaces the earlier value.
bool DecodePair(const std::string& m, std::pair<std::string, std::string>* out) {
    Reader r(m);
    while (!r.Done()) {
        uint64_t key = 0;
        if (!r.Varint(&key)) {
            return false;
        }
        std::string* field = key == 0x0A ? &out->first : key == 0x12 ? &out->second : nullptr;
        if (field == nullptr || !r.Bytes(field)) {
            return false;
        }
    }
    return true;
}

bool DecodeLog(const std::string& m, UploadedLog* log) {
    Reader r(m);
    while (!r.Done()) {
        uint64_t key = 0;
        if (!r.Varint(&key)) {
            return false;
        }
        // Field 1 is a plain varint, the time; field 2 holds one nested pair, kept in the order of
        // arrival.
        if (key == 0x08) {
            if (!r.Varint(&log->time)) {
                return false;
            }
        } else if (key == 0x12) {
            std::string c;
            std::pair<std::string, std::string> pair;
            if (!r.Bytes(&c) || !DecodePair(c, &pair)) {
                return false;
            }
            log->contents.push_back(pair);
        } else {
            return false;
        }
    }
    return true;
}

}  // namespace

// The script is in place before the function is installed, so its first call already sees the new
// statuses. Older records are dropped, and WaitForPosts counts from here.
void ScriptPosts(const std::vector<int>& statuses, int default_status) {
    {
        std::lock_guard<std::mutex> lock(g_mutex);
        g_script.assign(statuses.begin(), statuses.end());
        g_default_status = default_status;
        g_posts.clear();
    }
    set_http_post_func(scripted_post);
}

// Statuses still left in the script are used up first.
void SetDefaultPostStatus(int status) {
    std::lock_guard<std::mutex> lock(g_mutex);
    g_default_status = status;
}

std::vector<PostedRequest> Posts() {
    std::lock_guard<std::mutex> lock(g_mutex);
    return g_posts;
}

bool WaitForPosts(size_t n) {
    std::unique_lock<std::mutex> lock(g_mutex);
    return g_cond.wait_for(lock, kWait, [n] { return g_posts.size() >= n; });
}

void ResetSendDone() {
    std::lock_guard<std::mutex> lock(g_mutex);
    g_dones.clear();
}

void RecordSendDone(const char* config_name, int result, size_t log_bytes, size_t compressed_bytes,
                    const char* req_id, const char* error_message, const unsigned char*) {
    std::lock_guard<std::mutex> lock(g_mutex);
    g_dones.push_back(SendDone{config_name, result, log_bytes, compressed_bytes,
                               req_id != nullptr ? req_id : "<none>",
                               error_message != nullptr ? error_message : "<none>"});
    g_cond.notify_all();
}

std::vector<SendDone> SendDones() {
    std::lock_guard<std::mutex> lock(g_mutex);
    return g_dones;
}

bool WaitForSendDones(size_t n) {
    std::unique_lock<std::mutex> lock(g_mutex);
    return g_cond.wait_for(lock, kWait, [n] { return g_dones.size() >= n; });
}

log_producer_config* TelemetryTestConfig() {
    return CreateServiceProducerConfig("https://logs.example.test", "test-id", "test-secret",
                                       "test-token");
}

std::string HeaderValue(const std::vector<std::string>& lines, const std::string& name) {
    for (const auto& l : lines) {
        if (l.compare(0, name.size() + 1, name + ":") == 0) {
            return l.substr(name.size() + 1);
        }
    }
    return "<absent>";
}

// An LZ4 block does not record its unpacked size, so the header has to supply it. Without the
// header strtol reads "<absent>" as 0, and the upload is rejected.
UploadedGroup DecodeUpload(const PostedRequest& request) {
    UploadedGroup bad;
    bad.ok = false;
    long raw = strtol(HeaderValue(request.lines, "x-log-bodyrawsize").c_str(), nullptr, 10);
    if (raw <= 0) {
        return bad;
    }
    if (HeaderValue(request.lines, "x-log-compresstype") != "lz4") {
        return DecodeGroup(request.body);
    }
    std::string out(static_cast<size_t>(raw), '\0');
    int n = LZ4_decompress_safe(request.body.data(), &out[0], static_cast<int>(request.body.size()),
                                static_cast<int>(raw));
    // The library returns a negative number for a damaged block and the byte count otherwise, so
    // one comparison covers damage and a wrong size header.
    if (n != raw) {
        return bad;
    }
    return DecodeGroup(out);
}

// The accepted fields 1, 3, 4 and 6 all have a length in front, so the bytes are read before the
// key is looked at; 0x32, for example, is 6 * 8 + 2. A failure keeps what was read so far, so
// callers must check ok first. Empty input gives a valid group without logs.
UploadedGroup DecodeGroup(const std::string& serialised) {
    UploadedGroup g;
    Reader r(serialised);
    while (g.ok && !r.Done()) {
        uint64_t key = 0;
        std::string m;
        if (!r.Varint(&key) || !r.Bytes(&m)) {
            g.ok = false;
        } else if (key == 0x0A) {
            UploadedLog log;
            g.ok = DecodeLog(m, &log);
            g.logs.push_back(log);
        } else if (key == 0x1A) {
            g.topic = m;
        } else if (key == 0x22) {
            g.source = m;
        } else if (key == 0x32) {
            std::pair<std::string, std::string> tag;
            g.ok = DecodePair(m, &tag);
            g.tags.push_back(tag);
        } else {
            g.ok = false;
        }
    }
    return g;
}

// Unlike posts, gets have no sequence: each one receives this status and body until the next call,
// which also clears the recorded URLs.
void ScriptGets(int status, const std::string& body) {
    {
        std::lock_guard<std::mutex> lock(g_mutex);
        g_get_status = status;
        g_get_body = body;
        g_get_urls.clear();
    }
    set_http_get_func(scripted_get);
}

std::vector<std::string> GetUrls() {
    std::lock_guard<std::mutex> lock(g_mutex);
    return g_get_urls;
}

bool WaitForGets(size_t n) {
    std::unique_lock<std::mutex> lock(g_mutex);
    return g_cond.wait_for(lock, kWait, [n] { return g_get_urls.size() >= n; });
}

// The inner JSON is base64 encoded, so its quotes need no escaping in the outer one. The arguments
// go in unescaped and must not contain quotes or backslashes.
std::string TokenReply(const std::string& token, const std::string& id, const std::string& secret,
                       const std::string& expiration) {
    std::string creds = "{\"SecurityToken\":\"" + token + "\",\"AccessKeyId\":\"" + id +
                        "\",\"AccessKeySecret\":\"" + secret + "\",\"Expiration\":\"" + expiration +
                        "\"}";
    return "{\"KivAuthResult\":\"" + ReferenceBase64(creds) + "\"}";
}
