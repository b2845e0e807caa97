// Choice of the SFU address: explicit address, SFUIP/SFUPORT, host-name lookup and the
// fallback setting.

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "base/engine_service.h"
#include "client_test_util.h"

namespace sigtest {
namespace {

using testsfu::IsMsg;

// Checks how a client picks its server address on creation and what it does when an address cannot
// be used. Each test fills an SfuUrl, and often the environment variables or the process-wide
// fallback, before it creates the client, because the choice is already made when creation
// returns. The tests then read the choice back through GetProperty, look at warnings and log
// lines, and in some cases queue a connect to see whether the loopback server is reached.
class AddressTest : public ClientTest {
protected:
    void TearDown() override {
        // The fallback is static and outlives the client, so a value left set would reach tests
        // that expect none.
        vexqorm::VexQorm::SetFallbackSfuAddress(nullptr);
        ClientTest::TearDown();
    }

    // Overwrites mClient without destroying what it held, so a test that creates twice must call
    // Destroy in between.
    void Create(vexqorm::SfuUrl url) {
        mClient = vexqorm::VexQorm::Create(&mCtx, &mListener, url);
        ASSERT_NE(nullptr, mClient);
    }

    std::string Property(const char* name) {
        char buffer[64] = {};
        EXPECT_TRUE(mClient->GetProperty(name, buffer, sizeof(buffer)));
        return buffer;
    }

    size_t Warnings() { return mListener.Count(vexqorm::kMsgErrorWarning); }
};

TEST_F(AddressTest, ExplicitAddressWinsOverEnvironment) {
    setenv("SFUIP", "10.1.2.3", 1);
    setenv("SFUPORT", "5000", 1);
    Create(LoopbackUrl());
    EXPECT_EQ("127.0.0.1", Property("sfu_ip"));
    EXPECT_EQ(std::to_string(mSfu.port()), Property("sfu_port"));
    EXPECT_FALSE(HasLog(vexqorm::EngineService::kLogInfo, "Dns request"));
    EXPECT_TRUE(WaitForLog(vexqorm::EngineService::kLogInfo,
                           "Force the use of the specified ip 127.0.0.1"));
    QueueConnect();
    // The request arriving at the loopback server shows that the explicit address is used for
    // sending, not just reported.
    EXPECT_TRUE(mSfu.WaitFor(IsMsg(testsfu::kCon, testsfu::kRequest), 2s));
    EXPECT_EQ(0u, Warnings());
}

// Runs three rounds: SFUIP alone, SFUPORT alone, then both. The first two must use the URL's host
// with port 1106, although the URL names 9000.
TEST_F(AddressTest, EnvironmentNeedsBothValues) {
    const std::string port = std::to_string(mSfu.port());
    vexqorm::SfuUrl url;
    url.mUrl = "  localhost:9000/live/s?token=secret";
    setenv("SFUIP", "127.0.0.1", 1);
    Create(url);
    EXPECT_EQ("127.0.0.1", Property("sfu_ip"));
    EXPECT_EQ("1106", Property("sfu_port"));
    // The query may hold an access token: the line shows the URL without it.
    EXPECT_TRUE(WaitForLog(vexqorm::EngineService::kLogInfo,
                           "Dns request for url localhost:9000/live/s ..."));
    EXPECT_FALSE(HasLog(vexqorm::EngineService::kLogInfo, "secret"));
    vexqorm::VexQorm::Destroy(mClient);
    mClient = nullptr;

    unsetenv("SFUIP");
    setenv("SFUPORT", port.c_str(), 1);
    Create(url);
    EXPECT_EQ("1106", Property("sfu_port"));
    vexqorm::VexQorm::Destroy(mClient);
    mClient = nullptr;

    setenv("SFUIP", "127.0.0.1", 1);
    // A name under .invalid never resolves, so a connect that arrives can only have used the
    // environment pair.
    url.mUrl = "rtmp://unused.invalid/live/s";
    Create(url);
    EXPECT_EQ(port, Property("sfu_port"));
    EXPECT_TRUE(WaitForLog(vexqorm::EngineService::kLogWarning,
                           "SFUIP/SFUPORT override the sfu: 127.0.0.1:" + port));
    QueueConnect();
    EXPECT_TRUE(mSfu.WaitFor(IsMsg(testsfu::kCon, testsfu::kRequest), 2s));
    EXPECT_EQ(0u, Warnings());
}

TEST_F(AddressTest, UnusableEnvironmentValuesAreRefused) {
    // Each pair puts one bad value next to a good one, so a single bad value must be enough to
    // refuse both. 65536 is one above the highest port.
    const struct {
        const char* ip;
        const char* port;
    } cases[] = {{"localhost", "5000"}, {"127.0.0.1", "0"}, {"127.0.0.1", "65536"},
                 {"127.0.0.1", "12ab"}, {"127.0.0.1", ""},  {"", "5000"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.ip) + ":" + c.port);
        setenv("SFUIP", c.ip, 1);
        setenv("SFUPORT", c.port, 1);
        RecordingListener listener;
        vexqorm::SfuUrl url;
        url.mUrl = "127.0.0.1/live/s";
        vexqorm::VexQorm* client = vexqorm::VexQorm::Create(&mCtx, &listener, url);
        ASSERT_NE(nullptr, client);
        // Read without waiting: the warning has to be delivered before Create returns.
        auto warning = listener.Get<vexqorm::MsgErrorWarning>(vexqorm::kMsgErrorWarning);
        ASSERT_TRUE(warning);
        EXPECT_EQ(4, warning->kind);
        EXPECT_EQ(vexqorm::kWarnSfuAddressUnresolved, warning->code);
        EXPECT_STREQ("0-na-0-0", warning->invokeId.c_str());
        // The URL's host is used instead.
        char port[16] = {};
        ASSERT_TRUE(client->GetProperty("sfu_port", port, sizeof(port)));
        // In the first and last cases port 5000 is well formed, yet 1106 is expected, so a bad
        // address discards its port too.
        EXPECT_STREQ("1106", port);
        // The listener is local to this round, so the client must be gone before it leaves scope.
        vexqorm::VexQorm::Destroy(client);
    }
    EXPECT_TRUE(WaitForLog(vexqorm::EngineService::kLogError, "Refused SFUIP"));
}

TEST_F(AddressTest, UnusableExplicitAddressIsRefused) {
    vexqorm::SfuUrl url = LoopbackUrl();
    url.mUrl = "127.0.0.1/live/s";
    // An explicit address needs its port as well. The URL names the same host, so it is port 1106
    // that shows the URL was used.
    url.mPort = "";
    Create(url);
    EXPECT_EQ(1u, Warnings());
    EXPECT_EQ("1106", Property("sfu_port"));
    EXPECT_TRUE(
        WaitForLog(vexqorm::EngineService::kLogError, "Refused the explicit sfu ip 127.0.0.1"));
}

TEST_F(AddressTest, UnresolvedHostWithoutFallbackSendsNothing) {
    vexqorm::SfuUrl url;
    url.mUrl = "rtmp://host.invalid/live/s";
    Create(url);
    EXPECT_EQ(1u, Warnings());
    // Property also expects the read to succeed, so an unresolved address is an empty value and
    // not a read error.
    EXPECT_EQ("", Property("sfu_ip"));
    EXPECT_TRUE(WaitForLog(vexqorm::EngineService::kLogError, "No fallback sfu address is set"));
    QueueConnect();
    EXPECT_FALSE(mSfu.WaitFor(IsMsg(testsfu::kCon, testsfu::kRequest), 300ms));
}

TEST_F(AddressTest, UnresolvedHostUsesTheFallbackSetting) {
    EXPECT_FALSE(vexqorm::VexQorm::SetFallbackSfuAddress("fallback.example"));
    ASSERT_TRUE(vexqorm::VexQorm::SetFallbackSfuAddress("127.0.0.2"));
    vexqorm::SfuUrl url;
    url.mUrl = "rtmp://host.invalid/live/s";
    Create(url);
    EXPECT_EQ(1u, Warnings());
    EXPECT_EQ("127.0.0.2", Property("sfu_ip"));
    // The fallback brings its own port, not the 1106 that goes with a host taken from the URL.
    EXPECT_EQ("20003", Property("sfu_port"));
}

TEST_F(AddressTest, GetPropertyBounds) {
    vexqorm::SfuUrl url;
    url.mIp = "192.168.100.1";
    url.mPort = "9000";
    Create(url);
    char buffer[8];
    EXPECT_FALSE(mClient->GetProperty("sfu_ip", buffer, 1));
    EXPECT_TRUE(mClient->GetProperty("sfu_ip", buffer, 8));
    // The address has 13 characters; a buffer of 8 holds the first 7 and the terminator, and the
    // cut value still counts as success.
    EXPECT_STREQ("192.168", buffer);
    EXPECT_TRUE(mClient->GetProperty("sfu_port", buffer, 8));
    EXPECT_STREQ("9000", buffer);
    EXPECT_FALSE(mClient->GetProperty("SFU_IP", buffer, 8));
    EXPECT_FALSE(mClient->GetProperty(nullptr, buffer, 8));
    EXPECT_FALSE(mClient->GetProperty("sfu_ip", nullptr, 8));
}

TEST(ClientCreate, NullListenerGivesNoClient) {
    vexqorm::EngineServiceContext ctx("create");
    vexqorm::SfuUrl url;
    url.mIp = "127.0.0.1";
    url.mPort = "9";
    // The address is complete, which leaves the null listener as the reason for the refusal.
    EXPECT_EQ(nullptr, vexqorm::VexQorm::Create(&ctx, nullptr, url));
    vexqorm::VexQorm::Destroy(nullptr);
}

}  // namespace
}  // namespace sigtest
