#pragma once

// One non-blocking IPv4 socket: UDP for the signalling connection, and a TCP client and
// server path.

#include <netinet/in.h>

class MySocket {
public:
    // One slot of a batched read: the caller's buffer in, the datagram's length and sender out.
    struct Datagram {
        void* buffer = nullptr;
        int size = 0;
        int length = 0;
        sockaddr_in from{};
    };
    // The most slots one RecvBatch call fills.
    static constexpr int kMaxBatch = 16;

    explicit MySocket(bool tcp);
    virtual ~MySocket();
    MySocket(const MySocket&) = delete;
    MySocket& operator=(const MySocket&) = delete;

    bool IsValid() const { return mFd != -1; }
    int fd() const { return mFd; }

    // 0, or -1 when the socket cannot be opened or made non-blocking.
    virtual int Create();
    virtual void Close();
    virtual int Bind(int port, int loopback);
    virtual int Listen() const;
    // Waits up to 2000 ms for a connection; the new socket and peer address go to out.
    virtual int Accept(MySocket& out) const;
    // 0 when connected, the pending socket error (positive), or -1.
    virtual int Connect(const char* ip, int port);
    virtual int SendTo(const sockaddr_in* to, const void* data, int length);
    // UDP only; -1 with EWOULDBLOCK when nothing waits.
    virtual int RecvFrom(sockaddr_in* from, void* buffer, int size);
    // UDP only: reads the datagrams that wait, up to count (at most kMaxBatch), in one call, so
    // that a burst costs one system call. How many were read, 0 when nothing waits, or -1.
    // Not virtual: the virtual operations keep their slots.
    int RecvBatch(Datagram* datagrams, int count);
    virtual int Send(const void* data, int length) const;
    // 0 when nothing arrived within 400 ms; -1 when the peer closed or on error.
    virtual int Recv(void* buffer, int size) const;
    // Reads without consuming; waits without end, or up to a non-negative limit.
    virtual int Peek(void* buffer, int size) const;
    virtual int Peek(void* buffer, int size, int timeout_ms) const;

private:
    int mFd;
    bool mTcp;
    sockaddr_in mAddress;
    int mNoDelay;
};
