/*
 * Turns the test server's command line into ProgramOptions and a result that says whether to run,
 * print help, print the version or report an error. ParseCommandLine steps getopt_long through a
 * table from LongOptions; its switch handles the general options and hands the per-kind ones to
 * ApplyKindOption, which edits the script of one request kind. The helpers return false on a bad
 * value, and the error text is one line. Options act in the order given and write to the output at
 * once, so after an error it holds whatever preceded the fault.
 */
#include "testsfu/command_line.h"

#include <getopt.h>

#include <cstdlib>
#include <sstream>

namespace testsfu {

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
    "                           drop-every=N drop-kind=any|audio|video (every Nth RTP packet\n"
    "                           of each stream of that kind is lost)\n"
    "  --no-stats               no per-second line per stream\n"
    "  --query-port N           answer key fetches and stream counters on this UDP port\n"
    "                           (0: any free port; see key_service.h)\n"
    "  --encrypt URL            relay URL encrypted; its key is fetched from the query port\n"
    "  --version                print the version and exit\n"
    "  -h, --help               print this and exit\n"
    "Options take their value as --opt=VALUE or --opt VALUE. --impair may be given once per\n"
    "direction and client.\n"
    "KIND: connect publish subscribe pubupdate subupdate stop disconnect heartbeat\n"
    "stdin commands: upstream FIRST SECOND | keyinfo KEYID MSID PIECES TEXT |\n"
    "  stop URL CODE | control URL VALUE [MSID...] | address-change |\n"
    "  nack SSRC SEQ... | pli SSRC | fir SSRC | rrtr SSRC | restart\n";

// The whole text has to be a decimal number from 0 to max; "12x" fails because end stops at the x.
// Empty text needs its own test, since strtol leaves end at the terminator there. A number too
// large for long is clamped to the largest long, which exceeds the limits used here. On failure
// the output is untouched.
bool ParseNumber(const std::string& text, long max, long* out) {
    char* end = nullptr;
    long v = std::strtol(text.c_str(), &end, 10);
    if (text.empty() || *end != '\0' || v < 0 || v > max) return false;
    *out = v;
    return true;
}

namespace {

int KindOf(const std::string& name) {
    // A name's position is the index into the scripts array, which ParseCommandLine also indexes
    // with kPub, so this order has to agree with those constants.
    static const char* const kNames[] = {"connect",   "publish", "subscribe",  "pubupdate",
                                         "subupdate", "stop",    "disconnect", "heartbeat"};
    for (int i = 0; i < 8; ++i) {
        if (name == kNames[i]) return i;
    }
    return -1;
}

// "to-client@5000=loss=0.1,delay=20" and the like.
bool ParseImpairOption(const std::string& arg, ImpairOption* out, std::string* error) {
    // Split at the first '=' only, because the items have their own: "to-client@5000=loss=0.1"
    // gives the target "to-client@5000" and the items "loss=0.1". Failures in the target leave the
    // error text empty, and the caller then quotes the argument.
    size_t eq = arg.find('=');
    if (eq == std::string::npos) return false;
    std::string target = arg.substr(0, eq);
    size_t at = target.find('@');
    if (at != std::string::npos) {
        long port = 0;
        if (!ParseNumber(target.substr(at + 1), 65535, &port)) return false;
        out->client = Endpoint{"127.0.0.1", static_cast<uint16_t>(port)};
        target.resize(at);
    }
    if (target == "to-server") {
        out->direction = Direction::kToServer;
    } else if (target != "to-client") {
        // "to-client" sets nothing and relies on the direction an ImpairOption starts with.
        return false;
    }
    return ParseImpairment(arg.substr(eq + 1), &out->config, error);
}

bool ParseMalformation(const std::string& name, Malformation* out) {
    // The accepted spellings are whatever MalformationName returns, so a new kind only has to be
    // added to this list.
    for (Malformation m : {Malformation::kAppLengthTooLong, Malformation::kElementPastEnd,
                           Malformation::kPaddingZero, Malformation::kPaddingTooLarge,
                           Malformation::kTruncatedElement}) {
        if (name == MalformationName(m)) {
            *out = m;
            return true;
        }
    }
    return false;
}

bool ParseReplies(const std::string& list, std::vector<Reply>* out) {
    std::stringstream ss(list);
    std::string item;
    out->clear();
    // "200@50,none" gives two replies: code 200 after 50 ms, then one without a code. An empty
    // item, as in "200,,300", is no number and fails the list. The output has already been cleared
    // and may be partly filled by then.
    while (std::getline(ss, item, ',')) {
        Reply r;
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
bool ApplyKindOption(const std::string& opt, const std::string& arg, Script* scripts) {
    size_t eq = arg.find('=');
    // An option without '=' gets an empty value, which the numeric options refuse and the text
    // options accept.
    std::string value = eq == std::string::npos ? "" : arg.substr(eq + 1);
    int kind = KindOf(arg.substr(0, eq));
    if (kind < 0) return false;
    Script& s = scripts[kind];
    long n = 0;
    if (opt == "--code") return ParseReplies(value, &s.replies);
    if (opt == "--no-answer") {
        s.replies.clear();
        return true;
    }
    if (opt == "--delay") {
        if (!ParseNumber(value, 600000, &n)) return false;
        // Changes only the replies present now. A later --code replaces the list together with
        // these delays, so --code has to come first when both are given for one kind.
        for (Reply& r : s.replies) r.delay_ms = static_cast<int>(n);
        return true;
    }
    if (opt == "--drop") {
        if (!ParseNumber(value, 1000, &n)) return false;
        s.drop_first = static_cast<int>(n);
        return true;
    }
    // The assignment yields true, which doubles as the success result. A value given after the
    // kind is ignored.
    if (opt == "--provisional") return s.provisional = true;
    if (opt == "--duplicate") return s.duplicate_final = true;
    if (opt == "--second-socket") return s.from_second_socket = true;
    if (opt == "--malform") {
        Malformation m;
        if (!ParseMalformation(value, &m)) return false;
        s.malform = m;
        return true;
    }
    if (opt == "--token") s.token = value;
    if (opt == "--playconfig") s.playconfig = value;
    if (opt == "--desc") s.desc = value;
    return true;
}

// Options without a value, options of their own, then the per-kind ones, in this order.
enum OptionId {
    // The same id as the short option's letter, so -h and --help reach one case.
    kOptHelp = 'h',
    // Starts above every character value, so these ids cannot be mistaken for a short option's
    // letter or for getopt's '?' and ':'.
    kOptSilent = 256,
    kOptEchoSsrcs,
    kOptNoStats,
    kOptVersion,
    kOptPort,
    kOptDuration,
    kOptImpair,
    kOptQueryPort,
    kOptEncrypt,
    // Has to stay last, because the per-kind options take the ids from here upwards.
    kOptFirstKind,
};

// Entry k has the id kOptFirstKind + k. A name added here also needs a branch in ApplyKindOption,
// which otherwise accepts it without effect.
const char* const kKindOptions[] = {"code",        "no-answer",  "delay",         "drop",
                                    "provisional", "duplicate",  "second-socket", "malform",
                                    "token",       "playconfig", "desc"};
constexpr int kKindOptionCount = static_cast<int>(sizeof(kKindOptions) / sizeof(kKindOptions[0]));

std::vector<option> LongOptions() {
    std::vector<option> longs = {
        {"help", no_argument, nullptr, kOptHelp},
        {"silent", no_argument, nullptr, kOptSilent},
        {"echo-ssrcs", no_argument, nullptr, kOptEchoSsrcs},
        {"no-stats", no_argument, nullptr, kOptNoStats},
        {"version", no_argument, nullptr, kOptVersion},
        {"port", required_argument, nullptr, kOptPort},
        {"duration", required_argument, nullptr, kOptDuration},
        {"impair", required_argument, nullptr, kOptImpair},
        {"query-port", required_argument, nullptr, kOptQueryPort},
        {"encrypt", required_argument, nullptr, kOptEncrypt},
    };
    for (int k = 0; k < kKindOptionCount; ++k) {
        longs.push_back({kKindOptions[k], required_argument, nullptr, kOptFirstKind + k});
    }
    // getopt_long finds the end of the table by this all-zero entry.
    longs.push_back({nullptr, 0, nullptr, 0});
    return longs;
}

// The line for an option getopt refused; optopt tells a long option given a value it does not
// take (its id) from an unknown short one (its letter) and an unknown long one (0).
std::string RefusedOptionText(const std::string& name) {
    if (optopt >= kOptSilent) {
        return "option " + name + " takes no value";
    }
    if (optopt != 0) {
        return std::string("unknown option -") + static_cast<char>(optopt);
    }
    return "unknown option " + name;
}

// One --impair option; a second one for the same direction and client is refused, since the
// later would silently replace the earlier.
bool AddImpairment(const std::string& arg, ProgramOptions* out, std::string* error) {
    ImpairOption imp;
    std::string why;
    if (!ParseImpairOption(arg, &imp, &why)) {
        *error = "bad value for --impair: " + (why.empty() ? arg : why);
        return false;
    }
    for (const ImpairOption& other : out->impairments) {
        // Only an equal direction and an equal client clash, so "to-client" and "to-client@5000"
        // can be given together.
        if (other.direction == imp.direction && other.client == imp.client) {
            *error = "--impair given twice for " + arg.substr(0, arg.find('='));
            return false;
        }
    }
    out->impairments.push_back(imp);
    return true;
}

}  // namespace

ParseResult ParseCommandLine(int argc, char** argv, ProgramOptions* out, std::string* error) {
    const std::vector<option> longs = LongOptions();
    bool echo = false;
    // The messages are ours, one line each; optind 0 starts getopt afresh for every call, and
    // "+" stops at the first word that is no option, so it is reported, not skipped.
    opterr = 0;
    optind = 0;
    for (;;) {
        // Reset on each pass, because getopt_long sets it only when it recognises a long option;
        // -1 tells the naming below to use the word itself.
        int index = -1;
        // The colon after "+" makes a missing value come back as ':' instead of '?', so the two
        // faults get different messages.
        const int id = getopt_long(argc, argv, "+:h", longs.data(), &index);
        if (id == -1) break;
        // On an error optind has passed the word at fault.
        const std::string word = optind > 0 && optind <= argc ? argv[optind - 1] : "";
        // The table's name is preferred, so an abbreviation such as --dur is reported as
        // --duration.
        const std::string name =
            index >= 0 ? "--" + std::string(longs[index].name) : word.substr(0, word.find('='));
        if (id == '?') {
            *error = RefusedOptionText(name);
            return ParseResult::kError;
        }
        if (id == ':') {
            *error = "missing value for " + name;
            return ParseResult::kError;
        }
        const std::string arg = optarg ? optarg : "";
        long n = 0;
        bool ok = true;
        switch (id) {
            case kOptHelp:
                return ParseResult::kHelp;
            case kOptVersion:
                return ParseResult::kVersion;
            case kOptSilent:
                out->silent = true;
                break;
            case kOptEchoSsrcs:
                echo = true;
                break;
            case kOptNoStats:
                out->stats = false;
                break;
            case kOptPort:
                // On failure n is still 0 and gets stored, but the check after the switch ends the
                // call with an error.
                ok = ParseNumber(arg, 65535, &n);
                out->options.port = static_cast<uint16_t>(n);
                break;
            case kOptDuration:
                ok = ParseNumber(arg, 86400, &out->duration);
                break;
            case kOptQueryPort:
                ok = ParseNumber(arg, 65535, &n);
                out->query_port = static_cast<uint16_t>(n);
                break;
            case kOptEncrypt:
                ok = !arg.empty();
                out->encrypt.push_back(arg);
                break;
            case kOptImpair:
                if (!AddImpairment(arg, out, error)) {
                    // Returns at once, since AddImpairment has already written a more exact
                    // message than the general one below.
                    return ParseResult::kError;
                }
                break;
            default:
                // The ids not listed above are those of the per-kind options, so subtracting
                // kOptFirstKind recovers the table position: for --drop that is 3.
                ok = ApplyKindOption("--" + std::string(kKindOptions[id - kOptFirstKind]), arg,
                                     out->scripts);
                break;
        }
        if (!ok) {
            *error = "bad value for " + name + ": " + arg;
            return ParseResult::kError;
        }
    }
    // Words left over mean the walk stopped at one that is no option, and the first of them is
    // reported.
    if (optind < argc) {
        *error = std::string("unexpected argument ") + argv[optind];
        return ParseResult::kError;
    }
    // Set only on success, and it replaces the flag the publish script had before, even when
    // --echo-ssrcs was not given.
    out->scripts[kPub].echo_ssrcs = echo;
    return ParseResult::kRun;
}

}  // namespace testsfu
