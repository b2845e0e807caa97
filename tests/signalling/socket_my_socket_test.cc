// The socket wrapper on loopback: UDP reads that never wait, and the TCP path.

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "signalling/my_socket.h"

namespace {

// Exercises the socket wrapper against the real loopback interface, with both ends in one thread.
// Receivers bind to port 0 so that the kernel picks a free port; the helpers read that port back
// and build the address to send to. UDP reads return at once, so tests wait with poll before
// reading. Operations of the wrong socket type, or on a socket not yet created, are expected to
// return -1.
int LocalPort(const MySocket& socket) {
    sockaddr_in address{};
    socklen_t length = sizeof(address);
    getsockname(socket.fd(), reinterpret_cast<sockaddr*>(&address), &length);
    return ntohs(address.sin_port);
}

// The socket must already be bound, since its port is read here; an unbound one would give port 0.
sockaddr_in LoopbackTo(const MySocket& socket) {
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    to.sin_port = htons(static_cast<uint16_t>(LocalPort(socket)));
    return to;
}

// True once a datagram waits, within 2 s.
bool WaitReadable(const MySocket& socket) {
    // The read calls do not wait, so a read straight after a send could miss the datagram. A
    // timeout or a poll error counts as not readable.
    pollfd one{socket.fd(), POLLIN, 0};
    return poll(&one, 1, 2000) == 1;
}

TEST(MySocket, UdpReadReturnsAtOnceWhenNothingWaits) {
    MySocket socket(false);
    char buffer[16];
    sockaddr_in from{};
    // Before Create there is no descriptor to read from, so this fails for a different reason than
    // the read below.
    EXPECT_EQ(-1, socket.RecvFrom(&from, buffer, sizeof(buffer)));
    ASSERT_EQ(0, socket.Create());
    EXPECT_TRUE(socket.IsValid());
    // Cleared first so that a value left by an earlier call can't satisfy the EAGAIN check.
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
    const sockaddr_in to = LoopbackTo(receiver);
    ASSERT_EQ(5, sender.SendTo(&to, "hello", 5));
    char buffer[16] = {};
    sockaddr_in from{};
    ASSERT_TRUE(WaitReadable(receiver));
    ASSERT_EQ(5, receiver.RecvFrom(&from, buffer, sizeof(buffer)));
    EXPECT_EQ(0, std::memcmp("hello", buffer, 5));
    // Both sides are in network byte order, so they compare without conversion.
    EXPECT_EQ(htonl(INADDR_LOOPBACK), from.sin_addr.s_addr);
}

// Batched reads take what waits in order, no more than the slots given each; a datagram longer
// than its slot is cut to it, as a single read cuts it.
TEST(MySocket, UdpBatchReadTakesTheWaitingDatagramsInOrder) {
    MySocket receiver(false);
    ASSERT_EQ(0, receiver.Create());
    ASSERT_EQ(0, receiver.Bind(0, 1));
    MySocket::Datagram none[1];
    // An empty queue gives 0 for a batch read, where the single read returns -1.
    EXPECT_EQ(0, receiver.RecvBatch(none, 1));
    MySocket sender(false);
    ASSERT_EQ(0, sender.Create());
    // Binding fixes the sender's port, which is compared with the source address of each datagram
    // below.
    ASSERT_EQ(0, sender.Bind(0, 1));
    const sockaddr_in to = LoopbackTo(receiver);
    const std::string texts[] = {"one", "two", "three", "a datagram longer than its slot"};
    for (const std::string& text : texts) {
        ASSERT_EQ(static_cast<int>(text.size()),
                  sender.SendTo(&to, text.data(), static_cast<int>(text.size())));
    }

    std::vector<std::string> read;
    char buffers[2][8] = {};
    MySocket::Datagram slots[2];
    for (int i = 0; i < 2; ++i) {
        slots[i].buffer = buffers[i];
        slots[i].size = sizeof(buffers[i]);
    }
    // Four datagrams and two slots take at least two rounds. If one is lost, the wait runs out and
    // the comparison below fails instead of the loop hanging.
    while (read.size() < 4 && WaitReadable(receiver)) {
        const int received = receiver.RecvBatch(slots, 2);
        ASSERT_GE(received, 1);
        ASSERT_LE(received, 2);
        for (int i = 0; i < received; ++i) {
            // The received bytes carry no terminator, so the text has to be built from the
            // reported length.
            read.emplace_back(buffers[i], static_cast<size_t>(slots[i].length));
            EXPECT_EQ(htons(static_cast<uint16_t>(LocalPort(sender))), slots[i].from.sin_port);
        }
    }
    // The last text has 31 characters and its slot 8 bytes, which leaves "a datagr".
    const std::vector<std::string> expected = {"one", "two", "three", "a datagr"};
    EXPECT_EQ(expected, read);
    // The 23 bytes cut off are dropped with their datagram and do not come back as another read.
    EXPECT_EQ(0, receiver.RecvBatch(slots, 2));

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
    // Never created, so even the calls that suit a TCP socket fail.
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
    // The kernel completes the handshake from the listen queue, so Connect can return before
    // Accept is called in this same thread.
    ASSERT_EQ(0, client.Connect("127.0.0.1", LocalPort(server)));
    MySocket peer(true);
    ASSERT_EQ(0, server.Accept(peer));
    ASSERT_TRUE(peer.IsValid());

    // Nothing sent yet: Recv gives up with 0, Peek with its limit with -1.
    char buffer[16] = {};
    EXPECT_EQ(0, peer.Recv(buffer, sizeof(buffer)));
    EXPECT_EQ(-1, peer.Peek(buffer, sizeof(buffer), 20));
    ASSERT_EQ(4, client.Send("ping", 4));
    // Peek leaves the bytes queued, so the Recv after it returns the same four.
    EXPECT_EQ(4, peer.Peek(buffer, sizeof(buffer)));
    EXPECT_EQ(4, peer.Recv(buffer, sizeof(buffer)));
    EXPECT_EQ(0, std::memcmp("ping", buffer, 4));

    // The peer is gone: sending fails with an error instead of a signal.
    peer.Close();
    int result = 0;
    // The first sends after the peer has closed can still succeed, because the error appears only
    // once the reset has come back. Hence up to 50 tries, ending at the first -1. A raised SIGPIPE
    // would by default end the test process.
    for (int i = 0; i < 50 && result != -1; ++i) {
        result = client.Send("data", 4);
    }
    EXPECT_EQ(-1, result);
    // The only connection was accepted above, so with none pending Accept reports -1.
    MySocket none(true);
    EXPECT_EQ(-1, server.Accept(none));
}

}  // namespace
