// The client side of the loopback server's tests: a plain UDP socket on 127.0.0.1.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <optional>

#include "testsfu/sfu_wire.h"
#include "testsfu/test_sfu.h"

namespace testsfu {

// An upper bound for one wait; a test that gets its datagrams goes on at once.
constexpr std::chrono::milliseconds kWait(5000);

// The raw bytes are kept beside the decoded form because media and RTCP arrive on the same socket
// as signalling; test msg before using it.
struct Datagram {
    Bytes bytes;
    uint16_t from_port = 0;
    std::optional<Message> msg;
};

// Owns its descriptor until destruction, so pass it by reference: a copy would close the same
// descriptor again.
class RawClient {
public:
    RawClient() {
        fd_ = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        // The port stays zero in the bind, so the kernel picks a free one, and getsockname reads
        // it back.
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof(a);
        bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof(a));
        getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
        port_ = ntohs(a.sin_port);
    }
    ~RawClient() { close(fd_); }

    uint16_t port() const { return port_; }
    Endpoint endpoint() const { return Endpoint{"127.0.0.1", port_}; }

    void Send(uint16_t to, const Bytes& b) const {
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        a.sin_port = htons(to);
        sendto(fd_, b.data(), b.size(), 0, reinterpret_cast<sockaddr*>(&a), sizeof(a));
    }

    // Gives nothing on a timeout or a socket error. A datagram longer than 4096 bytes is cut to
    // that size.
    std::optional<Datagram> Recv(std::chrono::milliseconds timeout = kWait) const {
        pollfd p{fd_, POLLIN, 0};
        if (poll(&p, 1, static_cast<int>(timeout.count())) <= 0) return std::nullopt;
        uint8_t buf[4096];
        sockaddr_in from{};
        socklen_t len = sizeof(from);
        ssize_t n = recvfrom(fd_, buf, sizeof(buf), 0, reinterpret_cast<sockaddr*>(&from), &len);
        if (n < 0) return std::nullopt;
        Datagram d;
        d.bytes.assign(buf, buf + n);
        d.from_port = ntohs(from.sin_port);
        d.msg = DecodeSignalling(d.bytes.data(), d.bytes.size(), nullptr);
        return d;
    }

private:
    int fd_ = -1;
    uint16_t port_ = 0;
};

}  // namespace testsfu
