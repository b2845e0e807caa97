/*
 * Answers exact key and value lookups in one string table that the whole process shares under a
 * lock.
 */
#include "playout/neteq/cloud_rtc_experience_config.h"

#include <map>

#include "playout/base/critical_section.h"

namespace webrtc {
namespace {

struct ExperimentTable {
    rtc::CriticalSection lock;
    std::map<std::string, std::string> values RTC_GUARDED_BY(lock);
};

// Built on first use and never destroyed, so lookups still work while other static objects are
// torn down.
ExperimentTable& Table() {
    static ExperimentTable* const table = new ExperimentTable();
    return *table;
}

}  // namespace

bool CloudRtcExperienceConfig::CheckKey(const std::string& key, const std::string& value) {
    ExperimentTable& table = Table();
    rtc::CritScope lock(&table.lock);
    const auto it = table.values.find(key);
    // A missing key never matches, whatever value is asked for.
    return it != table.values.end() && it->second == value;
}

}  // namespace webrtc
