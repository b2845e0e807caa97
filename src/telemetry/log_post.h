#pragma once

// One upload: the signed HTTP POST of a packed group, and the date, digest and signature
// texts its headers carry.

#include <cstddef>
#include <cstdint>
#include <ctime>

#include "telemetry/log_group.h"
#include "telemetry/sds.h"

// Request options built for each upload attempt; the upload reads compress_type and
// using_http only.
struct log_post_option {
    char* net_interface;
    char* remote_address;
    int connect_timeout;
    int operation_timeout;
    int compress_type;
    int using_http;
};

struct post_log_result {
    int32_t statusCode;
    sds errorMessage;
    sds requestID;
};

// A singly linked list of header lines.
struct cur_slist {
    char* data;
    cur_slist* next;
};

// Posts one packed group with its signed headers. The status is what the HTTP POST function
// returned, or 700 when the request is refused before sending (a missing argument, or a
// credential or setting that would break a header line). Null only when memory runs out.
post_log_result* post_logs_from_lz4buf(const char* endpoint, const char* accesskeyId,
                                       const char* accessKey, const char* stsToken,
                                       const char* project, const char* logstore,
                                       const lz4_log_buf* buffer, const log_post_option* option);
void post_log_result_destroy(post_log_result* result);

// Date header text such as "Thu, 17 Dec 2026 10:05:09 GMT"; the buffer holds at least 30 bytes.
void get_now_time_str(char* buffer);
void kiv_rfc822_date(char* buffer, const struct tm* tm);

// 32 upper-case hexadecimal digits, no NUL.
void md5_to_string(const char* buffer, size_t len, char* md5);
// Base64 of the HMAC-SHA1 of sig keyed with key, no NUL; returns the length (28).
int signature_to_base64(const char* sig, int sig_len, const char* key, int key_len, char* base64);

cur_slist* cur_slist_append(cur_slist* list, const char* data);
void cur_slist_free_all(cur_slist* list);
