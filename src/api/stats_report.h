#pragma once

// The connection's periodic statistics report: rates over the interval from the statistics
// store, posted as engine messages 141 and 105 (publisher) and 105 and 142 (each subscriber).

#include <cstdint>
#include <vector>

class QormContext0;

// The report timer. The first call only arms it (last = now). Later calls return the elapsed
// time when a report is due (elapsed at least the interval, and positive, so no rate divides
// by zero even for a zero or negative interval or a clock that went back), else 0.
int64_t StatisticsReportDue(int64_t now, int64_t interval, int64_t& lastReportTime);

// One report at `now` over `users` (the session controller's list): zeroes the connection-wide
// counters, then reads and zeroes each listed user's counters and posts its lines. uids 1 to 9
// report as publishers; 0 and 10 upward as subscribers. elapsed must be positive.
void PostStatisticsReport(QormContext0* ctx, const std::vector<uint32_t>& users, int64_t now,
                          int64_t lastReportTime, int64_t elapsed, bool dynamicJitterBuffer);
