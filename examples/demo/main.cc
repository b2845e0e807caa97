// vexnet-demo: the demo host. Publishes a test pattern and a tone sweep through the library
// to the loopback media server and plays them back on a second connection.
#include <fcntl.h>
#include <getopt.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "demo/demo_run.h"

namespace {

// Printed on standard output for --help and on standard error after a usage mistake.
const char kUsage[] =
    "usage: vexnet-demo --sfu-port PORT [options]\n"
    "Publishes H.264 video (libx264, 640x360 at 30 fps, about 1 Mbit/s) and Opus audio\n"
    "(libopus, a tone sweep at 48 kHz) on one connection, plays them on a second one,\n"
    "prints one line a second and writes the received media and an HTML report.\n"
    "\n"
    "  --sfu-port PORT     UDP port of the loopback media server on 127.0.0.1\n"
    "  --query-port PORT   the server's query port (key service and stream counters)\n"
    "  --duration SEC      how long to run (default 20)\n"
    "  --encrypt           the server encrypts the stream; the key is fetched from its key\n"
    "                      service on engine message 106 (needs --query-port)\n"
    "  --player            use the player plug-in table instead of the flat API\n"
    "  --url URL           stream URL (default rtmp://127.0.0.1/live/demo)\n"
    "  --out DIR           output folder (default demo-out)\n"
    "  --impairment TEXT   the server's path impairment, shown in the report\n"
    "  --library-log PATH  where the library's own standard-output diagnostics go\n"
    "                      (default: OUT/library.log)\n"
    "  --help              this text\n"
    "\n"
    "The line a second: frames sent and received, the congestion controller's target and\n"
    "the sent rate, audio concealment (blocks off the tone's level in the received PCM) and\n"
    "net time stretching (the change of the audio playout buffer), audio and video\n"
    "buffering, NACKs sent and packets the server resent, write-to-read latency p50/p95 of\n"
    "audio and video.\n";

// Accepts a whole decimal number from 1 to 65535 and leaves *out alone on failure. Refusing 0 lets
// a port of 0 in the options mean "not given".
bool ParsePort(const char* text, uint16_t* out) {
    char* end = nullptr;
    const long v = std::strtol(text, &end, 10);
    // *end catches trailing text such as "80x". Empty text needs its own test, because end then
    // also points at the terminator. A number too big for long comes back as the largest or
    // smallest long and fails the range test.
    if (*text == '\0' || *end != '\0' || v < 1 || v > 65535) return false;
    *out = static_cast<uint16_t>(v);
    return true;
}

}  // namespace

// Fills DemoOptions from the command line, moves standard output to the log and then runs the
// demo. The exit status is 2 for a usage mistake, 1 when the log cannot be set up, and otherwise
// RunDemo's own result.
int main(int argc, char** argv) {
    demo::DemoOptions o;
    // Codes for the long options. They start at 1 and end at 10, well below the character codes
    // 'h' and '?' that getopt_long can also return, so one switch handles them all.
    enum { kSfu = 1, kQuery, kDuration, kEncrypt, kPlayer, kUrl, kOut, kImpair, kLog, kHelp };
    std::string library_log;
    const option longs[] = {{"sfu-port", required_argument, nullptr, kSfu},
                            {"query-port", required_argument, nullptr, kQuery},
                            {"duration", required_argument, nullptr, kDuration},
                            {"encrypt", no_argument, nullptr, kEncrypt},
                            {"player", no_argument, nullptr, kPlayer},
                            {"url", required_argument, nullptr, kUrl},
                            {"out", required_argument, nullptr, kOut},
                            {"impairment", required_argument, nullptr, kImpair},
                            {"library-log", required_argument, nullptr, kLog},
                            {"help", no_argument, nullptr, kHelp},
                            {nullptr, 0, nullptr, 0}};
    int opt = 0;
    // Only -h exists as a short option; --help has a code of its own and shares its case below.
    while ((opt = getopt_long(argc, argv, "h", longs, nullptr)) != -1) {
        switch (opt) {
            case kSfu:
                if (!ParsePort(optarg, &o.sfu_port)) {
                    std::fprintf(stderr, "vexnet-demo: --sfu-port needs a port from 1 to 65535\n");
                    return 2;
                }
                break;
            case kQuery:
                if (!ParsePort(optarg, &o.query_port)) {
                    std::fprintf(stderr,
                                 "vexnet-demo: --query-port needs a port from 1 to 65535\n");
                    return 2;
                }
                break;
            // The braces give end and v their own scope; without them the later case labels would
            // jump over their initialisation, which C++ does not allow.
            case kDuration: {
                char* end = nullptr;
                const long v = std::strtol(optarg, &end, 10);
                // The same checks as for a port, with an upper limit of one hour; the limit also
                // makes the cast to int below lossless.
                if (*optarg == '\0' || *end != '\0' || v < 1 || v > 3600) {
                    std::fprintf(stderr, "vexnet-demo: --duration needs 1 to 3600 seconds\n");
                    return 2;
                }
                o.duration_s = static_cast<int>(v);
                break;
            }
            case kEncrypt:
                o.encrypt = true;
                break;
            case kPlayer:
                o.player = true;
                break;
            case kUrl:
                o.url = optarg;
                break;
            case kOut:
                o.out_dir = optarg;
                break;
            case kImpair:
                o.impairment = optarg;
                break;
            case kLog:
                library_log = optarg;
                break;
            case kHelp:
            case 'h':
                std::fputs(kUsage, stdout);
                return 0;
            // getopt_long returns '?' for an unknown option or a missing argument, after printing
            // its own message.
            default:
                std::fputs(kUsage, stderr);
                return 2;
        }
    }
    // getopt_long leaves optind at the first argument that is not an option. The demo takes none,
    // so a stray word ends the run instead of being ignored.
    if (optind < argc) {
        std::fprintf(stderr, "vexnet-demo: unexpected argument %s\n%s", argv[optind], kUsage);
        return 2;
    }
    // Still 0 means the option was never given, since ParsePort does not accept 0.
    if (o.sfu_port == 0) {
        std::fprintf(stderr, "vexnet-demo: --sfu-port is required\n%s", kUsage);
        return 2;
    }
    // The library prints diagnostics of its own on standard output; they go to a log so the
    // demo's lines stay readable.
    if (library_log.empty()) {
        // The result is not checked: the folder may exist already, and if it could not be made,
        // the open below fails and reports the path. Only the last folder of the path is created.
        mkdir(o.out_dir.c_str(), 0755);
        library_log = o.out_dir + "/library.log";
    }
    const int log_fd = open(library_log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    // Saves the real standard output before dup2 replaces it; afterwards descriptor 1 leads to the
    // log.
    const int console_fd = dup(STDOUT_FILENO);
    // The order matters: dup2 runs only once both descriptors are known to be valid.
    if (log_fd < 0 || console_fd < 0 || dup2(log_fd, STDOUT_FILENO) < 0) {
        std::fprintf(stderr, "vexnet-demo: cannot write the library log %s\n", library_log.c_str());
        return 1;
    }
    // Descriptor 1 now refers to the log as well, so this extra one is no longer needed.
    close(log_fd);
    // Wraps the saved descriptor in a stream, which RunDemo uses for the lines meant for the user.
    o.console = fdopen(console_fd, "w");
    std::string why;
    const int rc = demo::RunDemo(o, &why);
    // Writes out text still buffered for the log before the failure reason is printed.
    std::fflush(stdout);
    if (rc != 0) std::fprintf(stderr, "vexnet-demo: %s\n", why.c_str());
    return rc;
}
