#pragma once

// Result codes and the send-done callback shared by every part of the log producer.

#include <cstddef>
#include <cstdint>

// Result codes of every log producer operation and of each upload attempt.
enum {
    LOG_PRODUCER_OK = 0,
    LOG_PRODUCER_INVALID = 1,
    LOG_PRODUCER_WRITE_ERROR = 2,
    LOG_PRODUCER_DROP_ERROR = 3,
    LOG_PRODUCER_SEND_NETWORK_ERROR = 4,
    LOG_PRODUCER_SEND_QUOTA_ERROR = 5,
    LOG_PRODUCER_SEND_UNAUTHORIZED = 6,
    LOG_PRODUCER_SEND_SERVER_ERROR = 7,
    LOG_PRODUCER_SEND_DISCARD_ERROR = 8,
    LOG_PRODUCER_SEND_TIME_ERROR = 9,
    LOG_PRODUCER_SEND_EXIT_BUFFERED = 10,
};

// Called after every upload attempt with the logstore, the result code, the raw and packed
// lengths, the request id and error message (either may be null) and the packed bytes.
typedef void (*on_log_producer_send_done_function)(const char* config_name, int result,
                                                   size_t log_bytes, size_t compressed_bytes,
                                                   const char* req_id, const char* error_message,
                                                   const unsigned char* raw_buffer);

// Seconds on the engine clock, so group ages and back-off follow the OS layer's test hook.
int64_t log_producer_now_sec();
// Wall-clock seconds, read at each call: the times a log carries, which the log service
// checks against its own clock, follow a correction of the system clock.
int64_t log_producer_wall_sec();
