#pragma once

#include <cstddef>
#include <cstdint>
#include <list>
#include <map>
#include <memory>
#include <string>

#include "osal/osal.h"

namespace vexqorm {
class EngineServiceContext;
}

namespace Plexa {

// One key-info packet's piece of a key's text.
struct KeyInfoPacket {
    int mIndex = -1;
    std::string mInfo;
};

struct PlaintextAesKey {
    int mKeyId = 0;
    std::string mEncryptedKey;
    std::string mKeyInfo;
    // Percent-encoded; empty until the host answers.
    std::string mPlaintext;
    std::string mIv;
};

// One key of one msid, gathered from its key-info packets.
class AesKeyContext {
public:
    // Bound on the joined key-info text.
    static constexpr size_t kMaxKeyInfoSize = 65536;

    AesKeyContext() = default;
    virtual ~AesKeyContext();
    AesKeyContext(const AesKeyContext&) = delete;
    AesKeyContext& operator=(const AesKeyContext&) = delete;

    // 0 when this piece completed the key (fetchText is then set); -1 for another key id, an
    // index outside the first packet's count or a text beyond kMaxKeyInfoSize; -2 for a
    // repeated index; -3 when the joined text holds no key or IV; -4 while pieces are missing
    // or when the key is already complete.
    int AddInfoPacket(const std::string& msid, int keyId, int count, int index,
                      const std::string& info, std::string& fetchText);

    int KeyId() const { return mKeyId; }
    bool IsComplete() const { return mComplete; }
    PlaintextAesKey& Key() { return mKey; }

private:
    int mKeyId = -1;
    int mExpectedCount = 0;
    size_t mStoredSize = 0;
    bool mComplete = false;
    std::string mKeyInfo;
    PlaintextAesKey mKey;
    std::list<KeyInfoPacket> mPieces;
};

// The process-wide store of stream keys: per msid at most kMaxKeysPerMsid keys, oldest first,
// and at most kMaxMsids msids (key-info pieces come from the network, msids are free text).
class AesKeyManager {
public:
    static constexpr size_t kMaxKeysPerMsid = 8;
    static constexpr size_t kMaxMsids = 48;
    static constexpr int kMinPacketSize = 31;

    static AesKeyManager* GetInstance();

    virtual ~AesKeyManager();
    AesKeyManager(const AesKeyManager&) = delete;
    AesKeyManager& operator=(const AesKeyManager&) = delete;

    // Context for logs and for the key fetch message; null when none.
    void SetEngineServiceContext(vexqorm::EngineServiceContext* ctx);
    // -1 when the packet is rejected as a whole, else 0 (also when its piece is refused).
    int AddKeyInfo(const uint8_t* data, int len);
    // 0 when the key id is held for the msid (the plaintext is kept only for a complete key),
    // -1 otherwise.
    int SetKey(const std::string& msid, int keyId, const std::string& plaintext);
    // 0 with the plaintext and the IV, 1 while the host has not answered, -1 when unknown.
    int GetKey(const std::string& msid, int keyId, std::string& key, std::string& iv);
    void ClearKey();

private:
    AesKeyManager() = default;

    typedef std::list<std::unique_ptr<AesKeyContext>> KeyList;

    static AesKeyContext* FindLocked(KeyList& contexts, int keyId);
    void ClearLocked() VEX_REQUIRES(mMutex);
    // Drops the msid, other than `keep`, whose newest key arrived first.
    void EvictOldestMsidLocked(const std::string& keep) VEX_REQUIRES(mMutex);

    std::map<std::string, KeyList> mKeys VEX_GUARDED_BY(mMutex);
    // Per msid the arrival number of its newest key, for the eviction above.
    std::map<std::string, uint64_t> mNewestKey VEX_GUARDED_BY(mMutex);
    uint64_t mKeyArrivals VEX_GUARDED_BY(mMutex) = 0;
    osal::mutex mMutex;
    vexqorm::EngineServiceContext* mContext VEX_GUARDED_BY(mMutex) = nullptr;
};

}  // namespace Plexa
