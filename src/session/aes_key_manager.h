#pragma once

// Stream keys: gathering of key-info packets, the host fetch of plaintext keys and the
// per-connection key store.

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

// The stream keys of the process, held apart per connection: each connection adds, looks up and
// clears only its own keys under its engine context, which also gets the fetch messages for
// them, so one connection never sees, loses or is asked for the keys of another. Per connection
// at most kMaxKeysPerMsid keys per msid, oldest first, and at most kMaxMsids msids (key-info
// pieces come from the network, msids are free text).
class AesKeyManager {
public:
    static constexpr size_t kMaxKeysPerMsid = 8;
    static constexpr size_t kMaxMsids = 48;
    static constexpr int kMinPacketSize = 31;

    static AesKeyManager* GetInstance();

    virtual ~AesKeyManager();
    AesKeyManager(const AesKeyManager&) = delete;
    AesKeyManager& operator=(const AesKeyManager&) = delete;

    // `owner` is the engine context of the connection the call is for; it logs, and it gets the
    // fetch message of a completed key. It must outlive the call. Null: no connection, nothing
    // is logged or posted.
    // -1 when the packet is rejected as a whole, else 0 (also when its piece is refused).
    int AddKeyInfo(vexqorm::EngineServiceContext* owner, const uint8_t* data, int len);
    // 0 when the key id is held for the msid (the plaintext is kept only for a complete key),
    // -1 otherwise.
    int SetKey(vexqorm::EngineServiceContext* owner, const std::string& msid, int keyId,
               const std::string& plaintext);
    // 0 with the plaintext and the IV, 1 while the host has not answered, -1 when unknown.
    int GetKey(vexqorm::EngineServiceContext* owner, const std::string& msid, int keyId,
               std::string& key, std::string& iv);
    // Drops every key of the owner's connection.
    void ClearKey(vexqorm::EngineServiceContext* owner);

private:
    AesKeyManager() = default;

    typedef std::list<std::unique_ptr<AesKeyContext>> KeyList;
    struct ConnectionKeys {
        std::map<std::string, KeyList> mKeys;
        // Per msid the arrival number of its newest key, for the eviction below.
        std::map<std::string, uint64_t> mNewestKey;
    };

    static AesKeyContext* FindLocked(KeyList& contexts, int keyId);
    // The owner's keys of the msid, or null when it holds none.
    KeyList* FindKeysLocked(vexqorm::EngineServiceContext* owner, const std::string& msid)
        VEX_REQUIRES(mMutex);
    // Drops the msid, other than `keep`, whose newest key arrived first.
    static void EvictOldestMsidLocked(vexqorm::EngineServiceContext* owner, ConnectionKeys& keys,
                                      const std::string& keep);

    std::map<vexqorm::EngineServiceContext*, ConnectionKeys> mConnections VEX_GUARDED_BY(mMutex);
    uint64_t mKeyArrivals VEX_GUARDED_BY(mMutex) = 0;
    osal::mutex mMutex;
};

}  // namespace Plexa
