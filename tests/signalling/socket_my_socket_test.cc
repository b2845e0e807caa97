// The socket wrapper on loopback: UDP reads that never wait, and the TCP path.

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>

#include <cerrno>
#include <cstring>

#include "signalling/my_socket.h"

namespace {

int LocalPort(const MySocket& socket) {
    sockaddr_in address{};
    socklen_t length = sizeof(address);
    getsockname(socket.fd(), reinterpret_cast<sockaddr*>(&address), &length);
    return ntohs(address.sin_port);
}

TEST(MySocket, UdpReadReturnsAtOnceWhenNothingWaits) {
    MySocket socket(false);
    char buffer[16];
    sockaddr_in from{};
    EXPECT_EQ(-1, socket.RecvFrom(&from, buffer, sizeof(buffer)));
    ASSERT_EQ(0, socket.Create());
    EXPECT_TRUE(socket.IsValid());
    errno = 0;
    EXPECT_EQ(-1, socket.RecvFrom(&from, buffer, sizeof(buffer)));
    EXPECT_TRUE(errno == EAGAIN || errno == EWOULDBLOCK);
    socket.Close();
    EXPECT_FALSE(socket.IsValid());
    sockaddr_in to{};
    EXPECT_EQ(-1, socket.SendTo(&to, buffer, 1));
}

TEST(MySocket, UdpDatagramRoundTrip) {
    MySocket receiver(false);
    ASSERT_EQ(0, receiver.Create());
    ASSERT_EQ(0, receiver.Bind(0, 1));
    MySocket sender(false);
    ASSERT_EQ(0, sender.Create());
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    to.sin_port = htons(static_cast<uint16_t>(LocalPort(receiver)));
    ASSERT_EQ(5, sender.SendTo(&to, "hello", 5));
    char buffer[16] = {};
    sockaddr_in from{};
    int received = -1;
    for (int i = 0; i < 200 && received < 0; ++i) {
        received = receiver.RecvFrom(&from, buffer, sizeof(buffer));
        if (received < 0) {
            fd_set readable;
            FD_ZERO(&readable);
            FD_SET(receiver.fd(), &readable);
            timeval wait{0, 10000};
            select(receiver.fd() + 1, &readable, nullptr, nullptr, &wait);
        }
    }
    ASSERT_EQ(5, received);
    EXPECT_EQ(0, std::memcmp("hello", buffer, 5));
    EXPECT_EQ(htonl(INADDR_LOOPBACK), from.sin_addr.s_addr);
}

// One batched read takes what waits, in order, up to the slots given; a datagram longer than
// its slot is cut to it, as a single read cuts it.
TEST(MySocket, UdpBatchReadTakesTheWaitingDatagramsInOrder) {
    MySocket receiver(false);
    ASSERT_EQ(0, receiver.Create());
    ASSERT_EQ(0, receiver.Bind(0, 1));
    MySocket::Datagram none[1];
    EXPECT_EQ(0, receiver.RecvBatch(none, 1));
    MySocket sender(false);
    ASSERT_EQ(0, sender.Create());
    ASSERT_EQ(0, sender.Bind(0, 1));
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    to.sin_port = htons(static_cast<uint16_t>(LocalPort(receiver)));
    const char* texts[] = {"one", "two", "three", "a datagram longer than its slot"};
    for (const char* text : texts) {
        ASSERT_EQ(static_cast<int>(std::strlen(text)),
                  sender.SendTo(&to, text, static_cast<int>(std::strlen(text))));
    }

    char buffers[3][8] = {};
    MySocket::Datagram slots[3];
    for (int i = 0; i < 3; ++i) {
        slots[i].buffer = buffers[i];
        slots[i].size = sizeof(buffers[i]);
    }
    int received = 0;
    for (int i = 0; i < 200 && received == 0; ++i) {
        received = receiver.RecvBatch(slots, 2);
        if (received == 0) {
            fd_set readable;
            FD_ZERO(&readable);
            FD_SET(receiver.fd(), &readable);
            timeval wait{0, 10000};
            select(receiver.fd() + 1, &readable, nullptr, nullptr, &wait);
        }
    }
    // Loopback datagrams are queued by the time the first is readable.
    ASSERT_EQ(2, received);
    EXPECT_EQ(3, slots[0].length);
    EXPECT_EQ(0, std::memcmp("one", buffers[0], 3));
    EXPECT_EQ(0, std::memcmp("two", buffers[1], 3));
    EXPECT_EQ(htons(static_cast<uint16_t>(LocalPort(sender))), slots[1].from.sin_port);
    ASSERT_EQ(2, receiver.RecvBatch(slots, 3));
    EXPECT_EQ(5, slots[0].length);
    EXPECT_EQ(0, std::memcmp("three", buffers[0], 5));
    EXPECT_EQ(8, slots[1].length);
    EXPECT_EQ(0, std::memcmp("a datagr", buffers[1], 8));
    EXPECT_EQ(0, receiver.RecvBatch(slots, 3));

    EXPECT_EQ(-1, receiver.RecvBatch(slots, 0));
    EXPECT_EQ(-1, receiver.RecvBatch(nullptr, 1));
    MySocket tcp(true);
    ASSERT_EQ(0, tcp.Create());
    EXPECT_EQ(-1, tcp.RecvBatch(slots, 1));
}

TEST(MySocket, TcpOnlyAndUdpOnlyOperationsRefuse) {
    MySocket tcp(true);
    ASSERT_EQ(0, tcp.Create());
    char buffer[4];
    sockaddr_in from{};
    EXPECT_EQ(-1, tcp.RecvFrom(&from, buffer, sizeof(buffer)));
    MySocket udp(false);
    ASSERT_EQ(0, udp.Create());
    EXPECT_EQ(-1, udp.Listen());
    EXPECT_EQ(-1, udp.Recv(buffer, sizeof(buffer)));
    MySocket none(true);
    EXPECT_EQ(-1, none.Listen());
    EXPECT_EQ(-1, none.Connect("127.0.0.1", 1));
    EXPECT_EQ(-1, tcp.Connect("not an address", 1));
}

TEST(MySocket, TcpPathConnectsAndNeverRaisesSigpipe) {
    MySocket server(true);
    ASSERT_EQ(0, server.Create());
    ASSERT_EQ(0, server.Bind(0, 1));
    ASSERT_EQ(0, server.Listen());
    MySocket client(true);
    ASSERT_EQ(0, client.Create());
    ASSERT_EQ(0, client.Connect("127.0.0.1", LocalPort(server)));
    MySocket peer(true);
    ASSERT_EQ(0, server.Accept(peer));
    ASSERT_TRUE(peer.IsValid());

    // Nothing sent yet: Recv gives up with 0, Peek with its limit with -1.
    char buffer[16] = {};
    EXPECT_EQ(0, peer.Recv(buffer, sizeof(buffer)));
    EXPECT_EQ(-1, peer.Peek(buffer, sizeof(buffer), 20));
    ASSERT_EQ(4, client.Send("ping", 4));
    EXPECT_EQ(4, peer.Peek(buffer, sizeof(buffer)));
    EXPECT_EQ(4, peer.Recv(buffer, sizeof(buffer)));
    EXPECT_EQ(0, std::memcmp("ping", buffer, 4));

    // The peer is gone: sending fails with an error instead of a signal.
    peer.Close();
    int result = 0;
    for (int i = 0; i < 50 && result != -1; ++i) {
        result = client.Send("data", 4);
    }
    EXPECT_EQ(-1, result);
    MySocket none(true);
    EXPECT_EQ(-1, server.Accept(none));
}

}  // namespace
