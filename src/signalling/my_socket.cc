/*
 * Wraps one IPv4 socket whose system calls return at once, and builds bounded or repeated waiting
 * on top by trying, sleeping briefly and trying again. Create opens the descriptor and has to come
 * first, since the other operations refuse to run while mFd is -1. A TCP server then goes through
 * Bind, Listen and Accept, and a TCP client through Connect, before Send and Recv; UDP uses SendTo
 * with RecvFrom or RecvBatch. Results are told apart by return value, and in places by errno,
 * which must be read before another call changes it.
 */
#include "signalling/my_socket.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/tcp.h>
#include <sys/select.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "osal/osal.h"

namespace {

// POSIX allows the two codes to differ, so both are tested. They mean "nothing to do yet", not a
// failed socket.
bool WouldBlock(int error) { return error == EAGAIN || error == EWOULDBLOCK; }

// Reads the flags first and adds to them, because F_SETFL replaces the whole set.
bool SetNonBlocking(int fd) {
    const int flags = fcntl(fd, F_GETFL, 0);
    return flags != -1 && fcntl(fd, F_SETFL, flags | O_NONBLOCK) != -1;
}

}  // namespace

MySocket::MySocket(bool tcp) : mFd(-1), mTcp(tcp), mAddress{}, mNoDelay(1) {}

// A virtual call made in a destructor stays at this level, so an overriding Close in a derived
// class does not run from here.
MySocket::~MySocket() { Close(); }

// Needs an object without an open socket, because mFd is overwritten here.
int MySocket::Create() {
    mFd = mTcp ? socket(AF_INET, SOCK_STREAM, 0) : socket(AF_INET, SOCK_DGRAM, IPPROTO_UDP);
    if (mFd < 0) {
        mFd = -1;
        return -1;
    }
    // Non-blocking: every wait below is a poll with its own time-out, so no thread is ever
    // stuck inside a socket call while the connection is being shut down.
    if (!SetNonBlocking(mFd)) {
        Close();
        return -1;
    }
    if (mTcp) {
        const int one = 1;
        // Has to be set before Bind, where it takes effect: it lets a server take its port again
        // while old connections are still in TIME_WAIT.
        if (setsockopt(mFd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one)) != 0) {
            Close();
            return -1;
        }
        if (mNoDelay != 0 && setsockopt(mFd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one)) != 0) {
            return -1;
        }
    }
    return 0;
}

void MySocket::Close() {
    if (mFd != -1) {
        close(mFd);
        // Makes a second Close harmless; the system may already have given the old number to
        // another file, which must not be closed here.
        mFd = -1;
    }
}

// Any non-zero loopback limits the socket to this machine; 0 listens on every interface. With port
// 0 the system picks one, and mAddress keeps the 0.
int MySocket::Bind(int port, int loopback) {
    if (!IsValid()) {
        return -1;
    }
    mAddress = sockaddr_in{};
    mAddress.sin_family = AF_INET;
    mAddress.sin_addr.s_addr = htonl(loopback != 0 ? INADDR_LOOPBACK : INADDR_ANY);
    mAddress.sin_port = htons(static_cast<uint16_t>(port));
    return bind(mFd, reinterpret_cast<const sockaddr*>(&mAddress), sizeof(mAddress)) == 0 ? 0 : -1;
}

int MySocket::Listen() const {
    if (!IsValid() || !mTcp) {
        return -1;
    }
    return listen(mFd, 1000) == 0 ? 0 : -1;
}

int MySocket::Accept(MySocket& out) const {
    if (!IsValid() || !mTcp) {
        return -1;
    }
    const int64_t start = OS_GetTickCount();
    while (true) {
        sockaddr_in peer{};
        socklen_t length = sizeof(peer);
        const int fd = accept(mFd, reinterpret_cast<sockaddr*>(&peer), &length);
        if (fd >= 0) {
            // Linux does not pass O_NONBLOCK on to an accepted socket, so it is set again; without
            // it Recv could block past its limit.
            if (!SetNonBlocking(fd)) {
                close(fd);
                return -1;
            }
            // Whatever socket out held is closed before it takes the new one. Its mTcp stays as
            // constructed, so out must have been made as a TCP socket or its Recv will refuse to
            // run.
            out.Close();
            out.mFd = fd;
            out.mAddress = peer;
            return 0;
        }
        // The listening socket does not block, so a missing peer is waited for by polling, and
        // for 2 s at most.
        if (!WouldBlock(errno) || OS_GetTickCount() - start >= 2000) {
            return -1;
        }
        OS_Sleep(50);
    }
}

int MySocket::Connect(const char* ip, int port) {
    if (!IsValid() || ip == nullptr) {
        return -1;
    }
    mAddress = sockaddr_in{};
    mAddress.sin_family = AF_INET;
    // Takes numeric addresses only, so a host name has to be resolved before this call.
    if (inet_aton(ip, &mAddress.sin_addr) == 0) {
        return -1;
    }
    mAddress.sin_port = htons(static_cast<uint16_t>(port));
    if (connect(mFd, reinterpret_cast<const sockaddr*>(&mAddress), sizeof(mAddress)) == 0) {
        return 0;
    }
    if (errno != EINPROGRESS && !WouldBlock(errno)) {
        return -1;
    }
    // A connect in progress is given 11 rounds of up to 500 ms, bounding it at about 5.5 s.
    for (int attempt = 0; attempt < 11; ++attempt) {
        fd_set readable;
        fd_set writable;
        // select overwrites both sets, and on Linux the time-out too, so they are rebuilt in each
        // round.
        FD_ZERO(&readable);
        FD_ZERO(&writable);
        FD_SET(mFd, &readable);
        FD_SET(mFd, &writable);
        timeval timeout{0, 500 * 1000};
        const int ready = select(mFd + 1, &readable, &writable, nullptr, &timeout);
        if (ready < 0) {
            return -1;
        }
        if (ready == 0) {
            OS_Sleep(10);
            continue;
        }
        int error = 0;
        socklen_t length = sizeof(error);
        // A ready socket only means the attempt has ended, since a refused connect is reported as
        // writable as well. SO_ERROR holds the outcome: 0 when connected, otherwise a positive
        // code such as ECONNREFUSED.
        if (getsockopt(mFd, SOL_SOCKET, SO_ERROR, &error, &length) != 0) {
            return -1;
        }
        return error;
    }
    return -1;
}

int MySocket::SendTo(const sockaddr_in* to, const void* data, int length) {
    if (!IsValid() || to == nullptr || data == nullptr || length < 0) {
        return -1;
    }
    // MSG_NOSIGNAL: a closed peer must give an error here, not a SIGPIPE to the host process.
    return static_cast<int>(sendto(mFd, data, static_cast<size_t>(length), MSG_NOSIGNAL,
                                   reinterpret_cast<const sockaddr*>(to), sizeof(*to)));
}

// A datagram longer than size is cut and its rest is lost. On failure from is still written, with
// a zeroed address, so check the result before using it.
int MySocket::RecvFrom(sockaddr_in* from, void* buffer, int size) {
    if (!IsValid() || mTcp || buffer == nullptr || size <= 0) {
        return -1;
    }
    sockaddr_in source{};
    socklen_t length = sizeof(source);
    const int received = static_cast<int>(recvfrom(mFd, buffer, static_cast<size_t>(size), 0,
                                                   reinterpret_cast<sockaddr*>(&source), &length));
    if (from != nullptr) {
        *from = source;
    }
    return received;
}

int MySocket::RecvBatch(Datagram* datagrams, int count) {
    if (!IsValid() || mTcp || datagrams == nullptr || count <= 0) {
        return -1;
    }
    // The arrays below have kMaxBatch slots, so a request for 40 reads at most 16 and the caller
    // has to call again for the rest.
    count = count > kMaxBatch ? kMaxBatch : count;
    mmsghdr headers[kMaxBatch] = {};
    iovec parts[kMaxBatch] = {};
    for (int i = 0; i < count; ++i) {
        parts[i].iov_base = datagrams[i].buffer;
        parts[i].iov_len = static_cast<size_t>(datagrams[i].size);
        headers[i].msg_hdr.msg_iov = &parts[i];
        headers[i].msg_hdr.msg_iovlen = 1;
        headers[i].msg_hdr.msg_name = &datagrams[i].from;
        headers[i].msg_hdr.msg_namelen = sizeof(datagrams[i].from);
    }
    const int received = recvmmsg(mFd, headers, static_cast<unsigned>(count), 0, nullptr);
    if (received < 0) {
        // An empty queue gives 0 here, whereas RecvFrom gives -1 and leaves errno to tell the
        // difference.
        return WouldBlock(errno) ? 0 : -1;
    }
    // Only the slots that were filled get a length; later ones keep their old value, so callers
    // must stop at the returned count.
    for (int i = 0; i < received; ++i) {
        datagrams[i].length = static_cast<int>(headers[i].msg_len);
    }
    return received;
}

int MySocket::Send(const void* data, int length) const {
    if (!IsValid() || data == nullptr || length < 0) {
        return -1;
    }
    // The socket does not block, so a full send buffer takes only part of the data; the rest is
    // offered again after a short pause until all of it is gone.
    const char* bytes = static_cast<const char*>(data);
    // Offset of the first unsent byte: if 3000 of 5000 bytes are taken, the next round offers 2000
    // from offset 3000. When -1 is returned, part of the data may already have gone out.
    int sent = 0;
    while (sent < length) {
        const ssize_t n = send(mFd, bytes + sent, static_cast<size_t>(length - sent), MSG_NOSIGNAL);
        if (n < 0) {
            if (!WouldBlock(errno)) {
                return -1;
            }
            OS_Sleep(5);
        } else if (n == 0) {
            OS_Sleep(10);
        } else {
            sent += static_cast<int>(n);
        }
    }
    return length;
}

int MySocket::Recv(void* buffer, int size) const {
    if (!IsValid() || !mTcp || buffer == nullptr || size <= 0) {
        return -1;
    }
    const int64_t start = OS_GetTickCount();
    while (true) {
        const ssize_t n = recv(mFd, buffer, static_cast<size_t>(size), 0);
        if (n > 0) {
            return static_cast<int>(n);
        }
        // For TCP, 0 bytes means the peer has closed its side, so it is treated as a loss and not
        // as silence.
        if (n == 0 || !WouldBlock(errno)) {
            return -1;
        }
        // 0 after about 400 ms without data, unlike -1 for a closed or failed socket, so a caller
        // tells a quiet peer from a lost one.
        if (OS_GetTickCount() - start > 399) {
            return 0;
        }
        OS_Sleep(5);
    }
}

// A negative limit switches the time check off, leaving data, a close or an error as the ways out.
int MySocket::Peek(void* buffer, int size) const { return Peek(buffer, size, -1); }

int MySocket::Peek(void* buffer, int size, int timeout_ms) const {
    if (!IsValid() || buffer == nullptr || size <= 0) {
        return -1;
    }
    const int64_t start = OS_GetTickCount();
    while (true) {
        const ssize_t n = recv(mFd, buffer, static_cast<size_t>(size), MSG_PEEK);
        if (n > 0) {
            return static_cast<int>(n);
        }
        if (n == 0 || !WouldBlock(errno)) {
            return -1;
        }
        // A time-out gives -1, the same as a closed or failed socket, unlike the 0 of Recv.
        if (timeout_ms >= 0 && OS_GetTickCount() - start > timeout_ms) {
            return -1;
        }
        OS_Sleep(5);
    }
}
