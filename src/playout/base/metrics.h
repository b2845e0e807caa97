#pragma once

// Histograms of the playout engine. The store is never enabled, so the factory returns null
// and no sample is kept.
//
//   RTC_HISTOGRAM_COUNTS("Name", sample, min, max, bucket_count);

namespace webrtc {
namespace metrics {

class Histogram;

Histogram* HistogramFactoryGetCounts(const char* name, int min, int max, int bucket_count);
void HistogramAdd(Histogram* histogram, int sample);

}  // namespace metrics
}  // namespace webrtc

#define RTC_HISTOGRAM_COUNTS(name, sample, min, max, bucket_count)                    \
    do {                                                                              \
        webrtc::metrics::Histogram* rtc_histogram =                                   \
            webrtc::metrics::HistogramFactoryGetCounts(name, min, max, bucket_count); \
        if (rtc_histogram) webrtc::metrics::HistogramAdd(rtc_histogram, sample);      \
    } while (0)
