#pragma once

// Process-wide, replaceable HTTP functions through which the telemetry upload reaches the
// network. A host may install its own pair; the platform pair is installed at load and
// whenever a call finds a slot empty.

#define VEX_HTTP_EXPORT __attribute__((visibility("default")))

// Returns the status: an HTTP status code or one of the platform codes below.
typedef int (*http_get_func)(const char* url, char* reply, int reply_size);
// Header lines have the form name, ":", value.
typedef int (*http_post_func)(const char* url, const char* const* header_array, int header_count,
                              const char* data, int data_len, char* reply, int reply_size);

enum {
    OS_HTTP_BAD_ARGUMENTS = 700,
    OS_HTTP_NO_ANSWER = 701,
    OS_HTTP_BAD_UTF8 = 702,
};

VEX_HTTP_EXPORT void set_http_get_func(http_get_func f);
VEX_HTTP_EXPORT void set_http_post_func(http_post_func f);
VEX_HTTP_EXPORT bool check_http_os_func();
VEX_HTTP_EXPORT void set_http_functions();
// -1 when no GET function can be installed.
VEX_HTTP_EXPORT int OS_HttpGet(const char* url, char* reply, int reply_size);
// 400 when no POST function can be installed. No header lines means the default
// "Content-Type:application/json".
VEX_HTTP_EXPORT int OS_HttpPost(const char* url, const char* const* header_array, int header_count,
                                const char* data, int data_len, char* reply, int reply_size);

void register_os_routines_to_native();
