/*
 * Answers text requests on a loopback UDP socket, unwrapping content keys and reporting stream
 * counters. WrapKey encrypts a content key under the master key, and Answer reverses that when the
 * wrapped text comes back in a request. Start binds the socket and launches a thread in which Run
 * passes each datagram to Answer and returns the reply to its sender. Stop joins that thread
 * before closing the socket, and both Start and the destructor go through it.
 */
#include "testsfu/key_service.h"

#include <arpa/inet.h>
#include <mbedtls/aes.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>

namespace testsfu {

namespace {

std::string Hex(const uint8_t* p, size_t n) {
    static const char kDigits[] = "0123456789abcdef";
    std::string out;
    for (size_t i = 0; i < n; ++i) {
        out += kDigits[p[i] >> 4];
        out += kDigits[p[i] & 15];
    }
    return out;
}

// An odd length or a non-hex character is refused; `out` may then hold the bytes read so far, so
// use it only on success.
bool Unhex(const std::string& text, std::vector<uint8_t>* out) {
    auto nibble = [](char c) {
        if (c >= '0' && c <= '9') return c - '0';
        if (c >= 'a' && c <= 'f') return c - 'a' + 10;
        if (c >= 'A' && c <= 'F') return c - 'A' + 10;
        return -1;
    };
    if (text.size() % 2 != 0) return false;
    out->clear();
    for (size_t i = 0; i < text.size(); i += 2) {
        const int hi = nibble(text[i]);
        const int lo = nibble(text[i + 1]);
        if (hi < 0 || lo < 0) return false;
        out->push_back(static_cast<uint8_t>(hi * 16 + lo));
    }
    return true;
}

// Every byte is escaped, even printable ones, so 0x41 becomes "%41" and binary keys survive as
// text. The buffer holds exactly '%', two digits and the terminator.
std::string PercentEncode(const std::vector<uint8_t>& key) {
    std::string out;
    char buf[4];
    for (uint8_t b : key) {
        std::snprintf(buf, sizeof(buf), "%%%02X", b);
        out += buf;
    }
    return out;
}

}  // namespace

std::vector<uint8_t> RandomKey() {
    std::vector<uint8_t> key(16);
    std::ifstream in("/dev/urandom", std::ios::binary);
    // A short read also fails here, so a partly filled key is never returned.
    if (!in.read(reinterpret_cast<char*>(key.data()), static_cast<std::streamsize>(key.size()))) {
        key.clear();
    }
    return key;
}

KeyService::KeyService(std::vector<uint8_t> master) : mMaster(std::move(master)) {}

// The thread uses this object and a joinable std::thread may not be destroyed, so it has to end
// first.
KeyService::~KeyService() { Stop(); }

// Both the key and the master must be 16 bytes for the text to carry the key; callers check this
// beforehand.
std::string KeyService::WrapKey(const std::vector<uint8_t>& key) const {
    uint8_t wrapped[16] = {};
    if (key.size() == 16 && mMaster.size() == 16) {
        mbedtls_aes_context aes;
        mbedtls_aes_init(&aes);
        mbedtls_aes_setkey_enc(&aes, mMaster.data(), 128);
        // The key is exactly one AES block, so a single ECB call covers it with no padding or
        // chaining.
        mbedtls_aes_crypt_ecb(&aes, MBEDTLS_AES_ENCRYPT, key.data(), wrapped);
        mbedtls_aes_free(&aes);
    }
    const uint8_t iv[16] = {};  // the stream's cipher starts every unit from a zero IV
    return "key=" + Hex(wrapped, 16) + ";IV=" + Hex(iv, 16);
}

// Start runs this on the service thread, so the stats callback is called there too and must
// tolerate running beside the owner's thread.
std::string KeyService::Answer(const std::string& request) const {
    if (request == "stats") return mStats ? mStats() : std::string();
    if (request.rfind("key ", 0) != 0) return "error unknown request";
    if (mMaster.size() != 16) return "error the key service has no master key";
    const size_t info = request.find(";KeyInfo:");
    if (info == std::string::npos) return "error no KeyInfo in the fetch text";
    // The search starts at the KeyInfo part so that an earlier "key=", for instance inside the
    // Msid, is not picked up.
    const size_t key = request.find("key=", info);
    if (key == std::string::npos) return "error no key= in the key info";
    size_t end = request.find(';', key);
    // The key may be the last field; its value then runs to the end of the request.
    if (end == std::string::npos) end = request.size();
    std::vector<uint8_t> wrapped;
    if (!Unhex(request.substr(key + 4, end - key - 4), &wrapped) || wrapped.size() != 16) {
        return "error the wrapped key is not 32 hex digits";
    }
    std::vector<uint8_t> plain(16);
    mbedtls_aes_context aes;
    mbedtls_aes_init(&aes);
    mbedtls_aes_setkey_dec(&aes, mMaster.data(), 128);
    mbedtls_aes_crypt_ecb(&aes, MBEDTLS_AES_DECRYPT, wrapped.data(), plain.data());
    mbedtls_aes_free(&aes);
    return "ok " + PercentEncode(plain);
}

bool KeyService::Start(uint16_t port, StatsFn stats, std::string* error) {
    // Ending any earlier run first means mStats and mSocket are not replaced while a thread still
    // uses them.
    Stop();
    if (mMaster.size() != 16) {
        *error = "the key service needs a 16-byte master key";
        return false;
    }
    mStats = std::move(stats);
    mSocket = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in addr = {};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof(addr);
    // getsockname reads back the bound address, which is how port() learns the real number when
    // port 0 was requested.
    if (mSocket < 0 || bind(mSocket, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0 ||
        getsockname(mSocket, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
        *error = std::string("query port ") + std::to_string(port) + ": " + std::strerror(errno);
        if (mSocket >= 0) close(mSocket);
        mSocket = -1;
        return false;
    }
    mPort = ntohs(addr.sin_port);
    // Stop left the flag set, so it must be cleared before the thread starts or Run would return
    // at once.
    mStop = false;
    mThread = std::thread([this] { Run(); });
    return true;
}

// The socket is closed only after the join, since Run would otherwise poll a closed or reused
// descriptor. Calling this twice, or before Start, does nothing harmful.
void KeyService::Stop() {
    mStop = true;
    if (mThread.joinable()) mThread.join();
    if (mSocket >= 0) close(mSocket);
    mSocket = -1;
}

void KeyService::Run() {
    std::vector<char> buf(4096);
    while (!mStop) {
        pollfd p = {mSocket, POLLIN, 0};
        // The timeout bounds how long Stop waits for an idle thread to about 100 ms; timeouts and
        // poll errors both go back to the flag check.
        if (poll(&p, 1, 100) <= 0) continue;
        sockaddr_in from = {};
        socklen_t len = sizeof(from);
        const ssize_t n =
            recvfrom(mSocket, buf.data(), buf.size(), 0, reinterpret_cast<sockaddr*>(&from), &len);
        // An empty datagram gets no reply, and one longer than the buffer is cut to 4096 bytes.
        if (n <= 0) continue;
        const std::string reply = Answer(std::string(buf.data(), static_cast<size_t>(n)));
        sendto(mSocket, reply.data(), reply.size(), 0, reinterpret_cast<sockaddr*>(&from), len);
    }
}

}  // namespace testsfu
