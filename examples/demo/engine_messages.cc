/*
 * Turns the text of an engine message into values: MessageDesc cuts out the description,
 * ParseStatLine splits it at commas into a map, and StatValue reads one entry as a number.
 * Malformed input is not reported; it shows up as an empty string, a missing entry or the
 * fallback.
 */
#include "demo/engine_messages.h"

#include <cstdlib>
#include <cstring>

namespace demo {

std::string MessageDesc(const char* text, int64_t length) {
    if (text == nullptr || length <= 0) return std::string();
    std::string s(text, strnlen(text, static_cast<size_t>(length)));
    const size_t at = s.find("desc=\"");
    if (at == std::string::npos) return s;
    const size_t start = at + 6;
    // The last quote ends the desc, so quotes inside it are kept. When the opening quote is the
    // only one, end lies before start and the rest is returned.
    const size_t end = s.rfind('"');
    return end == std::string::npos || end < start ? s.substr(start) : s.substr(start, end - start);
}

std::map<std::string, std::string> ParseStatLine(const std::string& desc) {
    std::map<std::string, std::string> out;
    size_t pos = 0;
    while (pos < desc.size()) {
        size_t comma = desc.find(',', pos);
        if (comma == std::string::npos) comma = desc.size();
        const std::string piece = desc.substr(pos, comma - pos);
        const size_t colon = piece.find(':');
        if (colon != std::string::npos && colon > 0) {
            // Only the first colon splits, so "a:1:2" stores "1:2"; a repeated key keeps its last
            // value.
            out[piece.substr(0, colon)] = piece.substr(colon + 1);
        }
        pos = comma + 1;
    }
    return out;
}

double StatValue(const std::map<std::string, std::string>& m, const std::string& key,
                 double fallback) {
    auto it = m.find(key);
    if (it == m.end() || it->second.empty()) return fallback;
    char* end = nullptr;
    const double v = std::strtod(it->second.c_str(), &end);
    // Text after a leading number is ignored: "12ms" gives 12.
    return end == it->second.c_str() ? fallback : v;
}

}  // namespace demo
