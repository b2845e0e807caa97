// Command line of the loopback media server program (getopt_long conventions: --opt=value
// and --opt value, one-line errors).
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "testsfu/test_sfu.h"

namespace testsfu {

struct ImpairOption {
    Direction direction = Direction::kToClient;
    std::optional<Endpoint> client;
    ImpairmentConfig config;
};

struct ProgramOptions {
    Options options;
    Script scripts[8];
    long duration = 0;  // seconds; 0: until SIGINT/SIGTERM
    bool silent = false;
    bool stats = true;
    // At most one per direction and client.
    std::vector<ImpairOption> impairments;
    // The query port (key service and stream counters, key_service.h); nullopt: none.
    std::optional<uint16_t> query_port;
    // Stream URLs relayed encrypted, each with a fresh key handed out by the key service.
    std::vector<std::string> encrypt;
};

enum class ParseResult { kRun, kHelp, kVersion, kError };

extern const char kUsage[];

// Reads argv into `out`. kError comes with a one-line reason in `error` (the program exits
// with 2); kHelp and kVersion ask the program to print and exit 0.
ParseResult ParseCommandLine(int argc, char** argv, ProgramOptions* out, std::string* error);

// A decimal number in [0, max].
bool ParseNumber(const std::string& text, long max, long* out);

}  // namespace testsfu
