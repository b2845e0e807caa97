// Signalling wire code of the loopback media server. Written independently of the
// library's codec so that a misreading of the format cannot hide on both ends.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace testsfu {

using Bytes = std::vector<uint8_t>;

enum SubType : uint8_t {
    kCon = 0,
    kPub = 1,
    kSub = 2,
    kPubu = 3,
    kSubu = 4,
    kStop = 5,
    kDisc = 6,
    kHebt = 7,
    kMtud = 8,
    kMtue = 9,
    kCtrl = 10,
    kNoti = 11,
    kAddressChange = 13,
};

enum MsgKind : uint8_t {
    kRequest = 0,
    kFinalRsp = 1,
    kTempRsp = 2,
    kFinalRspAck = 3,
    kNotify = 4,
};

// "CON", "PUB", ... as on the wire; "UNKNOWN" otherwise.
std::string SubTypeName(uint8_t subtype);
// "Request", "FinalRsp", "TempRsp", "FinalRspAck", "Notify"; "UNKNOWN" otherwise.
std::string KindName(uint8_t kind);

// Writes a TLV message (with the 4-byte header) or a nested element sequence (without).
class TlvWriter {
public:
    TlvWriter() = default;
    TlvWriter(uint8_t kind, uint16_t msg_id);

    void U8(uint8_t tag, uint8_t value);
    void U16(uint8_t tag, uint16_t value);
    void U32(uint8_t tag, uint32_t value);
    // Nothing is written for an empty value; a value over 65535 bytes throws std::length_error.
    void Put(uint8_t tag, const Bytes& value);
    void Put(uint8_t tag, const std::string& value);

    const Bytes& data() const { return buf_; }

private:
    Bytes buf_;
};

// Wraps a TLV message into an RTCP APP packet with the 0xFF filler.
Bytes WrapApp(uint8_t subtype, uint32_t ssrc, const Bytes& message);

struct Element {
    uint8_t tag = 0;
    Bytes value;
};

// Elements of a sequence up to the first one that does not fit. `clean` tells whether
// everything behind them is at most three 0xFF filler bytes.
std::vector<Element> ScanElements(const uint8_t* data, size_t size, bool* clean);

struct AppPacket {
    uint8_t subtype = 0;
    bool padding_bit = false;
    uint32_t ssrc = 0;
    std::array<uint8_t, 4> name{};
    Bytes data;  // application data, filler included
};

// Reads the first RTCP packet of a datagram as an APP packet; nullopt with a reason on failure.
std::optional<AppPacket> ParseApp(const uint8_t* data, size_t size, std::string* error);

enum class DatagramKind { kSignalling, kRtp, kRtcp, kUnknown };
const char* DatagramKindName(DatagramKind kind);
// The client's own classification: APP first packet -> signalling, then RTP, then RTCP.
DatagramKind Classify(const uint8_t* data, size_t size);

// Packed configuration values.
Bytes AudioConfig(uint8_t codec, uint32_t sample_rate, uint8_t channels);
Bytes TransConfig(uint8_t direction, bool nack, bool rtx, bool fec, bool red);
Bytes RedConfig(uint8_t type, uint8_t pt);
bool TransFec(const Bytes& trans);
bool TransRtx(const Bytes& trans);
bool TransRed(const Bytes& trans);

// Codec numbers of the track descriptions; kept apart from the library's own names for the
// same reason as the rest of this file.
enum TrackAudioCodec : uint8_t { kAudioAac = 1, kAudioOpus = 2, kAudioG722 = 3 };
enum TrackVideoCodec : uint8_t { kVideoH264 = 1, kVideoH265 = 2 };

struct AudioTrack {
    uint8_t pt = 0;
    std::string msid;
    uint32_t ssrc = 0;
    Bytes audio_config;  // codec, sample rate, channels
    Bytes aac_config;
    Bytes opus_config;
    Bytes trans_config;
    Bytes fec_alg;
    Bytes fec_trans;
    Bytes rtx;
    Bytes red;
    uint8_t codec() const { return audio_config.empty() ? 0 : audio_config[0]; }
};

struct VideoTrack {
    uint8_t pt = 0;
    std::string msid;
    uint32_t ssrc = 0;
    uint8_t codec = kVideoH264;
    Bytes trans_config;
    Bytes fec_alg;
    Bytes fec_trans;
    Bytes rtx;
    Bytes red;
    Bytes sps;
    Bytes pps;
    Bytes vps;
};

struct MiniSdp {
    std::vector<AudioTrack> audios;
    std::vector<VideoTrack> videos;
    bool empty() const { return audios.empty() && videos.empty(); }
};

struct CommonParams {
    uint8_t sdp_version = 1;
    Bytes rtp_ext;  // pairs of type and id
    std::string srtp_version;
    uint8_t enc_type = 0;
    Bytes cc;
    Bytes rtx_padding;
};

struct SessionParams {
    std::string token;
    uint32_t version = 0;  // requests only
    std::string redirect_text1;
    uint16_t redirect_number = 0;
    std::string redirect_text2;
    std::optional<CommonParams> common;
};

Bytes EncodeMiniSdp(const MiniSdp& sdp);
MiniSdp DecodeMiniSdp(const Bytes& bytes);
Bytes EncodeCommonParams(const CommonParams& common);
// Writes every field that is set: token, version, redirection, common parameters.
Bytes EncodeSessionParams(const SessionParams& params);
SessionParams DecodeSessionParams(const Bytes& bytes);

struct MsidCmd {
    uint8_t cmd = 0;  // 0 add, 1 delete, 2 update
    std::string msid;
};

// One decoded signalling message. Optional fields are set when their element is there.
struct Message {
    uint8_t subtype = 0;
    uint8_t kind = 0;
    uint16_t msg_id = 0;
    uint32_t ssrc = 0;
    uint8_t version = 0;
    uint8_t flags = 0;
    std::array<uint8_t, 4> name{};
    std::vector<Element> elements;
    // Anything off the format: wrong integer widths, elements running past the end, stray bytes.
    std::vector<std::string> problems;

    std::optional<std::string> url;
    std::optional<uint16_t> code;
    std::optional<std::string> desc;
    std::optional<std::string> traceid;
    std::optional<std::string> playconfig;
    std::optional<uint8_t> mode;
    std::optional<uint8_t> option;
    std::optional<uint32_t> control;
    std::optional<uint8_t> notify_type;
    std::optional<uint8_t> notify_extra;
    Bytes notify_data;
    std::optional<SessionParams> session;
    std::optional<MiniSdp> sdp;
    std::vector<std::string> msids;
    std::vector<MsidCmd> msid_cmds;

    const Element* Find(uint8_t tag, int index = 0) const;
    int Count(uint8_t tag) const;
};

// Decodes an APP packet and its message; nullopt with a reason when it is not one.
// A subtype-13 packet decodes to a message without TLV content.
std::optional<Message> DecodeSignalling(const uint8_t* data, size_t size, std::string* error);

// What a final response from the server carries; fields unused by the subtype are ignored.
struct ResponseFields {
    uint8_t subtype = 0;
    uint16_t msg_id = 0;
    std::optional<uint16_t> code = 200;  // nullopt: no code element
    std::string desc;
    std::string traceid;             // CON, PUB, SUB
    SessionParams session;           // CON, PUB, SUB; written when not empty
    MiniSdp sdp;                     // PUB, SUB, PUBU, SUBU
    std::string playconfig;          // PUB (tag 14), SUB (tag 15)
    std::vector<std::string> msids;  // PUBU, SUBU
};

Bytes BuildFinalResponse(const ResponseFields& rsp, uint32_t ssrc);
Bytes BuildTempResponse(uint8_t subtype, uint16_t msg_id, const std::string& traceid,
                        uint32_t ssrc);
Bytes BuildNotify(uint16_t msg_id, uint8_t type, uint8_t extra, const Bytes& data, uint32_t ssrc);
Bytes BuildStopRequest(uint16_t msg_id, const std::string& url, uint16_t code,
                       const std::string& desc, uint32_t ssrc);
Bytes BuildControl(uint16_t msg_id, const std::string& url, uint32_t control,
                   const std::vector<std::string>& msids, uint32_t ssrc);
Bytes BuildAddressChange(uint32_t ssrc);

// Payload of an upstream-information notification (type 2).
Bytes UpstreamInfoData(uint16_t first_kbps, uint16_t second_kbps);
// Key-info payloads (notification type 6) in index order: the text is cut into `pieces`
// nearly equal parts, each packet carrying one.
std::vector<Bytes> KeyInfoPayloads(uint16_t key_id, const std::string& msid,
                                   const std::string& text, int pieces);

enum class Malformation {
    kAppLengthTooLong,  // APP length field claims a word more than the datagram holds
    kElementPastEnd,    // first element's length runs past the message end
    kPaddingZero,       // padding bit set, last byte 0
    kPaddingTooLarge,   // padding bit set, last byte larger than the payload
    kTruncatedElement,  // the message is cut inside its last element, lengths kept consistent
};
const char* MalformationName(Malformation m);
// Corrupts a well-formed APP packet; other input comes back unchanged.
Bytes Malform(const Bytes& packet, Malformation m);

std::string HexString(const Bytes& bytes);

}  // namespace testsfu
