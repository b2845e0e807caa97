// Reading the engine messages a host receives through its message callback.
#pragma once

#include <cstdint>
#include <map>
#include <string>

namespace demo {

// Ids of the messages this host acts on; docs/messages.md lists every id and its text. A host
// sees only the public header, so it names the numbers itself.
enum EngineMessageId : int {
    kMsgStatistics = 105,
    kMsgKeyFetch = 106,
    kMsgPublishStatistics = 141,
    kMsgKeyFrameRequest = 201,
    kMsgConnectionLost = 20055,
};

// The quoted desc of a message text ("code=..,when=..,where=..,who=..,desc=\"...\""); the
// whole text when it has none.
std::string MessageDesc(const char* text, int64_t length);
// "a:1,b:2,..." as a map; pieces without ":" are skipped.
std::map<std::string, std::string> ParseStatLine(const std::string& desc);
// A number from the map, or `fallback`.
double StatValue(const std::map<std::string, std::string>& m, const std::string& key,
                 double fallback = 0.0);

}  // namespace demo
