// The loopback server's key service: it unwraps the keys it handed out, refuses what it
// cannot read, and answers over UDP.

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "testsfu/key_service.h"

namespace testsfu {
namespace {

// Each test builds its own service on this master key, so a key wrapped by one can be unwrapped
// only through the same service here.
const std::vector<uint8_t> kMaster = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
// The sixteen bytes all differ, so a swapped or repeated byte shows in the answer; 0x06 also shows
// that a leading zero digit is kept.
const std::vector<uint8_t> kKey = {0xA0, 0xB1, 0xC2, 0xD3, 0xE4, 0xF5, 0x06, 0x17,
                                   0x28, 0x39, 0x4A, 0x5B, 0x6C, 0x7D, 0x8E, 0x9F};

TEST(KeyService, UnwrapsWhatItWrapped) {
    KeyService service(kMaster);
    const std::string info = service.WrapKey(kKey);
    ASSERT_EQ(0u, info.find("key="));
    EXPECT_EQ(std::string::npos, info.find("a0b1c2d3"));  // the key itself is not in the text
    // The key info goes last in the request because it can hold a semicolon of its own, as the
    // refused requests below do in key=zz;IV=00.
    const std::string answer = service.Answer("key Msid:lur video;KeyID:3;KeyInfo:" + info);
    // Bytes come back percent-encoded in upper case even where they are printable: 0x39 is the
    // digit 9 and is still written as %39.
    EXPECT_EQ("ok %A0%B1%C2%D3%E4%F5%06%17%28%39%4A%5B%6C%7D%8E%9F", answer);
}

TEST(KeyService, RefusesWhatItCannotRead) {
    KeyService service(kMaster);
    // The requests fail one stage later each time: the verb, the KeyInfo field, the key= part,
    // then the digits. The value 0011 is valid hex but has 4 digits instead of 32.
    const struct {
        const char* request;
        const char* error;
    } cases[] = {
        {"hello", "error unknown request"},
        {"key Msid:m;KeyID:1", "error no KeyInfo in the fetch text"},
        {"key Msid:m;KeyID:1;KeyInfo:IV=00", "error no key= in the key info"},
        {"key Msid:m;KeyID:1;KeyInfo:key=zz;IV=00", "error the wrapped key is not 32 hex digits"},
        {"key Msid:m;KeyID:1;KeyInfo:key=0011;IV=00", "error the wrapped key is not 32 hex digits"},
    };
    for (const auto& c : cases) EXPECT_EQ(c.error, service.Answer(c.request)) << c.request;
}

TEST(KeyService, AnswersOverUdp) {
    KeyService service(kMaster);
    std::string error;
    // Port 0 lets the system choose, so the port is read from the service after it has started.
    // The callback supplies the text that a stats request is answered with.
    ASSERT_TRUE(service.Start(
        0, [] { return std::string("stream counters\n"); }, &error))
        << error;
    const int fd = socket(AF_INET, SOCK_DGRAM, 0);
    ASSERT_GE(fd, 0);
    sockaddr_in to = {};
    to.sin_family = AF_INET;
    to.sin_port = htons(service.port());
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const std::string request = "stats";
    ASSERT_EQ(static_cast<ssize_t>(request.size()),
              sendto(fd, request.data(), request.size(), 0, reinterpret_cast<sockaddr*>(&to),
                     sizeof(to)));
    // The poll bounds the wait to 5 seconds; a bare recv would block for good if no answer came.
    pollfd p = {fd, POLLIN, 0};
    ASSERT_EQ(1, poll(&p, 1, 5000));
    char buf[256];
    const ssize_t n = recv(fd, buf, sizeof(buf), 0);
    close(fd);
    ASSERT_GT(n, 0);
    EXPECT_EQ("stream counters\n", std::string(buf, static_cast<size_t>(n)));
    service.Stop();
}

}  // namespace
}  // namespace testsfu
