#pragma once

// Per-connection settings records and the SFU address record handed to the signalling client.

#include <cstdint>

#include "base/vex_string.h"

namespace vexqorm {

// Publisher settings; a plain value record copied whole by the publishing participant.
struct LocalParticipantConfig {
    LocalParticipantConfig();

    // The configured msid, else the default of the track mode.
    const char* get_audio_msid() const;
    const char* get_video_msid() const;

    uint8_t mTrackMode;
    char mAudioMsid[128];
    char mVideoMsid[128];
    int32_t mAudioCodec;
    int32_t mAacProfile;
    int32_t mSampleRate;
    int32_t mRtpRate;
    int32_t mChannels;
    uint32_t mAudioSsrc;
    int32_t mVideoCodec;
    uint32_t mVideoSsrc;
    bool mConnFlag;
    bool mAudioRedDisabled;
    int32_t mGccM75Loss;
    int32_t mTsnEnable;
    int32_t mRecoveryLossEnable;
    int32_t mPaddingEnable;
};

// Subscriber settings.
struct RemoteParticipantConfig {
    RemoteParticipantConfig();

    const char* get_audio_msid() const;
    const char* get_video_msid() const;

    uint8_t mTrackMode;
    char mAudioMsid[128];
    char mVideoMsid[128];
    int32_t mForceSampleRate;
    int64_t mBufferingMs;
    bool mDynamicJitterBuffer;
};

struct CdnSettings {
    CdnSettings();

    // Null or empty text changes nothing; else the first 127 characters go to both parts.
    void set_audio_msid(const char* text);
    void set_video_msid(const char* text);

    LocalParticipantConfig mLocal;
    RemoteParticipantConfig mRemote;
    bool mAutoReconnect;
    bool mHighInterleaveDelay;
    bool mTelemetry;
    // Empty and false until the API layer fills them.
    char mSfuIp[64];
    char mSfuPort[16];
    bool mSfuOverride;
};

// The fields the server configuration writes (jbTime to paddingEnable: buffering duration,
// dynamic switch, forced sample rate, telemetry switch and the five publisher options) change
// while the host's threads read them: they are written with SettingsStore and read with
// SettingsLoad, one whole store or load each (the 64-bit duration too), never torn.
template <typename T>
inline void SettingsStore(T& field, T value) {
    __atomic_store_n(&field, value, __ATOMIC_RELAXED);
}
template <typename T>
inline T SettingsLoad(const T& field) {
    return __atomic_load_n(&field, __ATOMIC_RELAXED);
}

// Stream URL with an optional explicit SFU address; all three start empty.
struct SfuUrl {
    String mUrl;
    String mIp;
    String mPort;
};

}  // namespace vexqorm
