/*
 * Gives RTC_HISTOGRAM_COUNTS a null histogram, which makes the macro skip HistogramAdd.
 */
#include "playout/base/metrics.h"

namespace webrtc {
namespace metrics {

Histogram* HistogramFactoryGetCounts(const char*, int, int, int) { return nullptr; }

void HistogramAdd(Histogram*, int) {}

}  // namespace metrics
}  // namespace webrtc
