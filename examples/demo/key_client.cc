/*
 * Talks to a text query service over loopback UDP, one datagram each way. FetchKey checks the
 * fetch text, sends it through Ask and rebuilds the reply as key text. On a failure that is
 * reported, the output string carries the reason instead of a result.
 */
#include "demo/key_client.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <vector>

namespace demo {

bool QueryClient::Ask(const std::string& request, std::string* answer, int timeout_ms) const {
    // A new socket for each request gets its own local port, so a late answer to an earlier
    // request is not taken for this one.
    const int fd = socket(AF_INET, SOCK_DGRAM, 0);
    if (fd < 0) {
        *answer = "no socket";
        return false;
    }
    sockaddr_in to = {};
    to.sin_family = AF_INET;
    to.sin_port = htons(mPort);
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bool ok = false;
    if (sendto(fd, request.data(), request.size(), 0, reinterpret_cast<sockaddr*>(&to),
               sizeof(to)) == static_cast<ssize_t>(request.size())) {
        pollfd p = {fd, POLLIN, 0};
        if (poll(&p, 1, timeout_ms) > 0) {
            // Larger than the biggest UDP payload over IPv4 (65507 bytes), so no answer is cut
            // off.
            std::vector<char> buf(65536);
            const ssize_t n = recv(fd, buf.data(), buf.size(), 0);
            if (n >= 0) {
                answer->assign(buf.data(), static_cast<size_t>(n));
                ok = true;
            }
        } else {
            *answer = "no answer from the query port " + std::to_string(mPort);
        }
    } else {
        *answer = "cannot send to the query port";
    }
    close(fd);
    return ok;
}

bool QueryClient::FetchKey(const std::string& fetch_text, std::string* key_text,
                           std::string* why) const {
    const size_t info = fetch_text.find(";KeyInfo:");
    // rfind with position 0 tests only the start of the text, so this is a prefix check.
    if (fetch_text.rfind("Msid:", 0) != 0 || info == std::string::npos) {
        *why = "the key fetch message is not \"Msid:...;KeyID:...;KeyInfo:...\"";
        return false;
    }
    std::string answer;
    if (!Ask("key " + fetch_text, &answer)) {
        *why = answer;
        return false;
    }
    // "ok " is three characters long, which is why the key is taken from index 3 on.
    if (answer.rfind("ok ", 0) != 0) {
        *why = "the key service said: " + answer;
        return false;
    }
    *key_text = fetch_text.substr(0, info) + ";Plaintext:" + answer.substr(3);
    return true;
}

}  // namespace demo
