/*
 * Builds and copies the command records. Each derived constructor stamps its own command id over
 * the base's 0, and Duplicate returns a new heap record of the same type. Where an operator= is
 * written out, it copies the base fields first and then its own by name, so a field added to such
 * a record must be added there too or duplicates lose it.
 */
#include "signalling/commands.h"

#include <cstring>
#include <iterator>

namespace vexqorm {

namespace {

constexpr size_t kMaxInvokeIdLength = 16;

// The limit counts bytes without the terminator: an id of 16 comes back as it is, one of 20 loses
// its last four.
String CutInvokeId(const String& invokeId) {
    const char* text = invokeId.c_str();
    const size_t length = std::strlen(text);
    if (length <= kMaxInvokeIdLength) {
        return invokeId;
    }
    char cut[kMaxInvokeIdLength + 1];
    std::memcpy(cut, text, kMaxInvokeIdLength);
    cut[kMaxInvokeIdLength] = '\0';
    return String(cut);
}

// The copy constructor is deleted, so the copy is built from the invoke id and then assigned. The
// assignment also overwrites the id fields, so they match the source even if mInvokeId was changed
// after construction. Record needs a constructor taking a String and an accessible operator=.
template <typename Record>
SigCmdParam* DuplicateOf(const Record& source) {
    Record* copy = new Record(source.mInvokeId);
    *copy = source;
    return copy;
}

// The publish and subscribe records share these fields.
template <typename Record>
void CopyTrackFields(const Record& from, Record& to) {
    to.mUrl = from.mUrl;
    to.mTrackMode = from.mTrackMode;
    // The whole arrays are copied, not just the counted slots, so a target that held more tracks
    // before keeps no stale ones. std::size follows the array sizes in the header.
    for (size_t i = 0; i < std::size(to.mAudioTracks); ++i) {
        to.mAudioTracks[i] = from.mAudioTracks[i];
    }
    for (size_t i = 0; i < std::size(to.mVideoTracks); ++i) {
        to.mVideoTracks[i] = from.mVideoTracks[i];
    }
    to.mAudioTrackCount = from.mAudioTrackCount;
    to.mVideoTrackCount = from.mVideoTrackCount;
}

}  // namespace

SigCmdParam::SigCmdParam(const String& invokeId) : mCmdId(0), mInvokeId(CutInvokeId(invokeId)) {}

SigCmdParam::~SigCmdParam() = default;

// The derived operators call this explicitly, because a hand-written operator= does not copy its
// base part by itself.
SigCmdParam& SigCmdParam::operator=(const SigCmdParam& other) {
    mCmdId = other.mCmdId;
    mInvokeId = other.mInvokeId;
    mSeq = other.mSeq;
    return *this;
}

SigCmdConnParam::SigCmdConnParam(const String& invokeId) : SigCmdParam(invokeId) {
    mCmdId = kSigCmdConnect;
}

SigCmdConnParam& SigCmdConnParam::operator=(const SigCmdConnParam& other) {
    SigCmdParam::operator=(other);
    mUrl = other.mUrl;
    return *this;
}

SigCmdParam* SigCmdConnParam::Duplicate() const { return DuplicateOf(*this); }

SigCmdDisconnParam::SigCmdDisconnParam(const String& invokeId) : SigCmdParam(invokeId) {
    mCmdId = kSigCmdDisconnect;
}

SigCmdParam* SigCmdDisconnParam::Duplicate() const { return new SigCmdDisconnParam(mInvokeId); }

SigCmdPublishParam::AudioTrackParam::AudioTrackParam()
    : mSsrc(0),
      mPayloadType(0),
      mCodec(10),
      mSampleRate(0),
      mChannels(5),
      mRedEnabled(false),
      mConfigLen(0),
      mConfig{} {}

SigCmdPublishParam::AudioTrackParam& SigCmdPublishParam::AudioTrackParam::operator=(
    const AudioTrackParam& other) {
    // Self-assignment would hand memcpy the same range as source and target, which it does not
    // allow.
    if (this == &other) {
        return *this;
    }
    mMsid = other.mMsid;
    mSsrc = other.mSsrc;
    mPayloadType = other.mPayloadType;
    mCodec = other.mCodec;
    mSampleRate = other.mSampleRate;
    mChannels = other.mChannels;
    mRedEnabled = other.mRedEnabled;
    mConfigLen = other.mConfigLen;
    if (other.mConfigLen > 0) {
        // Copies at most the 28 bytes the array holds. A length of 10 copies 10 and leaves the
        // rest of mConfig as it was, so bytes past the length can be left over from an earlier
        // assignment.
        const size_t count = other.mConfigLen < static_cast<int32_t>(sizeof(mConfig))
                                 ? static_cast<size_t>(other.mConfigLen)
                                 : sizeof(mConfig);
        std::memcpy(mConfig, other.mConfig, count);
    }
    return *this;
}

SigCmdPublishParam::SigCmdPublishParam(const String& invokeId)
    : SigCmdParam(invokeId), mTrackMode(1), mAudioTrackCount(0), mVideoTrackCount(0) {
    mCmdId = kSigCmdPublish;
}

SigCmdPublishParam& SigCmdPublishParam::operator=(const SigCmdPublishParam& other) {
    SigCmdParam::operator=(other);
    CopyTrackFields(other, *this);
    return *this;
}

SigCmdParam* SigCmdPublishParam::Duplicate() const { return DuplicateOf(*this); }

SigCmdSubscribeParam::SigCmdSubscribeParam(const String& invokeId)
    : SigCmdParam(invokeId), mTrackMode(1), mAudioTrackCount(0), mVideoTrackCount(0) {
    mCmdId = kSigCmdSubscribe;
}

SigCmdSubscribeParam& SigCmdSubscribeParam::operator=(const SigCmdSubscribeParam& other) {
    SigCmdParam::operator=(other);
    CopyTrackFields(other, *this);
    return *this;
}

SigCmdParam* SigCmdSubscribeParam::Duplicate() const { return DuplicateOf(*this); }

SigCmdSubscribeUpdateParam::SigCmdSubscribeUpdateParam(const String& invokeId)
    : SigCmdParam(invokeId), mMsidCmdCount(0) {
    mCmdId = kSigCmdSubscribeUpdate;
}

SigCmdSubscribeUpdateParam& SigCmdSubscribeUpdateParam::operator=(
    const SigCmdSubscribeUpdateParam& other) {
    SigCmdParam::operator=(other);
    mUrl = other.mUrl;
    // The 8 repeats the size of mMsidCmds in the header and has to change with it.
    for (size_t i = 0; i < 8; ++i) {
        mMsidCmds[i] = other.mMsidCmds[i];
    }
    mMsidCmdCount = other.mMsidCmdCount;
    return *this;
}

SigCmdParam* SigCmdSubscribeUpdateParam::Duplicate() const { return DuplicateOf(*this); }

SigCmdStopParam::SigCmdStopParam(const String& invokeId) : SigCmdParam(invokeId) {
    mCmdId = kSigCmdStop;
}

SigCmdStopParam& SigCmdStopParam::operator=(const SigCmdStopParam& other) {
    SigCmdParam::operator=(other);
    mUrl = other.mUrl;
    return *this;
}

SigCmdParam* SigCmdStopParam::Duplicate() const { return DuplicateOf(*this); }

}  // namespace vexqorm
