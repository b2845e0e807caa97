#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace vexqorm {
class EngineServiceContext;
}

namespace Plexa {

// Host cipher callbacks.
typedef void* (*AesAllocContextFn)();
// 0 = success.
typedef int (*AesInitFn)(void* context, const uint8_t* key, int keyLength);
// Decrypts length bytes (a multiple of 16) from in to out, called with in == out. The IV buffer
// is zeroed by the caller per video unit and audio frame; the callback may chain through it.
typedef int (*AesDecryptFn)(void* context, const uint8_t* in, uint8_t* out, int length,
                            uint8_t* iv);
typedef void (*AesFreeFn)(void* context);

// Decrypts the media of one stream kind in place through the host's cipher, with the keys its
// connection holds in the key store. Used by one thread.
class AesDec {
public:
    enum Result {
        kOk = 0,
        // A cipher callback is missing, or a video frame's units cannot be delimited.
        kNoCipher = -1,
        kNoPlaintextKey = -2,
        kNoData = -3,
        kUnknownKey = -4,
        kContextFailed = -5,
        // The restored frame is longer than the caller's buffer; the buffer is left unchanged.
        kNoRoom = -6,
    };

    // The last call wins for every decryptor of the process. A decryptor keeps using the set
    // its current context was made with until it makes a new one.
    static void SetFunc(void* create, void* init, void* decrypt, void* free);

    // `connection`: the engine context whose keys decrypt this stream.
    explicit AesDec(vexqorm::EngineServiceContext* connection);
    virtual ~AesDec();
    AesDec(const AesDec&) = delete;
    AesDec& operator=(const AesDec&) = delete;

    // kind 1: an H.264 Annex-B frame; any other kind: an AAC frame. Removing the encryption
    // can change a video frame's length (its escapes are restored for the plaintext); the new
    // length goes to *outLength. A video frame that would grow gives kNoRoom: use the vector
    // form for video.
    int Decrypt(const std::string& msid, uint8_t* data, int length, uint8_t keyId, int kind,
                int* outLength = nullptr);
    // The same on a buffer that takes the decrypted frame's exact length.
    int Decrypt(const std::string& msid, std::vector<uint8_t>& frame, uint8_t keyId, int kind);

private:
    struct CipherSet {
        AesAllocContextFn create = nullptr;
        AesInitFn init = nullptr;
        AesDecryptFn decrypt = nullptr;
        AesFreeFn free = nullptr;
    };

    static CipherSet CurrentSet();
    // 0, or the code to return, with `out` holding the result of a video frame.
    int DecryptInto(const std::string& msid, uint8_t* data, int length, uint8_t keyId, int kind,
                    std::vector<uint8_t>& out);
    int PrepareContext(const std::string& msid, int keyId, const CipherSet& set);
    void ReleaseContext();
    int DecryptVideo(const uint8_t* data, int length, std::vector<uint8_t>& out);
    void DecryptAudio(uint8_t* data, int length);
    void DecryptSlice(std::vector<uint8_t>& unit);

    vexqorm::EngineServiceContext* mConnection;
    void* mContext;
    int mKeyId;
    std::string mIv;
    // The callbacks the context was made with; it is only ever used and freed through them.
    CipherSet mSet;
};

}  // namespace Plexa
