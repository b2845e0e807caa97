/*
 * Turns the server's option text into changes on a connection's shared settings record and hands
 * back a copy. ProcessConfigFromServer finds the record through the registered lookup; the option
 * parser then calls back with keys and values, which HandleItem checks against kRules and Apply
 * stores. Filter names are answered by LocalValue from the engine's state. The changed fields are
 * written with SettingsStore and read with SettingsLoad, because other threads may use the record
 * meanwhile. The lookup has to be registered first, or the changes reach only the returned copy.
 */
#include "signalling/server_config.h"

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>

#include "base/engine_service.h"
#include "base/store_handle.h"
#include "base/text_utils.h"

namespace vexqorm {

namespace {

// Atomic, so it can be registered on one thread while another is processing a configuration.
std::atomic<CdnSettings* (*)(void*)> gSettingsLookup{nullptr};
// One lock for the whole process, so configurations of different connections also wait for each
// other.
std::mutex gApplyLock;

enum class Accept { kAny, kBool, kRange, kRates };

// low and high are inclusive and count for kBool and kRange only; the other kinds ignore them and
// their rows hold 0.
struct KeyRule {
    const char* key;
    Accept accept;
    long low;
    long high;
};

// The keys a server may change. A new key needs a row here and a branch in Apply: without the row
// it is reported as unsupported, and without the branch it is accepted but changes nothing.
constexpr KeyRule kRules[] = {
    {"jbTime", Accept::kRange, 100, 2000},     {"dynamicJitterBuffer", Accept::kBool, 0, 1},
    {"forceSampleRate", Accept::kRates, 0, 0}, {"disableKiv", Accept::kBool, 0, 1},
    {"audioRedNum", Accept::kAny, 0, 0},       {"gccM75Loss", Accept::kBool, 0, 1},
    {"tsnEnable", Accept::kBool, 0, 1},        {"recoveryLossEnable", Accept::kBool, 0, 1},
    {"paddingEnable", Accept::kBool, 0, 1},
};

bool Accepted(const KeyRule& rule, long v) {
    switch (rule.accept) {
        case Accept::kAny:
            return true;
        case Accept::kBool:
        case Accept::kRange:
            return v >= rule.low && v <= rule.high;
        case Accept::kRates:
            // 0 is refused too, so once a rate has been forced this key can switch it but not
            // clear it.
            return v == 44100 || v == 48000;
    }
    return false;
}

void Apply(CdnSettings& s, const char* key, long v) {
    // Loses nothing for the keys that store it, because their rules have already limited v to
    // small values; audioRedNum, which takes any long, tests v itself.
    const int32_t i = static_cast<int32_t>(v);
    if (std::strcmp(key, "jbTime") == 0) {
        SettingsStore(s.mRemote.mBufferingMs, static_cast<int64_t>(v));
    } else if (std::strcmp(key, "dynamicJitterBuffer") == 0) {
        SettingsStore(s.mRemote.mDynamicJitterBuffer, v == 1);
    } else if (std::strcmp(key, "forceSampleRate") == 0) {
        SettingsStore(s.mRemote.mForceSampleRate, i);
    } else if (std::strcmp(key, "disableKiv") == 0) {
        // The sense is reversed: disableKiv=1 stores false in mTelemetry, and 0 stores true.
        SettingsStore(s.mTelemetry, v == 0);
    } else if (std::strcmp(key, "audioRedNum") == 0) {
        // Only zero or non-zero matters: 0 disables the redundancy, while 1 and 5 both leave it
        // enabled.
        SettingsStore(s.mLocal.mAudioRedDisabled, v == 0);
    } else if (std::strcmp(key, "gccM75Loss") == 0) {
        SettingsStore(s.mLocal.mGccM75Loss, i);
    } else if (std::strcmp(key, "tsnEnable") == 0) {
        SettingsStore(s.mLocal.mTsnEnable, i);
    } else if (std::strcmp(key, "recoveryLossEnable") == 0) {
        SettingsStore(s.mLocal.mRecoveryLossEnable, i);
    } else if (std::strcmp(key, "paddingEnable") == 0) {
        SettingsStore(s.mLocal.mPaddingEnable, i);
    }
}

void HandleItem(CdnSettings& s, const char* key, const char* value) {
    if (key == nullptr || value == nullptr) {
        std::printf("  exception: empty key or value!\n");
        return;
    }
    std::printf("  /%s/=/%s/\n", key, value);
    for (const KeyRule& rule : kRules) {
        if (std::strcmp(rule.key, key) != 0) {
            continue;
        }
        // Text that does not start with a number gives 0, which then faces the rule like any
        // other: jbTime refuses it as below 100, while a kBool key takes it as off. Trailing text
        // is ignored, so "200ms" counts as 200.
        const long v = std::strtol(value, nullptr, 10);
        if (!Accepted(rule, v)) {
            std::printf("  invalid value.\n");
            return;
        }
        Apply(s, key, v);
        return;
    }
    std::printf("  not supported key %s\n", key);
}

// The uid 0 state value a filter entry is matched against.
std::string LocalValue(void* ctx, const std::string& filter) {
    const char* fact = nullptr;
    if (filter == "_sdkv") {
        fact = "sdk_version";
    } else if (filter == "_os") {
        fact = "os";
    } else if (filter == "_osv") {
        fact = "os_version";
    } else if (filter == "_devn") {
        fact = "device_type";
    }
    // An unknown filter name gives an empty value without opening the state store.
    if (fact == nullptr) {
        return "";
    }
    Plexa::StoreHandle state(static_cast<EngineServiceContext*>(ctx), 0,
                             Plexa::StoreHandle::kState);
    return state.GetString(fact);
}

}  // namespace

// Copies field by field because the five fields the server can change need SettingsLoad. A field
// added to the struct must be added here too, or the copy silently keeps its default.
LocalParticipantConfig SnapshotLocalConfig(const LocalParticipantConfig& l) {
    LocalParticipantConfig c;
    c.mTrackMode = l.mTrackMode;
    std::memcpy(c.mAudioMsid, l.mAudioMsid, sizeof(c.mAudioMsid));
    std::memcpy(c.mVideoMsid, l.mVideoMsid, sizeof(c.mVideoMsid));
    c.mAudioCodec = l.mAudioCodec;
    c.mAacProfile = l.mAacProfile;
    c.mSampleRate = l.mSampleRate;
    c.mRtpRate = l.mRtpRate;
    c.mChannels = l.mChannels;
    c.mAudioSsrc = l.mAudioSsrc;
    c.mVideoCodec = l.mVideoCodec;
    c.mVideoSsrc = l.mVideoSsrc;
    c.mConnFlag = l.mConnFlag;
    c.mAudioRedDisabled = SettingsLoad(l.mAudioRedDisabled);
    c.mGccM75Loss = SettingsLoad(l.mGccM75Loss);
    c.mTsnEnable = SettingsLoad(l.mTsnEnable);
    c.mRecoveryLossEnable = SettingsLoad(l.mRecoveryLossEnable);
    c.mPaddingEnable = SettingsLoad(l.mPaddingEnable);
    return c;
}

RemoteParticipantConfig SnapshotRemoteConfig(const RemoteParticipantConfig& r) {
    RemoteParticipantConfig c;
    c.mTrackMode = r.mTrackMode;
    std::memcpy(c.mAudioMsid, r.mAudioMsid, sizeof(c.mAudioMsid));
    std::memcpy(c.mVideoMsid, r.mVideoMsid, sizeof(c.mVideoMsid));
    // These three are the remote fields Apply writes; the ones above are read plainly.
    c.mForceSampleRate = SettingsLoad(r.mForceSampleRate);
    c.mBufferingMs = SettingsLoad(r.mBufferingMs);
    c.mDynamicJitterBuffer = SettingsLoad(r.mDynamicJitterBuffer);
    return c;
}

CdnSettings SnapshotSettings(const CdnSettings& s) {
    CdnSettings c;
    c.mLocal = SnapshotLocalConfig(s.mLocal);
    c.mRemote = SnapshotRemoteConfig(s.mRemote);
    c.mAutoReconnect = s.mAutoReconnect;
    c.mHighInterleaveDelay = s.mHighInterleaveDelay;
    // The only field outside mLocal and mRemote that Apply changes, hence the only SettingsLoad
    // here.
    c.mTelemetry = SettingsLoad(s.mTelemetry);
    std::memcpy(c.mSfuIp, s.mSfuIp, sizeof(c.mSfuIp));
    std::memcpy(c.mSfuPort, s.mSfuPort, sizeof(c.mSfuPort));
    c.mSfuOverride = s.mSfuOverride;
    return c;
}

void SetServerConfigSettingsLookup(CdnSettings* (*lookup)(void* ctx)) { gSettingsLookup = lookup; }

CdnSettings ProcessConfigFromServer(void* ctx, const char* text) {
    std::printf("Processing config from server: /%s/...\n", text != nullptr ? text : "");
    CdnSettings* (*find)(void*) = gSettingsLookup.load();
    // Takes the changes when no record is found. It lives for this call only, so a later call
    // starts from defaults again.
    CdnSettings fallback;
    CdnSettings* record = find != nullptr ? find(ctx) : nullptr;
    if (record == nullptr) {
        record = &fallback;
    }
    // Server configurations of one connection's participants are applied one at a time.
    std::lock_guard<std::mutex> g(gApplyLock);
    // Filter patterns go through the option parser's own limits on what a pattern may hold.
    process_options(
        text, [record](const char* key, const char* value) { HandleItem(*record, key, value); },
        [ctx](std::string key) { return LocalValue(ctx, key); });
    // The copy is made before the lock is released, so another configuration cannot slip in
    // between applying this one and reading the result.
    return SnapshotSettings(*record);
}

}  // namespace vexqorm
