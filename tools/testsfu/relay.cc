/*
 * Relays RTP and RTCP between endpoints that publish streams under a URL and endpoints subscribed
 * to it. OnPublish and OnSubscribe fill the tables; OnRtp then finds the sending track, updates
 * its reception figures, encrypts the media if the URL has a key, keeps the result for
 * retransmission and sends it on under each subscriber's own SSRC. OnRtcp serves NACKs from that
 * history and turns keyframe requests into a PLI to the publisher. Periodic feedback and reports
 * leave only from Tick, so it has to be called regularly. Publication tracks and subscription
 * SSRCs are matched by position.
 */
#include "testsfu/relay.h"

#include <algorithm>
#include <cmath>

#include "media/rtcp/extended_reports.h"
#include "media/rtcp/fir.h"
#include "media/rtcp/nack.h"
#include "media/rtcp/pli.h"
#include "media/rtcp/receiver_report.h"
#include "media/rtcp/rtcp_packet.h"
#include "media/rtcp/sender_report.h"
#include "media/rtcp/transport_feedback.h"

namespace testsfu {

namespace rtcp = netsdk::webrtc::rtcp;

namespace {

// Seconds between the NTP epoch (1900) and the Unix epoch (1970).
constexpr uint32_t kNtpUnixOffset = 2208988800u;
constexpr uint32_t kRewriteMask = 0x5A000000;

// Filled by ParseRtp. The payload is an offset into the datagram, not a pointer, and its size
// leaves out the padding. The transport sequence number means something only when its flag is set.
struct RtpInfo {
    uint16_t seq = 0;
    uint32_t timestamp = 0;
    uint32_t ssrc = 0;
    size_t payload = 0;
    size_t payload_size = 0;
    bool has_transport_seq = false;
    uint16_t transport_seq = 0;
};

uint32_t ReadU32(const uint8_t* p) {
    return (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | p[3];
}

void WriteU32(uint8_t* p, uint32_t v) {
    p[0] = static_cast<uint8_t>(v >> 24);
    p[1] = static_cast<uint8_t>(v >> 16);
    p[2] = static_cast<uint8_t>(v >> 8);
    p[3] = static_cast<uint8_t>(v);
}

// Reads the fixed header, contributing sources, one-byte extensions and padding, checking
// every length against the datagram.
bool ParseRtp(const Bytes& b, RtpInfo* out) {
    // Bytes 0 to 11 are the fixed header, so the size test must come before the reads below.
    // Fields may already be filled in when a later check fails, so the output counts only when the
    // result is true.
    if (b.size() < 12 || (b[0] >> 6) != 2) return false;
    size_t pos = 12 + 4 * size_t{static_cast<uint8_t>(b[0] & 0x0F)};
    if (pos > b.size()) return false;
    out->seq = static_cast<uint16_t>((b[2] << 8) | b[3]);
    out->timestamp = ReadU32(&b[4]);
    out->ssrc = ReadU32(&b[8]);
    if (b[0] & 0x10) {
        if (pos + 4 > b.size()) return false;
        uint16_t profile = static_cast<uint16_t>((b[pos] << 8) | b[pos + 1]);
        size_t words = static_cast<size_t>((b[pos + 2] << 8) | b[pos + 3]);
        // The length field counts 32-bit words after the four-byte extension header: with no
        // contributing sources and one word, the extension ends at 12 + 4 + 4 = 20.
        size_t end = pos + 4 + 4 * words;
        if (end > b.size()) return false;
        if (profile == 0xBEDE) {
            for (size_t i = pos + 4; i < end;) {
                uint8_t id = b[i] >> 4;
                // A one-byte element stores its length minus one, so a low nibble of 1 means two
                // data bytes. Id 0 is a single filler byte without data, and id 15 ends the list.
                size_t len = (b[i] & 0x0F) + 1u;
                if (id == 0) {
                    ++i;
                    continue;
                }
                if (id == 15 || i + 1 + len > end) break;
                if (id == Relay::kTransportSeqExtId && len >= 2) {
                    out->has_transport_seq = true;
                    out->transport_seq = static_cast<uint16_t>((b[i + 1] << 8) | b[i + 2]);
                }
                i += 1 + len;
            }
        }
        pos = end;
    }
    size_t end = b.size();
    if (b[0] & 0x20) {
        // The last byte counts the padding including itself, so zero is invalid, and a count
        // reaching back into the header is refused to keep the size below from underflowing.
        size_t pad = b.back();
        if (pad == 0 || pad > end - pos) return false;
        end -= pad;
    }
    out->payload = pos;
    out->payload_size = end - pos;
    return true;
}

uint16_t Seq16(const Bytes& packet) { return static_cast<uint16_t>((packet[2] << 8) | packet[3]); }

// Extends a 16-bit sequence number to 64 bits by taking the shortest signed step from the last
// one. After 65535, a 2 gives a step of 3 and so 65538; from 65538, a late 65535 gives a step of
// -3 and so 65535 again. A negative last value means nothing has been seen yet.
int64_t Unwrap(int64_t last, uint16_t seq) {
    if (last < 0) return seq;
    return last + static_cast<int16_t>(static_cast<uint16_t>(seq - static_cast<uint16_t>(last)));
}

netsdk::webrtc::NtpTime NtpNow() {
    auto us = std::chrono::duration_cast<std::chrono::microseconds>(
                  std::chrono::system_clock::now().time_since_epoch())
                  .count();
    uint32_t seconds = static_cast<uint32_t>(us / 1000000) + kNtpUnixOffset;
    // Scales microseconds to units of 1/2^32 second: 500000 becomes 0x80000000. The shift is done
    // in 64 bits, where the largest remainder, 999999, still fits.
    uint32_t fraction = static_cast<uint32_t>(((us % 1000000) << 32) / 1000000);
    return netsdk::webrtc::NtpTime(seconds, fraction);
}

// Keeps the middle 32 bits of the timestamp, the low 16 bits of the seconds and the high 16 of the
// fraction, which is the form the last-SR and DLRR fields use.
uint32_t CompactNtp(netsdk::webrtc::NtpTime t) {
    return (t.seconds() << 16) | (t.fractions() >> 16);
}

// Gives a delay in units of 1/65536 second, so 1.5 seconds becomes 98304. A negative duration
// counts as zero instead of wrapping to a huge delay.
uint32_t CompactDuration(Clock::duration d) {
    auto us = std::chrono::duration_cast<std::chrono::microseconds>(d).count();
    return static_cast<uint32_t>((std::max<int64_t>(us, 0) << 16) / 1000000);
}

// Keeps the parameter sets of H.264 (7, 8) and H.265 (32, 33, 34) units, single or
// aggregated, in the video description.
void TakeParameterSet(VideoTrack& v, const uint8_t* nal, size_t size) {
    if (size < 2) return;
    if (v.codec == kVideoH265) {
        // The H.265 type sits in bits 1 to 6 of the first byte, so 0x42 gives 33, while H.264
        // below uses the low five bits, so 0x67 gives 7. A newer set replaces the stored one.
        uint8_t type = (nal[0] >> 1) & 0x3F;
        if (type == 32) v.vps.assign(nal, nal + size);
        if (type == 33) v.sps.assign(nal, nal + size);
        if (type == 34) v.pps.assign(nal, nal + size);
        return;
    }
    uint8_t type = nal[0] & 0x1F;
    if (type == 7) v.sps.assign(nal, nal + size);
    if (type == 8) v.pps.assign(nal, nal + size);
}

void ScanParameterSets(VideoTrack& v, const uint8_t* p, size_t size) {
    if (size < 2) return;
    // Type 48 is the H.265 aggregation packet and 24 the H.264 one (STAP-A). A fragment is handed
    // on as a single unit, but its type matches no parameter set, so nothing is stored from it.
    bool aggregate = v.codec == kVideoH265 ? ((p[0] >> 1) & 0x3F) == 48 : (p[0] & 0x1F) == 24;
    if (!aggregate) {
        TakeParameterSet(v, p, size);
        return;
    }
    // Skips the aggregate's own header, two bytes for H.265 and one for H.264, then walks units
    // that each follow a 16-bit length. A zero length or one past the end stops the walk, keeping
    // what was found before it.
    for (size_t i = v.codec == kVideoH265 ? 2 : 1; i + 2 <= size;) {
        size_t len = static_cast<size_t>((p[i] << 8) | p[i + 1]);
        i += 2;
        if (len == 0 || i + len > size) return;
        TakeParameterSet(v, p + i, len);
        i += len;
    }
}

// The RTP header up to the payload with the key id added as a one-byte extension element;
// unchanged when another extension profile is in use.
Bytes WithKeyIndex(const Bytes& packet, const RtpInfo& rtp, uint8_t key_id) {
    // The low nibble stays zero, which in the one-byte form stands for one data byte, here the key
    // id.
    const uint8_t element[2] = {static_cast<uint8_t>(Relay::kKeyIndexExtId << 4), key_id};
    size_t csrc_end = 12 + 4 * size_t{static_cast<uint8_t>(packet[0] & 0x0F)};
    Bytes head(packet.begin(), packet.begin() + static_cast<std::ptrdiff_t>(csrc_end));
    if (!(packet[0] & 0x10)) {
        head[0] |= 0x10;
        // The new block is one word long: the two element bytes and two filler bytes that bring it
        // to a multiple of four.
        head.insert(head.end(), {0xBE, 0xDE, 0, 1, element[0], element[1], 0, 0});
        return head;
    }
    if (packet[csrc_end] != 0xBE || packet[csrc_end + 1] != 0xDE) {
        return Bytes(packet.begin(), packet.begin() + static_cast<std::ptrdiff_t>(rtp.payload));
    }
    // Elements up to the end of the last one, filler dropped, then ours.
    Bytes elements;
    for (size_t i = csrc_end + 4; i < rtp.payload;) {
        if (packet[i] == 0) {
            ++i;
            continue;
        }
        // Whole element size, its header byte included: the stored nibble plus one, plus one for
        // the header.
        size_t len = (packet[i] & 0x0F) + 2u;
        if ((packet[i] >> 4) == 15 || i + len > rtp.payload) break;
        elements.insert(elements.end(), packet.begin() + static_cast<std::ptrdiff_t>(i),
                        packet.begin() + static_cast<std::ptrdiff_t>(i + len));
        i += len;
    }
    // With a three-byte element already present, adding these two bytes makes five, which is
    // filled up to eight, so the length field becomes 2 words.
    elements.insert(elements.end(), element, element + 2);
    while (elements.size() % 4) elements.push_back(0);
    size_t words = elements.size() / 4;
    head.insert(head.end(),
                {0xBE, 0xDE, static_cast<uint8_t>(words >> 8), static_cast<uint8_t>(words)});
    head.insert(head.end(), elements.begin(), elements.end());
    return head;
}

// The encryptor is given the unit in Annex B form, so a start code is put in front and the first
// four output bytes are cut off again. The result can differ in length from the input, so callers
// must use its own size.
Bytes EncryptNal(const SampleEncryptor& encryptor, const Bytes& nal) {
    Bytes annexb = {0, 0, 0, 1};
    annexb.insert(annexb.end(), nal.begin(), nal.end());
    Bytes out = encryptor.EncryptH264(annexb);
    return Bytes(out.begin() + 4, out.end());
}

}  // namespace

Relay::Relay(uint32_t server_ssrc, SendFn send)
    : server_ssrc_(server_ssrc), send_(std::move(send)), origin_(Clock::now()) {
    // Both deadlines start at the origin, so the first Tick sends feedback and reports without
    // waiting an interval.
    next_feedback_ = origin_;
    next_report_ = origin_;
}

void Relay::Clear() {
    pubs_.clear();
    subs_.clear();
    links_.clear();
    encryption_.clear();
}

int64_t Relay::MicrosSinceStart(Clock::time_point t) const {
    return std::chrono::duration_cast<std::chrono::microseconds>(t - origin_).count();
}

bool Relay::OnPublish(const Endpoint& from, const std::string& url, const MiniSdp& offer) {
    // The limit applies to new URLs only; publishing again under a known URL is accepted even when
    // the table is full.
    if (pubs_.size() >= kMaxPublications && pubs_.count(url) == 0) return false;
    Publication pub;
    pub.from = from;
    pub.url = url;
    for (const AudioTrack& a : offer.audios) {
        Track t;
        t.ssrc = a.ssrc;
        t.audio = a;
        if (a.audio_config.size() >= 5) {
            // Bytes 1 to 4 of the audio configuration hold the clock rate in big-endian order,
            // hence the minimum of five bytes. A rate of zero is ignored and the track keeps its
            // default.
            uint32_t rate = ReadU32(&a.audio_config[1]);
            if (rate > 0) t.clock_rate = rate;
        }
        pub.tracks.push_back(t);
    }
    for (const VideoTrack& v : offer.videos) {
        Track t;
        t.video = true;
        t.ssrc = v.ssrc;
        t.video_desc = v;
        pub.tracks.push_back(t);
    }
    for (Track& t : pub.tracks) {
        t.stats.url = url;
        t.stats.ssrc = t.ssrc;
        t.stats.video = t.video;
    }
    auto replaced = pubs_.find(url);
    if (replaced != pubs_.end() && !(replaced->second.from == from)) {
        // The earlier publisher's sequence space goes with its stream unless it has another.
        const Endpoint old = replaced->second.from;
        pubs_.erase(replaced);
        bool still = false;
        for (const auto& p : pubs_) still = still || p.second.from == old;
        if (!still) links_.erase(old);
    }
    // Subscriptions to the URL are left alone, so their viewers receive the new stream as well,
    // with each track still matched by its position.
    pubs_[url] = std::move(pub);
    // A new publish brings new senders whose transport sequence numbers start again.
    links_[from] = Link{};
    return true;
}

// A publisher's stop is tried first and ends only the publication. Its subscriptions stay in the
// table and carry packets again if the URL is published once more. The link state goes only when
// the endpoint has no other publication, since one transport sequence space covers all its
// streams. From any other endpoint, the call removes that endpoint's subscription.
void Relay::OnStop(const Endpoint& from, const std::string& url) {
    auto it = pubs_.find(url);
    if (it != pubs_.end() && it->second.from == from) {
        pubs_.erase(it);
        bool still = std::any_of(pubs_.begin(), pubs_.end(),
                                 [&](const auto& p) { return p.second.from == from; });
        if (!still) links_.erase(from);
        return;
    }
    subs_.erase(std::remove_if(subs_.begin(), subs_.end(),
                               [&](const Subscription& s) { return s.to == from && s.url == url; }),
                subs_.end());
}

// Picks an SSRC that is unique at the receiving endpoint: not zero, not the server's, not in the
// list just being assigned, and not used by what that endpoint publishes or already receives. The
// wanted value is kept if it is free.
uint32_t Relay::NewSsrc(uint32_t wanted, const Endpoint& to, const std::vector<uint32_t>& also) {
    auto taken = [&](uint32_t ssrc) {
        if (ssrc == 0 || ssrc == server_ssrc_) return true;
        if (std::find(also.begin(), also.end(), ssrc) != also.end()) return true;
        for (const auto& p : pubs_) {
            if (!(p.second.from == to)) continue;
            for (const Track& t : p.second.tracks) {
                if (t.ssrc == ssrc) return true;
            }
        }
        for (const Subscription& s : subs_) {
            if (s.to == to && std::find(s.ssrcs.begin(), s.ssrcs.end(), ssrc) != s.ssrcs.end()) {
                return true;
            }
        }
        return false;
    };
    uint32_t ssrc = wanted;
    // The first alternative is the masked value, later ones count up from it: if 0x1234 is taken,
    // 0x5A001234 is tried next, then 0x5A001235.
    for (uint32_t i = 0; taken(ssrc); ++i) ssrc = (wanted ^ kRewriteMask) + i;
    return ssrc;
}

MiniSdp Relay::OnSubscribe(const Endpoint& from, const std::string& url, const MiniSdp& scripted) {
    auto it = pubs_.find(url);
    if (it == pubs_.end()) return scripted;
    const Publication& pub = it->second;
    // The client's earlier subscription to this URL goes first, so a repeated request neither
    // counts against the limits nor blocks the SSRCs it used before.
    subs_.erase(std::remove_if(subs_.begin(), subs_.end(),
                               [&](const Subscription& s) { return s.to == from && s.url == url; }),
                subs_.end());
    size_t of_url = 0, of_client = 0;
    for (const Subscription& s : subs_) {
        of_url += s.url == url;
        of_client += s.to == from;
    }
    // At either limit the scripted reply is returned but no subscription is stored, just as for an
    // unknown URL, so no media will follow.
    if (of_url >= kMaxSubscribersPerUrl || of_client >= kMaxSubscriptionsPerClient) return scripted;
    MiniSdp reply = scripted;
    if (reply.empty()) {
        for (const Track& t : pub.tracks) {
            if (t.video) {
                reply.videos.push_back(t.video_desc);
            } else {
                reply.audios.push_back(t.audio);
            }
        }
        // The new subscription is not in the table yet, so the SSRCs already given out in this
        // reply are passed along to keep its tracks apart from each other.
        std::vector<uint32_t> chosen;
        for (AudioTrack& a : reply.audios) chosen.push_back(a.ssrc = NewSsrc(a.ssrc, from, chosen));
        for (VideoTrack& v : reply.videos) chosen.push_back(v.ssrc = NewSsrc(v.ssrc, from, chosen));
    }
    Subscription sub;
    sub.to = from;
    sub.url = url;
    size_t audio = 0, video = 0;
    // Builds one entry per published track, in track order, with audio and video counted
    // separately. Zero marks a track the reply has no place for: with one audio and one video
    // track and a reply holding only video, the list is 0 followed by the video SSRC.
    for (const Track& t : pub.tracks) {
        uint32_t ssrc = 0;
        if (t.video && video < reply.videos.size()) ssrc = reply.videos[video++].ssrc;
        if (!t.video && audio < reply.audios.size()) ssrc = reply.audios[audio++].ssrc;
        sub.ssrcs.push_back(ssrc);
    }
    sub.packets.assign(sub.ssrcs.size(), 0);
    sub.octets.assign(sub.ssrcs.size(), 0);
    subs_.push_back(std::move(sub));
    return reply;
}

std::vector<uint32_t> Relay::SubscribedSsrcs(const Endpoint& client, const std::string& url) const {
    for (const Subscription& s : subs_) {
        if (s.to == client && s.url == url) return s.ssrcs;
    }
    return {};
}

// Tells which stream a client's RTP datagram belongs to, whether the client receives it or sends
// it. An SSRC found in neither role still gives a result, with the kind left as any; only a
// datagram that is not valid RTP gives none.
std::optional<MediaPacket> Relay::Media(const Endpoint& client, const Bytes& datagram) const {
    RtpInfo rtp;
    if (Classify(datagram.data(), datagram.size()) != DatagramKind::kRtp ||
        !ParseRtp(datagram, &rtp))
        return std::nullopt;
    MediaPacket m{client, rtp.ssrc, MediaKind::kAny};
    auto kind = [](const Track& t) { return t.video ? MediaKind::kVideo : MediaKind::kAudio; };
    for (const Subscription& s : subs_) {
        if (!(s.to == client)) continue;
        auto pub = pubs_.find(s.url);
        if (pub == pubs_.end()) continue;
        for (size_t i = 0; i < s.ssrcs.size() && i < pub->second.tracks.size(); ++i) {
            if (s.ssrcs[i] == rtp.ssrc) m.kind = kind(pub->second.tracks[i]);
        }
    }
    for (const auto& p : pubs_) {
        if (!(p.second.from == client)) continue;
        for (const Track& t : p.second.tracks) {
            if (t.ssrc == rtp.ssrc) m.kind = kind(t);
        }
    }
    return m;
}

// Matches the endpoint as well as the SSRC, so a packet counts only for tracks its own sender
// published. The returned pointers lead into the publication table and last only as long as that
// entry.
Relay::Track* Relay::FindTrack(const Endpoint& from, uint32_t ssrc, Publication** pub) {
    for (auto& p : pubs_) {
        if (!(p.second.from == from)) continue;
        for (Track& t : p.second.tracks) {
            if (t.ssrc != ssrc) continue;
            if (pub) *pub = &p.second;
            return &t;
        }
    }
    return nullptr;
}

// Looks through every publisher's tracks and takes the first match, for callers that know only the
// publisher's SSRC and need to learn where to send.
Relay::Publication* Relay::FindBySsrc(uint32_t ssrc, Track** track) {
    for (auto& p : pubs_) {
        for (Track& t : p.second.tracks) {
            if (t.ssrc != ssrc) continue;
            *track = &t;
            return &p.second;
        }
    }
    return nullptr;
}

// Translates the SSRC a subscriber sees back to the published track. The index is valid for the
// track list and for the subscription's SSRC, packet and octet lists alike.
bool Relay::FindSubscribed(const Endpoint& from, uint32_t ssrc, Publication** pub, Track** track,
                           Subscription** sub, size_t* index) {
    for (Subscription& s : subs_) {
        if (!(s.to == from)) continue;
        auto it = pubs_.find(s.url);
        if (it == pubs_.end()) continue;
        for (size_t i = 0; i < s.ssrcs.size() && i < it->second.tracks.size(); ++i) {
            // Zero stands for a track that is not relayed, so it must never match a request.
            if (s.ssrcs[i] != ssrc || ssrc == 0) continue;
            *pub = &it->second;
            *track = &it->second.tracks[i];
            *sub = &s;
            *index = i;
            return true;
        }
    }
    return false;
}

void Relay::OnRtp(const Endpoint& from, const Bytes& packet, Clock::time_point now) {
    RtpInfo rtp;
    if (!ParseRtp(packet, &rtp)) return;
    Publication* pub = nullptr;
    Track* t = FindTrack(from, rtp.ssrc, &pub);
    if (!t) return;
    auto link = links_.find(from);
    if (rtp.has_transport_seq && link != links_.end()) {
        Link& l = link->second;
        int64_t seq = Unwrap(l.last_seq, rtp.transport_seq);
        // The first number seen on a link becomes the start of feedback. Numbers below the next
        // one to report were already covered by a sent feedback packet, as received or missing, so
        // a late arrival is dropped here.
        if (l.next_report < 0) l.next_report = seq;
        if (seq >= l.next_report) l.arrivals.emplace(seq, MicrosSinceStart(now));
        l.last_seq = std::max(l.last_seq, seq);
    }
    int64_t seq = Unwrap(t->max_seq, rtp.seq);
    // The first packet sets the base from which SendReports and Stats work out how many packets
    // were expected.
    if (t->max_seq < 0) {
        t->base_seq = seq;
        t->max_seq = seq;
    }
    t->stats.packets++;
    t->stats.bytes += packet.size();
    // Interarrival jitter in timestamp units, as a receiver report carries it.
    int64_t arrival = MicrosSinceStart(now) * t->clock_rate / 1000000;
    // The offset between the two clocks is arbitrary, and only its change matters. The 32-bit cast
    // below also hides a timestamp wrap. At 90000 Hz, packets arriving 20 ms (1800 ticks) apart
    // with timestamps 900 apart give a difference of 900, which moves a jitter of 0 to 56.25.
    int64_t transit = arrival - static_cast<int64_t>(rtp.timestamp);
    if (t->have_transit) {
        double d = std::fabs(static_cast<double>(static_cast<int32_t>(transit - t->last_transit)));
        t->jitter += (d - t->jitter) / 16;
    }
    t->have_transit = true;
    t->last_transit = transit;
    // A reordered packet must not move this pair back, since SendReports extrapolates the current
    // RTP time from it.
    if (seq >= t->max_seq || !t->have_rtp) {
        t->max_seq = std::max(t->max_seq, seq);
        t->last_timestamp = rtp.timestamp;
        t->last_at = now;
    }
    t->have_rtp = true;
    // Reads the packet before it is encrypted. The sets found go into the track's description,
    // which OnSubscribe copies into replies for later viewers.
    if (t->video) ScanParameterSets(t->video_desc, &packet[rtp.payload], rtp.payload_size);
    const size_t index = static_cast<size_t>(t - pub->tracks.data());
    // Protect may return nothing while it collects a fragmented unit, then the whole unit at once.
    // The history holds its output, so a retransmission carries the same bytes as the first
    // sending apart from the SSRC.
    for (const Bytes& out : Protect(*t, pub->url, packet)) {
        uint16_t out_seq = Seq16(out);
        // A repeated sequence number keeps the first stored copy and is not queued twice, so the
        // queue and the map always hold the same numbers and evicting the front removes the oldest
        // entry.
        if (t->history.emplace(out_seq, out).second) {
            t->history_order.push_back(out_seq);
            if (t->history_order.size() > kHistoryPackets) {
                t->history.erase(t->history_order.front());
                t->history_order.pop_front();
            }
        }
        Forward(*pub, index, out);
    }
}

bool Relay::SetEncryption(const std::string& url, uint8_t key_id, const std::vector<uint8_t>& key) {
    if (key.size() != 16 && key.size() != 24 && key.size() != 32) return false;
    // Erased first because emplace would leave an existing entry in place. Keys are held by URL,
    // apart from the publications, so one can be set before publishing and stays in force when the
    // stream is published again.
    encryption_.erase(url);
    encryption_.emplace(url, Encryption{key_id, SampleEncryptor(key)});
    return true;
}

// Audio tracks come before video tracks, as OnPublish stores them in that order.
std::vector<std::string> Relay::Msids(const std::string& url) const {
    std::vector<std::string> out;
    auto it = pubs_.find(url);
    if (it == pubs_.end()) return out;
    for (const Track& t : it->second.tracks)
        out.push_back(t.video ? t.video_desc.msid : t.audio.msid);
    return out;
}

std::vector<Endpoint> Relay::Subscribers(const std::string& url) const {
    std::vector<Endpoint> out;
    for (const Subscription& s : subs_) {
        if (s.url == url) out.push_back(s.to);
    }
    return out;
}

bool Relay::Publishes(const Endpoint& client, const std::string& url) const {
    auto it = pubs_.find(url);
    return it != pubs_.end() && it->second.from == client;
}

// Returns the packets to relay in place of this one. Without a key for the URL, or for a codec
// other than AAC or H.264, that is the packet itself with no key id added. The parse result is not
// checked because OnRtp passes only packets that have parsed already.
std::vector<Bytes> Relay::Protect(Track& t, const std::string& url, const Bytes& packet) {
    auto enc = encryption_.find(url);
    if (enc == encryption_.end()) return {packet};
    const SampleEncryptor& encryptor = enc->second.encryptor;
    const uint8_t key_id = enc->second.key_id;
    RtpInfo rtp;
    ParseRtp(packet, &rtp);
    auto payload_begin = packet.begin() + static_cast<std::ptrdiff_t>(rtp.payload);
    auto payload_end = payload_begin + static_cast<std::ptrdiff_t>(rtp.payload_size);
    Bytes payload(payload_begin, payload_end);
    auto rebuild = [&](const Bytes& from, const RtpInfo& info, const Bytes& body) {
        Bytes out = WithKeyIndex(from, info, key_id);
        out.insert(out.end(), body.begin(), body.end());
        // Padding, if any, stays behind the payload.
        out.insert(out.end(),
                   from.begin() + static_cast<std::ptrdiff_t>(info.payload + info.payload_size),
                   from.end());
        return out;
    };
    if (!t.video) {
        if (t.audio.codec() != kAudioAac) return {packet};
        return {rebuild(packet, rtp, encryptor.EncryptAac(payload))};
    }
    if (t.video_desc.codec != kVideoH264 || payload.empty()) return {packet};
    uint8_t type = payload[0] & 0x1F;
    if (type != 28) {
        // Types 1 and 5 are coded slices, and only these are encrypted. Other units, such as
        // parameter sets, keep their bytes but still gain the key id.
        if (type == 1 || type == 5) payload = EncryptNal(encryptor, payload);
        return {rebuild(packet, rtp, payload)};
    }
    if (payload.size() < 2) return {};
    // Type 28 is a fragment (FU-A): its second byte has the start bit on top, the end bit next and
    // the unit type in the low five bits. Encryption works on whole units, so pieces are held
    // until the end bit arrives.
    bool start = payload[1] & 0x80;
    bool end = payload[1] & 0x40;
    if (start) {
        t.fragments.clear();
        t.fragments_broken = false;
    } else if (t.fragments.empty() ||
               Seq16(t.fragments.back()) != static_cast<uint16_t>(rtp.seq - 1)) {
        // Pieces must come in strict sequence, 65535 being followed by 0. A gap, a reordered piece
        // or a missing start spoils the unit until the next start bit. Pieces are still stored
        // after that, so the check keeps a last packet to compare with.
        t.fragments_broken = true;
    }
    if (t.fragments.size() >= kMaxUnitFragments) {
        // No unit is this long: keep nothing more of it.
        t.fragments.clear();
        t.fragments_broken = true;
    }
    t.fragments.push_back(packet);
    if (!end) return {};
    std::vector<Bytes> fragments;
    // The track's list is emptied before any of the early returns below, so no piece can leak into
    // the next unit.
    fragments.swap(t.fragments);
    // A unit with a missing piece cannot be encrypted; like a lost frame it is not relayed.
    if (t.fragments_broken) return {};
    std::vector<RtpInfo> infos(fragments.size());
    // Rebuilds the unit header that fragmentation split up: the top three bits come from the first
    // byte and the type from the second, so 0x7C and 0x45 give 0x65.
    Bytes nal = {static_cast<uint8_t>((payload[0] & 0xE0) | (payload[1] & 0x1F))};
    for (size_t i = 0; i < fragments.size(); ++i) {
        ParseRtp(fragments[i], &infos[i]);
        auto b = fragments[i].begin() + static_cast<std::ptrdiff_t>(infos[i].payload);
        if (infos[i].payload_size < 2) return {};
        nal.insert(nal.end(), b + 2, b + static_cast<std::ptrdiff_t>(infos[i].payload_size));
    }
    if ((nal[0] & 0x1F) == 1 || (nal[0] & 0x1F) == 5) nal = EncryptNal(encryptor, nal);
    // The same number of fragments, each as long as the sender would make it.
    const size_t body = nal.size() - 1;
    const size_t n = fragments.size();
    std::vector<Bytes> out;
    for (size_t i = 0, pos = 1; i < n; ++i) {
        // The last piece takes the remainder: a 3003-byte unit in three fragments is split into
        // 1000, 1000 and 1002 bytes.
        size_t len = i + 1 < n ? body / n : nal.size() - pos;
        auto fb = fragments[i].begin() + static_cast<std::ptrdiff_t>(infos[i].payload);
        Bytes part(fb, fb + 2);
        part.insert(part.end(), nal.begin() + static_cast<std::ptrdiff_t>(pos),
                    nal.begin() + static_cast<std::ptrdiff_t>(pos + len));
        pos += len;
        out.push_back(rebuild(fragments[i], infos[i], part));
    }
    return out;
}

// Only the SSRC is changed, on a separate copy per subscriber. The sequence number stays the
// publisher's own, which is why a subscriber's NACK can be looked up directly in the history.
void Relay::Forward(const Publication& pub, size_t index, const Bytes& packet) {
    for (Subscription& s : subs_) {
        if (s.url != pub.url || index >= s.ssrcs.size() || s.ssrcs[index] == 0) continue;
        Bytes out = packet;
        WriteU32(&out[8], s.ssrcs[index]);
        s.packets[index]++;
        // Counts everything after the 12-byte fixed header, extensions and padding included.
        // Retransmissions are sent elsewhere and do not add to these counters.
        s.octets[index] += static_cast<uint32_t>(packet.size() - 12);
        send_(s.to, out);
    }
}

void Relay::OnRtcp(const Endpoint& from, const Bytes& datagram, Clock::time_point now) {
    const uint8_t* p = datagram.data();
    const uint8_t* end = p + datagram.size();
    rtcp::CommonHeader header;
    // Walks a compound datagram block by block and stops at the first that does not parse. Each
    // block is offered to both handlers, as one endpoint may publish and subscribe at once.
    while (p < end && header.Parse(p, static_cast<size_t>(end - p))) {
        size_t size = static_cast<size_t>(header.NextPacket() - p);
        HandleSubscriberRtcp(from, p, size, now);
        HandlePublisherRtcp(from, p, size, now);
        p = header.NextPacket();
    }
}

void Relay::HandleSubscriberRtcp(const Endpoint& from, const uint8_t* p, size_t size,
                                 Clock::time_point now) {
    rtcp::CommonHeader header;
    if (!header.Parse(p, size)) return;
    Publication* pub = nullptr;
    Track* track = nullptr;
    Subscription* sub = nullptr;
    size_t index = 0;
    if (header.type() == rtcp::Rtpfb::kPacketType &&
        header.fmt() == rtcp::Nack::kFeedbackMessageType) {
        rtcp::Nack nack;
        if (!nack.Parse(header) ||
            !FindSubscribed(from, nack.media_ssrc(), &pub, &track, &sub, &index)) {
            return;
        }
        // Packets no longer in the history are passed over without a reply. The stored copy still
        // has the publisher's SSRC, so it is rewritten as in Forward.
        for (uint16_t seq : nack.packet_ids()) {
            auto it = track->history.find(seq);
            if (it == track->history.end()) continue;
            Bytes out = it->second;
            WriteU32(&out[8], sub->ssrcs[index]);
            track->stats.nacks_served++;
            send_(from, out);
        }
    } else if (header.type() == rtcp::Psfb::kPacketType &&
               header.fmt() == rtcp::Pli::kFeedbackMessageType) {
        rtcp::Pli pli;
        if (pli.Parse(header) &&
            FindSubscribed(from, pli.media_ssrc(), &pub, &track, &sub, &index)) {
            // The request came with the subscriber's SSRC, while the publisher knows the stream
            // only by its own, so the track's SSRC is used. A FIR below is passed on as a PLI too.
            RequestPli(track->ssrc);
        }
    } else if (header.type() == rtcp::Psfb::kPacketType &&
               header.fmt() == rtcp::Fir::kFeedbackMessageType) {
        rtcp::Fir fir;
        if (!fir.Parse(header)) return;
        for (const auto& request : fir.requests()) {
            if (FindSubscribed(from, request.ssrc, &pub, &track, &sub, &index)) {
                RequestPli(track->ssrc);
            }
        }
    } else if (header.type() == rtcp::ExtendedReports::kPacketType) {
        rtcp::ExtendedReports xr;
        if (!xr.Parse(header) || !xr.rrtr()) return;
        // The answer has to name a stream the client receives, so the first nonzero SSRC among its
        // subscriptions is used. Without one, nothing is sent.
        uint32_t sender = 0;
        for (const Subscription& s : subs_) {
            if (!(s.to == from)) continue;
            for (uint32_t ssrc : s.ssrcs) {
                if (sender == 0) sender = ssrc;
            }
        }
        if (sender == 0) return;
        rtcp::ExtendedReports answer;
        answer.SetSenderSsrc(sender);
        // Returns the client's own timestamp along with the time spent here since the datagram
        // arrived, from which the client can work out the round trip.
        answer.AddDlrrItem(rtcp::ReceiveTimeInfo(xr.sender_ssrc(), CompactNtp(xr.rrtr()->ntp()),
                                                 CompactDuration(Clock::now() - now)));
        send_(from, answer.Build());
    }
}

void Relay::HandlePublisherRtcp(const Endpoint& from, const uint8_t* p, size_t size,
                                Clock::time_point now) {
    rtcp::CommonHeader header;
    if (!header.Parse(p, size) || header.type() != rtcp::SenderReport::kPacketType) return;
    rtcp::SenderReport sr;
    if (!sr.Parse(header)) return;
    Track* t = FindTrack(from, sr.sender_ssrc());
    if (!t) return;
    // Kept with its arrival time so that the next receiver report can echo it and state the delay
    // since. A stored value of 0 is taken as no sender report yet.
    t->last_sr = CompactNtp(sr.ntp());
    t->last_sr_at = now;
}

bool Relay::RequestNack(uint32_t ssrc, const std::vector<uint16_t>& seqs) {
    Track* t = nullptr;
    Publication* pub = FindBySsrc(ssrc, &t);
    if (!pub || seqs.empty()) return false;
    rtcp::Nack nack;
    nack.SetSenderSsrc(server_ssrc_);
    nack.SetMediaSsrc(ssrc);
    nack.SetPacketIds(seqs.data(), seqs.size());
    send_(pub->from, nack.Build());
    return true;
}

bool Relay::RequestPli(uint32_t ssrc) {
    Track* t = nullptr;
    Publication* pub = FindBySsrc(ssrc, &t);
    if (!pub) return false;
    rtcp::Pli pli;
    pli.SetSenderSsrc(server_ssrc_);
    pli.SetMediaSsrc(ssrc);
    send_(pub->from, pli.Build());
    return true;
}

bool Relay::RequestFir(uint32_t ssrc) {
    Track* t = nullptr;
    Publication* pub = FindBySsrc(ssrc, &t);
    if (!pub) return false;
    rtcp::Fir fir;
    fir.SetSenderSsrc(server_ssrc_);
    // The client routes feedback by the media source field, so it names the stream too.
    fir.SetMediaSsrc(ssrc);
    // The counter moves with each call and is shared by all streams, so a receiver sees every FIR
    // as a new command and not as a repeat of the last.
    fir.AddRequestTo(ssrc, fir_seq_++);
    send_(pub->from, fir.Build());
    return true;
}

bool Relay::RequestRrtr(uint32_t ssrc) {
    Track* t = nullptr;
    Publication* pub = FindBySsrc(ssrc, &t);
    if (!pub) return false;
    rtcp::ExtendedReports xr;
    // The client routes extended reports by their sender field.
    xr.SetSenderSsrc(ssrc);
    rtcp::Rrtr rrtr;
    rrtr.SetNtp(NtpNow());
    xr.SetRrtr(rrtr);
    send_(pub->from, xr.Build());
    return true;
}

void Relay::Tick(Clock::time_point now) {
    if (now >= next_feedback_) {
        // Counted from the current time and not from the old deadline, so a late Tick sends once
        // instead of catching up on missed intervals.
        next_feedback_ = now + std::chrono::milliseconds(kFeedbackIntervalMs);
        for (auto& l : links_) {
            uint32_t media = 0;
            for (const auto& p : pubs_) {
                // Feedback covers the whole link but must name one media stream, so the endpoint's
                // first track stands in for all. If none is found, the arrivals stay queued for a
                // later Tick.
                if (p.second.from == l.first && !p.second.tracks.empty() && media == 0) {
                    media = p.second.tracks.front().ssrc;
                }
            }
            if (media != 0) SendFeedback(l.first, l.second, media);
        }
    }
    if (now >= next_report_) {
        next_report_ = now + std::chrono::milliseconds(kReportIntervalMs);
        SendReports(now);
    }
}

// Reports the queued arrivals in as many packets as needed. With 100 expected next and 100, 101
// and 103 queued, the base is 100, the packet shows 102 as missing, and the next report starts at
// 104.
void Relay::SendFeedback(const Endpoint& to, Link& link, uint32_t media_ssrc) {
    while (!link.arrivals.empty()) {
        // A gap wider than one packet can tell is reported as a fresh start.
        if (link.arrivals.begin()->first - link.next_report >= 0x7FFF) {
            link.next_report = link.arrivals.begin()->first;
        }
        rtcp::TransportFeedback fb;
        fb.SetSenderSsrc(server_ssrc_);
        fb.SetMediaSsrc(media_ssrc);
        fb.SetFeedbackSequenceNumber(link.feedback_seq++);
        fb.SetBase(static_cast<uint16_t>(link.next_report), link.arrivals.begin()->second);
        int64_t reported = link.next_report;
        for (auto it = link.arrivals.begin(); it != link.arrivals.end(); ++it) {
            // Leaving the loop early is normal: what did not fit stays queued and goes into the
            // next packet of the outer loop.
            if (it->first - link.next_report >= 0x7FFF ||
                !fb.AddReceivedPacket(static_cast<uint16_t>(it->first), it->second)) {
                break;
            }
            reported = it->first + 1;
        }
        // Not even the first arrival was accepted, so it is dropped; otherwise the outer loop
        // would never end.
        if (reported == link.next_report) {
            link.arrivals.erase(link.arrivals.begin());
            continue;
        }
        send_(to, fb.Build());
        link.arrivals.erase(link.arrivals.begin(), link.arrivals.lower_bound(reported));
        link.next_report = reported;
    }
}

void Relay::SendReports(Clock::time_point now) {
    for (const Subscription& s : subs_) {
        auto it = pubs_.find(s.url);
        if (it == pubs_.end()) continue;
        for (size_t i = 0; i < s.ssrcs.size() && i < it->second.tracks.size(); ++i) {
            const Track& t = it->second.tracks[i];
            if (s.ssrcs[i] == 0 || !t.have_rtp) continue;
            auto since = std::chrono::duration_cast<std::chrono::microseconds>(now - t.last_at);
            rtcp::SenderReport sr;
            sr.SetSenderSsrc(s.ssrcs[i]);
            sr.SetNtp(NtpNow());
            // Moves the last RTP timestamp forward to the present so that it matches the NTP time
            // set above: half a second at 90000 Hz adds 45000.
            sr.SetRtpTimestamp(t.last_timestamp +
                               static_cast<uint32_t>(since.count() * t.clock_rate / 1000000));
            sr.SetPacketCount(s.packets[i]);
            sr.SetOctetCount(s.octets[i]);
            send_(s.to, sr.Build());
        }
    }
    for (auto& p : pubs_) {
        rtcp::ReceiverReport rr;
        rr.SetSenderSsrc(server_ssrc_);
        bool any = false;
        for (Track& t : p.second.tracks) {
            if (!t.have_rtp) continue;
            // Both ends of the range count, hence the plus one. Duplicates are included in the
            // received packets and can push them past the expected number, so the loss is held at
            // zero or above.
            int64_t expected = t.max_seq - t.base_seq + 1;
            int64_t lost = std::max<int64_t>(0, expected - static_cast<int64_t>(t.stats.packets));
            int64_t expected_interval = expected - t.expected_prior;
            int64_t received_interval =
                static_cast<int64_t>(t.stats.packets) - static_cast<int64_t>(t.received_prior);
            int64_t lost_interval = expected_interval - received_interval;
            t.expected_prior = expected;
            t.received_prior = t.stats.packets;
            rtcp::ReportBlock block;
            block.SetMediaSsrc(t.ssrc);
            // The loss since the previous report in 256ths: 100 expected and 90 received give (10
            // << 8) / 100 = 25. Total loss gives 256, which is capped at 255 to fit the byte.
            block.SetFractionLost(expected_interval > 0 && lost_interval > 0
                                      ? static_cast<uint8_t>(std::min<int64_t>(
                                            255, (lost_interval << 8) / expected_interval))
                                      : 0);
            // The field is a signed 24-bit number, so the total stops at its largest positive
            // value.
            block.SetCumulativeLost(static_cast<uint32_t>(std::min<int64_t>(lost, 0x7FFFFF)));
            // The unwrapped number already has the wanted layout, with wraps in the upper 16 bits
            // and the sequence number in the lower: 65538 is one wrap and number 2.
            block.SetExtHighestSeqNum(static_cast<uint32_t>(t.max_seq));
            block.SetJitter(static_cast<uint32_t>(t.jitter));
            if (t.last_sr != 0) {
                block.SetLastSr(t.last_sr);
                block.SetDelayLastSr(CompactDuration(now - t.last_sr_at));
            }
            // The call stands first so that it runs for every track; after the flag it would be
            // skipped once one block had been added.
            any = rr.AddReportBlock(block) || any;
        }
        if (any) send_(p.second.from, rr.Build());
    }
}

std::vector<StreamStats> Relay::Stats() const {
    std::vector<StreamStats> out;
    for (const auto& p : pubs_) {
        for (const Track& t : p.second.tracks) {
            StreamStats s = t.stats;
            if (t.have_rtp) {
                int64_t expected = t.max_seq - t.base_seq + 1;
                // Loss is worked out afresh on the copy, so the track's stored figures do not
                // change. A track without any RTP is returned as it stands.
                s.lost = static_cast<uint64_t>(
                    std::max<int64_t>(0, expected - static_cast<int64_t>(t.stats.packets)));
            }
            out.push_back(s);
        }
    }
    return out;
}

}  // namespace testsfu
