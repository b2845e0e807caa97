#pragma once

// The platform HTTP pair behind the replaceable HTTP functions, built on libcurl. Keeps the
// behaviour the upload relies on: argument checks (700), header lines merged by name, the
// fixed User-Agent, 701 when no answer comes, a reply copy of at most size - 1 bytes and 702
// for a 200 body that is not UTF-8.

int os_http_get(const char* url, char* reply, int reply_size);
int os_http_post(const char* url, const char* const* header_array, int header_count,
                 const char* data, int data_len, char* reply, int reply_size);
int os_http_post_get(bool post, const char* url, const char* const* header_array, int header_count,
                     const char* data, int data_len, char* reply, int reply_size);

// Connect and total time-outs of every request, in milliseconds (10 s and 60 s by default).
void os_http_set_timeouts(long connect_ms, long total_ms);
