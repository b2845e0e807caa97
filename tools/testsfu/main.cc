// vexnet-testsfu: the loopback media server as a program. Prints every datagram it
// receives; server requests are typed on standard input.
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "testsfu/test_sfu.h"

namespace {

volatile sig_atomic_t g_stop = 0;

void OnSignal(int) { g_stop = 1; }

const char kUsage[] =
    "usage: vexnet-testsfu [options]\n"
    "  --port N                 UDP port on 127.0.0.1 (default 0: any free port)\n"
    "  --duration SEC           stop after SEC seconds (default: run until SIGINT/SIGTERM)\n"
    "  --silent                 record only, answer nothing\n"
    "  --code KIND=LIST         final responses, LIST = CODE[@DELAYMS],... (CODE 'none': no "
    "code)\n"
    "  --no-answer KIND         never answer KIND\n"
    "  --delay KIND=MS          delay every final response of KIND\n"
    "  --drop KIND=N            ignore the first N copies of every KIND request\n"
    "  --provisional KIND       send a provisional response first\n"
    "  --duplicate KIND         send every final response twice\n"
    "  --second-socket KIND     answer KIND from the second socket\n"
    "  --malform KIND=HOW       corrupt final responses: app-length, element-length,\n"
    "                           padding-zero, padding-large, truncated\n"
    "  --token KIND=TEXT        session token handed out\n"
    "  --playconfig KIND=TEXT   playconfig text of PUB/SUB responses\n"
    "  --desc KIND=TEXT         description text of final responses\n"
    "  --echo-ssrcs             PUB responses echo the offered tracks\n"
    "  --impair DIR[@PORT]=ITEMS impair DIR (to-server, to-client) of every client, or of\n"
    "                           the client on 127.0.0.1:PORT; ITEMS = ITEM,... with items\n"
    "                           loss=P ge=G2B/B2G/LOSSG/LOSSB delay=MS jitter=MS reorder=P\n"
    "                           reorder-ms=MS dup=P rate=KBPS queue-bytes=N queue-ms=MS seed=N\n"
    "  --no-stats               no per-second line per stream\n"
    "KIND: connect publish subscribe pubupdate subupdate stop disconnect heartbeat\n"
    "stdin commands: upstream FIRST SECOND | keyinfo KEYID MSID PIECES TEXT |\n"
    "  stop URL CODE | control URL VALUE [MSID...] | address-change |\n"
    "  nack SSRC SEQ... | pli SSRC | fir SSRC | rrtr SSRC | restart\n";

int KindOf(const std::string& name) {
    static const char* const kNames[] = {"connect",   "publish", "subscribe",  "pubupdate",
                                         "subupdate", "stop",    "disconnect", "heartbeat"};
    for (int i = 0; i < 8; ++i) {
        if (name == kNames[i]) return i;
    }
    return -1;
}

bool ParseNumber(const std::string& text, long max, long* out) {
    char* end = nullptr;
    long v = std::strtol(text.c_str(), &end, 10);
    if (text.empty() || *end != '\0' || v < 0 || v > max) return false;
    *out = v;
    return true;
}

struct ImpairOption {
    testsfu::Direction direction = testsfu::Direction::kToClient;
    std::optional<testsfu::Endpoint> client;
    testsfu::ImpairmentConfig config;
};

// "to-client@5000=loss=0.1,delay=20" and the like.
bool ParseImpairOption(const std::string& arg, ImpairOption* out) {
    size_t eq = arg.find('=');
    if (eq == std::string::npos) return false;
    std::string target = arg.substr(0, eq);
    size_t at = target.find('@');
    if (at != std::string::npos) {
        long port = 0;
        if (!ParseNumber(target.substr(at + 1), 65535, &port)) return false;
        out->client = testsfu::Endpoint{"127.0.0.1", static_cast<uint16_t>(port)};
        target.resize(at);
    }
    if (target == "to-server") {
        out->direction = testsfu::Direction::kToServer;
    } else if (target != "to-client") {
        return false;
    }
    std::string error;
    if (!testsfu::ParseImpairment(arg.substr(eq + 1), &out->config, &error)) {
        std::fprintf(stderr, "%s\n", error.c_str());
        return false;
    }
    return true;
}

bool ParseSsrc(const std::string& text, uint32_t* out) {
    long v = 0;
    if (!ParseNumber(text, 0xFFFFFFFFL, &v)) return false;
    *out = static_cast<uint32_t>(v);
    return true;
}

// The media-side commands; false when `cmd` is none of them.
bool RunMediaCommand(testsfu::TestSfu& sfu, const std::string& cmd, std::istringstream& in,
                     bool* sent) {
    std::string arg;
    uint32_t ssrc = 0;
    if (cmd == "restart") {
        std::string error;
        *sent = sfu.Restart(&error);
        if (!*sent) std::printf("restart failed: %s\n", error.c_str());
        return true;
    }
    if (cmd != "nack" && cmd != "pli" && cmd != "fir" && cmd != "rrtr") return false;
    in >> arg;
    if (!ParseSsrc(arg, &ssrc)) return true;
    if (cmd == "nack") {
        std::vector<uint16_t> seqs;
        long seq = 0;
        while (in >> arg) {
            if (!ParseNumber(arg, 65535, &seq)) return true;
            seqs.push_back(static_cast<uint16_t>(seq));
        }
        *sent = sfu.RequestNack(ssrc, seqs);
    } else if (cmd == "pli") {
        *sent = sfu.RequestPli(ssrc);
    } else if (cmd == "fir") {
        *sent = sfu.RequestFir(ssrc);
    } else {
        *sent = sfu.RequestRrtr(ssrc);
    }
    return true;
}

// One line per stream with what changed in the last interval.
void PrintStreams(const std::vector<testsfu::StreamStats>& now,
                  std::map<std::pair<std::string, uint32_t>, testsfu::StreamStats>* before) {
    std::map<std::pair<std::string, uint32_t>, testsfu::StreamStats> next;
    for (const testsfu::StreamStats& s : now) {
        auto key = std::make_pair(s.url, s.ssrc);
        testsfu::StreamStats prev;
        auto it = before->find(key);
        if (it != before->end()) prev = it->second;
        if (s.packets < prev.packets) prev = testsfu::StreamStats{};  // restarted stream
        std::printf("stream %s %s ssrc=%u packets=%llu bytes=%llu lost=%llu nacks_served=%llu\n",
                    s.url.c_str(), s.video ? "video" : "audio", s.ssrc,
                    static_cast<unsigned long long>(s.packets - prev.packets),
                    static_cast<unsigned long long>(s.bytes - prev.bytes),
                    static_cast<unsigned long long>(s.lost - std::min(s.lost, prev.lost)),
                    static_cast<unsigned long long>(s.nacks_served - prev.nacks_served));
        next[key] = s;
    }
    *before = std::move(next);
}

bool ParseMalformation(const std::string& name, testsfu::Malformation* out) {
    using testsfu::Malformation;
    for (Malformation m : {Malformation::kAppLengthTooLong, Malformation::kElementPastEnd,
                           Malformation::kPaddingZero, Malformation::kPaddingTooLarge,
                           Malformation::kTruncatedElement}) {
        if (name == testsfu::MalformationName(m)) {
            *out = m;
            return true;
        }
    }
    return false;
}

bool ParseReplies(const std::string& list, std::vector<testsfu::Reply>* out) {
    std::stringstream ss(list);
    std::string item;
    out->clear();
    while (std::getline(ss, item, ',')) {
        testsfu::Reply r;
        size_t at = item.find('@');
        std::string code = item.substr(0, at);
        long v = 0;
        if (code == "none") {
            r.code.reset();
        } else if (ParseNumber(code, 65535, &v)) {
            r.code = static_cast<uint16_t>(v);
        } else {
            return false;
        }
        if (at != std::string::npos) {
            if (!ParseNumber(item.substr(at + 1), 600000, &v)) return false;
            r.delay_ms = static_cast<int>(v);
        }
        out->push_back(r);
    }
    return !out->empty();
}

// Applies one KIND or KIND=VALUE option to the scripts; false on a bad value.
bool ApplyKindOption(const std::string& opt, const std::string& arg, testsfu::Script* scripts) {
    size_t eq = arg.find('=');
    std::string value = eq == std::string::npos ? "" : arg.substr(eq + 1);
    int kind = KindOf(arg.substr(0, eq));
    if (kind < 0) return false;
    testsfu::Script& s = scripts[kind];
    long n = 0;
    if (opt == "--code") return ParseReplies(value, &s.replies);
    if (opt == "--no-answer") {
        s.replies.clear();
        return true;
    }
    if (opt == "--delay") {
        if (!ParseNumber(value, 600000, &n)) return false;
        for (testsfu::Reply& r : s.replies) r.delay_ms = static_cast<int>(n);
        return true;
    }
    if (opt == "--drop") {
        if (!ParseNumber(value, 1000, &n)) return false;
        s.drop_first = static_cast<int>(n);
        return true;
    }
    if (opt == "--provisional") return s.provisional = true;
    if (opt == "--duplicate") return s.duplicate_final = true;
    if (opt == "--second-socket") return s.from_second_socket = true;
    if (opt == "--malform") {
        testsfu::Malformation m;
        if (!ParseMalformation(value, &m)) return false;
        s.malform = m;
        return true;
    }
    if (opt == "--token") s.token = value;
    if (opt == "--playconfig") s.playconfig = value;
    if (opt == "--desc") s.desc = value;
    return true;
}

void RunCommand(testsfu::TestSfu& sfu, const std::string& line) {
    std::istringstream in(line);
    std::string cmd;
    in >> cmd;
    std::optional<uint16_t> id;
    bool sent = false;
    if (cmd == "upstream") {
        long first = 0, second = 0;
        std::string a, b;
        in >> a >> b;
        if (ParseNumber(a, 65535, &first) && ParseNumber(b, 65535, &second)) {
            id = sfu.SendUpstreamInfo(static_cast<uint16_t>(first), static_cast<uint16_t>(second));
        }
    } else if (cmd == "keyinfo") {
        std::string key, msid, pieces, text;
        long k = 0, p = 0;
        in >> key >> msid >> pieces >> text;
        if (ParseNumber(key, 65535, &k) && ParseNumber(pieces, 100, &p) && !text.empty()) {
            for (const testsfu::Bytes& payload : testsfu::KeyInfoPayloads(
                     static_cast<uint16_t>(k), msid, text, static_cast<int>(p))) {
                id = sfu.SendKeyInfo(payload);
            }
        }
    } else if (cmd == "stop") {
        std::string url, code;
        long c = 0;
        in >> url >> code;
        if (ParseNumber(code, 65535, &c)) id = sfu.SendStreamStop(url, static_cast<uint16_t>(c));
    } else if (cmd == "control") {
        std::string url, value, msid;
        long v = 0;
        in >> url >> value;
        std::vector<std::string> msids;
        while (in >> msid) msids.push_back(msid);
        if (ParseNumber(value, 0x7FFFFFFF, &v)) {
            id = sfu.SendControl(url, static_cast<uint32_t>(v), msids);
        }
    } else if (cmd == "address-change") {
        sent = sfu.SendAddressChange();
    } else if (!RunMediaCommand(sfu, cmd, in, &sent)) {
        std::printf("unknown command: %s\n", line.c_str());
        return;
    }
    if (id) {
        std::printf("sent %s with message id %u\n", cmd.c_str(), *id);
    } else if (sent) {
        std::printf("sent %s\n", cmd.c_str());
    } else {
        std::printf("not sent (bad arguments or no client yet): %s\n", line.c_str());
    }
}

}  // namespace

int main(int argc, char** argv) {
    testsfu::Options options;
    options.max_records = 10000;
    testsfu::Script scripts[8];
    long duration = 0;
    bool silent = false;
    bool echo = false;
    bool stats = true;
    std::vector<ImpairOption> impairments;
    for (int i = 1; i < argc; ++i) {
        std::string opt = argv[i];
        long n = 0;
        if (opt == "--help" || opt == "-h") {
            std::fputs(kUsage, stdout);
            return 0;
        }
        if (opt == "--silent") {
            silent = true;
            continue;
        }
        if (opt == "--echo-ssrcs") {
            echo = true;
            continue;
        }
        if (opt == "--no-stats") {
            stats = false;
            continue;
        }
        if (i + 1 >= argc) {
            std::fprintf(stderr, "missing value for %s\n%s", opt.c_str(), kUsage);
            return 2;
        }
        std::string arg = argv[++i];
        bool ok = false;
        if (opt == "--port") {
            ok = ParseNumber(arg, 65535, &n);
            options.port = static_cast<uint16_t>(n);
        } else if (opt == "--duration") {
            ok = ParseNumber(arg, 86400, &duration);
        } else if (opt == "--impair") {
            impairments.emplace_back();
            ok = ParseImpairOption(arg, &impairments.back());
        } else {
            ok = ApplyKindOption(opt, arg, scripts);
        }
        if (!ok) {
            std::fprintf(stderr, "bad option %s %s\n%s", opt.c_str(), arg.c_str(), kUsage);
            return 2;
        }
    }
    scripts[testsfu::kPub].echo_ssrcs = echo;

    testsfu::TestSfu sfu(options);
    for (uint8_t k = 0; k < 8; ++k) sfu.SetScript(k, scripts[k]);
    sfu.SetSilent(silent);
    for (const ImpairOption& i : impairments) sfu.SetImpairment(i.direction, i.config, i.client);
    std::string error;
    if (!sfu.Start(&error)) {
        std::fprintf(stderr, "cannot start: %s\n", error.c_str());
        return 1;
    }
    std::printf("listening on 127.0.0.1:%u (second socket %u)\n", sfu.port(), sfu.second_port());
    std::fflush(stdout);

    struct sigaction sa = {};
    sa.sa_handler = OnSignal;
    sigaction(SIGINT, &sa, nullptr);
    sigaction(SIGTERM, &sa, nullptr);

    auto end = testsfu::Clock::now() + std::chrono::seconds(duration);
    auto any = [](const testsfu::Received&) { return true; };
    bool stdin_open = true;
    size_t printed = 0;
    auto next_stats = testsfu::Clock::now() + std::chrono::seconds(1);
    std::map<std::pair<std::string, uint32_t>, testsfu::StreamStats> last_stats;
    std::string pending_line;
    while (!g_stop && (duration == 0 || testsfu::Clock::now() < end)) {
        pollfd in = {STDIN_FILENO, POLLIN, 0};
        if (stdin_open && poll(&in, 1, 50) > 0) {
            char buf[512];
            ssize_t n = read(STDIN_FILENO, buf, sizeof(buf));
            if (n <= 0) {
                stdin_open = false;
            } else {
                pending_line.append(buf, static_cast<size_t>(n));
                size_t nl;
                while ((nl = pending_line.find('\n')) != std::string::npos) {
                    std::string line = pending_line.substr(0, nl);
                    pending_line.erase(0, nl + 1);
                    if (!line.empty()) RunCommand(sfu, line);
                }
            }
        } else if (!stdin_open) {
            usleep(50 * 1000);
        }
        while (auto r = sfu.WaitFor(any, std::chrono::milliseconds(0), printed)) {
            std::printf("%s\n", testsfu::Describe(*r, sfu.started_at()).c_str());
            printed = r->seq + 1;
        }
        if (stats && testsfu::Clock::now() >= next_stats) {
            next_stats += std::chrono::seconds(1);
            PrintStreams(sfu.Streams(), &last_stats);
        }
        std::fflush(stdout);
    }
    sfu.Stop();
    return 0;
}
