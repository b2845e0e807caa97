// The demo run: publish a test pattern and a tone sweep on one connection, play them on a
// second one, print a line a second and write the received media and a report at the end.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>

namespace demo {

struct DemoOptions {
    int duration_s = 20;
    uint16_t sfu_port = 0;
    uint16_t query_port = 0;  // the loopback server's query port; 0: none
    std::string url = "rtmp://127.0.0.1/live/demo";
    bool encrypt = false;
    bool player = false;
    std::string out_dir = "demo-out";
    std::string impairment;        // as given to the loopback server, for the report
    std::FILE* console = nullptr;  // the demo's own lines; null: standard output
};

// 0 when audio and video both came through; else 1 with the reason in plain words.
int RunDemo(const DemoOptions& options, std::string* why);

}  // namespace demo
