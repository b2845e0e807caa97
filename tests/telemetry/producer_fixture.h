#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "telemetry/log_producer_config.h"

// Helpers shared by the log producer and telemetry service tests: a scripted HTTP POST
// function for the slot, a recorder for the send-done callback and an independent reader
// of uploaded log groups.

struct PostedRequest {
    std::string url;
    std::vector<std::string> lines;
    std::string body;
};

// Installs the scripted POST function: each call takes the next status, or the default
// once the script has run out.
void ScriptPosts(const std::vector<int>& statuses, int default_status);
void SetDefaultPostStatus(int status);
std::vector<PostedRequest> Posts();
// Waits up to 20 s for the n-th POST.
bool WaitForPosts(size_t n);

struct SendDone {
    std::string logstore;
    int code;
    size_t raw_bytes;
    size_t packed_bytes;
    std::string request_id;
    std::string error_message;
};

void ResetSendDone();
void RecordSendDone(const char* config_name, int result, size_t log_bytes, size_t compressed_bytes,
                    const char* req_id, const char* error_message, const unsigned char* raw_buffer);
std::vector<SendDone> SendDones();
// Waits up to 20 s for the n-th report.
bool WaitForSendDones(size_t n);

// The telemetry settings of the service, with placeholder destination and credentials.
log_producer_config* TelemetryTestConfig();

using Pairs = std::vector<std::pair<std::string, std::string>>;

struct UploadedLog {
    uint64_t time = 0;
    Pairs contents;
};

struct UploadedGroup {
    std::vector<UploadedLog> logs;
    std::string topic;
    std::string source;
    Pairs tags;
    bool ok = true;
};

// The named header's value, or "<absent>".
std::string HeaderValue(const std::vector<std::string>& lines, const std::string& name);
// Unpacks the body with the LZ4 library and the raw size header, then reads the group.
UploadedGroup DecodeUpload(const PostedRequest& request);
UploadedGroup DecodeGroup(const std::string& serialised);

// Installs a GET function that answers every request with the status and body.
void ScriptGets(int status, const std::string& body);
std::vector<std::string> GetUrls();
// Waits up to 20 s for the n-th GET.
bool WaitForGets(size_t n);
// A token-service reply carrying the credentials in its base64 JSON part.
std::string TokenReply(const std::string& token, const std::string& id, const std::string& secret,
                       const std::string& expiration);
