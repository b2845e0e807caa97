#pragma once

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

// A small HTTP/1.1 server on 127.0.0.1 for the HTTP function tests: it records every
// request and answers each with one scripted reply, then closes the connection.
class LoopbackHttpServer {
public:
    struct Request {
        std::string request_line;
        std::vector<std::string> header_lines;  // raw, without CRLF
        std::string body;
    };

    LoopbackHttpServer();
    ~LoopbackHttpServer();

    int port() const { return port_; }
    std::string Url(const std::string& path = "/") const;
    void SetReply(int status, const std::string& body);
    // Waits up to ten seconds for the n-th request; false when it does not come.
    bool WaitForRequests(size_t n);
    std::vector<Request> Requests();

private:
    void Serve();
    void Handle(int fd);

    int listen_fd_ = -1;
    int port_ = 0;
    std::atomic<bool> stop_{false};
    std::thread thread_;
    std::mutex mutex_;
    std::condition_variable cond_;
    int status_ = 200;
    std::string body_;
    std::vector<Request> requests_;
};

// Header lines (name and value) as the server saw them; empty when absent.
std::vector<std::string> LinesNamed(const LoopbackHttpServer::Request& r, const std::string& name);
