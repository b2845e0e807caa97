#pragma once

#include <string>

namespace webrtc {

// Process-wide experiment switches, empty unless something fills them.
class CloudRtcExperienceConfig {
public:
    // True only when key holds exactly value.
    static bool CheckKey(const std::string& key, const std::string& value);
};

}  // namespace webrtc
