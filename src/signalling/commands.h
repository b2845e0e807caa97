/*
 * Defines one record type per command, all handled through SigCmdParam: mCmdId tells which type a
 * base pointer holds, and Duplicate copies the record without the caller knowing that type. Track
 * and update lists are fixed arrays with separate counts, so whoever fills them must keep each
 * count within its array.
 */
#pragma once

// Command records the session engine hands to the signalling client; the client queues a
// duplicate of each and turns it into one request.

#include <cstdint>

#include "base/vex_string.h"

namespace vexqorm {

// Each value is set by one derived constructor, which keeps id and record type paired.
enum SigCmdId : uint32_t {
    kSigCmdConnect = 10010,
    kSigCmdDisconnect = 10011,
    kSigCmdPublish = 10100,
    kSigCmdSubscribe = 10200,
    kSigCmdSubscribeUpdate = 10201,
    kSigCmdStop = 10300,
};

// Copies are made through Duplicate: the copy constructor is deleted and assignment is protected,
// since copying through a base reference would leave out the derived fields.
class SigCmdParam {
public:
    // Keeps the first 16 characters of the invoke id.
    explicit SigCmdParam(const String& invokeId);
    SigCmdParam(const SigCmdParam&) = delete;
    // Virtual, so that deleting a duplicate through a SigCmdParam pointer also destroys its
    // derived fields.
    virtual ~SigCmdParam();
    // The result is allocated with new and belongs to the caller.
    virtual SigCmdParam* Duplicate() const = 0;

    uint32_t mCmdId;
    // Shortened only by the constructor; a later direct write is kept at full length.
    String mInvokeId;
    String mSeq;

protected:
    SigCmdParam& operator=(const SigCmdParam& other);
};

class SigCmdConnParam : public SigCmdParam {
public:
    explicit SigCmdConnParam(const String& invokeId);
    SigCmdConnParam& operator=(const SigCmdConnParam& other);
    SigCmdParam* Duplicate() const override;

    String mUrl;
};

class SigCmdDisconnParam : public SigCmdParam {
public:
    explicit SigCmdDisconnParam(const String& invokeId);
    SigCmdParam* Duplicate() const override;
};

class SigCmdPublishParam : public SigCmdParam {
public:
    struct AudioTrackParam {
        AudioTrackParam();
        // Copies exactly mConfigLen bytes of mConfig (none when it is 0 or negative).
        AudioTrackParam& operator=(const AudioTrackParam& other);

        String mMsid;
        uint32_t mSsrc;
        int32_t mPayloadType;
        int32_t mCodec;
        int32_t mSampleRate;
        int32_t mChannels;
        bool mRedEnabled;
        // Number of bytes of mConfig in use; with 0 or less, assignment copies none.
        int32_t mConfigLen;
        uint8_t mConfig[28];
    };
    struct VideoTrackParam {
        String mMsid;
        uint32_t mSsrc = 0;
        int32_t mPayloadType = 0;
        int32_t mCodec = 0;
    };

    explicit SigCmdPublishParam(const String& invokeId);
    SigCmdPublishParam& operator=(const SigCmdPublishParam& other);
    SigCmdParam* Duplicate() const override;

    String mUrl;
    int32_t mTrackMode;
    // Room for 2 audio and 4 video tracks; assignment walks both arrays in full whatever the
    // counts say.
    AudioTrackParam mAudioTracks[2];
    VideoTrackParam mVideoTracks[4];
    int32_t mAudioTrackCount;
    int32_t mVideoTrackCount;
};

class SigCmdSubscribeParam : public SigCmdParam {
public:
    // A track to subscribe to is named by its msid alone; SSRC, payload type and codec are carried
    // by the publish tracks.
    struct AudioTrackParam {
        String mMsid;
    };
    struct VideoTrackParam {
        String mMsid;
    };

    explicit SigCmdSubscribeParam(const String& invokeId);
    SigCmdSubscribeParam& operator=(const SigCmdSubscribeParam& other);
    SigCmdParam* Duplicate() const override;

    String mUrl;
    int32_t mTrackMode;
    AudioTrackParam mAudioTracks[2];
    VideoTrackParam mVideoTracks[4];
    int32_t mAudioTrackCount;
    int32_t mVideoTrackCount;
};

class SigCmdSubscribeUpdateParam : public SigCmdParam {
public:
    struct MsidCmd {
        int32_t mCmd = 0;  // 0 adds the track, 1 removes it
        String mMsid;
    };

    explicit SigCmdSubscribeUpdateParam(const String& invokeId);
    SigCmdSubscribeUpdateParam& operator=(const SigCmdSubscribeUpdateParam& other);
    SigCmdParam* Duplicate() const override;

    String mUrl;
    MsidCmd mMsidCmds[8];
    int32_t mMsidCmdCount;
};

class SigCmdStopParam : public SigCmdParam {
public:
    explicit SigCmdStopParam(const String& invokeId);
    SigCmdStopParam& operator=(const SigCmdStopParam& other);
    SigCmdParam* Duplicate() const override;

    String mUrl;
};

}  // namespace vexqorm
