/*
 * Defines the records that carry signalling results, notifications and warnings as one polymorphic
 * family, and the callback interface that receives them. A receiver reads type from the MsgParam
 * base, casts to the class that sets that value and reads its public fields. Tracks, parameter
 * sets and notification bytes sit in fixed arrays with a count or length beside them. A receiver
 * that wants a record of its own calls Duplicate and later deletes the copy.
 */
#pragma once

// Events the signalling client reports to its listener, and the listener interface.

#include <cstdint>

#include "base/vex_string.h"

namespace vexqorm {

// Values of MsgParam::type. Each is passed to the base by exactly one record class, so the value
// also tells which class to cast to; a number used twice would make that cast ambiguous.
enum MsgType : uint32_t {
    kMsgConnResult = 20080,
    kMsgDisconnResult = 20081,
    kMsgTraceIDChanged = 20082,
    kMsgSubResult = 20100,
    kMsgSubUpdateResult = 20101,
    kMsgPubResult = 20105,
    kMsgNotifyKeyInfo = 20200,
    kMsgNotifyUpstreamInfo = 20201,
    kMsgOnStreamStop = 20202,
    kMsgOnStreamDisconnect = 20203,
    kMsgStopResult = 20300,
    kMsgErrorWarning = 20400,
};

// Codes of MsgErrorWarning.
constexpr uint32_t kWarnSfuAddressUnresolved = 0x20000001;
constexpr uint32_t kErrSignallingTimeout = 0x10000001;
constexpr uint32_t kErrWanAddressSwitched = 0x20000002;

constexpr int kMaxAudioTracks = 2;
constexpr int kMaxVideoTracks = 4;
// Equals kMaxAudioTracks + kMaxVideoTracks (2 + 4), but is written as a plain number, so it does
// not follow when either of those changes.
constexpr int kMaxMsids = 6;
// Also part of the array type CopyParamSet takes, so a block of another size does not compile.
// Longer sets are cut to this length, not refused.
constexpr int kParamSetCapacity = 2048;
constexpr int kNotifyDataCapacity = 2048;

// Copying through the base is closed off, since the copy constructor is deleted and assignment is
// protected; that keeps outside code from slicing a record. The virtual destructor lets the result
// of Duplicate be deleted through a MsgParam pointer.
class MsgParam {
public:
    explicit MsgParam(uint32_t type);
    MsgParam(const MsgParam&) = delete;
    virtual ~MsgParam();
    // A heap copy of the whole record; the caller owns it.
    virtual MsgParam* Duplicate() const = 0;

    uint32_t type;
    String invokeId;

protected:
    // Runs as the first step of each derived class's defaulted assignment and copies type and
    // invokeId. Between two records of one class, type therefore stays the same.
    MsgParam& operator=(const MsgParam& other) = default;
};

// The destructor is protected and not virtual, so a listener cannot be deleted through this
// interface; its lifetime stays with whoever holds the concrete object.
class Listener {
public:
    Listener() = default;
    virtual void OnMessage(const MsgParam* msg) = 0;
    virtual void OnRtpRtcpPacket(const unsigned char* data, int length) = 0;

protected:
    ~Listener() = default;
};

// Copies at most one parameter-set block; a null pointer or a negative length leaves the
// set as it was.
void CopyParamSet(uint8_t (&block)[kParamSetCapacity], int32_t& stored, const void* data,
                  int length);

class MsgConnResult : public MsgParam {
public:
    MsgConnResult();
    MsgConnResult& operator=(const MsgConnResult& other) = default;
    MsgParam* Duplicate() const override;

    String traceId;
    String token;
    String desc;
    String redirectText1;
    uint32_t redirectNumber = 0;
    String redirectText2;
    uint32_t code = 0;
};

class MsgDisconnResult : public MsgParam {
public:
    MsgDisconnResult();
    MsgDisconnResult& operator=(const MsgDisconnResult& other) = default;
    MsgParam* Duplicate() const override;

    uint32_t code = 0;
};

class MsgTraceIDChanged : public MsgParam {
public:
    MsgTraceIDChanged();
    MsgTraceIDChanged& operator=(const MsgTraceIDChanged& other) = default;
    MsgParam* Duplicate() const override;

    String operation;
    String responseKind;
    String traceId;
};

// Audio and video track descriptions of subscribe and subscribe-update results.
struct SubAudioTrackParam {
    bool enable = false;
    String msid;
    uint32_t ssrc = 0;
    uint32_t pt = 0;
    uint32_t codec = 0;
    uint32_t profile = 0;
    uint32_t sampleRate = 0;
    uint32_t channels = 0;
    // The server's audio redundancy for the track: what a publisher's update reply negotiates.
    bool redSupport = false;
};

// Holds three blocks of 2048 bytes inline, 6144 bytes a track, so the four slots of a subscribe
// result take over 24 KB. Such a record is heavy for a small stack, and each Duplicate copies all
// of it.
struct SubVideoTrackParam {
    void SetSpsppsData(const void* vps, int vpsLength, const void* sps, int spsLength,
                       const void* pps, int ppsLength);

    bool enable = false;
    String msid;
    uint32_t ssrc = 0;
    uint32_t pt = 0;
    uint32_t codec = 0;
    // Valid bytes in vps, 0 to 2048 when set through SetSpsppsData. Bytes past this length may be
    // left over from an earlier, longer set.
    int32_t vpsLength = 0;
    uint8_t vps[kParamSetCapacity] = {};
    int32_t spsLength = 0;
    uint8_t sps[kParamSetCapacity] = {};
    int32_t ppsLength = 0;
    uint8_t pps[kParamSetCapacity] = {};
};

class MsgSubResult : public MsgParam {
public:
    using AudioTrackParam = SubAudioTrackParam;
    using VideoTrackParam = SubVideoTrackParam;

    MsgSubResult();
    MsgSubResult& operator=(const MsgSubResult& other) = default;
    MsgParam* Duplicate() const override;

    AudioTrackParam audioTracks[kMaxAudioTracks];
    VideoTrackParam videoTracks[kMaxVideoTracks];
    // Has to stay within 0 to kMaxAudioTracks, the slots audioTracks has. It is separate from each
    // entry's enable flag, so neither can be worked out from the other.
    int32_t audioTrackArraySize = 0;
    int32_t videoTrackArraySize = 0;
    uint32_t code = 0;
    String desc;
    String traceId;
    String playConfig;
};

class MsgSubUpdateResult : public MsgParam {
public:
    using AudioTrackParam = SubAudioTrackParam;
    using VideoTrackParam = SubVideoTrackParam;

    MsgSubUpdateResult();
    MsgSubUpdateResult& operator=(const MsgSubUpdateResult& other) = default;
    MsgParam* Duplicate() const override;

    String msids[kMaxMsids];
    int32_t msidCount = 0;
    AudioTrackParam audioTracks[kMaxAudioTracks];
    VideoTrackParam videoTracks[kMaxVideoTracks];
    int32_t audioTrackArraySize = 0;
    int32_t videoTrackArraySize = 0;
    uint32_t code = 0;
    String desc;
    String traceId;
};

// Has track types of its own: unlike the Sub types, the audio one has no profile and the video one
// no vps, so code for subscribe tracks cannot take these.
class MsgPubResult : public MsgParam {
public:
    struct AudioTrackParam {
        bool enable = false;
        String msid;
        uint32_t ssrc = 0;
        uint32_t pt = 0;
        uint32_t codec = 0;
        uint32_t sampleRate = 0;
        uint32_t channels = 0;
        bool redSupport = false;
    };
    struct VideoTrackParam {
        void SetSpsppsData(const void* sps, int spsLength, const void* pps, int ppsLength);

        bool enable = false;
        String msid;
        uint32_t ssrc = 0;
        uint32_t pt = 0;
        uint32_t codec = 0;
        int32_t spsLength = 0;
        uint8_t sps[kParamSetCapacity] = {};
        int32_t ppsLength = 0;
        uint8_t pps[kParamSetCapacity] = {};
    };

    MsgPubResult();
    MsgPubResult& operator=(const MsgPubResult& other) = default;
    MsgParam* Duplicate() const override;

    AudioTrackParam audioTracks[kMaxAudioTracks];
    VideoTrackParam videoTracks[kMaxVideoTracks];
    int32_t audioTrackArraySize = 0;
    int32_t videoTrackArraySize = 0;
    uint32_t code = 0;
    String desc;
    String traceId;
    String playConfig;
};

class MsgNotifyKeyInfo : public MsgParam {
public:
    MsgNotifyKeyInfo();
    MsgNotifyKeyInfo& operator=(const MsgNotifyKeyInfo& other) = default;
    MsgParam* Duplicate() const override;

    uint8_t data[kNotifyDataCapacity] = {};
    // Has to stay within 0 to kNotifyDataCapacity. The bytes are held inline, so a duplicate
    // carries its own and needs no outside buffer.
    int32_t length = 0;
};

class MsgNotifyUpstreamInfo : public MsgParam {
public:
    MsgNotifyUpstreamInfo();
    MsgNotifyUpstreamInfo& operator=(const MsgNotifyUpstreamInfo& other) = default;
    MsgParam* Duplicate() const override;

    uint8_t data[kNotifyDataCapacity] = {};
    int32_t length = 0;
    uint16_t firstKbps = 0;
    uint16_t secondKbps = 0;
};

class MsgOnStreamStop : public MsgParam {
public:
    MsgOnStreamStop();
    MsgOnStreamStop& operator=(const MsgOnStreamStop& other) = default;
    MsgParam* Duplicate() const override;

    String url;
    // Signed here and in MsgOnStreamDisconnect, while the other records carry an unsigned code.
    // Comparing the two kinds directly converts the signed one, so -1 becomes 4294967295.
    int32_t code = 0;
};

class MsgOnStreamDisconnect : public MsgParam {
public:
    MsgOnStreamDisconnect();
    MsgOnStreamDisconnect& operator=(const MsgOnStreamDisconnect& other) = default;
    MsgParam* Duplicate() const override;

    String desc;
    int32_t code = 0;
};

class MsgStopResult : public MsgParam {
public:
    MsgStopResult();
    MsgStopResult& operator=(const MsgStopResult& other) = default;
    MsgParam* Duplicate() const override;

    uint32_t code = 0;
};

class MsgErrorWarning : public MsgParam {
public:
    MsgErrorWarning();
    MsgErrorWarning& operator=(const MsgErrorWarning& other) = default;
    MsgParam* Duplicate() const override;

    int32_t kind = 0;
    uint32_t code = 0;
};

}  // namespace vexqorm
