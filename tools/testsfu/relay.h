// Media side of the loopback media server: forwards each published stream to the clients
// subscribed to its URL and plays the server's RTCP part toward both ends (sender reports,
// DLRR answers and NACK resends toward subscribers; transport-wide feedback, receiver
// reports and key-frame requests toward the publisher).
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "testsfu/endpoint.h"
#include "testsfu/impairment.h"
#include "testsfu/sample_encryptor.h"
#include "testsfu/sfu_wire.h"

namespace testsfu {

struct StreamStats {
    std::string url;
    uint32_t ssrc = 0;  // the publisher's
    bool video = false;
    uint64_t packets = 0;  // RTP received from the publisher
    uint64_t bytes = 0;
    uint64_t lost = 0;  // sequence numbers never seen
    uint64_t nacks_served = 0;
};

class Relay {
public:
    using SendFn = std::function<void(const Endpoint& to, const Bytes& bytes)>;

    static constexpr size_t kHistoryPackets = 1024;
    static constexpr int kFeedbackIntervalMs = 100;
    static constexpr int kReportIntervalMs = 1000;
    // The one-byte header extension id that carries the transport-wide sequence number.
    static constexpr uint8_t kTransportSeqExtId = 5;
    // The one-byte header extension id that carries the key id of encrypted media.
    static constexpr uint8_t kKeyIndexExtId = 10;
    // Bounds on what clients can make the relay keep: streams (one per URL), subscribers of
    // one URL, subscriptions of one client, and fragments of one encrypted H.264 unit.
    static constexpr size_t kMaxPublications = 256;
    static constexpr size_t kMaxSubscribersPerUrl = 64;
    static constexpr size_t kMaxSubscriptionsPerClient = 64;
    static constexpr size_t kMaxUnitFragments = 2048;

    Relay(uint32_t server_ssrc, SendFn send);

    // A publish request: its offered tracks become the stream of `url`. False (nothing kept)
    // for a new URL when kMaxPublications streams exist.
    bool OnPublish(const Endpoint& from, const std::string& url, const MiniSdp& offer);
    // A stop request from a publisher ends its stream; from a subscriber, its subscription.
    void OnStop(const Endpoint& from, const std::string& url);
    // A subscribe request. Returns the description for the reply: `scripted` when it has
    // tracks, else the published tracks; the SSRCs in it are the ones forwarded to `from`.
    // Without a publication the scripted description comes back unchanged; so it does, with
    // nothing forwarded, for a new subscription beyond the per-URL or per-client bound.
    MiniSdp OnSubscribe(const Endpoint& from, const std::string& url, const MiniSdp& scripted);

    void OnRtp(const Endpoint& from, const Bytes& packet, Clock::time_point now);
    void OnRtcp(const Endpoint& from, const Bytes& datagram, Clock::time_point now);
    // Periodic reports and feedback.
    void Tick(Clock::time_point now);

    // Requests toward the publisher of `ssrc`; false when no publication has it.
    bool RequestNack(uint32_t ssrc, const std::vector<uint16_t>& seqs);
    bool RequestPli(uint32_t ssrc);
    bool RequestFir(uint32_t ssrc);
    bool RequestRrtr(uint32_t ssrc);

    // From now on H.264 and AAC of `url` are relayed encrypted with `key` (16, 24 or 32
    // bytes) and marked with `key_id`; false for a key of another size.
    bool SetEncryption(const std::string& url, uint8_t key_id, const std::vector<uint8_t>& key);
    bool Encrypted(const std::string& url) const { return encryption_.count(url) != 0; }
    // The msids of the published tracks of `url` and the clients subscribed to it.
    std::vector<std::string> Msids(const std::string& url) const;
    std::vector<Endpoint> Subscribers(const std::string& url) const;
    // Whether the stream of `url` is the one `client` publishes.
    bool Publishes(const Endpoint& client, const std::string& url) const;

    std::vector<StreamStats> Stats() const;
    // The SSRCs `client` receives for `url`, audio first; empty when not subscribed.
    std::vector<uint32_t> SubscribedSsrcs(const Endpoint& client, const std::string& url) const;
    // The stream of an RTP datagram `client` sends or is sent, with its kind when it is one
    // the client publishes or receives; nullopt for anything but RTP.
    std::optional<MediaPacket> Media(const Endpoint& client, const Bytes& datagram) const;
    void Clear();

private:
    struct Track {
        bool video = false;
        uint32_t ssrc = 0;
        uint32_t clock_rate = 90000;
        AudioTrack audio;
        VideoTrack video_desc;
        std::map<uint16_t, Bytes> history;  // as relayed
        std::vector<Bytes> fragments;       // of the H.264 unit being encrypted
        bool fragments_broken = false;
        std::deque<uint16_t> history_order;
        bool have_rtp = false;
        uint32_t last_timestamp = 0;
        Clock::time_point last_at;
        int64_t max_seq = -1;  // unwrapped
        int64_t base_seq = 0;
        int64_t expected_prior = 0;
        uint64_t received_prior = 0;
        double jitter = 0;
        int64_t last_transit = 0;
        bool have_transit = false;
        uint32_t last_sr = 0;  // middle NTP bits of the publisher's last sender report
        Clock::time_point last_sr_at;
        StreamStats stats;
    };
    struct Publication {
        Endpoint from;
        std::string url;
        std::vector<Track> tracks;  // audio first
    };
    struct Subscription {
        Endpoint to;
        std::string url;
        std::vector<uint32_t> ssrcs;  // per track of the publication; 0: not forwarded
        std::vector<uint32_t> packets;
        std::vector<uint32_t> octets;
    };
    struct Link {  // per publishing client: the transport-wide sequence space
        std::map<int64_t, int64_t> arrivals;  // unwrapped sequence -> arrival in us
        int64_t last_seq = -1;
        int64_t next_report = -1;
        uint8_t feedback_seq = 0;
    };

    struct Encryption {
        uint8_t key_id = 0;
        SampleEncryptor encryptor;
    };

    // The packets to relay for one received packet: itself, or its encrypted form; an
    // encrypted fragmented unit comes out whole with its last fragment.
    std::vector<Bytes> Protect(Track& t, const std::string& url, const Bytes& packet);
    Track* FindTrack(const Endpoint& from, uint32_t ssrc, Publication** pub = nullptr);
    Publication* FindBySsrc(uint32_t ssrc, Track** track);
    // The publication track and subscriber address behind an SSRC a subscriber knows.
    bool FindSubscribed(const Endpoint& from, uint32_t ssrc, Publication** pub, Track** track,
                        Subscription** sub, size_t* index);
    void Forward(const Publication& pub, size_t index, const Bytes& packet);
    void HandleSubscriberRtcp(const Endpoint& from, const uint8_t* p, size_t size,
                              Clock::time_point now);
    void HandlePublisherRtcp(const Endpoint& from, const uint8_t* p, size_t size,
                             Clock::time_point now);
    void SendFeedback(const Endpoint& to, Link& link, uint32_t media_ssrc);
    void SendReports(Clock::time_point now);
    // `wanted`, unless `to` already uses it (as publisher or subscriber) or it is in `also`.
    uint32_t NewSsrc(uint32_t wanted, const Endpoint& to, const std::vector<uint32_t>& also);
    int64_t MicrosSinceStart(Clock::time_point t) const;

    uint32_t server_ssrc_;
    SendFn send_;
    Clock::time_point origin_;
    std::map<std::string, Publication> pubs_;
    std::vector<Subscription> subs_;
    std::map<Endpoint, Link> links_;
    std::map<std::string, Encryption> encryption_;
    Clock::time_point next_feedback_;
    Clock::time_point next_report_;
    uint8_t fir_seq_ = 0;
};

}  // namespace testsfu
