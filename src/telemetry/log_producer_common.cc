/*
 * Turns two millisecond clocks into whole seconds: 1999 gives 1.
 */
#include "telemetry/log_producer_common.h"

#include "osal/osal.h"

int64_t log_producer_now_sec() { return OS_GetTickCount() / 1000; }

int64_t log_producer_wall_sec() { return osal_get_time_ms() / 1000; }
