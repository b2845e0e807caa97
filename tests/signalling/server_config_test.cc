// The server's option list applied to a connection's settings record.

#include "signalling/server_config.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "base/database.h"
#include "base/engine_service.h"
#include "base/store_handle.h"

namespace vexqorm {
namespace {

// Runs option texts of the form key=value&key=value through ProcessConfigFromServer and compares
// the settings that result. The parser finds the record to change through a registered lookup,
// which here returns this pointer; it is a global because the lookup lambda captures nothing. The
// fixture points it at its own record and stores the facts that filter entries, whose keys start
// with an underscore, are matched against. Changes go into the record in place, and the call also
// returns a copy, so both are checked.
CdnSettings* gRecord = nullptr;

// The nine fields the server may change, read as the host reads them.
struct Fields {
    int64_t bufferingMs;
    bool dynamic;
    int32_t forceRate;
    bool telemetry;
    bool redDisabled;
    int32_t gccM75Loss;
    int32_t tsn;
    int32_t recoveryLoss;
    int32_t padding;

    // The values are assigned by position, so their order must follow the member declarations
    // above. Several neighbours share the type int32_t, and swapping two of those would still
    // compile.
    static Fields Of(const CdnSettings& s) {
        return {
            SettingsLoad(s.mRemote.mBufferingMs),     SettingsLoad(s.mRemote.mDynamicJitterBuffer),
            SettingsLoad(s.mRemote.mForceSampleRate), SettingsLoad(s.mTelemetry),
            SettingsLoad(s.mLocal.mAudioRedDisabled), SettingsLoad(s.mLocal.mGccM75Loss),
            SettingsLoad(s.mLocal.mTsnEnable),        SettingsLoad(s.mLocal.mRecoveryLossEnable),
            SettingsLoad(s.mLocal.mPaddingEnable)};
    }
    // A field missing from this comparison would go untested without a failure, so a new member
    // has to be added here and in Of.
    bool operator==(const Fields& o) const {
        return bufferingMs == o.bufferingMs && dynamic == o.dynamic && forceRate == o.forceRate &&
               telemetry == o.telemetry && redDisabled == o.redDisabled &&
               gccM75Loss == o.gccM75Loss && tsn == o.tsn && recoveryLoss == o.recoveryLoss &&
               padding == o.padding;
    }
};

// Gives each test a store with known facts, a context bound to that store and a default record.
// Tables for id 0 are created before the facts are written under the same id. TearDown removes the
// lookup before clearing the pointer, since both outlive the fixture while the record does not.
class ServerConfigTest : public ::testing::Test {
protected:
    void SetUp() override {
        mStore.CreateTablesFor(0);
        mCtx.SetUserData(&mStore);
        Plexa::StoreHandle facts(&mStore, 0, Plexa::StoreHandle::kState);
        // Filter cases depend on these two values: _os is matched against "Mac" and _sdkv against
        // "2.4.1". Changing them changes which cases pass.
        facts.Set("os", "Mac");
        facts.Set("sdk_version", "2.4.1");
        gRecord = &mRecord;
        // A null context finds no record, which the second test uses to reach the path without
        // one.
        SetServerConfigSettingsLookup([](void* ctx) { return ctx != nullptr ? gRecord : nullptr; });
    }
    void TearDown() override {
        SetServerConfigSettingsLookup(nullptr);
        gRecord = nullptr;
        mCtx.StopMessageOutput();
    }

    Plexa::DatabaseManager mStore;
    EngineServiceContext mCtx{"serverconfig"};
    CdnSettings mRecord;
};

TEST_F(ServerConfigTest, KeysValuesAndFilters) {
    struct Case {
        const char* text;
        std::function<void(CdnSettings&)> expect;  // applied to a default record
        const char* printed;                       // a line the parser prints, or ""
    };
    // An expect function that does nothing means the text must leave a default record. Values are
    // checked per key: jbTime accepts 300 and 1500 but refuses 50 and 2001. In
    // "jbTime=300&_sdkv=^3\.&jbTime=800" the 300 is applied first, then the filter fails against
    // "2.4.1" and the 800 is skipped, so 300 remains. disableKiv and audioRedNum are inverted: 1
    // turns telemetry off, and 0 sets the disabled flag.
    const Case cases[] = {
        {"jbTime=1500", [](CdnSettings& s) { s.mRemote.mBufferingMs = 1500; }, "  /jbTime/=/1500/"},
        {"jbTime=50", [](CdnSettings&) {}, "  invalid value."},
        {"jbTime=2001", [](CdnSettings&) {}, "  invalid value."},
        {"dynamicJitterBuffer=0", [](CdnSettings& s) { s.mRemote.mDynamicJitterBuffer = false; },
         ""},
        {"forceSampleRate=44100", [](CdnSettings& s) { s.mRemote.mForceSampleRate = 44100; }, ""},
        {"forceSampleRate=32000", [](CdnSettings&) {}, "  invalid value."},
        {"disableKiv=1", [](CdnSettings& s) { s.mTelemetry = false; }, ""},
        {"disableKiv=2", [](CdnSettings&) {}, "  invalid value."},
        {"audioRedNum=0", [](CdnSettings& s) { s.mLocal.mAudioRedDisabled = true; }, ""},
        {"audioRedNum=0&audioRedNum=3", [](CdnSettings&) {}, ""},
        {"gccM75Loss=1&tsnEnable=0&recoveryLossEnable=0&paddingEnable=0",
         [](CdnSettings& s) {
             // One text sets four fields, so an entry that wrote to a neighbour's field would show
             // in the comparison.
             s.mLocal.mGccM75Loss = 1;
             s.mLocal.mTsnEnable = 0;
             s.mLocal.mRecoveryLossEnable = 0;
             s.mLocal.mPaddingEnable = 0;
         },
         ""},
        {"tsnEnable=2", [](CdnSettings&) {}, "  invalid value."},
        // Non-numeric text reads as 0.
        {"tsnEnable=off", [](CdnSettings& s) { s.mLocal.mTsnEnable = 0; }, ""},
        {"someKey=1", [](CdnSettings&) {}, "  not supported key someKey"},
        // Filters gate the entries that follow them.
        {"_os=^Mac$&jbTime=800", [](CdnSettings& s) { s.mRemote.mBufferingMs = 800; }, ""},
        {"_os=^Win&jbTime=800", [](CdnSettings&) {}, ""},
        {"jbTime=300&_sdkv=^3\\.&jbTime=800", [](CdnSettings& s) { s.mRemote.mBufferingMs = 300; },
         ""},
        {"_sdkv=^2\\.4&_os=Mac&disableKiv=1", [](CdnSettings& s) { s.mTelemetry = false; }, ""},
        // Facts that are not set match nothing.
        {"_devn=.*&jbTime=800", [](CdnSettings&) {}, ""},
        {"_unknown=.*&jbTime=800", [](CdnSettings&) {}, ""},
        // Patterns the option parser refuses never pass.
        {"_os=(M)\\1&jbTime=800", [](CdnSettings&) {}, ""},
        {"_os=^((Mac){1,1000}){1,1000}$&jbTime=800", [](CdnSettings&) {}, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        // The parser changes the record in place, so without this reset the values of one case
        // would leak into the next.
        mRecord = CdnSettings();
        CdnSettings expected;
        c.expect(expected);
        // googletest allows one stdout capture at a time, so it must be ended by GetCapturedStdout
        // before the next round starts one.
        testing::internal::CaptureStdout();
        const CdnSettings copy = ProcessConfigFromServer(&mCtx, c.text);
        const std::string out = testing::internal::GetCapturedStdout();
        EXPECT_TRUE(Fields::Of(mRecord) == Fields::Of(expected));
        EXPECT_TRUE(Fields::Of(copy) == Fields::Of(expected));
        EXPECT_NE(out.find("Processing config from server: /" + std::string(c.text) + "/..."),
                  std::string::npos);
        // An empty string means that no line is checked, not that nothing is printed. The added
        // newline requires the expected text to end its line.
        if (c.printed[0] != '\0') {
            EXPECT_NE(out.find(std::string(c.printed) + "\n"), std::string::npos) << out;
        }
    }
}

TEST_F(ServerConfigTest, RecordChangesInPlaceAndWithoutARecordACopyIsReturned) {
    // Two calls change different fields, and both values must be there afterwards: a later text
    // adds to the record instead of starting from defaults.
    ProcessConfigFromServer(&mCtx, "jbTime=700");
    ProcessConfigFromServer(&mCtx, "tsnEnable=0");
    EXPECT_EQ(SettingsLoad(mRecord.mRemote.mBufferingMs), 700);
    EXPECT_EQ(SettingsLoad(mRecord.mLocal.mTsnEnable), 0);
    // Malformed or empty text leaves the record as it was and still returns it.
    const CdnSettings copy = ProcessConfigFromServer(&mCtx, "=&&");
    EXPECT_EQ(copy.mRemote.mBufferingMs, 700);
    EXPECT_EQ(ProcessConfigFromServer(&mCtx, nullptr).mLocal.mTsnEnable, 0);

    // No record for this context: the changes go to a fresh default record.
    const CdnSettings fresh = ProcessConfigFromServer(nullptr, "jbTime=900");
    // The fresh record has mTsnEnable at its default of 1, not the 0 set above, and the fixture's
    // record keeps 700, so neither leaks into the other.
    EXPECT_EQ(fresh.mRemote.mBufferingMs, 900);
    EXPECT_EQ(fresh.mLocal.mTsnEnable, 1);
    EXPECT_EQ(SettingsLoad(mRecord.mRemote.mBufferingMs), 700);
}

}  // namespace
}  // namespace vexqorm
