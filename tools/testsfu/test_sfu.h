// Loopback stand-in for the media server: answers signalling on 127.0.0.1 as scripted,
// sends the server's own requests and faults on demand, records every datagram, relays
// published media to subscribers (see relay.h) and impairs each client's traffic on demand.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "testsfu/endpoint.h"
#include "testsfu/impairment.h"
#include "testsfu/relay.h"
#include "testsfu/sfu_wire.h"

namespace testsfu {

// One final response of a scripted answer; its delay counts from the request's arrival.
struct Reply {
    std::optional<uint16_t> code = 200;  // nullopt: the response carries no code
    int delay_ms = 0;
};

// How the server answers one request kind. Every new request (new message id from a
// client) plays the script once; a repeat of it only gets the last final response again
// once that has left, and nothing before.
// A SUBU script without an sdp answers with the tracks the subscription keeps: those of the
// client's subscribe answer for that URL, less the ones that its updates took out.
struct Script {
    // Empty: no final response.
    std::vector<Reply> replies = std::vector<Reply>(1);
    int drop_first = 0;        // copies of each request ignored before it counts
    bool provisional = false;  // a provisional response goes out first, at once
    std::string provisional_traceid = "sfu-temp";
    bool duplicate_final = false;         // every final response is sent twice
    bool from_second_socket = false;      // answers leave from the second socket
    std::optional<Malformation> malform;  // final responses are corrupted so
    std::string desc;
    std::string traceid;  // empty: "sfu-" + subtype name + "-" + message id
    std::string token;    // session token handed out (CON, PUB, SUB)
    std::string redirect_text1;
    uint16_t redirect_number = 0;
    std::string redirect_text2;
    bool common_params = true;  // CON, PUB, SUB responses carry common media parameters
    MiniSdp sdp;                // PUB, SUB, PUBU, SUBU
    bool echo_ssrcs = false;    // PUB: offered SSRCs replace those of `sdp`, extra offers appended
    std::string playconfig;     // PUB, SUB
    std::vector<std::string> msids;  // PUBU, SUBU

    static Script NoAnswer() {
        Script s;
        s.replies.clear();
        return s;
    }
    static Script Codes(std::vector<Reply> r) {
        Script s;
        s.replies = std::move(r);
        return s;
    }
    // PUB answers that accept the tracks offered.
    static Script EchoOffer() {
        Script s;
        s.echo_ssrcs = true;
        return s;
    }
};

// Where and how a datagram the server originates goes out.
struct SendOptions {
    std::optional<Endpoint> to;      // default: the client heard from last
    std::optional<uint16_t> msg_id;  // default: a fresh id; set it to repeat an id
    int copies = 1;                  // the same datagram this many times
    bool from_second_socket = false;
    std::optional<Malformation> malform;

    static SendOptions To(const Endpoint& e) {
        SendOptions o;
        o.to = e;
        return o;
    }
};

struct Received {
    size_t seq = 0;  // record number, from 0 in arrival order
    Clock::time_point at;
    Endpoint from;
    int socket = 0;  // 0 the bound socket, 1 the second socket
    Bytes bytes;
    DatagramKind kind = DatagramKind::kUnknown;
    std::optional<Message> msg;  // signalling datagrams that decoded
    std::string error;           // why a signalling datagram did not decode

    bool Is(uint8_t subtype, uint8_t msg_kind) const {
        return msg && msg->subtype == subtype && msg->kind == msg_kind;
    }
};

using Predicate = std::function<bool(const Received&)>;
Predicate IsMsg(uint8_t subtype, uint8_t msg_kind);
Predicate IsMsgId(uint8_t subtype, uint8_t msg_kind, uint16_t msg_id);
Predicate IsMedia();
std::string Describe(const Received& r, Clock::time_point origin);

// Which way an impairment acts: on what clients send to the server, or on what it sends them.
enum class Direction { kToServer = 0, kToClient = 1 };

// What one impairment did to the packets offered to it, counted where it acts.
struct ImpairmentCounts {
    uint64_t offered = 0;
    uint64_t lost = 0;
    uint64_t queue_drops = 0;
    uint64_t duplicated = 0;
};

// One datagram that crossed a client's impaired link toward the server.
struct LinkSample {
    Endpoint from;
    Clock::time_point arrived;    // at the server's socket
    Clock::time_point left;       // out of the rate-limit queue, its own sending included
    Clock::time_point delivered;  // handed on, after the link's delay
    size_t bytes = 0;
};

struct Options {
    uint16_t port = 0;           // 0: any free port
    uint32_t ssrc = 0x53465530;  // SSRC of every packet the server builds
    // Records kept, the oldest going first (0: every record). The default holds minutes of
    // audio and video at a few Mbit/s.
    size_t max_records = 100000;
    // Link samples kept for TakeLinkSamples, the oldest going first (0: none are kept).
    size_t max_link_samples = 0;
};

class TestSfu {
public:
    explicit TestSfu(Options options = {});
    ~TestSfu();
    TestSfu(const TestSfu&) = delete;
    TestSfu& operator=(const TestSfu&) = delete;

    // Binds 127.0.0.1 (and a second socket on a free port) and starts the server thread.
    bool Start(std::string* error = nullptr);
    void Stop();
    uint16_t port() const { return port_; }
    uint16_t second_port() const { return second_port_; }
    Clock::time_point started_at() const { return started_at_; }

    // Scripts for subtypes 0 (CON) to 7 (HEBT); all answer 200 at once by default.
    void SetScript(uint8_t subtype, Script script);
    Script GetScript(uint8_t subtype) const;
    // A silent server records what arrives and answers nothing, scheduled answers included;
    // the Send* calls below still go out.
    void SetSilent(bool silent);

    // Server requests; each returns the message id used, nullopt when there is nobody to
    // send to or the server is not running.
    std::optional<uint16_t> SendNotify(uint8_t type, const Bytes& data, const SendOptions& o = {},
                                       uint8_t extra = 0);
    std::optional<uint16_t> SendUpstreamInfo(uint16_t first_kbps, uint16_t second_kbps,
                                             const SendOptions& o = {});
    std::optional<uint16_t> SendKeyInfo(const Bytes& payload, const SendOptions& o = {});
    std::optional<uint16_t> SendStreamStop(const std::string& url, uint16_t code,
                                           const std::string& desc = "", const SendOptions& o = {});
    std::optional<uint16_t> SendControl(const std::string& url, uint32_t control,
                                        const std::vector<std::string>& msids,
                                        const SendOptions& o = {});
    bool SendAddressChange(const SendOptions& o = {});
    // Any datagram as it is (media, or hand-made packets); msg_id and malform are applied
    // when it is an APP packet.
    bool SendDatagram(const Bytes& bytes, const SendOptions& o = {});

    // Impairs one direction of `client`'s traffic (nullopt: of every client without one of
    // its own). Records show datagrams as they reach the socket, before impairment; the
    // relay and the scripts take a datagram toward the server at the time it leaves the
    // impairment. An inactive configuration removes the impairment.
    void SetImpairment(Direction direction, const ImpairmentConfig& config,
                       std::optional<Endpoint> client = std::nullopt);
    // The counts of the impairment set for exactly that direction and client; nullopt when
    // none is set.
    std::optional<ImpairmentCounts> GetImpairmentCounts(
        Direction direction, std::optional<Endpoint> client = std::nullopt) const;
    // Changes the impairment of exactly that direction and client while it runs: packets
    // already queued keep their departure, later ones see the new settings (a new rate queues
    // behind them). Sets one when none is set; an inactive configuration removes it.
    void UpdateImpairment(Direction direction, const ImpairmentConfig& config,
                          std::optional<Endpoint> client = std::nullopt);
    // The samples of datagrams that passed an impairment toward the server since the last
    // call, in offer order (Options::max_link_samples bounds them).
    std::vector<LinkSample> TakeLinkSamples();
    // Drops every session state (exchanges, queued answers, streams, subscriptions, impairment
    // queues) and binds a new socket to the same port; records, scripts and impairment
    // settings stay.
    bool Restart(std::string* error = nullptr);

    // Requests toward the publisher of `ssrc`; false when nobody publishes it.
    bool RequestNack(uint32_t ssrc, const std::vector<uint16_t>& seqs);
    bool RequestPli(uint32_t ssrc);
    bool RequestFir(uint32_t ssrc);
    bool RequestRrtr(uint32_t ssrc);
    // Relays the H.264 and AAC of `url` encrypted with `key` (the plaintext key the test host
    // also hands the client) and marked with `key_id`, and sends every subscriber of `url`,
    // now and when it subscribes, key info for each published msid: `info_text` in
    // `pieces` notifications. False for a key not of 16, 24 or 32 bytes.
    bool EncryptStream(const std::string& url, uint8_t key_id, const std::vector<uint8_t>& key,
                       const std::string& info_text, int pieces = 1);
    // Relays `url` encrypted with a key announced before, sending no key info: a subscriber
    // decrypts it only with the key it already holds.
    bool ReuseStreamKey(const std::string& url, uint8_t key_id, const std::vector<uint8_t>& key);
    std::vector<StreamStats> Streams() const;
    // The SSRCs `client` receives for `url` (publication order, audio first); empty when
    // it does not subscribe to it.
    std::vector<uint32_t> SubscribedSsrcs(const Endpoint& client, const std::string& url) const;

    // Records are numbered from 0 in arrival order; RecordCount is the number of the next.
    std::vector<Received> Records() const;
    size_t RecordCount() const;
    std::optional<Endpoint> LastClient() const;
    // Waits for the first record at or after index `from` that matches.
    std::optional<Received> WaitFor(const Predicate& pred, std::chrono::milliseconds timeout,
                                    size_t from = 0) const;
    // Waits until `count` records at or after `from` match.
    bool WaitForCount(const Predicate& pred, size_t count, std::chrono::milliseconds timeout,
                      size_t from = 0) const;

private:
    struct Exchange {
        int copies = 0;
        bool accepted = false;
        Clock::time_point last_seen;
        std::optional<Bytes> last_final;  // resent when a repeat arrives after it left
    };
    struct Pending {
        Clock::time_point due;
        Endpoint to;
        int socket = 0;
        Bytes bytes;
        std::tuple<Endpoint, uint8_t, uint16_t> exchange;
        bool is_final = false;
    };
    using ExchangeKey = std::tuple<Endpoint, uint8_t, uint16_t>;

    struct Delayed {
        Clock::time_point due;
        bool inbound = false;  // a received datagram waiting to be handled, else a send
        int socket = 0;
        Endpoint to;
        Bytes bytes;
        Received received;
    };
    using ImpairmentKey = std::pair<int, Endpoint>;  // direction, client (empty: any)
    // What one client's subscribe of one URL was answered with, and the msids of those tracks
    // that updates took out since.
    struct Subscribed {
        MiniSdp answered;
        std::set<std::string> removed;
    };
    using SubscribedKey = std::pair<Endpoint, std::string>;  // client, stream URL

    void Run();
    Impairment* FindImpairmentLocked(Direction direction, const Endpoint& client);
    void HandleDelayedLocked(Clock::time_point now);
    void DropSessionStateLocked();
    // Key-info notifications of `url` for one subscriber, due at `due`.
    void QueueKeyInfoLocked(const std::string& url, const Endpoint& to, Clock::time_point due);
    void ReadSocket(int index);
    void HandleLocked(const Received& r);
    void HandleRequestLocked(const Received& r);
    // Applies a subscribe update's msid commands (remove takes a track out, add puts it back)
    // and returns the tracks the subscription keeps; none without a subscribe.
    MiniSdp UpdateSubscriptionLocked(const Endpoint& from, const std::string& url,
                                     const std::vector<MsidCmd>& cmds);
    Bytes BuildAnswerLocked(const Script& s, const Message& req, std::optional<uint16_t> code,
                            const MiniSdp& sdp);
    void SendDueLocked(Clock::time_point now);
    void ExpireLocked(Clock::time_point now);
    // Sends through the client's impairment, if any.
    bool SendLocked(int socket, const Endpoint& to, const Bytes& bytes);
    bool SendNowLocked(int socket, const Endpoint& to, const Bytes& bytes);
    std::optional<uint16_t> SendBuiltLocked(const std::function<Bytes(uint16_t)>& build,
                                            const SendOptions& o);

    Options options_;
    int sock_[2] = {-1, -1};
    int wake_[2] = {-1, -1};
    uint16_t port_ = 0;
    uint16_t second_port_ = 0;
    Clock::time_point started_at_;
    std::thread thread_;
    std::atomic<bool> stop_{false};

    mutable std::mutex mu_;
    mutable std::condition_variable cv_;
    bool running_ = false;
    bool silent_ = false;
    std::map<uint8_t, Script> scripts_;
    std::map<ExchangeKey, Exchange> exchanges_;
    std::vector<Pending> pending_;
    std::deque<Received> records_;
    size_t first_record_ = 0;  // number of records_.front()
    std::optional<Endpoint> last_client_;
    uint16_t next_msg_id_ = 1;
    Relay relay_;
    std::map<ImpairmentKey, Impairment> impairments_;
    std::deque<LinkSample> link_samples_;
    // By due time; datagrams due at the same moment keep the order they were queued in.
    std::multimap<Clock::time_point, Delayed> delayed_;
    struct KeyInfo {
        uint8_t key_id = 0;
        std::string text;
        int pieces = 1;
    };
    std::map<std::string, KeyInfo> key_infos_;  // by stream URL
    std::map<SubscribedKey, Subscribed> subscribed_;
};

}  // namespace testsfu
