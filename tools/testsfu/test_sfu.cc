/*
 * Runs a scripted media server on loopback UDP: one worker thread reads two sockets, records what
 * arrives, answers requests and feeds media to the relay. A request on the first socket is looked
 * up as an exchange, run through the script of its subtype, and its replies wait in pending_ until
 * due. Impaired links hold datagrams in delayed_, inbound before they are handled and outbound
 * before they are sent. Methods ending in Locked expect mu_ to be held, while the public calls
 * that reach them take it themselves. Start must succeed before anything can be sent, and Stop
 * joins the worker before it closes the descriptors. Waiting tests sleep on cv_ and look through
 * the records by sequence number.
 */
#include "testsfu/test_sfu.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>

namespace testsfu {

namespace {

// Long enough to catch every repeat of a client's request (at most 1.2 s for heartbeats),
// short enough that a wrapped message id is not taken for a repeat.
constexpr auto kExchangeMemory = std::chrono::seconds(10);
// Also the pace of the relay's periodic feedback and reports.
constexpr int kIdlePollMs = 10;

Endpoint FromSockaddr(const sockaddr_in& a) {
    char ip[INET_ADDRSTRLEN] = {};
    inet_ntop(AF_INET, &a.sin_addr, ip, sizeof(ip));
    return Endpoint{ip, ntohs(a.sin_port)};
}

// Returns false when the text is not a dotted IPv4 address; SendNowLocked relies on this to refuse
// such a target.
bool ToSockaddr(const Endpoint& e, sockaddr_in* a) {
    std::memset(a, 0, sizeof(*a));
    a->sin_family = AF_INET;
    a->sin_port = htons(e.port);
    return inet_pton(AF_INET, e.ip.c_str(), &a->sin_addr) == 1;
}

// Port 0 lets the kernel pick a port, so the bound port is read back with getsockname. Returns -1
// on failure with nothing left open; `error` may be null, `bound` may not.
int OpenSocket(uint16_t port, uint16_t* bound, std::string* error) {
    int fd = socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        if (error) *error = std::string("socket: ") + std::strerror(errno);
        return -1;
    }
    // Room for bursts of relayed media; the kernel caps it, which is fine.
    const int buffer = 4 << 20;
    setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &buffer, sizeof(buffer));
    setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &buffer, sizeof(buffer));
    sockaddr_in a;
    ToSockaddr(Endpoint{"127.0.0.1", port}, &a);
    socklen_t len = sizeof(a);
    if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0 ||
        getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
        // errno has to be turned into text before close, which may overwrite it.
        if (error) *error = std::string("bind: ") + std::strerror(errno);
        close(fd);
        return -1;
    }
    *bound = ntohs(a.sin_port);
    return fd;
}

CommonParams ServerCommonParams() {
    CommonParams c;
    // Pairs of type and id: type 10 gets id 14, type 1 id 5 and type 2 id 12.
    c.rtp_ext = {10, 14, 1, 5, 2, 12};
    c.cc = {0x80};
    return c;
}

// Pairs tracks by position, not by msid or codec. With one scripted track and two offered, the
// first keeps its scripted fields but takes the offered SSRC, and the second is copied whole from
// the offer. Scripted tracks beyond the offer stay as they are.
template <typename Track>
void EchoSsrcs(std::vector<Track>& answer, const std::vector<Track>& offer) {
    for (size_t i = 0; i < offer.size(); ++i) {
        if (i < answer.size()) {
            answer[i].ssrc = offer[i].ssrc;
        } else {
            answer.push_back(offer[i]);
        }
    }
}

}  // namespace

Predicate IsMsg(uint8_t subtype, uint8_t msg_kind) {
    return [subtype, msg_kind](const Received& r) { return r.Is(subtype, msg_kind); };
}

// The id is read only after Is has matched, because msg is empty for datagrams that were not
// decoded.
Predicate IsMsgId(uint8_t subtype, uint8_t msg_kind, uint16_t msg_id) {
    return [subtype, msg_kind, msg_id](const Received& r) {
        return r.Is(subtype, msg_kind) && r.msg->msg_id == msg_id;
    };
}

Predicate IsMedia() {
    return [](const Received& r) {
        return r.kind == DatagramKind::kRtp || r.kind == DatagramKind::kRtcp;
    };
}

// One line per datagram, with its time relative to `origin`. The RTP branch reads up to byte 11
// and the RTCP branch byte 1 without a length check, so the kind must come from a classification
// that guarantees those sizes.
std::string Describe(const Received& r, Clock::time_point origin) {
    char head[128];
    double ms = std::chrono::duration<double, std::milli>(r.at - origin).count();
    std::snprintf(head, sizeof(head), "#%zu +%.3fms %s%s %s %zu bytes", r.seq, ms,
                  r.from.ToString().c_str(), r.socket ? " (second socket)" : "",
                  DatagramKindName(r.kind), r.bytes.size());
    std::string out = head;
    if (r.kind == DatagramKind::kRtp) {
        uint32_t ssrc = (uint32_t{r.bytes[8]} << 24) | (uint32_t{r.bytes[9]} << 16) |
                        (uint32_t{r.bytes[10]} << 8) | r.bytes[11];
        // The mask strips the marker bit, which shares this byte with the payload type.
        out += " pt=" + std::to_string(r.bytes[1] & 0x7F) +
               " seq=" + std::to_string((r.bytes[2] << 8) | r.bytes[3]) +
               " ssrc=" + std::to_string(ssrc);
    } else if (r.kind == DatagramKind::kRtcp) {
        out += " type=" + std::to_string(r.bytes[1]);
    }
    if (r.kind != DatagramKind::kSignalling) return out;
    // The signalling kind is decided before decoding, so a record can be signalling and still have
    // no message, only the reason in r.error.
    if (!r.msg) return out + " undecodable: " + r.error;
    const Message& m = *r.msg;
    out +=
        " " + SubTypeName(m.subtype) + " " + KindName(m.kind) + " id=" + std::to_string(m.msg_id);
    // A stream URL's query and the session token may be access secrets: the URL goes out
    // without its query and the token as its length.
    if (m.url) out += " url=" + m.url->substr(0, m.url->find('?'));
    if (m.code) out += " code=" + std::to_string(*m.code);
    if (m.desc) out += " desc=" + *m.desc;
    if (m.traceid) out += " traceid=" + *m.traceid;
    if (m.mode) out += " mode=" + std::to_string(*m.mode);
    if (m.session) {
        out += " token_length=" + std::to_string(m.session->token.size());
        // Version 0 counts as absent and is not printed.
        if (m.session->version) out += " version=" + std::to_string(m.session->version);
    }
    if (m.sdp) {
        for (const AudioTrack& a : m.sdp->audios) {
            out += " audio{pt=" + std::to_string(a.pt) + " msid=" + a.msid +
                   " ssrc=" + std::to_string(a.ssrc) + " codec=" + std::to_string(a.codec()) + "}";
        }
        for (const VideoTrack& v : m.sdp->videos) {
            out += " video{pt=" + std::to_string(v.pt) + " msid=" + v.msid +
                   " ssrc=" + std::to_string(v.ssrc) + " codec=" + std::to_string(v.codec) + "}";
        }
    }
    for (const std::string& s : m.msids) out += " msid=" + s;
    for (const MsidCmd& c : m.msid_cmds) {
        out += " cmd=" + std::to_string(c.cmd) + ":" + c.msid;
    }
    for (const std::string& p : m.problems) out += " [" + p + "]";
    return out;
}

// The relay sends through SendLocked, so its media meets the same impairments as signalling. The
// callback does not lock, since relay calls that can send are made with mu_ already held.
TestSfu::TestSfu(Options options)
    : options_(options), relay_(options.ssrc, [this](const Endpoint& to, const Bytes& bytes) {
          SendLocked(0, to, bytes);
      }) {
    // Subtypes above kHebt get no script here, so GetScript reports NoAnswer for them until one is
    // set.
    for (uint8_t s = kCon; s <= kHebt; ++s) scripts_[s] = Script{};
}

TestSfu::~TestSfu() { Stop(); }

// Does nothing and returns true when the worker is already running. On failure both socket slots
// are back at -1, so a later call can try again.
bool TestSfu::Start(std::string* error) {
    if (thread_.joinable()) return true;
    sock_[0] = OpenSocket(options_.port, &port_, error);
    if (sock_[0] >= 0) sock_[1] = OpenSocket(0, &second_port_, error);
    // The second socket is opened only after the first, so with unopened slots at -1 this one test
    // covers a failure of either.
    if (sock_[1] < 0 || pipe2(wake_, O_NONBLOCK | O_CLOEXEC) != 0) {
        // If a socket failed, OpenSocket has already written the reason; only a pipe failure is
        // reported here.
        if (error && sock_[1] >= 0) *error = std::string("pipe: ") + std::strerror(errno);
        for (int& fd : sock_) {
            if (fd >= 0) close(fd);
            fd = -1;
        }
        return false;
    }
    started_at_ = Clock::now();
    // Must be reset before the thread starts, or after an earlier Stop the new worker would leave
    // its loop at once.
    stop_ = false;
    {
        std::lock_guard<std::mutex> lock(mu_);
        // Set before the worker exists, because the send paths refuse to work while running_ is
        // false.
        running_ = true;
    }
    thread_ = std::thread(&TestSfu::Run, this);
    return true;
}

// Harmless when not running. Queued replies and delayed datagrams are discarded, but records,
// scripts, exchanges and subscriptions survive; Restart is what clears the session.
void TestSfu::Stop() {
    if (!thread_.joinable()) return;
    stop_ = true;
    // The byte ends poll early. Without it the worker would notice stop_ only when its timeout
    // runs out, at most 10 ms later.
    const char byte = 0;
    (void)!write(wake_[1], &byte, 1);
    // Joined without holding mu_, which the worker needs to finish its round; locking first would
    // deadlock.
    thread_.join();
    std::lock_guard<std::mutex> lock(mu_);
    running_ = false;
    pending_.clear();
    delayed_.clear();
    // Closed under mu_ with running_ already false, so a send from another thread either finished
    // earlier or sees the flag and never touches a closed descriptor.
    for (int* fd : {&sock_[0], &sock_[1], &wake_[0], &wake_[1]}) {
        close(*fd);
        *fd = -1;
    }
}

// Applies to requests handled from now on. Replies already queued were built from the earlier
// script and go out unchanged.
void TestSfu::SetScript(uint8_t subtype, Script script) {
    std::lock_guard<std::mutex> lock(mu_);
    scripts_[subtype] = std::move(script);
}

Script TestSfu::GetScript(uint8_t subtype) const {
    std::lock_guard<std::mutex> lock(mu_);
    auto it = scripts_.find(subtype);
    return it == scripts_.end() ? Script::NoAnswer() : it->second;
}

// Silence stops answers, relaying and the relay's periodic work, while datagrams are still
// received and recorded. The explicit Send calls and datagrams already delayed on a link still go
// out.
void TestSfu::SetSilent(bool silent) {
    std::lock_guard<std::mutex> lock(mu_);
    silent_ = silent;
}

// The poll timeout is the time to the earliest queued reply or delayed datagram, capped at
// kIdlePollMs. Work that another thread queues during poll does not wake it, so the cap also
// limits how long that work is overlooked.
void TestSfu::Run() {
    while (!stop_) {
        int timeout = kIdlePollMs;
        {
            std::lock_guard<std::mutex> lock(mu_);
            auto now = Clock::now();
            for (const Pending& p : pending_) {
                auto left = std::chrono::duration_cast<std::chrono::milliseconds>(p.due - now);
                // The cast truncates, so one millisecond is added to wake at or after the due time
                // instead of spinning just before it: 2.7 ms left becomes 2, then 3. An overdue
                // entry gives 0.
                timeout = std::min<int>(timeout, std::max<int>(0, left.count() + 1));
            }
            if (!delayed_.empty()) {
                auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                    delayed_.begin()->first - now);
                timeout = std::min<int>(timeout, std::max<int>(0, left.count() + 1));
            }
        }
        pollfd fds[3] = {{sock_[0], POLLIN, 0}, {sock_[1], POLLIN, 0}, {wake_[0], POLLIN, 0}};
        poll(fds, 3, timeout);
        char drain[16];
        // Empties the non-blocking pipe; a byte left inside would make the following poll calls
        // return immediately.
        while (read(wake_[0], drain, sizeof(drain)) > 0) {
        }
        ReadSocket(0);
        ReadSocket(1);
        std::lock_guard<std::mutex> lock(mu_);
        auto now = Clock::now();
        SendDueLocked(now);
        HandleDelayedLocked(now);
        ExpireLocked(now);
        if (!silent_) relay_.Tick(now);
        cv_.notify_all();
    }
}

// Drains the socket until recvfrom reports an error, normally that nothing is left. Decoding
// happens before mu_ is taken, and the lock is held per datagram, so other threads get in between.
// An empty datagram is recorded too.
void TestSfu::ReadSocket(int index) {
    uint8_t buf[65536];
    for (;;) {
        sockaddr_in from;
        socklen_t len = sizeof(from);
        ssize_t n = recvfrom(sock_[index], buf, sizeof(buf), MSG_DONTWAIT,
                             reinterpret_cast<sockaddr*>(&from), &len);
        if (n < 0) return;
        Received r;
        r.at = Clock::now();
        r.from = FromSockaddr(from);
        r.socket = index;
        r.bytes.assign(buf, buf + n);
        r.kind = Classify(r.bytes.data(), r.bytes.size());
        if (r.kind == DatagramKind::kSignalling) {
            r.msg = DecodeSignalling(r.bytes.data(), r.bytes.size(), &r.error);
        }
        std::lock_guard<std::mutex> lock(mu_);
        // Traffic to the second socket does not change the default target of the Send calls.
        if (index == 0) last_client_ = r.from;
        // Sequence numbers keep counting when old records are dropped. With max_records 3 and five
        // datagrams received, first_record_ is 2 and three are kept, so the next gets 2 + 3 = 5.
        r.seq = first_record_ + records_.size();
        records_.push_back(r);
        if (options_.max_records && records_.size() > options_.max_records) {
            records_.pop_front();
            ++first_record_;
        }
        // The record is stored before the link is applied, so tests see datagrams that the
        // simulated link then loses. The second socket has no inbound impairment.
        Impairment* imp = index == 0 ? FindImpairmentLocked(Direction::kToServer, r.from) : nullptr;
        if (imp) {
            // One due time per copy that leaves the link: none means the datagram goes no further,
            // two mean it is handled twice.
            std::vector<Clock::time_point> dues =
                imp->Admit(r.bytes.size(), r.at, relay_.Media(r.from, r.bytes));
            if (!dues.empty() && options_.max_link_samples) {
                // One sample per admitted datagram, taken from the first copy, so a duplicate adds
                // none.
                link_samples_.push_back(
                    LinkSample{r.from, r.at, imp->last_departure(), dues.front(), r.bytes.size()});
                if (link_samples_.size() > options_.max_link_samples) link_samples_.pop_front();
            }
            for (Clock::time_point due : dues) {
                Delayed d;
                d.due = due;
                d.inbound = true;
                d.received = r;
                // The relay sees it when it leaves the link, so its feedback and reports
                // carry the link's delay and queueing.
                d.received.at = due;
                delayed_.emplace(due, std::move(d));
            }
            // Handles copies that are already due right away instead of waiting for the next round
            // of Run.
            HandleDelayedLocked(Clock::now());
        } else {
            HandleLocked(r);
        }
        cv_.notify_all();
    }
}

void TestSfu::HandleLocked(const Received& r) {
    // The second socket only records; what arrives there is never answered or relayed.
    if (silent_ || r.socket != 0) return;
    if (r.kind == DatagramKind::kRtp) relay_.OnRtp(r.from, r.bytes, r.at);
    if (r.kind == DatagramKind::kRtcp) relay_.OnRtcp(r.from, r.bytes, r.at);
    if (!r.msg) return;
    // Acknowledgements and the client's answers to our requests need nothing back.
    if (r.msg->kind == kRequest && r.msg->subtype <= kHebt) HandleRequestLocked(r);
}

// Answers a request once per sender, subtype and message id, so the relay and subscription changes
// below are not applied again when the client repeats itself.
void TestSfu::HandleRequestLocked(const Received& r) {
    const Message& m = *r.msg;
    ExchangeKey key{r.from, m.subtype, m.msg_id};
    Exchange& ex = exchanges_[key];
    ex.copies++;
    ex.last_seen = r.at;
    const Script& s = scripts_[m.subtype];
    // With drop_first 2, copies 1 and 2 end here and copy 3 is the first to be accepted.
    if (ex.copies <= s.drop_first) return;
    int socket = s.from_second_socket ? 1 : 0;
    if (ex.accepted) {
        // A repeat gets the last final response again, byte for byte, including its malformation.
        // If none has been sent yet it gets nothing, as the queued reply is still on its way.
        if (ex.last_final) SendLocked(socket, r.from, *ex.last_final);
        return;
    }
    ex.accepted = true;
    MiniSdp sdp = s.sdp;
    if (m.subtype == kPub && m.url && m.sdp) relay_.OnPublish(r.from, *m.url, *m.sdp);
    if (m.subtype == kSub && m.url) {
        sdp = relay_.OnSubscribe(r.from, *m.url, s.sdp);
        // Keeps the answer for later SUBU requests. A new SUB for the same URL replaces it and
        // forgets earlier removals.
        subscribed_[{r.from, *m.url}] = Subscribed{sdp, {}};
    }
    if (m.subtype == kSubu && m.url) {
        MiniSdp kept = UpdateSubscriptionLocked(r.from, *m.url, m.msid_cmds);
        // A scripted description wins over the computed one, but the removals have been noted
        // either way.
        if (s.sdp.empty()) sdp = std::move(kept);
    }
    if (m.subtype == kStop && m.url) {
        // A publisher's stop ends its stream, anyone else's their subscription.
        if (!relay_.Publishes(r.from, *m.url)) subscribed_.erase({r.from, *m.url});
        relay_.OnStop(r.from, *m.url);
    }
    // Sent directly, while final replies wait for SendDueLocked at the end, so the provisional
    // response comes first even with a delay of 0.
    if (s.provisional) {
        SendLocked(socket, r.from,
                   BuildTempResponse(m.subtype, m.msg_id, s.provisional_traceid, options_.ssrc));
    }
    for (const Reply& reply : s.replies) {
        Bytes b = BuildAnswerLocked(s, m, reply.code, sdp);
        if (s.malform) b = Malform(b, *s.malform);
        for (int i = 0; i < (s.duplicate_final ? 2 : 1); ++i) {
            // The delay counts from r.at, which for an impaired link is the time the request left
            // it, not the time it was received.
            pending_.push_back(Pending{r.at + std::chrono::milliseconds(reply.delay_ms), r.from,
                                       socket, b, key, true});
        }
    }
    // Key info shares the due time of the last listed reply and is queued after it; the stable
    // sort in SendDueLocked then keeps it behind that reply.
    if (m.subtype == kSub && m.url && !s.replies.empty() && relay_.Encrypted(*m.url)) {
        QueueKeyInfoLocked(*m.url, r.from,
                           r.at + std::chrono::milliseconds(s.replies.back().delay_ms));
    }
    SendDueLocked(Clock::now());
}

// Applies the commands to the remembered answer and returns the tracks still subscribed. If a1 and
// v1 were answered, command 1 for v1 returns a1 alone, and a later command 0 for v1 returns both.
// Command 2 changes nothing, and without a subscription the result is empty.
MiniSdp TestSfu::UpdateSubscriptionLocked(const Endpoint& from, const std::string& url,
                                          const std::vector<MsidCmd>& cmds) {
    auto it = subscribed_.find({from, url});
    if (it == subscribed_.end()) return {};
    Subscribed& sub = it->second;
    auto answered = [&](const std::string& msid) {
        return std::any_of(sub.answered.audios.begin(), sub.answered.audios.end(),
                           [&](const AudioTrack& a) { return a.msid == msid; }) ||
               std::any_of(sub.answered.videos.begin(), sub.answered.videos.end(),
                           [&](const VideoTrack& v) { return v.msid == msid; });
    };
    for (const MsidCmd& c : cmds) {
        // Only tracks of the answer can be taken out, and only those come back.
        if (c.cmd == 1 && answered(c.msid)) sub.removed.insert(c.msid);
        if (c.cmd == 0) sub.removed.erase(c.msid);
    }
    MiniSdp kept;
    for (const AudioTrack& a : sub.answered.audios) {
        if (!sub.removed.count(a.msid)) kept.audios.push_back(a);
    }
    for (const VideoTrack& v : sub.answered.videos) {
        if (!sub.removed.count(v.msid)) kept.videos.push_back(v);
    }
    return kept;
}

Bytes TestSfu::BuildAnswerLocked(const Script& s, const Message& req, std::optional<uint16_t> code,
                                 const MiniSdp& sdp) {
    ResponseFields rsp;
    rsp.subtype = req.subtype;
    rsp.msg_id = req.msg_id;
    rsp.code = code;
    rsp.desc = s.desc;
    // Without a scripted trace id, a PUB with message id 7 gets "sfu-PUB-7", which ties the answer
    // to its request.
    rsp.traceid = s.traceid.empty()
                      ? "sfu-" + SubTypeName(req.subtype) + "-" + std::to_string(req.msg_id)
                      : s.traceid;
    rsp.session.token = s.token;
    rsp.session.redirect_text1 = s.redirect_text1;
    rsp.session.redirect_number = s.redirect_number;
    rsp.session.redirect_text2 = s.redirect_text2;
    if (s.common_params) rsp.session.common = ServerCommonParams();
    rsp.sdp = sdp;
    if (s.echo_ssrcs && req.subtype == kPub && req.sdp) {
        EchoSsrcs(rsp.sdp.audios, req.sdp->audios);
        EchoSsrcs(rsp.sdp.videos, req.sdp->videos);
    }
    rsp.playconfig = s.playconfig;
    rsp.msids = s.msids;
    return BuildFinalResponse(rsp, options_.ssrc);
}

// Sends what is due in order of time, equal times in queueing order. A reply that falls due during
// silence is removed unsent and not remembered as last_final, so a repeat of its request does not
// bring it back.
void TestSfu::SendDueLocked(Clock::time_point now) {
    std::stable_sort(pending_.begin(), pending_.end(),
                     [](const Pending& a, const Pending& b) { return a.due < b.due; });
    size_t n = 0;
    while (n < pending_.size() && pending_[n].due <= now) {
        // p refers into pending_, so nothing called from this loop may add to that queue.
        const Pending& p = pending_[n++];
        if (silent_) continue;
        SendLocked(p.socket, p.to, p.bytes);
        // Looked up with find because the exchange may have expired during a long reply delay;
        // operator[] would create an empty one in its place.
        auto it = exchanges_.find(p.exchange);
        if (p.is_final && it != exchanges_.end()) it->second.last_final = p.bytes;
    }
    pending_.erase(pending_.begin(), pending_.begin() + static_cast<std::ptrdiff_t>(n));
}

// Age counts from the last copy seen, so continued repeats keep an exchange alive. Once it is
// gone, the same id is treated as a new request.
void TestSfu::ExpireLocked(Clock::time_point now) {
    for (auto it = exchanges_.begin(); it != exchanges_.end();) {
        it = now - it->second.last_seen > kExchangeMemory ? exchanges_.erase(it) : std::next(it);
    }
}

// With an impairment, true means only that the link took the datagram, even if it was lost there.
// Without one, it is the result of the actual send.
bool TestSfu::SendLocked(int socket, const Endpoint& to, const Bytes& bytes) {
    Impairment* imp = FindImpairmentLocked(Direction::kToClient, to);
    if (!imp) return SendNowLocked(socket, to, bytes);
    if (!running_) return false;
    auto now = Clock::now();
    for (Clock::time_point due : imp->Admit(bytes.size(), now, relay_.Media(to, bytes))) {
        // Undelayed packets leave at once, so they keep their place among unimpaired ones.
        if (due <= now) {
            SendNowLocked(socket, to, bytes);
            continue;
        }
        Delayed d;
        d.due = due;
        d.socket = socket;
        d.to = to;
        d.bytes = bytes;
        delayed_.emplace(due, std::move(d));
    }
    return true;
}

// The one place that writes to a socket. It bypasses impairments, so it is for datagrams that have
// none or have already passed theirs.
bool TestSfu::SendNowLocked(int socket, const Endpoint& to, const Bytes& bytes) {
    sockaddr_in a;
    if (!running_ || !ToSockaddr(to, &a)) return false;
    ssize_t n = sendto(sock_[socket], bytes.data(), bytes.size(), MSG_NOSIGNAL,
                       reinterpret_cast<sockaddr*>(&a), sizeof(a));
    return n == static_cast<ssize_t>(bytes.size());
}

// Shared path of the server's own messages. The target is o.to or else the last client; without a
// target or while stopped it returns nullopt and uses up no id. Copies carry the same id and
// bytes, and the id is returned even if a copy fails to go out.
std::optional<uint16_t> TestSfu::SendBuiltLocked(const std::function<Bytes(uint16_t)>& build,
                                                 const SendOptions& o) {
    std::optional<Endpoint> to = o.to ? o.to : last_client_;
    if (!running_ || !to) return std::nullopt;
    uint16_t id = o.msg_id ? *o.msg_id : next_msg_id_++;
    Bytes b = build(id);
    if (o.malform) b = Malform(b, *o.malform);
    for (int i = 0; i < o.copies; ++i) SendLocked(o.from_second_socket ? 1 : 0, *to, b);
    return id;
}

std::optional<uint16_t> TestSfu::SendNotify(uint8_t type, const Bytes& data, const SendOptions& o,
                                            uint8_t extra) {
    std::lock_guard<std::mutex> lock(mu_);
    return SendBuiltLocked(
        [&](uint16_t id) { return BuildNotify(id, type, extra, data, options_.ssrc); }, o);
}

std::optional<uint16_t> TestSfu::SendUpstreamInfo(uint16_t first_kbps, uint16_t second_kbps,
                                                  const SendOptions& o) {
    // Takes no lock because SendNotify does; locking mu_ here as well would deadlock.
    return SendNotify(2, UpstreamInfoData(first_kbps, second_kbps), o);
}

std::optional<uint16_t> TestSfu::SendKeyInfo(const Bytes& payload, const SendOptions& o) {
    return SendNotify(6, payload, o);
}

std::optional<uint16_t> TestSfu::SendStreamStop(const std::string& url, uint16_t code,
                                                const std::string& desc, const SendOptions& o) {
    std::lock_guard<std::mutex> lock(mu_);
    return SendBuiltLocked(
        [&](uint16_t id) { return BuildStopRequest(id, url, code, desc, options_.ssrc); }, o);
}

std::optional<uint16_t> TestSfu::SendControl(const std::string& url, uint32_t control,
                                             const std::vector<std::string>& msids,
                                             const SendOptions& o) {
    std::lock_guard<std::mutex> lock(mu_);
    return SendBuiltLocked(
        [&](uint16_t id) { return BuildControl(id, url, control, msids, options_.ssrc); }, o);
}

bool TestSfu::SendAddressChange(const SendOptions& o) {
    std::lock_guard<std::mutex> lock(mu_);
    // The builder ignores the id, yet the counter still advances unless o.msg_id is set.
    return SendBuiltLocked([&](uint16_t) { return BuildAddressChange(options_.ssrc); }, o)
        .has_value();
}

// Sends raw bytes. Only something that looks like an APP packet, with type 204 and at least 16
// bytes, can be malformed or have its message id replaced.
bool TestSfu::SendDatagram(const Bytes& bytes, const SendOptions& o) {
    std::lock_guard<std::mutex> lock(mu_);
    SendOptions opts = o;
    bool app = bytes.size() >= 16 && bytes[1] == 204;
    if (!app) opts.malform.reset();
    // Keeps SendBuiltLocked from taking an id off the counter. The bytes are patched only if the
    // caller set o.msg_id, which is why the builder tests `o` and not `opts`.
    if (!opts.msg_id) opts.msg_id = 0;
    return SendBuiltLocked(
               [&](uint16_t id) {
                   Bytes b = bytes;
                   if (app && o.msg_id) {
                       // The id follows the 12-byte APP header and two bytes of message header,
                       // high byte first: 0x1234 becomes 0x12 and 0x34.
                       b[14] = static_cast<uint8_t>(id >> 8);
                       b[15] = static_cast<uint8_t>(id);
                   }
                   return b;
               },
               opts)
        .has_value();
}

// A client's own impairment comes before the direction's default, which is stored under an empty
// Endpoint. Clients on the default share one object, and so its state and counters.
Impairment* TestSfu::FindImpairmentLocked(Direction direction, const Endpoint& client) {
    auto it = impairments_.find({static_cast<int>(direction), client});
    if (it == impairments_.end()) it = impairments_.find({static_cast<int>(direction), Endpoint{}});
    return it == impairments_.end() ? nullptr : &it->second;
}

void TestSfu::HandleDelayedLocked(Clock::time_point now) {
    std::vector<Delayed> due;
    auto end = delayed_.upper_bound(now);
    // Due entries are moved out first because handling an inbound one can send, and sending may
    // insert into delayed_ again.
    for (auto it = delayed_.begin(); it != end; ++it) due.push_back(std::move(it->second));
    delayed_.erase(delayed_.begin(), end);
    for (const Delayed& d : due) {
        if (d.inbound) {
            HandleLocked(d.received);
        } else {
            // This datagram was admitted when it was queued; SendLocked would put it through the
            // link a second time.
            SendNowLocked(d.socket, d.to, d.bytes);
        }
    }
}

// Replaces the link with a fresh one, so counters start over; an inactive config just removes it.
// Datagrams already delayed keep their due times. Without a client it sets the direction's
// default.
void TestSfu::SetImpairment(Direction direction, const ImpairmentConfig& config,
                            std::optional<Endpoint> client) {
    std::lock_guard<std::mutex> lock(mu_);
    ImpairmentKey key{static_cast<int>(direction), client ? *client : Endpoint{}};
    impairments_.erase(key);
    if (config.active()) impairments_.emplace(key, Impairment(config));
}

std::optional<ImpairmentCounts> TestSfu::GetImpairmentCounts(Direction direction,
                                                             std::optional<Endpoint> client) const {
    std::lock_guard<std::mutex> lock(mu_);
    // Exact match only: a client served by the default gets nullopt here, and the default's counts
    // must be asked for without a client.
    auto it = impairments_.find({static_cast<int>(direction), client ? *client : Endpoint{}});
    if (it == impairments_.end()) return std::nullopt;
    ImpairmentCounts c;
    c.offered = it->second.offered();
    c.lost = it->second.lost();
    c.queue_drops = it->second.queue_drops();
    c.duplicated = it->second.duplicated();
    return c;
}

void TestSfu::UpdateImpairment(Direction direction, const ImpairmentConfig& config,
                               std::optional<Endpoint> client) {
    std::lock_guard<std::mutex> lock(mu_);
    ImpairmentKey key{static_cast<int>(direction), client ? *client : Endpoint{}};
    auto it = impairments_.find(key);
    if (!config.active()) {
        if (it != impairments_.end()) impairments_.erase(it);
    } else if (it == impairments_.end()) {
        impairments_.emplace(key, Impairment(config));
    } else {
        // Unlike SetImpairment, this changes the settings on the existing object instead of
        // building a new one.
        it->second.Reconfigure(config);
    }
}

std::vector<LinkSample> TestSfu::TakeLinkSamples() {
    std::lock_guard<std::mutex> lock(mu_);
    std::vector<LinkSample> out(link_samples_.begin(), link_samples_.end());
    link_samples_.clear();
    return out;
}

// Queues one notification per msid and piece, each with its own message id: two msids with three
// pieces make six. Nothing is queued for a URL without stored key info.
void TestSfu::QueueKeyInfoLocked(const std::string& url, const Endpoint& to,
                                 Clock::time_point due) {
    auto it = key_infos_.find(url);
    if (it == key_infos_.end()) return;
    for (const std::string& msid : relay_.Msids(url)) {
        for (const Bytes& payload :
             KeyInfoPayloads(it->second.key_id, msid, it->second.text, it->second.pieces)) {
            Bytes b = BuildNotify(next_msg_id_++, 6, 0, payload, options_.ssrc);
            // The exchange key is a filler, since is_final is false and SendDueLocked then stores
            // nothing under it.
            pending_.push_back(Pending{due, to, 0, b, ExchangeKey{to, kNoti, 0}, false});
        }
    }
}

// Current subscribers are sent the key info at once, later ones after their SUB answer. If the
// relay refuses the key, nothing is stored or sent. A piece count below 1 is raised to 1.
bool TestSfu::EncryptStream(const std::string& url, uint8_t key_id, const std::vector<uint8_t>& key,
                            const std::string& info_text, int pieces) {
    std::lock_guard<std::mutex> lock(mu_);
    if (!relay_.SetEncryption(url, key_id, key)) return false;
    key_infos_[url] = KeyInfo{key_id, info_text, std::max(pieces, 1)};
    auto now = Clock::now();
    for (const Endpoint& to : relay_.Subscribers(url)) QueueKeyInfoLocked(url, to, now);
    SendDueLocked(now);
    return true;
}

// Changes the key in the relay without announcing it. Key info stored by EncryptStream stays, so
// later subscribers still receive that earlier text.
bool TestSfu::ReuseStreamKey(const std::string& url, uint8_t key_id,
                             const std::vector<uint8_t>& key) {
    std::lock_guard<std::mutex> lock(mu_);
    return relay_.SetEncryption(url, key_id, key);
}

// Scripts, records, the silence flag and the message id counter are kept. Impairments keep their
// settings but are rebuilt, which resets their state.
void TestSfu::DropSessionStateLocked() {
    exchanges_.clear();
    pending_.clear();
    delayed_.clear();
    relay_.Clear();
    key_infos_.clear();
    subscribed_.clear();
    last_client_.reset();
    for (auto& i : impairments_) i.second = Impairment(i.second.config());
}

bool TestSfu::Restart(std::string* error) {
    if (!thread_.joinable()) return false;
    // Stop takes mu_ itself, so the lock for clearing the state can only be taken afterwards.
    Stop();
    {
        std::lock_guard<std::mutex> lock(mu_);
        DropSessionStateLocked();
    }
    uint16_t configured = options_.port;
    // Clients must find the server on the same port even if the options asked for 0, so the bound
    // port is lent to Start and the configured value restored. The second socket gets a newly
    // chosen port.
    options_.port = port_;
    bool ok = Start(error);
    options_.port = configured;
    return ok;
}

// False while stopped, otherwise whatever the relay reports; the three requests below work the
// same way.
bool TestSfu::RequestNack(uint32_t ssrc, const std::vector<uint16_t>& seqs) {
    std::lock_guard<std::mutex> lock(mu_);
    return running_ && relay_.RequestNack(ssrc, seqs);
}

bool TestSfu::RequestPli(uint32_t ssrc) {
    std::lock_guard<std::mutex> lock(mu_);
    return running_ && relay_.RequestPli(ssrc);
}

bool TestSfu::RequestFir(uint32_t ssrc) {
    std::lock_guard<std::mutex> lock(mu_);
    return running_ && relay_.RequestFir(ssrc);
}

bool TestSfu::RequestRrtr(uint32_t ssrc) {
    std::lock_guard<std::mutex> lock(mu_);
    return running_ && relay_.RequestRrtr(ssrc);
}

std::vector<StreamStats> TestSfu::Streams() const {
    std::lock_guard<std::mutex> lock(mu_);
    return relay_.Stats();
}

std::vector<uint32_t> TestSfu::SubscribedSsrcs(const Endpoint& client,
                                               const std::string& url) const {
    std::lock_guard<std::mutex> lock(mu_);
    return relay_.SubscribedSsrcs(client, url);
}

std::vector<Received> TestSfu::Records() const {
    std::lock_guard<std::mutex> lock(mu_);
    return std::vector<Received>(records_.begin(), records_.end());
}

// Includes dropped records, so the result is the sequence number the next one will get. Taken
// before an action and passed as `from`, it limits a wait to what arrives afterwards.
size_t TestSfu::RecordCount() const {
    std::lock_guard<std::mutex> lock(mu_);
    return first_record_ + records_.size();
}

std::optional<Endpoint> TestSfu::LastClient() const {
    std::lock_guard<std::mutex> lock(mu_);
    return last_client_;
}

// Returns a copy of the first match from sequence number `from` on, or nullopt on timeout. The
// predicate runs with mu_ held, so it must not call back into methods that lock it.
std::optional<Received> TestSfu::WaitFor(const Predicate& pred, std::chrono::milliseconds timeout,
                                         size_t from) const {
    std::unique_lock<std::mutex> lock(mu_);
    size_t next = from;
    std::optional<Received> found;
    cv_.wait_for(lock, timeout, [&] {
        // `next` outlives a wakeup, so a record is tested once, and max skips those already
        // dropped. With first_record_ 100, sequence number 103 is at index 3.
        for (next = std::max(next, first_record_); next < first_record_ + records_.size(); ++next) {
            const Received& r = records_[next - first_record_];
            if (pred(r)) {
                found = r;
                return true;
            }
        }
        return false;
    });
    return found;
}

// `seen` adds up across wakeups, so matches still count after their records are dropped. A count
// of 0 succeeds immediately.
bool TestSfu::WaitForCount(const Predicate& pred, size_t count, std::chrono::milliseconds timeout,
                           size_t from) const {
    std::unique_lock<std::mutex> lock(mu_);
    size_t next = from;
    size_t seen = 0;
    return cv_.wait_for(lock, timeout, [&] {
        for (next = std::max(next, first_record_); next < first_record_ + records_.size(); ++next) {
            seen += pred(records_[next - first_record_]) ? 1 : 0;
        }
        return seen >= count;
    });
}

}  // namespace testsfu
