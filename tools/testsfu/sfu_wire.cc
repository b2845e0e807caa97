/*
 * Encodes and decodes signalling messages, which are sequences of elements (tag, 16-bit length,
 * value) carried in an RTCP APP packet. For sending, a TlvWriter collects the elements and WrapApp
 * adds the RTCP header and the filler. For receiving, Classify sorts datagrams by kind, and
 * DecodeSignalling works down through ParseApp and Fields to ScanElements. A broken RTCP envelope
 * ends decoding with a reason, while flaws inside the message are collected as problems and
 * decoding goes on. Malform damages a finished packet in ways that these checks detect.
 */
#include "testsfu/sfu_wire.h"

#include <algorithm>
#include <cstdio>
#include <stdexcept>

namespace testsfu {

namespace {

constexpr uint8_t kAppType = 204;
// The 4-byte RTCP header, the SSRC and the 4-character name.
constexpr size_t kAppHeader = 12;
// Version, flags with kind, and the 16-bit message id, ahead of the first element.
constexpr size_t kTlvHeader = 4;

// Integers go out in network byte order, high byte first; GetU16 and GetU32 read them back the
// same way.
void PutU16(Bytes& out, uint16_t v) {
    out.push_back(static_cast<uint8_t>(v >> 8));
    out.push_back(static_cast<uint8_t>(v));
}

void PutU32(Bytes& out, uint32_t v) {
    PutU16(out, static_cast<uint16_t>(v >> 16));
    PutU16(out, static_cast<uint16_t>(v));
}

uint16_t GetU16(const uint8_t* p) { return static_cast<uint16_t>((p[0] << 8) | p[1]); }

uint32_t GetU32(const uint8_t* p) {
    return (static_cast<uint32_t>(GetU16(p)) << 16) | GetU16(p + 2);
}

std::string Text(const Bytes& b) { return std::string(b.begin(), b.end()); }

// Reads elements of a nested or top-level sequence, noting anything off the format.
class Fields {
public:
    // The element values are copies, so data may go away afterwards. The where pointer is kept as
    // it is and must outlive the object; callers pass string literals. A null problems turns
    // reporting off.
    Fields(const uint8_t* data, size_t size, const char* where, std::vector<std::string>* problems)
        : where_(where), problems_(problems) {
        bool clean = true;
        elements_ = ScanElements(data, size, &clean);
        if (!clean) Note("bytes behind the last element are not filler");
    }
    Fields(const Bytes& b, const char* where, std::vector<std::string>* problems)
        : Fields(b.data(), b.size(), where, problems) {}

    const std::vector<Element>& elements() const { return elements_; }

    const Element* Find(uint8_t tag, int index = 0) const {
        for (const Element& e : elements_) {
            // The index only counts down on elements whose tag matches, because the comparison of
            // tags comes first. The pointer returned points into elements_ and lives no longer
            // than this object.
            if (e.tag == tag && index-- == 0) return &e;
        }
        return nullptr;
    }

    const Element* Single(uint8_t tag) const {
        int n = 0;
        for (const Element& e : elements_) n += e.tag == tag;
        // A repeated tag is reported but not fatal: the first occurrence is the one used.
        if (n > 1) Note("tag " + std::to_string(tag) + " repeated");
        return Find(tag);
    }

    // The value must have exactly sizeof(T) bytes. If the tag is absent or the size differs, *out
    // is left alone, so the decoders below keep the defaults of their structs. T can be at most 4
    // bytes wide, as the value is gathered in a uint32_t.
    template <typename T>
    bool Int(uint8_t tag, T* out) const {
        const Element* e = Single(tag);
        if (!e) return false;
        if (e->value.size() != sizeof(T)) {
            Note("tag " + std::to_string(tag) + " has " + std::to_string(e->value.size()) +
                 " bytes for a " + std::to_string(sizeof(T)) + "-byte integer");
            return false;
        }
        uint32_t v = 0;
        for (uint8_t b : e->value) v = (v << 8) | b;
        *out = static_cast<T>(v);
        return true;
    }

    template <typename T>
    std::optional<T> Int(uint8_t tag) const {
        T v{};
        if (!Int(tag, &v)) return std::nullopt;
        return v;
    }

    bool Raw(uint8_t tag, Bytes* out) const {
        const Element* e = Single(tag);
        if (!e) return false;
        *out = e->value;
        return true;
    }

    // An element that is present but empty gives an empty string; only a missing one gives
    // nullopt.
    std::optional<std::string> Str(uint8_t tag) const {
        const Element* e = Single(tag);
        if (!e) return std::nullopt;
        return Text(e->value);
    }

    std::vector<std::string> All(uint8_t tag) const {
        std::vector<std::string> out;
        for (const Element& e : elements_) {
            if (e.tag != tag) continue;
            // Empty entries are reported yet still returned, so the result has one string per
            // matching element.
            if (e.value.empty()) Note("empty tag " + std::to_string(tag));
            out.push_back(Text(e.value));
        }
        return out;
    }

    void Note(const std::string& what) const {
        if (problems_) problems_->push_back(std::string(where_) + ": " + what);
    }

private:
    std::vector<Element> elements_;
    const char* where_;
    std::vector<std::string>* problems_;
};

CommonParams DecodeCommon(const Bytes& b, std::vector<std::string>* problems) {
    CommonParams c;
    Fields f(b, "common media parameters", problems);
    f.Int(1, &c.sdp_version);
    f.Raw(2, &c.rtp_ext);
    Bytes srtp;
    // Tag 3 holds a nested element sequence of its own, whose tags are numbered independently of
    // the outer ones.
    if (f.Raw(3, &srtp)) {
        Fields s(srtp, "srtp parameters", problems);
        if (auto v = s.Str(1)) c.srtp_version = *v;
        s.Int(2, &c.enc_type);
    }
    f.Raw(4, &c.cc);
    f.Raw(5, &c.rtx_padding);
    return c;
}

SessionParams DecodeSession(const Bytes& b, std::vector<std::string>* problems) {
    SessionParams p;
    Fields f(b, "session parameters", problems);
    if (auto v = f.Str(1)) p.token = *v;
    f.Int(3, &p.version);
    if (auto v = f.Str(4)) p.redirect_text1 = *v;
    f.Int(5, &p.redirect_number);
    if (auto v = f.Str(6)) p.redirect_text2 = *v;
    Bytes common;
    if (f.Raw(7, &common)) p.common = DecodeCommon(common, problems);
    return p;
}

// Walks the elements in order, so tracks of one kind keep their order; elements with other tags
// are skipped without a note. The inner tag numbers differ by kind: 11 is red for audio but
// fec_trans for video, and 10 is fec_trans for audio but vps for video.
MiniSdp DecodeSdp(const Bytes& b, std::vector<std::string>* problems) {
    MiniSdp sdp;
    Fields f(b, "mini sdp", problems);
    for (const Element& e : f.elements()) {
        if (e.tag == 2) {
            Fields t(e.value, "audio track", problems);
            AudioTrack a;
            t.Int(1, &a.pt);
            if (auto v = t.Str(2)) a.msid = *v;
            t.Int(3, &a.ssrc);
            t.Raw(4, &a.audio_config);
            t.Raw(5, &a.aac_config);
            t.Raw(6, &a.opus_config);
            t.Raw(7, &a.trans_config);
            t.Raw(8, &a.fec_alg);
            t.Raw(10, &a.fec_trans);
            t.Raw(9, &a.rtx);
            t.Raw(11, &a.red);
            sdp.audios.push_back(std::move(a));
        } else if (e.tag == 3) {
            Fields t(e.value, "video track", problems);
            VideoTrack v;
            t.Int(1, &v.pt);
            if (auto s = t.Str(2)) v.msid = *s;
            t.Int(3, &v.ssrc);
            t.Int(4, &v.codec);
            t.Raw(5, &v.trans_config);
            t.Raw(6, &v.fec_alg);
            t.Raw(11, &v.fec_trans);
            t.Raw(7, &v.rtx);
            t.Raw(12, &v.red);
            t.Raw(8, &v.sps);
            t.Raw(9, &v.pps);
            t.Raw(10, &v.vps);
            sdp.videos.push_back(std::move(v));
        }
    }
    return sdp;
}

Bytes Finish(uint8_t subtype, uint32_t ssrc, const TlvWriter& w) {
    return WrapApp(subtype, ssrc, w.data());
}

}  // namespace

std::string SubTypeName(uint8_t subtype) {
    // The subtype is the index into this table, so the order of the names is part of the protocol.
    // WrapApp writes these names into the packet and DecodeSignalling compares against them.
    static const char* const kNames[] = {"CON",  "PUB",  "SUB",  "PUBU", "SUBU", "STOP",
                                         "DISC", "HEBT", "MTUD", "MTUE", "CTRL", "NOTI"};
    if (subtype < sizeof(kNames) / sizeof(kNames[0])) return kNames[subtype];
    return "UNKNOWN";
}

std::string KindName(uint8_t kind) {
    static const char* const kNames[] = {"Request", "FinalRsp", "TempRsp", "FinalRspAck", "Notify"};
    if (kind < sizeof(kNames) / sizeof(kNames[0])) return kNames[kind];
    return "UNKNOWN";
}

TlvWriter::TlvWriter(uint8_t kind, uint16_t msg_id) {
    buf_.push_back(2);
    // The low half of this byte is the kind; the high half stays 0, which DecodeSignalling expects
    // of the flags.
    buf_.push_back(static_cast<uint8_t>(kind & 0x0F));
    PutU16(buf_, msg_id);
}

void TlvWriter::U8(uint8_t tag, uint8_t value) { Put(tag, Bytes{value}); }

void TlvWriter::U16(uint8_t tag, uint16_t value) {
    Bytes v;
    PutU16(v, value);
    Put(tag, v);
}

void TlvWriter::U32(uint8_t tag, uint32_t value) {
    Bytes v;
    PutU32(v, value);
    Put(tag, v);
}

void TlvWriter::Put(uint8_t tag, const Bytes& value) {
    // An empty value leaves no element at all, so a receiver cannot tell empty from absent.
    // Builders rely on this to pass optional fields without testing them.
    if (value.empty()) return;
    // The length field has 16 bits. The check comes before the first write, so the buffer is
    // unchanged when this throws.
    if (value.size() > 0xFFFF) throw std::length_error("TLV value longer than 65535 bytes");
    buf_.push_back(tag);
    PutU16(buf_, static_cast<uint16_t>(value.size()));
    buf_.insert(buf_.end(), value.begin(), value.end());
}

void TlvWriter::Put(uint8_t tag, const std::string& value) {
    Put(tag, Bytes(value.begin(), value.end()));
}

Bytes WrapApp(uint8_t subtype, uint32_t ssrc, const Bytes& message) {
    Bytes out;
    size_t padded = (message.size() + 3) / 4 * 4;
    // RTCP counts 32-bit words minus one. A 10-byte message is padded to 12, which makes 24 bytes
    // in total and a length field of 5.
    uint16_t words = static_cast<uint16_t>((kAppHeader + padded) / 4 - 1);
    out.push_back(static_cast<uint8_t>(0x80 | (subtype & 0x1F)));
    out.push_back(kAppType);
    PutU16(out, words);
    PutU32(out, ssrc);
    std::string name = SubTypeName(subtype);
    if (name == "UNKNOWN") name = "UNKN";
    // Names of three letters, such as CON, are filled up with a zero byte to the fixed width of
    // the field.
    name.resize(4, '\0');
    out.insert(out.end(), name.begin(), name.end());
    out.insert(out.end(), message.begin(), message.end());
    // At most three filler bytes are needed, and ScanElements accepts up to three bytes of 0xFF as
    // a proper end.
    out.resize(kAppHeader + padded, 0xFF);
    return out;
}

// Stops at the first element that would run past the end and keeps those before it. Since pos
// never exceeds size, the subtractions cannot wrap.
std::vector<Element> ScanElements(const uint8_t* data, size_t size, bool* clean) {
    std::vector<Element> out;
    size_t pos = 0;
    while (size - pos >= 3) {
        size_t len = GetU16(data + pos + 1);
        // Three filler bytes also get this far: they read as length 65535, which runs past the end
        // of a datagram, and so end the scan.
        if (pos + 3 + len > size) break;
        Element e;
        e.tag = data[pos];
        e.value.assign(data + pos + 3, data + pos + 3 + len);
        out.push_back(std::move(e));
        pos += 3 + len;
    }
    // A cut-off element usually shows up here, as more than three bytes left over or as bytes
    // other than 0xFF.
    bool ok = size - pos <= 3;
    for (size_t i = pos; i < size; ++i) ok = ok && data[i] == 0xFF;
    if (clean) *clean = ok;
    return out;
}

// Checks the RTCP envelope only; the elements in data are left to the caller. Bytes after the
// first packet of the datagram are ignored.
std::optional<AppPacket> ParseApp(const uint8_t* data, size_t size, std::string* error) {
    auto fail = [error](const char* why) -> std::optional<AppPacket> {
        if (error) *error = why;
        return std::nullopt;
    };
    if (size < 4) return fail("shorter than an RTCP header");
    if ((data[0] >> 6) != 2) return fail("RTCP version is not 2");
    if (data[1] != kAppType) return fail("first RTCP packet is not APP");
    // The field leaves out the first word, so this is the size after the first 4 bytes: a field of
    // 5 gives 20, for a packet of 24.
    size_t payload = 4u * GetU16(data + 2);
    if (4 + payload > size) return fail("RTCP length runs past the datagram");
    bool padding = (data[0] & 0x20) != 0;
    if (padding) {
        if (payload == 0) return fail("padding bit on an empty packet");
        // The last byte of a padded RTCP packet says how many bytes to drop, itself included, so
        // neither 0 nor more than the payload is possible.
        uint8_t pad = data[4 + payload - 1];
        if (pad == 0 || pad > payload) return fail("bad RTCP padding size");
        payload -= pad;
    }
    // What remains must still hold the SSRC and the name, 8 bytes together. This also guards the
    // fixed offsets read below.
    if (payload < 8 || payload % 4 != 0) return fail("APP payload too short or unaligned");
    AppPacket p;
    p.subtype = data[0] & 0x1F;
    p.padding_bit = padding;
    p.ssrc = GetU32(data + 4);
    for (int i = 0; i < 4; ++i) p.name[i] = data[8 + i];
    p.data.assign(data + kAppHeader, data + 4 + payload);
    return p;
}

const char* DatagramKindName(DatagramKind kind) {
    switch (kind) {
        case DatagramKind::kSignalling:
            return "signalling";
        case DatagramKind::kRtp:
            return "rtp";
        case DatagramKind::kRtcp:
            return "rtcp";
        case DatagramKind::kUnknown:
            break;
    }
    return "unknown";
}

// RTP and RTCP share a port, so the second byte decides: RTCP packet types have 64 to 95 in their
// low seven bits, and 204 gives 76. Only the first packet of a compound datagram is looked at, so
// an APP packet further back still counts as RTCP.
DatagramKind Classify(const uint8_t* data, size_t size) {
    bool rtcp = size >= 2 && (data[1] & 0x7F) >= 64 && (data[1] & 0x7F) <= 95;
    if (rtcp && size >= 4 && data[1] == kAppType) return DatagramKind::kSignalling;
    if (size >= 12 && (data[0] >> 6) == 2 && !rtcp) return DatagramKind::kRtp;
    if (rtcp) return DatagramKind::kRtcp;
    return DatagramKind::kUnknown;
}

Bytes AudioConfig(uint8_t codec, uint32_t sample_rate, uint8_t channels) {
    // Six bytes: codec, sample rate, channels. A rate of 48000 is written as 00 00 BB 80.
    Bytes b{codec};
    PutU32(b, sample_rate);
    b.push_back(channels);
    return b;
}

// The first byte packs two-bit fields, with the direction on top, and each feature sets the low
// bit of its field. Direction 1 with nack and rtx gives 0x40 + 0x10 + 0x04 = 0x54.
Bytes TransConfig(uint8_t direction, bool nack, bool rtx, bool fec, bool red) {
    uint8_t b0 = static_cast<uint8_t>(direction << 6);
    if (nack) b0 |= 0x10;
    if (rtx) b0 |= 0x04;
    if (fec) b0 |= 0x01;
    return Bytes{b0, static_cast<uint8_t>(red ? 0x40 : 0)};
}

Bytes RedConfig(uint8_t type, uint8_t pt) { return Bytes{type, pt}; }

// These tests accept either bit of a two-bit field, so they also recognise values that TransConfig
// does not produce. A configuration shorter than two bytes has no features.
bool TransFec(const Bytes& t) { return t.size() >= 2 && (t[0] & 0x03); }
bool TransRtx(const Bytes& t) { return t.size() >= 2 && (t[0] & 0x0C); }
bool TransRed(const Bytes& t) { return t.size() >= 2 && (t[1] & 0xC0); }

// The trans_config of a track decides what follows it: FEC, RTX and RED settings are left out
// unless their bits are set there, even if the fields are filled. The codec likewise selects which
// audio configuration or parameter sets are written.
Bytes EncodeMiniSdp(const MiniSdp& sdp) {
    TlvWriter w;
    for (const AudioTrack& a : sdp.audios) {
        TlvWriter t;
        t.U8(1, a.pt);
        t.Put(2, a.msid);
        t.U32(3, a.ssrc);
        t.Put(4, a.audio_config);
        if (a.codec() == kAudioAac) t.Put(5, a.aac_config);
        if (a.codec() == kAudioOpus) t.Put(6, a.opus_config);
        t.Put(7, a.trans_config);
        if (TransFec(a.trans_config)) {
            t.Put(8, a.fec_alg);
            t.Put(10, a.fec_trans);
        }
        if (TransRtx(a.trans_config)) t.Put(9, a.rtx);
        if (TransRed(a.trans_config)) t.Put(11, a.red);
        w.Put(2, t.data());
    }
    for (const VideoTrack& v : sdp.videos) {
        TlvWriter t;
        t.U8(1, v.pt);
        t.Put(2, v.msid);
        t.U32(3, v.ssrc);
        t.U8(4, v.codec);
        t.Put(5, v.trans_config);
        if (TransFec(v.trans_config)) {
            t.Put(6, v.fec_alg);
            t.Put(11, v.fec_trans);
        }
        if (TransRtx(v.trans_config)) t.Put(7, v.rtx);
        if (TransRed(v.trans_config)) t.Put(12, v.red);
        if (v.codec == kVideoH264 || v.codec == kVideoH265) {
            t.Put(8, v.sps);
            t.Put(9, v.pps);
        }
        if (v.codec == kVideoH265) t.Put(10, v.vps);
        w.Put(3, t.data());
    }
    return w.data();
}

// Decodes leniently: with no problem list, malformed elements are skipped and their fields keep
// the defaults.
MiniSdp DecodeMiniSdp(const Bytes& bytes) { return DecodeSdp(bytes, nullptr); }

Bytes EncodeCommonParams(const CommonParams& c) {
    TlvWriter w;
    w.U8(1, c.sdp_version);
    if (c.rtp_ext.size() >= 2) w.Put(2, c.rtp_ext);
    TlvWriter srtp;
    srtp.Put(1, c.srtp_version);
    // Written even when zero, so the nested value is never empty and element 3 is always present.
    srtp.U8(2, c.enc_type);
    w.Put(3, srtp.data());
    w.Put(4, c.cc);
    if (c.rtx_padding.size() > 4) w.Put(5, c.rtx_padding);
    return w.data();
}

Bytes EncodeSessionParams(const SessionParams& p) {
    TlvWriter w;
    w.Put(1, p.token);
    // Zero stands for not set here and for redirect_number, and leaves the element out.
    if (p.version != 0) w.U32(3, p.version);
    w.Put(4, p.redirect_text1);
    w.Put(6, p.redirect_text2);
    if (p.redirect_number != 0) w.U16(5, p.redirect_number);
    // The encoded common parameters hold at least sdp_version, so a value that is set is still set
    // after decoding, even with all its fields at their defaults.
    if (p.common) w.Put(7, EncodeCommonParams(*p.common));
    return w.data();
}

SessionParams DecodeSessionParams(const Bytes& bytes) { return DecodeSession(bytes, nullptr); }

const Element* Message::Find(uint8_t tag, int index) const {
    for (const Element& e : elements) {
        if (e.tag == tag && index-- == 0) return &e;
    }
    return nullptr;
}

int Message::Count(uint8_t tag) const {
    int n = 0;
    for (const Element& e : elements) n += e.tag == tag;
    return n;
}

std::optional<Message> DecodeSignalling(const uint8_t* data, size_t size, std::string* error) {
    // An address change carries neither a name nor a message header, as BuildAddressChange shows,
    // so it must be caught before the checks below would report both. Only the subtype is filled
    // in.
    if (size >= 1 && (data[0] & 0x1F) == kAddressChange) {
        Message m;
        m.subtype = kAddressChange;
        return m;
    }
    auto app = ParseApp(data, size, error);
    if (!app) return std::nullopt;
    Message m;
    m.subtype = app->subtype;
    m.ssrc = app->ssrc;
    m.name = app->name;
    std::string expected = SubTypeName(m.subtype);
    if (expected == "UNKNOWN") expected = "UNKN";
    expected.resize(4, '\0');
    // A wrong name is recorded but does not stop decoding; the subtype alone decides how the
    // message is read.
    if (!std::equal(expected.begin(), expected.end(), m.name.begin())) {
        m.problems.push_back("name field does not match the subtype");
    }
    if (app->padding_bit) m.problems.push_back("RTCP padding bit set");
    if (app->data.size() < kTlvHeader) {
        m.problems.push_back("message shorter than its header");
        return m;
    }
    const uint8_t* msg = app->data.data();
    m.version = msg[0];
    m.flags = msg[1] >> 4;
    m.kind = msg[1] & 0x0F;
    m.msg_id = GetU16(msg + 2);
    if (m.version != 2) m.problems.push_back("TLV version is not 2");
    if (m.flags != 0) m.problems.push_back("TLV flags are not 0");

    // Notes made by this reader go straight into m.problems, as do those of the nested decoders
    // below.
    Fields f(msg + kTlvHeader, app->data.size() - kTlvHeader, "message", &m.problems);
    m.elements = f.elements();
    m.code = f.Int<uint16_t>(1);
    m.desc = f.Str(2);
    m.url = f.Str(3);
    Bytes nested;
    // The subtype test comes first, so tag 4 in other messages is neither read as a description
    // nor checked for repeats; it still appears in m.elements.
    if (m.subtype >= kPub && m.subtype <= kSubu && f.Raw(4, &nested)) {
        m.sdp = DecodeSdp(nested, &m.problems);
    }
    if ((m.subtype == kPubu || m.subtype == kSubu) && m.kind == kRequest) {
        for (const Element& e : m.elements) {
            if (e.tag != 5) continue;
            // One command byte followed by an msid of at least one character; shorter entries are
            // dropped with a note.
            if (e.value.size() < 2) {
                m.problems.push_back("msid command shorter than 2 bytes");
                continue;
            }
            m.msid_cmds.push_back({e.value[0], std::string(e.value.begin() + 1, e.value.end())});
        }
    }
    m.traceid = f.Str(6);
    m.mode = f.Int<uint8_t>(12);
    // The same setting has tag 14 when publishing and 15 when subscribing; BuildFinalResponse
    // makes the same choice.
    if (m.subtype == kPub) m.playconfig = f.Str(14);
    if (m.subtype == kSub) m.playconfig = f.Str(15);
    m.control = f.Int<uint32_t>(18);
    m.notify_type = f.Int<uint8_t>(19);
    m.notify_extra = f.Int<uint8_t>(20);
    f.Raw(21, &m.notify_data);
    m.msids = f.All(22);
    if (f.Raw(23, &nested)) m.session = DecodeSession(nested, &m.problems);
    m.option = f.Int<uint8_t>(24);
    return m;
}

// Each subtype has its own set and order of elements: PUB and SUB put the description ahead of the
// code, PUBU and SUBU put it last. Fields that a subtype does not use are ignored, and empty ones
// vanish in Put.
Bytes BuildFinalResponse(const ResponseFields& s, uint32_t ssrc) {
    TlvWriter w(kFinalRsp, s.msg_id);
    auto code_desc = [&] {
        if (s.code) w.U16(1, *s.code);
        w.Put(2, s.desc);
    };
    switch (s.subtype) {
        case kCon:
            code_desc();
            w.Put(6, s.traceid);
            w.Put(23, EncodeSessionParams(s.session));
            break;
        case kPub:
        case kSub:
            w.Put(4, EncodeMiniSdp(s.sdp));
            code_desc();
            w.Put(6, s.traceid);
            w.Put(s.subtype == kPub ? 14 : 15, s.playconfig);
            w.Put(23, EncodeSessionParams(s.session));
            break;
        case kPubu:
        case kSubu:
            code_desc();
            for (const std::string& m : s.msids) w.Put(22, m);
            w.Put(4, EncodeMiniSdp(s.sdp));
            break;
        default:
            code_desc();
            break;
    }
    return Finish(s.subtype, ssrc, w);
}

Bytes BuildTempResponse(uint8_t subtype, uint16_t msg_id, const std::string& traceid,
                        uint32_t ssrc) {
    TlvWriter w(kTempRsp, msg_id);
    w.Put(6, traceid);
    return Finish(subtype, ssrc, w);
}

Bytes BuildNotify(uint16_t msg_id, uint8_t type, uint8_t extra, const Bytes& data, uint32_t ssrc) {
    TlvWriter w(kRequest, msg_id);
    w.U8(19, type);
    w.U8(20, extra);
    w.Put(21, data);
    return Finish(kNoti, ssrc, w);
}

Bytes BuildStopRequest(uint16_t msg_id, const std::string& url, uint16_t code,
                       const std::string& desc, uint32_t ssrc) {
    TlvWriter w(kRequest, msg_id);
    w.Put(3, url);
    w.U16(1, code);
    w.Put(2, desc);
    return Finish(kStop, ssrc, w);
}

Bytes BuildControl(uint16_t msg_id, const std::string& url, uint32_t control,
                   const std::vector<std::string>& msids, uint32_t ssrc) {
    TlvWriter w(kRequest, msg_id);
    w.Put(3, url);
    w.U32(18, control);
    for (const std::string& m : msids) w.Put(22, m);
    return Finish(kCtrl, ssrc, w);
}

Bytes BuildAddressChange(uint32_t ssrc) {
    // The length field of 2 means three words, which is just the APP header. The name stays zero
    // and no message follows.
    Bytes out{static_cast<uint8_t>(0x80 | kAddressChange), kAppType, 0, 2};
    PutU32(out, ssrc);
    out.resize(kAppHeader, 0);
    return out;
}

Bytes UpstreamInfoData(uint16_t first_kbps, uint16_t second_kbps) {
    TlvWriter w;
    w.U16(3, first_kbps);
    w.U16(5, second_kbps);
    return w.data();
}

// Splits text over several payloads, each repeating the key id and msid along with the number of
// pieces and its own index from 0, so a receiver can put them in order.
std::vector<Bytes> KeyInfoPayloads(uint16_t key_id, const std::string& msid,
                                   const std::string& text, int pieces) {
    size_t n = text.size();
    size_t count = pieces < 1 ? 1 : static_cast<size_t>(pieces);
    // Never more pieces than characters, so no piece is empty unless the text is, and empty text
    // still yields one payload.
    if (n > 0 && count > n) count = n;
    std::vector<Bytes> out;
    for (size_t i = 0; i < count; ++i) {
        // Cutting at i * n / count covers the text without gaps or overlap: 10 characters in 3
        // pieces are cut at 0, 3, 6 and 10, giving lengths 3, 3 and 4.
        std::string piece = text.substr(i * n / count, (i + 1) * n / count - i * n / count);
        Bytes p;
        auto short_field = [&p](uint8_t tag, uint16_t v) {
            p.push_back(tag);
            PutU16(p, 2);
            PutU16(p, v);
        };
        short_field(1, key_id);
        short_field(2, static_cast<uint16_t>(count));
        short_field(3, static_cast<uint16_t>(i));
        p.push_back(4);
        // The length covers the 11-byte info header as well as the piece.
        PutU16(p, static_cast<uint16_t>(11 + piece.size()));
        p.resize(p.size() + 11, 0);  // info header; its version byte stays 0
        p.insert(p.end(), piece.begin(), piece.end());
        // Written by hand rather than with TlvWriter::Put, so an empty msid still produces an
        // element, of length 0.
        p.push_back(5);
        PutU16(p, static_cast<uint16_t>(msid.size()));
        p.insert(p.end(), msid.begin(), msid.end());
        out.push_back(std::move(p));
    }
    return out;
}

const char* MalformationName(Malformation m) {
    switch (m) {
        case Malformation::kAppLengthTooLong:
            return "app-length";
        case Malformation::kElementPastEnd:
            return "element-length";
        case Malformation::kPaddingZero:
            return "padding-zero";
        case Malformation::kPaddingTooLarge:
            return "padding-large";
        case Malformation::kTruncatedElement:
            return "truncated";
    }
    return "unknown";
}

Bytes Malform(const Bytes& packet, Malformation m) {
    Bytes p = packet;
    // Anything that is not a whole, aligned APP packet with a message header comes back unchanged,
    // which keeps the fixed offsets below in range.
    if (p.size() < kAppHeader + kTlvHeader || p[1] != kAppType || p.size() % 4 != 0) return p;
    switch (m) {
        case Malformation::kAppLengthTooLong: {
            // Claims one word more than there is: a 24-byte packet goes from 5 to 6, and ParseApp
            // then looks for 28 bytes.
            uint16_t words = static_cast<uint16_t>(GetU16(p.data() + 2) + 1);
            p[2] = static_cast<uint8_t>(words >> 8);
            p[3] = static_cast<uint8_t>(words);
            break;
        }
        case Malformation::kElementPastEnd: {
            size_t first = kAppHeader + kTlvHeader;
            if (p.size() < first + 3) break;
            // One more than the bytes left behind the first element's tag and length. In a 24-byte
            // packet 5 are left and 6 are claimed, so ScanElements returns nothing and reports the
            // rest as unclean.
            size_t len = p.size() - first - 3 + 1;
            p[first + 1] = static_cast<uint8_t>(len >> 8);
            p[first + 2] = static_cast<uint8_t>(len);
            break;
        }
        case Malformation::kPaddingZero:
            p[0] |= 0x20;
            p.back() = 0;
            break;
        case Malformation::kPaddingTooLarge:
            p[0] |= 0x20;
            // A count of 255 exceeds a short payload. A longer one fails too, because taking 255
            // from a multiple of 4 leaves it unaligned.
            p.back() = 0xFF;
            break;
        case Malformation::kTruncatedElement: {
            size_t first = kAppHeader + kTlvHeader;
            bool clean = true;
            auto elements = ScanElements(p.data() + first, p.size() - first, &clean);
            size_t cut = 0;
            size_t start = first;
            for (const Element& e : elements) {
                size_t end = start + 3 + e.value.size();
                // The last word boundary before the end of this element; it is usable only if it
                // falls behind the element's start. An element from 16 to 24 gives 20. Later
                // elements override earlier ones, so the cut lands as far back as possible.
                size_t c = (end - 1) / 4 * 4;
                if (c > start) cut = c;
                start = end;
            }
            // No element spans a word boundary, so the packet stays as it was.
            if (cut == 0) break;
            p.resize(cut);
            // The length is corrected to the shortened size, so ParseApp accepts the packet and
            // only the element scan finds the damage.
            uint16_t words = static_cast<uint16_t>(cut / 4 - 1);
            p[2] = static_cast<uint8_t>(words >> 8);
            p[3] = static_cast<uint8_t>(words);
            break;
        }
    }
    return p;
}

std::string HexString(const Bytes& bytes) {
    std::string out;
    // Room for a space, two digits and the terminating zero; the first byte goes without the
    // space.
    char buf[4];
    for (size_t i = 0; i < bytes.size(); ++i) {
        std::snprintf(buf, sizeof(buf), i ? " %02X" : "%02X", bytes[i]);
        out += buf;
    }
    return out;
}

}  // namespace testsfu
