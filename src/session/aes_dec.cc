/*
 * Decrypts H.264 and AAC frames by running parts of them through cipher callbacks that the host
 * registers for the whole process. Both Decrypt forms end in DecryptInto, which snapshots the
 * callbacks, makes a new context when the key id or the callbacks have changed, and then takes the
 * video or the audio path. Video is rebuilt unit by unit in a separate vector, since removing and
 * restoring escapes can change its length; audio is decrypted in the caller's buffer. The context
 * lives on between frames, so the key store is asked only when a new one is needed.
 */
#include "session/aes_dec.h"

#include <algorithm>
#include <atomic>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "base/text_utils.h"
#include "osal/osal.h"
#include "session/aes_key_manager.h"

namespace Plexa {

namespace {

std::atomic<AesAllocContextFn> AesAllocContextFunc{nullptr};
std::atomic<AesInitFn> AesInitFunc{nullptr};
std::atomic<AesDecryptFn> AesDecryptFunc{nullptr};
std::atomic<AesFreeFn> AesFreeFunc{nullptr};
// Odd while SetFunc writes, so that a reader never takes half of one set and half of another.
std::atomic<uint32_t> gCipherSetVersion{0};
osal::mutex gCipherSetWriteLock;

constexpr int kVideoKind = 1;
constexpr size_t kBlockSize = 16;
constexpr size_t kIvBufferSize = kBlockSize + 1;
// Slice layout, counted once the escapes are removed: 32 clear bytes, then a 16-byte encrypted
// block and 144 clear bytes in turn, so encrypted blocks start at 32, 192, 352 and so on.
constexpr size_t kSliceClearLead = 32;
constexpr size_t kSliceSkip = 144;
constexpr size_t kAudioClearLead = 16;

template <typename Fn>
Fn AsFunction(void* p) {
    return reinterpret_cast<Fn>(p);
}

// Start code at or after `from`: its position and size (4 recognised before 3); false when
// there is none.
bool FindStartCode(const uint8_t* data, size_t n, size_t from, size_t& pos, size_t& size) {
    for (size_t i = from; i + 3 <= n; ++i) {
        if (data[i] != 0 || data[i + 1] != 0) {
            continue;
        }
        if (i + 4 <= n && data[i + 2] == 0 && data[i + 3] == 1) {
            pos = i;
            size = 4;
            return true;
        }
        if (data[i + 2] == 1) {
            pos = i;
            size = 3;
            return true;
        }
    }
    return false;
}

// Drops every emulation-prevention byte: a 3 after two zeros that is followed by a byte of
// 0 to 3 or ends the unit. The zero count restarts after each dropped byte, so that the byte
// after it can begin the next pair.
std::vector<uint8_t> RemoveEscapes(const uint8_t* unit, size_t n) {
    std::vector<uint8_t> out;
    out.reserve(n);
    // The first byte is read without a check, so n must be at least 1; DecryptVideo rejects empty
    // units before this. Example: 65 00 00 03 01 becomes 65 00 00 01, while 65 00 00 03 04 keeps
    // its 3.
    out.push_back(unit[0]);
    int zeros = 0;
    for (size_t i = 1; i < n; ++i) {
        uint8_t b = unit[i];
        if (zeros >= 2 && b == 3 && (i + 1 == n || unit[i + 1] <= 3)) {
            zeros = 0;
            continue;
        }
        out.push_back(b);
        zeros = b == 0 ? zeros + 1 : 0;
    }
    return out;
}

// The inverse of RemoveEscapes: a 3 before every byte of 0 to 3 that follows two zeros, and
// after two zeros that end the unit.
void AppendWithEscapes(const std::vector<uint8_t>& unit, std::vector<uint8_t>& out) {
    out.push_back(unit[0]);
    int zeros = 0;
    for (size_t i = 1; i < unit.size(); ++i) {
        uint8_t b = unit[i];
        // Example: 65 00 00 00 00 becomes 65 00 00 03 00 00 03. The count restarts at the inserted
        // 3, so the zero after it begins a new pair.
        if (zeros >= 2 && b <= 3) {
            out.push_back(3);
            zeros = 0;
        }
        out.push_back(b);
        zeros = b == 0 ? zeros + 1 : 0;
    }
    if (zeros >= 2) {
        out.push_back(3);
    }
}

void WipeString(std::string& s) {
    std::fill(s.begin(), s.end(), '\0');
    s.clear();
}

}  // namespace

void AesDec::SetFunc(void* create, void* init, void* decrypt, void* free) {
    // Keeps writers apart: two overlapping calls could make the version even while pointers are
    // still being stored.
    std::lock_guard<osal::mutex> lock(gCipherSetWriteLock);
    gCipherSetVersion.fetch_add(1);
    AesAllocContextFunc.store(AsFunction<AesAllocContextFn>(create));
    AesInitFunc.store(AsFunction<AesInitFn>(init));
    AesDecryptFunc.store(AsFunction<AesDecryptFn>(decrypt));
    AesFreeFunc.store(AsFunction<AesFreeFn>(free));
    gCipherSetVersion.fetch_add(1);
}

AesDec::CipherSet AesDec::CurrentSet() {
    CipherSet set;
    for (;;) {
        uint32_t before = gCipherSetVersion.load();
        set.create = AesAllocContextFunc.load();
        set.init = AesInitFunc.load();
        set.decrypt = AesDecryptFunc.load();
        set.free = AesFreeFunc.load();
        // An odd version means a write is under way, a changed one that a write began or ended
        // between the loads. Either way the four pointers may be mixed, so they are read again.
        if ((before & 1) == 0 && gCipherSetVersion.load() == before) {
            return set;
        }
    }
}

AesDec::AesDec(vexqorm::EngineServiceContext* connection)
    : mConnection(connection), mContext(nullptr), mKeyId(0) {}

AesDec::~AesDec() { ReleaseContext(); }

int AesDec::Decrypt(const std::string& msid, uint8_t* data, int length, uint8_t keyId, int kind,
                    int* outLength) {
    std::vector<uint8_t> out;
    int ret = DecryptInto(msid, data, length, keyId, kind, out);
    if (ret != kOk) {
        return ret;
    }
    if (kind == kVideoKind) {
        if (out.size() > static_cast<size_t>(length)) {
            printf("failed Decrypt : frame grows to %zu bytes, buffer %d\n", out.size(), length);
            return kNoRoom;
        }
        memcpy(data, out.data(), out.size());
        // Zeros after the last unit are trailing zeros a decoder skips; nothing of the
        // ciphertext stays behind the frame.
        memset(data + out.size(), 0, static_cast<size_t>(length) - out.size());
        length = static_cast<int>(out.size());
    }
    if (outLength != nullptr) {
        *outLength = length;
    }
    return kOk;
}

int AesDec::Decrypt(const std::string& msid, std::vector<uint8_t>& frame, uint8_t keyId, int kind) {
    if (frame.size() > static_cast<size_t>(INT_MAX)) {
        printf("failed Decrypt : frame of %zu bytes\n", frame.size());
        return kNoData;
    }
    std::vector<uint8_t> out;
    int ret = DecryptInto(msid, frame.data(), static_cast<int>(frame.size()), keyId, kind, out);
    // DecryptInto leaves out empty for audio, so swapping it in would lose the frame decrypted in
    // place. A failed video frame keeps its encrypted bytes, as the units are built in out alone.
    if (ret == kOk && kind == kVideoKind) {
        frame.swap(out);
    }
    return ret;
}

int AesDec::DecryptInto(const std::string& msid, uint8_t* data, int length, uint8_t keyId, int kind,
                        std::vector<uint8_t>& out) {
    CipherSet set = CurrentSet();
    // The free callback is not required here; the places that call it test it for null first.
    if (set.create == nullptr || set.init == nullptr || set.decrypt == nullptr) {
        printf("failed Decrypt mAesAllContextFunc %p mAesInitFunc %p mAesDecryptFunc %p\n",
               reinterpret_cast<void*>(set.create), reinterpret_cast<void*>(set.init),
               reinterpret_cast<void*>(set.decrypt));
        return kNoCipher;
    }
    if (data == nullptr || length <= 0) {
        printf("failed Decrypt : src %p  keyID %d\n", static_cast<const void*>(data), keyId);
        return kNoData;
    }
    bool sameSet = set.create == mSet.create && set.init == mSet.init &&
                   set.decrypt == mSet.decrypt && set.free == mSet.free;
    // A failed PrepareContext leaves mContext null, so the next frame tries again. That is how a
    // stream starts to decrypt once its plaintext key has been set.
    if (mContext == nullptr || mKeyId != keyId || !sameSet) {
        int ret = PrepareContext(msid, keyId, set);
        if (ret != kOk) {
            printf("failed to reAllowed aes context keyid %d ret %d\n", keyId, ret);
            return ret;
        }
    }
    if (kind == kVideoKind) {
        return DecryptVideo(data, length, out);
    }
    DecryptAudio(data, length);
    return kOk;
}

int AesDec::PrepareContext(const std::string& msid, int keyId, const CipherSet& set) {
    // Must run before mSet is replaced, because the old context has to go back through the
    // callbacks that made it.
    ReleaseContext();
    std::string keyText;
    int found = AesKeyManager::GetInstance()->GetKey(mConnection, msid, keyId, keyText, mIv);
    // 1 means the key is known but has no plaintext yet; other nonzero results mean the store has
    // no such key.
    if (found == 1) {
        return kNoPlaintextKey;
    }
    if (found != 0) {
        return kUnknownKey;
    }
    osal::AssertNoLockHeld("cipher create");
    void* context = set.create();
    if (context == nullptr) {
        printf("failed to allowed aes context\n");
        WipeString(keyText);
        return kContextFailed;
    }
    unsigned char* key = nullptr;
    int keyLength = 0;
    UrlDecode(keyText, &key, &keyLength);
    WipeString(keyText);
    osal::AssertNoLockHeld("cipher init");
    // A key text that decodes to no key takes the same path as a failed init, so the new context
    // is given up in both cases.
    int ret = key == nullptr ? -1 : set.init(context, key, keyLength);
    if (key != nullptr) {
        memset(key, 0, static_cast<size_t>(keyLength));
        free(key);
    }
    if (ret != 0) {
        printf("failed to init aes context, iv %s key length %d\n", mIv.c_str(), keyLength);
        if (set.free != nullptr) {
            osal::AssertNoLockHeld("cipher free");
            set.free(context);
        }
        return kContextFailed;
    }
    // Set only after init succeeded, so an earlier return leaves no half-made context to use or
    // free.
    mContext = context;
    mSet = set;
    mKeyId = keyId;
    return kOk;
}

void AesDec::ReleaseContext() {
    if (mContext != nullptr && mSet.free != nullptr) {
        osal::AssertNoLockHeld("cipher free");
        mSet.free(mContext);
    }
    mContext = nullptr;
}

int AesDec::DecryptVideo(const uint8_t* data, int length, std::vector<uint8_t>& out) {
    size_t n = static_cast<size_t>(length);
    out.clear();
    // The room for added escapes is an estimate, 108 bytes for a frame of 6400; the vector still
    // grows if the plaintext needs more.
    out.reserve(n + n / 64 + 8);
    size_t codePos = 0;
    size_t codeSize = 0;
    if (!FindStartCode(data, n, 0, codePos, codeSize)) {
        printf("failed to find nal start pos\n");
        printf("error: nal_size %d\n", 0);
        return kNoCipher;
    }
    // Bytes before the first start code are not a unit; they stay as they are.
    out.insert(out.end(), data, data + codePos);
    while (codePos < n) {
        size_t unitStart = codePos + codeSize;
        size_t nextPos = n;
        size_t nextSize = 0;
        // Without another start code the unit runs to the end of the frame, and codePos then
        // becomes n, which ends the loop.
        if (!FindStartCode(data, n, unitStart, nextPos, nextSize)) {
            nextPos = n;
        }
        size_t unitSize = nextPos - unitStart;
        // Two start codes in a row, or one at the very end, leave no header byte to read, so the
        // whole frame fails.
        if (unitSize == 0) {
            printf("error: nal_size %d\n", 0);
            return kNoCipher;
        }
        out.insert(out.end(), data + codePos, data + unitStart);
        const uint8_t* unit = data + unitStart;
        // Zeros before the next start code pad the stream; a unit never ends in one.
        size_t nalSize = unitSize;
        while (nalSize > 1 && unit[nalSize - 1] == 0) {
            --nalSize;
        }
        // H.264 keeps the unit type in the low five bits: 1 is a non-IDR slice, 5 an IDR slice.
        // Other units, such as parameter sets, are copied unchanged.
        int type = unit[0] & 0x1F;
        std::vector<uint8_t> clear;
        if ((type == 1 || type == 5) && nalSize > kSliceClearLead + kBlockSize) {
            clear = RemoveEscapes(unit, nalSize);
        }
        // The size is tested again without escapes: a 49-byte unit with one escape shrinks to 48
        // and is copied in its original form.
        if (clear.size() > kSliceClearLead + kBlockSize) {
            DecryptSlice(clear);
            AppendWithEscapes(clear, out);
            out.insert(out.end(), unit + nalSize, unit + unitSize);
        } else {
            out.insert(out.end(), unit, unit + unitSize);
        }
        codePos = nextPos;
        codeSize = nextSize;
    }
    return kOk;
}

void AesDec::DecryptSlice(std::vector<uint8_t>& unit) {
    uint8_t iv[kIvBufferSize] = {};
    size_t pos = kSliceClearLead;
    osal::AssertNoLockHeld("cipher decrypt");
    // The comparison is strict, so a tail of exactly 16 bytes is left alone. A 209-byte unit has
    // its blocks at 32 and 192 decrypted, a 208-byte unit only the one at 32.
    while (unit.size() - pos > kBlockSize) {
        mSet.decrypt(mContext, unit.data() + pos, unit.data() + pos, kBlockSize, iv);
        pos += kBlockSize;
        // The skip is cut to what is left; a pos beyond the end would make the unsigned
        // subtraction in the loop condition wrap round.
        pos += std::min(kSliceSkip, unit.size() - pos);
    }
}

void AesDec::DecryptAudio(uint8_t* data, int length) {
    size_t n = static_cast<size_t>(length);
    if (n < kAudioClearLead + kBlockSize) {
        return;
    }
    uint8_t iv[kIvBufferSize] = {};
    // Whole blocks only: of 50 bytes, 34 follow the clear lead, 32 are decrypted and the last 2
    // stay as they are.
    size_t bytes = (n - kAudioClearLead) / kBlockSize * kBlockSize;
    osal::AssertNoLockHeld("cipher decrypt");
    mSet.decrypt(mContext, data + kAudioClearLead, data + kAudioClearLead, static_cast<int>(bytes),
                 iv);
}

}  // namespace Plexa
