/*
 * Fills the signalling settings records with their starting values and chooses the msid text each
 * side uses. A setter on the connection-wide record writes one text into the publisher and the
 * subscriber part alike, so the two stay equal unless a part is changed directly. The getters look
 * at the stored text first and fall back to a name picked by the track mode. An empty first
 * character is the mark for "not configured", which is why the constructors write only that one
 * byte of each text array.
 */
#include "signalling/settings.h"

#include <cstring>

#include "signalling/wire/media_params.h"

namespace vexqorm {

namespace {

// The result points either into the caller's record or at a literal, so it must not outlive the
// record or be freed. Mode 1 picks the first default, and every other value the second.
const char* AudioMsid(const char* configured, uint8_t mode) {
    if (configured[0] != '\0') {
        return configured;
    }
    return mode == 1 ? "lur audio" : "quvane_audio";
}

const char* VideoMsid(const char* configured, uint8_t mode) {
    if (configured[0] != '\0') {
        return configured;
    }
    return mode == 1 ? "lur video" : "quvane_video_camera_large";
}

// strncpy writes no terminator when the text fills the space it is given, so the last byte is set
// by hand. A text of 200 characters is cut to 127 plus the terminator.
void CopyMsid(char (&target)[128], const char* text) {
    std::strncpy(target, text, sizeof(target) - 1);
    target[sizeof(target) - 1] = '\0';
}

}  // namespace

LocalParticipantConfig::LocalParticipantConfig()
    : mTrackMode(1),
      mAudioCodec(brix::kRtcpAppAudioCodecAAC),
      mAacProfile(1),
      mSampleRate(48000),
      mRtpRate(48000),
      mChannels(1),
      mAudioSsrc(0x12345678),
      mVideoCodec(brix::kRtcpAppVideoCodecH264),
      mVideoSsrc(0x99991111),
      mConnFlag(false),
      mAudioRedDisabled(false),
      mGccM75Loss(0),
      mTsnEnable(1),
      mRecoveryLossEnable(1),
      mPaddingEnable(1) {
    mAudioMsid[0] = '\0';
    mVideoMsid[0] = '\0';
}

const char* LocalParticipantConfig::get_audio_msid() const {
    return AudioMsid(mAudioMsid, mTrackMode);
}

const char* LocalParticipantConfig::get_video_msid() const {
    return VideoMsid(mVideoMsid, mTrackMode);
}

RemoteParticipantConfig::RemoteParticipantConfig()
    : mTrackMode(1), mForceSampleRate(0), mBufferingMs(-1), mDynamicJitterBuffer(true) {
    mAudioMsid[0] = '\0';
    mVideoMsid[0] = '\0';
}

const char* RemoteParticipantConfig::get_audio_msid() const {
    return AudioMsid(mAudioMsid, mTrackMode);
}

const char* RemoteParticipantConfig::get_video_msid() const {
    return VideoMsid(mVideoMsid, mTrackMode);
}

CdnSettings::CdnSettings()
    : mAutoReconnect(true), mHighInterleaveDelay(true), mTelemetry(true), mSfuOverride(false) {
    mSfuIp[0] = '\0';
    mSfuPort[0] = '\0';
}

// Empty text is ignored, so a configured msid can be replaced here but not cleared back to the
// track mode's default.
void CdnSettings::set_audio_msid(const char* text) {
    if (text == nullptr || text[0] == '\0') {
        return;
    }
    CopyMsid(mLocal.mAudioMsid, text);
    CopyMsid(mRemote.mAudioMsid, text);
}

void CdnSettings::set_video_msid(const char* text) {
    if (text == nullptr || text[0] == '\0') {
        return;
    }
    CopyMsid(mLocal.mVideoMsid, text);
    CopyMsid(mRemote.mVideoMsid, text);
}

}  // namespace vexqorm
