/*
 * Runs one thread that takes connections one at a time, reads a single request from each, records
 * it and sends the reply set at that moment. Tests read the records and change the reply from
 * their own thread, so mutex_ guards both, while the atomic stop_ is checked at least every 50 ms
 * when nothing arrives. A request is recorded before its reply goes out, so a client that has its
 * answer can rely on finding the record.
 */
#include "loopback_http_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <strings.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>

LoopbackHttpServer::LoopbackHttpServer() {
    listen_fd_ = socket(AF_INET, SOCK_STREAM, 0);
    int one = 1;
    setsockopt(listen_fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
    // The port stays 0, so the system picks a free one, which getsockname reads back below.
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof(addr));
    listen(listen_fd_, 16);
    socklen_t len = sizeof(addr);
    getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    // Started last, because the thread uses listen_fd_ as soon as it runs.
    thread_ = std::thread([this] { Serve(); });
}

LoopbackHttpServer::~LoopbackHttpServer() {
    // The flag ends both polling loops, and the join comes before the close so that the thread
    // cannot poll a closed descriptor.
    stop_ = true;
    thread_.join();
    close(listen_fd_);
}

std::string LoopbackHttpServer::Url(const std::string& path) const {
    return "http://127.0.0.1:" + std::to_string(port_) + path;
}

void LoopbackHttpServer::SetReply(int status, const std::string& body) {
    std::lock_guard<std::mutex> lock(mutex_);
    status_ = status;
    body_ = body;
}

// Counts from construction on, as the records are never cleared: to wait for a second request,
// pass 2.
bool LoopbackHttpServer::WaitForRequests(size_t n) {
    std::unique_lock<std::mutex> lock(mutex_);
    return cond_.wait_for(lock, std::chrono::seconds(10), [&] { return requests_.size() >= n; });
}

std::vector<LoopbackHttpServer::Request> LoopbackHttpServer::Requests() {
    std::lock_guard<std::mutex> lock(mutex_);
    return requests_;
}

void LoopbackHttpServer::Serve() {
    while (!stop_) {
        pollfd p{listen_fd_, POLLIN, 0};
        // The timeout lets the loop notice stop_; a blocking accept could keep the destructor's
        // join waiting forever.
        if (poll(&p, 1, 50) <= 0) {
            continue;
        }
        int fd = accept(listen_fd_, nullptr, nullptr);
        if (fd >= 0) {
            Handle(fd);
            close(fd);
        }
    }
}

// A connection that closes or fails before the request is complete leaves no record and gets no
// reply.
void LoopbackHttpServer::Handle(int fd) {
    std::string data;
    char buf[4096];
    size_t head_end = std::string::npos;
    size_t body_len = 0;
    while (!stop_) {
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, 50) <= 0) {
            continue;
        }
        ssize_t n = recv(fd, buf, sizeof(buf), 0);
        if (n <= 0) {
            return;
        }
        data.append(buf, static_cast<size_t>(n));
        if (head_end == std::string::npos) {
            head_end = data.find("\r\n\r\n");
            if (head_end == std::string::npos) {
                continue;
            }
            // The leading CRLF makes only the start of a header line match, and the head_end check
            // rejects the same text inside a body. 17 is the length of the searched string.
            // Without the header the body counts as empty.
            const char* cl = strcasestr(data.c_str(), "\r\nContent-Length:");
            if (cl != nullptr && static_cast<size_t>(cl - data.c_str()) < head_end) {
                body_len = strtoul(cl + 17, nullptr, 10);
            }
        }
        // The 4 covers the blank line's two CRLFs: a head of 100 bytes with a body of 12 is
        // complete at 116.
        if (data.size() >= head_end + 4 + body_len) {
            break;
        }
    }
    if (head_end == std::string::npos) {
        return;
    }
    Request r;
    std::string head = data.substr(0, head_end);
    size_t pos = head.find("\r\n");
    r.request_line = head.substr(0, pos);
    // pos stands on the CRLF before a line, so the line has next - pos - 2 characters. The last
    // one has no CRLF after it within head and runs to the end.
    while (pos != std::string::npos) {
        size_t next = head.find("\r\n", pos + 2);
        r.header_lines.push_back(
            head.substr(pos + 2, next == std::string::npos ? std::string::npos : next - pos - 2));
        pos = next;
    }
    r.body = data.substr(head_end + 4, body_len);
    std::string reply;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        reply = "HTTP/1.1 " + std::to_string(status_) +
                " X\r\nContent-Length: " + std::to_string(body_.size()) +
                "\r\nConnection: close\r\n\r\n" + body_;
        requests_.push_back(r);
    }
    cond_.notify_all();
    size_t sent = 0;
    // send may take only part of the data, hence the loop; MSG_NOSIGNAL keeps a client that has
    // gone away from ending the process with SIGPIPE.
    while (sent < reply.size()) {
        ssize_t n = send(fd, reply.data() + sent, reply.size() - sent, MSG_NOSIGNAL);
        if (n <= 0) {
            break;
        }
        sent += static_cast<size_t>(n);
    }
}

std::vector<std::string> LinesNamed(const LoopbackHttpServer::Request& r, const std::string& name) {
    std::vector<std::string> out;
    for (const auto& line : r.header_lines) {
        // The size check comes first because it keeps the index inside the line. Names match
        // without regard to case.
        if (line.size() > name.size() && line[name.size()] == ':' &&
            strncasecmp(line.c_str(), name.c_str(), name.size()) == 0) {
            out.push_back(line);
        }
    }
    return out;
}
