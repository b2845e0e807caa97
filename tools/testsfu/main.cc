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

#include "testsfu/command_line.h"
#include "testsfu/key_service.h"
#include "testsfu/test_sfu.h"

namespace {

using testsfu::ParseNumber;

// The type the language lets a signal handler write; volatile makes the loop in Serve read it
// afresh on each pass.
volatile sig_atomic_t g_stop = 0;

void OnSignal(int) { g_stop = 1; }

// Accepts decimal only, up to the largest 32-bit value, and leaves `out` alone on failure.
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
        // Only the reason is printed here; RunCommand then adds its own "not sent" line because
        // *sent is false.
        if (!*sent) std::printf("restart failed: %s\n", error.c_str());
        return true;
    }
    // The name is checked before any argument is read, so an unknown command returns with the
    // stream and *sent untouched.
    if (cmd != "nack" && cmd != "pli" && cmd != "fir" && cmd != "rrtr") return false;
    in >> arg;
    // True with *sent still false means "known command, bad arguments", which RunCommand reports
    // as not sent instead of unknown.
    if (!ParseSsrc(arg, &ssrc)) return true;
    if (cmd == "nack") {
        std::vector<uint16_t> seqs;
        long seq = 0;
        while (in >> arg) {
            // One bad sequence number abandons the whole request, so "nack 17 100 x" sends
            // nothing, not even for 100.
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
    // Built afresh from the current streams, so one that has disappeared is forgotten and counts
    // from zero if it returns.
    std::map<std::pair<std::string, uint32_t>, testsfu::StreamStats> next;
    for (const testsfu::StreamStats& s : now) {
        auto key = std::make_pair(s.url, s.ssrc);
        testsfu::StreamStats prev;
        auto it = before->find(key);
        if (it != before->end()) prev = it->second;
        // The counters are unsigned, so subtracting a larger old value would wrap. With 500
        // packets before and 20 now, the line shows 20.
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

// Runs one typed line and reports it in one of three ways: with a message id when the request
// returned one, plainly when only `sent` is set, or as not sent. Arguments that fail to parse
// leave both unset, so the branches need no error output of their own.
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
        // Arguments are split at whitespace, so the key-info text must be a single word, and a
        // missing one is caught by the empty test.
        if (ParseNumber(key, 65535, &k) && ParseNumber(pieces, 100, &p) && !text.empty()) {
            for (const testsfu::Bytes& payload : testsfu::KeyInfoPayloads(
                     static_cast<uint16_t>(k), msid, text, static_cast<int>(p))) {
                // One command may send several messages; the id reported afterwards is that of the
                // last piece.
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
        // The rest of the line is the msid list, which may be empty: "control URL 1" is still
        // sent.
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

// The callback keeps a reference to `sfu` and runs on the key service's thread, so `sfu` must
// outlive `keys`. In main it is declared first and therefore destroyed last. Unlike PrintStreams,
// it reports running totals, not differences.
bool StartQueryPort(testsfu::TestSfu& sfu, uint16_t port, testsfu::KeyService* keys) {
    auto stats = [&sfu] {
        std::string out;
        for (const testsfu::StreamStats& s : sfu.Streams()) {
            out += "stream " + s.url + (s.video ? " video" : " audio") +
                   " ssrc=" + std::to_string(s.ssrc) + " packets=" + std::to_string(s.packets) +
                   " bytes=" + std::to_string(s.bytes) + " lost=" + std::to_string(s.lost) +
                   " nacks_served=" + std::to_string(s.nacks_served) + "\n";
        }
        return out;
    };
    std::string error;
    if (!keys->Start(port, stats, &error)) {
        std::fprintf(stderr, "cannot start: %s\n", error.c_str());
        return false;
    }
    // Printed from port() and not from the argument, since a requested port of 0 is replaced by
    // the one the system chose.
    std::printf("query port on 127.0.0.1:%u\n", keys->port());
    return true;
}

// Each --encrypt URL gets a fresh key, handed out wrapped through the query port.
bool EncryptStreams(testsfu::TestSfu& sfu, const testsfu::ProgramOptions& parsed,
                    testsfu::KeyService& keys) {
    for (const std::string& url : parsed.encrypt) {
        const std::vector<uint8_t> key = testsfu::RandomKey();
        // The tests run in order, so EncryptStream is reached only with a query port and a
        // readable random key. main has started the query port by then, and Start refuses a master
        // key of the wrong size, so WrapKey has both keys it needs.
        if (!parsed.query_port || key.empty() ||
            !sfu.EncryptStream(url, 1, key, keys.WrapKey(key), 2)) {
            std::fprintf(stderr, "cannot encrypt %s (it needs --query-port)\n", url.c_str());
            return false;
        }
        std::printf("encrypting %s with key id 1\n", url.c_str());
    }
    return true;
}

// Runs every complete line typed so far; a partial line waits in `pending` for its end.
// False once standard input is closed.
bool ReadCommands(testsfu::TestSfu& sfu, std::string* pending) {
    char buf[512];
    ssize_t n = read(STDIN_FILENO, buf, sizeof(buf));
    // End of input and read errors are treated alike: the caller stops polling standard input and
    // goes on serving.
    if (n <= 0) {
        return false;
    }
    pending->append(buf, static_cast<size_t>(n));
    size_t nl;
    // One read may bring several lines or part of one. After "pli 5\nnack 5 1" the first command
    // runs and "nack 5 1" stays until its newline arrives.
    while ((nl = pending->find('\n')) != std::string::npos) {
        std::string line = pending->substr(0, nl);
        pending->erase(0, nl + 1);
        if (!line.empty()) RunCommand(sfu, line);
    }
    return true;
}

// Until a signal or the duration: commands from standard input, every new datagram printed,
// and the stream lines once a second (scheduled from the start, so they do not drift).
void Serve(testsfu::TestSfu& sfu, long duration, bool stats) {
    // With duration 0 this is already past, but the loop condition tests for 0 first and ignores
    // it.
    auto end = testsfu::Clock::now() + std::chrono::seconds(duration);
    auto any = [](const testsfu::Received&) { return true; };
    bool stdin_open = true;
    // Holds the next record sequence number to print, not a count of lines.
    size_t printed = 0;
    auto next_stats = testsfu::Clock::now() + std::chrono::seconds(1);
    std::map<std::pair<std::string, uint32_t>, testsfu::StreamStats> last_stats;
    std::string pending_line;
    while (!g_stop && (duration == 0 || testsfu::Clock::now() < end)) {
        // Input is waited for at most 50 ms so that datagrams are printed while no one types;
        // with input closed the same pause keeps the loop from spinning.
        pollfd in = {STDIN_FILENO, POLLIN, 0};
        // When poll times out the wait has already happened, so no extra sleep follows. A signal
        // also interrupts poll, and the loop condition then sees g_stop.
        if (stdin_open && poll(&in, 1, 50) > 0) {
            stdin_open = ReadCommands(sfu, &pending_line);
        } else if (!stdin_open) {
            usleep(50 * 1000);
        }
        // The zero timeout makes this drain what has arrived without waiting, and moving past
        // r->seq keeps a record from being printed twice.
        while (auto r = sfu.WaitFor(any, std::chrono::milliseconds(0), printed)) {
            std::printf("%s\n", testsfu::Describe(*r, sfu.started_at()).c_str());
            printed = r->seq + 1;
        }
        if (stats && testsfu::Clock::now() >= next_stats) {
            // After a long stall the schedule lags behind, so the next passes each print once
            // until it has caught up.
            next_stats += std::chrono::seconds(1);
            PrintStreams(sfu.Streams(), &last_stats);
        }
        // Output to a pipe or file is fully buffered, so without this a reader would see the lines
        // late and in blocks.
        std::fflush(stdout);
    }
}

}  // namespace

// Exits with 2 for a bad command line, 1 when startup fails, and 0 after help, version or a normal
// run.
int main(int argc, char** argv) {
    testsfu::ProgramOptions parsed;
    // The program prints every record, so it need not keep many.
    parsed.options.max_records = 10000;
    std::string error;
    switch (testsfu::ParseCommandLine(argc, argv, &parsed, &error)) {
        case testsfu::ParseResult::kHelp:
            std::fputs(testsfu::kUsage, stdout);
            return 0;
        case testsfu::ParseResult::kVersion:
            std::printf("vexnet-testsfu %s\n", VEX_TESTSFU_VERSION);
            return 0;
        case testsfu::ParseResult::kError:
            std::fprintf(stderr, "vexnet-testsfu: %s (see --help)\n", error.c_str());
            return 2;
        case testsfu::ParseResult::kRun:
            break;
    }
    const testsfu::Options& options = parsed.options;
    const testsfu::Script* scripts = parsed.scripts;
    const long duration = parsed.duration;
    const bool silent = parsed.silent;
    const bool stats = parsed.stats;
    const std::vector<testsfu::ImpairOption>& impairments = parsed.impairments;

    testsfu::TestSfu sfu(options);
    // The scripts, silence and impairments are set before Start so that the very first datagram
    // already meets them.
    for (uint8_t k = 0; k < 8; ++k) sfu.SetScript(k, scripts[k]);
    sfu.SetSilent(silent);
    for (const testsfu::ImpairOption& i : impairments)
        sfu.SetImpairment(i.direction, i.config, i.client);
    if (!sfu.Start(&error)) {
        std::fprintf(stderr, "cannot start: %s\n", error.c_str());
        return 1;
    }
    std::printf("listening on 127.0.0.1:%u (second socket %u)\n", sfu.port(), sfu.second_port());
    // The query port stands in for a key service: the keys of encrypted streams are wrapped
    // with its own master key and handed out on request.
    testsfu::KeyService keys(testsfu::RandomKey());
    // This comes before EncryptStreams, which relies on the query port being up to hand out the
    // wrapped keys.
    if (parsed.query_port && !StartQueryPort(sfu, *parsed.query_port, &keys)) {
        return 1;
    }
    if (!EncryptStreams(sfu, parsed, keys)) {
        return 1;
    }
    // The startup lines carry the port numbers, so they are pushed out now for a parent process
    // that waits to read them.
    std::fflush(stdout);

    // Until this point a signal ends the program by its default action; from here on it only makes
    // Serve return, so that Stop gets to run.
    struct sigaction sa = {};
    sa.sa_handler = OnSignal;
    sigaction(SIGINT, &sa, nullptr);
    sigaction(SIGTERM, &sa, nullptr);

    Serve(sfu, duration, stats);
    sfu.Stop();
    return 0;
}
