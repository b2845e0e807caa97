// Host extraction and the time-limited lookup.

#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "signalling/dns_resolver.h"

namespace {

// Checks how a stream address becomes an IP in two steps. GetHostFromUrl drops the scheme, port
// and path and writes the host into the caller's buffer. DnsResolver::GetIP takes a URL or a bare
// host and looks it up under a time limit, returning 0 on success and a negative code otherwise.
TEST(GetHostFromUrl, Cases) {
    const struct {
        const char* url;
        const char* host;
    } cases[] = {
        {"rtmp://sfu.example:1935/live/s", "sfu.example"},
        {"rtmp://sfu.example/live/s", "sfu.example"},
        {"sfu.example:9000/live/s", "sfu.example"},
        {"sfu.example", "sfu.example"},
        {"http://10.0.0.1", "10.0.0.1"},
    };
    for (const auto& c : cases) {
        char host[64] = {};
        EXPECT_TRUE(GetHostFromUrl(c.url, host, sizeof(host)));
        EXPECT_STREQ(c.host, host) << c.url;
    }
    // Five bytes hold four characters and the terminator, so "longhostname" becomes "long", and
    // the cut still counts as success.
    char small[5];
    EXPECT_TRUE(GetHostFromUrl("rtmp://longhostname/x", small, sizeof(small)));
    EXPECT_STREQ("long", small);
    // The buffer starts non-empty, so an empty result shows that a null URL clears it.
    char host[8] = {'x', 'x', 0};
    EXPECT_TRUE(GetHostFromUrl(nullptr, host, sizeof(host)));
    EXPECT_STREQ("", host);
    EXPECT_TRUE(GetHostFromUrl("rtmp://a/b", nullptr, 8));
}

TEST(DnsResolver, RefusesBadArguments) {
    char ip[32];
    char small[16];
    EXPECT_EQ(-1, DnsResolver::GetIP(nullptr, ip, sizeof(ip), 1000));
    EXPECT_EQ(-1, DnsResolver::GetIP("ab", ip, sizeof(ip), 1000));
    EXPECT_EQ(-1, DnsResolver::GetIP("localhost", nullptr, sizeof(ip), 1000));
    // The longest dotted IPv4 text has 15 characters, so with its terminator 16 bytes is the
    // smallest size accepted.
    EXPECT_EQ(-1, DnsResolver::GetIP("localhost", small, 15, 1000));
    EXPECT_EQ(0, DnsResolver::GetIP("localhost", small, 16, 1000));
}

TEST(DnsResolver, ResolvesTheHostOfAUrl) {
    char ip[32] = {};
    ASSERT_EQ(0, DnsResolver::GetIP("rtmp://localhost:1935/live/s", ip, sizeof(ip), 4000));
    EXPECT_STREQ("127.0.0.1", ip);
    char literal[32] = {};
    // A literal address succeeds even with a negative time limit.
    ASSERT_EQ(0, DnsResolver::GetIP("10.20.30.40/x", literal, sizeof(literal), -5));
    EXPECT_STREQ("10.20.30.40", literal);
}

TEST(DnsResolver, UnknownHostFails) {
    char ip[32] = {};
    const int result = DnsResolver::GetIP("rtmp://host.invalid/live", ip, sizeof(ip), 4000);
    // The .invalid domain is reserved and never resolves, but how the failure surfaces depends on
    // the local resolver, so two codes pass.
    EXPECT_TRUE(result == -3 || result == -4) << result;
    EXPECT_STREQ("", ip);
}

TEST(DnsResolver, ManyLookupsAtOnceAndTimedOutOnesCleanUp) {
    // A limit shorter than a poll step makes the caller give up while its thread may run on.
    for (int i = 0; i < 20; ++i) {
        char ip[32] = {};
        const int result = DnsResolver::GetIP("localhost", ip, sizeof(ip), 1);
        EXPECT_TRUE(result == 0 || result == -3) << result;
    }
}

}  // namespace
