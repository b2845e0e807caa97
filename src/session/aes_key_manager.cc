/*
 * Collects, per connection and msid, the pieces of key information that arrive in packets, and
 * keeps the plaintext keys supplied for them later. AddKeyInfo parses a packet and hands its piece
 * to AddInfoPacket; the piece that completes a key makes AddKeyInfo post a key fetch message to
 * the engine. SetKey stores the plaintext, and GetKey copies it out for a decryptor, returning 1
 * while none is set. mMutex guards the store, and the helpers ending in Locked expect their caller
 * to hold it. Older keys and msids are dropped when their limits are passed.
 */
#include "session/aes_key_manager.h"

#include <cstdio>
#include <cstring>
#include <iterator>
#include <mutex>

#include "base/engine_messages.h"
#include "base/engine_service.h"

namespace Plexa {

namespace {

// A packet is five fields in tag order, each with a one-byte tag, a two-byte big-endian length and
// the value. The three number fields take 5 bytes each, so the key info field starts at 15, and
// the msid field follows directly after it.
constexpr uint8_t kTagKeyId = 1;
constexpr uint8_t kTagPacketCount = 2;
constexpr uint8_t kTagPacketIndex = 3;
constexpr uint8_t kTagKeyInfo = 4;
constexpr uint8_t kTagMsid = 5;
constexpr int kShortFieldSize = 5;
constexpr int kTextFieldHeader = 3;
// The key info value opens with 11 bytes that are not part of its text. With the field at 15, the
// value starts at 18 and the text at 29, so the version byte at 25 lies among the skipped bytes.
constexpr int kInfoHeaderSize = 11;
constexpr int kVersionOffset = 25;

int ReadBe16(const uint8_t* p) { return (p[0] << 8) | p[1]; }

// Reads one 2-byte value field at pos; -1 when it is not there.
int ReadShortField(void* ctx, const uint8_t* data, int len, int pos, uint8_t tag) {
    if (len - pos < kShortFieldSize) {
        return -1;
    }
    if (data[pos] != tag) {
        vexqorm::EngineService::MyPrintf(ctx, vexqorm::EngineService::kLogError,
                                         "read short tag failed, dstTag %d currentTag %d\n", tag,
                                         data[pos]);
        return -1;
    }
    int size = ReadBe16(data + pos + 1);
    if (size != 2) {
        vexqorm::EngineService::MyPrintf(ctx, vexqorm::EngineService::kLogError,
                                         "read short tag failed, size %d\n", size);
        return -1;
    }
    // The value lies in 0 to 65535, so it cannot be confused with the -1 of a failure. Example: 02
    // 00 02 00 03 read with tag 2 gives 3.
    return ReadBe16(data + pos + 3);
}

// Reads one text field at pos, skipping `skip` value bytes, and moves pos past it. A field that
// fails, including one whose length runs past the payload, reads as empty and leaves pos.
std::string ReadTextField(void* ctx, const uint8_t* data, int len, int& pos, uint8_t tag,
                          int skip) {
    if (len - pos < kTextFieldHeader + skip) {
        return std::string();
    }
    if (data[pos] != tag) {
        vexqorm::EngineService::MyPrintf(ctx, vexqorm::EngineService::kLogError,
                                         "read string tag failed, dstTag %d currentTag %d\n", tag,
                                         data[pos]);
        return std::string();
    }
    int size = ReadBe16(data + pos + 1);
    // The size counts the skipped bytes too; if it were below skip, size - skip would be negative
    // and turn into a huge length as size_t.
    if (size < skip || size > len - pos - kTextFieldHeader) {
        vexqorm::EngineService::MyPrintf(ctx, vexqorm::EngineService::kLogError,
                                         "read string tag failed, size %d offset %d\n", size, pos);
        return std::string();
    }
    const char* begin = reinterpret_cast<const char*>(data + pos + kTextFieldHeader + skip);
    std::string value(begin, static_cast<size_t>(size - skip));
    // Moves by the announced size, not by the length of the text, so a value cut at a NUL does not
    // shift the field after it.
    pos += kTextFieldHeader + size;
    // Text values end at their first NUL.
    return value.substr(0, value.find('\0'));
}

// Text after the first `marker` up to `end` (or to the end of the text when end is empty);
// empty when the marker or the end is missing.
std::string Between(const std::string& text, const char* marker, const char* end) {
    size_t start = text.find(marker);
    if (start == std::string::npos) {
        return std::string();
    }
    start += strlen(marker);
    if (end == nullptr) {
        return text.substr(start);
    }
    size_t stop = text.find(end, start);
    if (stop == std::string::npos) {
        return std::string();
    }
    return text.substr(start, stop - start);
}

}  // namespace

AesKeyContext::~AesKeyContext() = default;

// Returns 0 when this piece completes the key, with fetchText filled; -1 for a piece that does not
// fit this key or its limits; -2 for a duplicate index; -3 when the joined text lacks a key or an
// IV; -4 when more pieces are awaited or the key was already complete.
int AesKeyContext::AddInfoPacket(const std::string& msid, int keyId, int count, int index,
                                 const std::string& info, std::string& fetchText) {
    // -1 marks a context that no packet has reached; parsed ids are 0 or more. The count of the
    // first packet is binding, and the counts of later ones are not compared with it.
    if (mKeyId == -1) {
        mKeyId = keyId;
        mExpectedCount = count;
    } else if (mKeyId != keyId) {
        printf("error keyinfoPacket because of invalid keyId: %d\n", keyId);
        return -1;
    }
    // Pieces mostly arrive in order, so the place in the sorted list is searched from the back.
    auto pos = mPieces.end();
    // Leaves pos at the first piece with a higher index, or at the end. With 0, 1 and 3 stored,
    // index 2 steps back past 3, stops at 1 and is inserted before 3.
    while (pos != mPieces.begin()) {
        auto prev = std::prev(pos);
        if (prev->mIndex == index) {
            printf("Duplicate packets index %d \n", index);
            return -2;
        }
        if (prev->mIndex < index) {
            break;
        }
        pos = prev;
    }
    // A complete key holds every index below its count, and those have already returned as
    // duplicates, so only an index outside the count gets here.
    if (mComplete) {
        return -4;
    }
    // Pieces are kept only for indexes the first packet announced, and only up to a bound far
    // above any real key text, so that packets cannot make a key grow without end.
    if (index >= mExpectedCount) {
        printf("error keyinfoPacket because of invalid packetIndex: %d\n", index);
        return -1;
    }
    if (mStoredSize + info.size() > kMaxKeyInfoSize) {
        printf("error keyinfoPacket because key info exceeds %zu bytes\n", kMaxKeyInfoSize);
        return -1;
    }
    mStoredSize += info.size();
    KeyInfoPacket piece;
    piece.mIndex = index;
    piece.mInfo = info;
    mPieces.insert(pos, piece);
    // The indexes are distinct and below the count, and AddKeyInfo rejects negative ones, so
    // reaching the count means there is no gap. With a count of 3, pieces 0 and 2 still wait for
    // 1.
    if (mPieces.size() != static_cast<size_t>(mExpectedCount)) {
        return -4;
    }
    mKeyInfo.clear();
    for (const KeyInfoPacket& p : mPieces) {
        mKeyInfo += p.mInfo;
    }
    mComplete = true;
    // Example: key=abc;IV=xyz gives abc and xyz. The IV has no end marker, so it takes the rest of
    // the text.
    std::string encryptedKey = Between(mKeyInfo, "key=", ";");
    std::string iv = Between(mKeyInfo, "IV=", nullptr);
    if (encryptedKey.empty() || iv.empty()) {
        printf("error keyinfo : size %zu\n", mKeyInfo.size());
        return -3;
    }
    mKey.mKeyId = mKeyId;
    mKey.mEncryptedKey = encryptedKey;
    mKey.mKeyInfo = mKeyInfo;
    mKey.mIv = iv;
    fetchText = "Msid:" + msid + ";KeyID:" + std::to_string(mKeyId) + ";KeyInfo:" + mKeyInfo;
    return 0;
}

AesKeyManager* AesKeyManager::GetInstance() {
    // Never destroyed: a connection torn down while the process exits still clears its keys.
    static AesKeyManager* const mAesKeyManager = new AesKeyManager();
    return mAesKeyManager;
}

AesKeyManager::~AesKeyManager() {
    osal::lock_guard<osal::mutex> lock(mMutex);
    mConnections.clear();
}

int AesKeyManager::AddKeyInfo(vexqorm::EngineServiceContext* owner, const uint8_t* data, int len) {
    void* ctx = owner;
    // kMinPacketSize must stay above kVersionOffset, because the version byte is read before the
    // fields are parsed with their own length checks.
    if (data == nullptr || len < kMinPacketSize) {
        vexqorm::EngineService::MyPrintf(ctx, vexqorm::EngineService::kLogError,
                                         "error keyinfo size : %d\n", len);
        return -1;
    }
    if (data[kVersionOffset] != 0) {
        vexqorm::EngineService::MyPrintf(ctx, vexqorm::EngineService::kLogError,
                                         "failed to decrypt, version is %d\n",
                                         data[kVersionOffset]);
        return -1;
    }
    // The reads are not checked one by one: a bad number comes back as -1 and a bad text as empty,
    // and the combined test below rejects the packet for either.
    int keyId = ReadShortField(ctx, data, len, 0, kTagKeyId);
    int count = ReadShortField(ctx, data, len, kShortFieldSize, kTagPacketCount);
    int index = ReadShortField(ctx, data, len, 2 * kShortFieldSize, kTagPacketIndex);
    int pos = 3 * kShortFieldSize;
    std::string info = ReadTextField(ctx, data, len, pos, kTagKeyInfo, kInfoHeaderSize);
    std::string msid = ReadTextField(ctx, data, len, pos, kTagMsid, 0);
    // A count of 0 or an index outside the count could never complete a key.
    if (keyId < 0 || count <= 0 || index < 0 || index >= count || msid.empty() || info.empty()) {
        vexqorm::EngineService::MyPrintf(
            ctx, vexqorm::EngineService::kLogError,
            "failed to parsed keyinfo, keyId %d packetCount %d packetIndex %d msid %s infoStr "
            "size %zu\n",
            keyId, count, index, msid.c_str(), info.size());
        return -1;
    }

    std::string fetchText;
    int ret;
    {
        osal::lock_guard<osal::mutex> lock(mMutex);
        ConnectionKeys& keys = mConnections[owner];
        KeyList& contexts = keys.mKeys[msid];
        AesKeyContext* key = FindLocked(contexts, keyId);
        if (key == nullptr) {
            contexts.push_back(std::make_unique<AesKeyContext>());
            key = contexts.back().get();
            // Only a new key id raises the msid's arrival number; further pieces of the same key
            // leave it alone. EvictOldestMsidLocked compares these numbers.
            keys.mNewestKey[msid] = ++mKeyArrivals;
        }
        ret = key->AddInfoPacket(msid, keyId, count, index, info, fetchText);
        // New keys join at the back, so the front one is the oldest. A call adds at most one
        // context, so dropping one restores the limit. This comes after AddInfoPacket, the last
        // use of the key pointer.
        if (contexts.size() > kMaxKeysPerMsid) {
            contexts.pop_front();
        }
        if (keys.mKeys.size() > kMaxMsids) {
            EvictOldestMsidLocked(owner, keys, msid);
        }
    }
    // The lock scope has closed, so a handler of the message that calls SetKey does not find
    // mMutex held by this call.
    if (ret == 0 && ctx != nullptr) {
        vexqorm::EngineService::MyPrintf(ctx, vexqorm::EngineService::kLogInfo,
                                         "send aes key fetch msg size %d\n",
                                         static_cast<int>(fetchText.size()));
        vexqorm::EngineService::PostEngineMessage(ctx, vexqorm::kEngineMsgKeyFetch,
                                                  "aes AesKeyManager", 0, fetchText.c_str());
    } else {
        vexqorm::EngineService::MyPrintf(
            ctx, vexqorm::EngineService::kLogError,
            "send aes key failed ret %d infomsg size %zu infoStr size %zu msid %s keyid %d "
            "packetCount %d packetIndex %d\n",
            ret, fetchText.size(), info.size(), msid.c_str(), keyId, count, index);
    }
    // Reached by every packet that parsed, even when AddInfoPacket turned its piece down; that
    // result goes only to the log.
    return 0;
}

int AesKeyManager::SetKey(vexqorm::EngineServiceContext* owner, const std::string& msid, int keyId,
                          const std::string& plaintext) {
    vexqorm::EngineService::MyPrintf(owner, vexqorm::EngineService::kLogDetail,
                                     "set aes key, keyId %d\n", keyId);
    osal::lock_guard<osal::mutex> lock(mMutex);
    KeyList* contexts = FindKeysLocked(owner, msid);
    if (contexts == nullptr) {
        vexqorm::EngineService::MyPrintf(owner, vexqorm::EngineService::kLogError,
                                         "failed to set Key Id");
        return -1;
    }
    AesKeyContext* key = FindLocked(*contexts, keyId);
    if (key == nullptr) {
        vexqorm::EngineService::MyPrintf(owner, vexqorm::EngineService::kLogError,
                                         "aes can not find this keyID %d listsize %d", keyId,
                                         static_cast<int>(contexts->size()));
        return -1;
    }
    // A key still waiting for pieces does not take the plaintext, yet the call returns 0; -1 is
    // kept for an unknown connection, msid or key id.
    if (key->IsComplete()) {
        key->Key().mPlaintext = plaintext;
    } else {
        printf("failed to set PlaintextAesKey\n");
    }
    return 0;
}

int AesKeyManager::GetKey(vexqorm::EngineServiceContext* owner, const std::string& msid, int keyId,
                          std::string& keyText, std::string& iv) {
    osal::lock_guard<osal::mutex> lock(mMutex);
    KeyList* contexts = FindKeysLocked(owner, msid);
    if (contexts == nullptr) {
        vexqorm::EngineService::MyPrintf(owner, vexqorm::EngineService::kLogError,
                                         "failed to find msid");
        return -1;
    }
    AesKeyContext* key = FindLocked(*contexts, keyId);
    if (key == nullptr) {
        return -1;
    }
    // keyText and iv are written only on success. Both are copies, so the caller can use them
    // after the lock is gone, even if the key is evicted meanwhile.
    if (key->Key().mPlaintext.empty()) {
        return 1;
    }
    keyText = key->Key().mPlaintext;
    iv = key->Key().mIv;
    return 0;
}

void AesKeyManager::ClearKey(vexqorm::EngineServiceContext* owner) {
    osal::lock_guard<osal::mutex> lock(mMutex);
    // Connections are told apart by address alone, so entries left behind would be found by a
    // later connection created at the same address. A decryptor that already made its context
    // keeps using it.
    mConnections.erase(owner);
}

AesKeyContext* AesKeyManager::FindLocked(KeyList& contexts, int keyId) {
    // Searches from the newest key. Ids are unique within a list, since AddKeyInfo adds a context
    // only when this finds none.
    for (auto it = contexts.rbegin(); it != contexts.rend(); ++it) {
        if ((*it)->KeyId() == keyId) {
            return it->get();
        }
    }
    return nullptr;
}

AesKeyManager::KeyList* AesKeyManager::FindKeysLocked(vexqorm::EngineServiceContext* owner,
                                                      const std::string& msid) {
    // Uses find rather than the index operator, so asking for an unknown connection or msid does
    // not add an empty entry to the store.
    auto connection = mConnections.find(owner);
    if (connection == mConnections.end()) {
        return nullptr;
    }
    auto keys = connection->second.mKeys.find(msid);
    return keys == connection->second.mKeys.end() ? nullptr : &keys->second;
}

void AesKeyManager::EvictOldestMsidLocked(vexqorm::EngineServiceContext* owner,
                                          ConnectionKeys& keys, const std::string& keep) {
    auto victim = keys.mNewestKey.end();
    for (auto it = keys.mNewestKey.begin(); it != keys.mNewestKey.end(); ++it) {
        // Picks the lowest arrival number apart from keep, the msid just being filled. With a at
        // 3, b at 7 and keep at 9, a is dropped. If keep is the only entry, nothing is.
        if (it->first != keep && (victim == keys.mNewestKey.end() || it->second < victim->second)) {
            victim = it;
        }
    }
    if (victim == keys.mNewestKey.end()) {
        return;
    }
    vexqorm::EngineService::MyPrintf(owner, vexqorm::EngineService::kLogWarning,
                                     "key store full, drop msid %s\n", victim->first.c_str());
    // This erase comes first because it reads the msid through victim, which the next one
    // invalidates. Both maps must lose the entry, or a later eviction could choose an msid that
    // has no keys left.
    keys.mKeys.erase(victim->first);
    keys.mNewestKey.erase(victim);
}

}  // namespace Plexa
