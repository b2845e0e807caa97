/*
 * Tests the store that collects encryption key texts arriving in pieces and hands them to the host
 * for decryption. AddKeyInfo parses a packet and files its piece under engine context, msid and
 * key id; when the last piece is in, a fetch message with the joined text is posted on that
 * context. The host answers with SetKey, after which GetKey returns the plaintext key and the IV.
 * The manager is one instance for the whole process, so the fixture clears it around each test.
 * Results are observed through a RecordingSink that receives the context's messages and log lines.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <string>
#include <thread>
#include <vector>

#include "base/engine_messages.h"
#include "base/engine_service.h"
#include "keys_test_packets.h"
#include "session/aes_key_manager.h"
#include "support/recording_sink.h"

namespace {

using Plexa::AesKeyManager;
using vexqorm::EngineService;
using vexqorm::EngineServiceContext;
using vextest::RecordingSink;

constexpr std::chrono::milliseconds kDeadline(10000);
constexpr const char* kKeyText = "key=SECRETENCKEY;IV=00112233445566778899aabbccddeeff";

using vextest::MakePacket;
using vextest::PacketSpec;

// A key text split into `n` packets of nearly equal pieces.
std::vector<std::vector<uint8_t>> SplitKey(const std::string& text, int n, int keyId = 7,
                                           const std::string& msid = "m1") {
    std::vector<std::vector<uint8_t>> packets;
    // Rounded up so that n pieces cover the text, with the last one taking what is left: the 52
    // characters of kKeyText in three packets give a step of 18 and pieces of 18, 18 and 16.
    size_t step = (text.size() + n - 1) / n;
    for (int i = 0; i < n; ++i) {
        PacketSpec s;
        s.keyId = keyId;
        s.count = n;
        s.index = i;
        s.piece = text.substr(i * step, step);
        s.msid = msid;
        packets.push_back(MakePacket(s));
    }
    return packets;
}

class KeyManagerTest : public ::testing::Test {
protected:
    void SetUp() override {
        mCtx.SetMsgHandler(&RecordingSink::OnMessage, &mSink);
        mCtx.SetLogFunc(true, &RecordingSink::OnLog, &mSink, false, false, false,
                        EngineService::kLogDetail);
        // Keys are held per context and a null context has its own set, so both are cleared. Keys
        // left by an earlier test would otherwise turn new pieces into duplicates or shift the
        // eviction order.
        mKeys->ClearKey(&mCtx);
        mKeys->ClearKey(nullptr);
    }
    void TearDown() override {
        mKeys->ClearKey(&mCtx);
        mKeys->ClearKey(nullptr);
    }

    // The result tells only whether the packet was well formed. What became of the piece shows in
    // the log as a ret code: -1 refused, -2 duplicate index, -3 joined text without key or IV, -4
    // nothing to fetch from this piece.
    int Add(const std::vector<uint8_t>& p) {
        return mKeys->AddKeyInfo(&mCtx, p.data(), static_cast<int>(p.size()));
    }

    // Every message posted so far, made sure of by waiting for a marker posted after them.
    std::vector<RecordingSink::Message> Posted() {
        // Messages come out in posting order on another thread, so once the marker has arrived,
        // those posted before it have too. The sink keeps old markers, which is why the wait is
        // for a growing count. The list returned holds everything since the start of the test, not
        // just what is new since the last call.
        EngineService::PostEngineMessage(&mCtx, 1, "marker", 0, "");
        EXPECT_TRUE(mSink.WaitForCode(1, ++mMarkers, kDeadline));
        std::vector<RecordingSink::Message> all;
        for (const RecordingSink::Message& m : mSink.Messages()) {
            if (m.code != 1) {
                all.push_back(m);
            }
        }
        return all;
    }

    bool Logged(const std::string& part) {
        for (const RecordingSink::LogLine& l : mSink.Logs()) {
            if (l.text.find(part) != std::string::npos) {
                return true;
            }
        }
        return false;
    }

    // 0 means the plaintext is there, 1 that the key id is known but has no plaintext yet, whether
    // or not its pieces are complete, and -1 that the msid or key id is unknown on this context.
    int State(const std::string& msid, int keyId) {
        std::string key;
        std::string iv;
        return mKeys->GetKey(&mCtx, msid, keyId, key, iv);
    }

    // The sink outlives the context, whose output thread delivers to it until it stops.
    RecordingSink mSink;
    size_t mMarkers = 0;
    EngineServiceContext mCtx{"keys"};
    AesKeyManager* mKeys = AesKeyManager::GetInstance();
};

TEST_F(KeyManagerTest, CompleteKeyPostsFetchMessageAndTakesThePlaintext) {
    EXPECT_EQ(AesKeyManager::GetInstance(), mKeys);
    for (const auto& p : SplitKey(kKeyText, 3)) {
        EXPECT_EQ(0, Add(p));
    }
    std::vector<RecordingSink::Message> msgs = Posted();
    ASSERT_EQ(1u, msgs.size());
    EXPECT_EQ(vexqorm::kEngineMsgKeyFetch, msgs[0].code);
    EXPECT_NE(std::string::npos, msgs[0].text.find(",where=aes AesKeyManager,who=0,"));
    EXPECT_NE(std::string::npos,
              msgs[0].text.find(std::string("desc=\"Msid:m1;KeyID:7;KeyInfo:") + kKeyText + "\""))
        << msgs[0].text;
    EXPECT_TRUE(Logged("send aes key fetch msg size"));

    EXPECT_EQ(1, State("m1", 7));
    // The percent signs must come back unchanged: the plaintext is stored as given, without
    // decoding. The IV does not come from this call but from the key text received earlier.
    EXPECT_EQ(0, mKeys->SetKey(&mCtx, "m1", 7, "%00%01plain"));
    std::string key;
    std::string iv;
    EXPECT_EQ(0, mKeys->GetKey(&mCtx, "m1", 7, key, iv));
    EXPECT_EQ("%00%01plain", key);
    EXPECT_EQ("00112233445566778899aabbccddeeff", iv);

    // Neither the key-info text nor the plaintext reaches a log line.
    for (const RecordingSink::LogLine& l : mSink.Logs()) {
        EXPECT_EQ(std::string::npos, l.text.find("SECRET")) << l.text;
        EXPECT_EQ(std::string::npos, l.text.find("plain")) << l.text;
    }
}

TEST_F(KeyManagerTest, OutOfOrderPiecesJoinInIndexOrder) {
    std::vector<std::vector<uint8_t>> p = SplitKey(kKeyText, 3);
    Add(p[2]);
    Add(p[0]);
    // Two of three pieces are in, the last one among them, but completeness depends on the number
    // of pieces and not on having seen the highest index.
    EXPECT_TRUE(Posted().empty());
    Add(p[1]);
    std::vector<RecordingSink::Message> msgs = Posted();
    ASSERT_EQ(1u, msgs.size());
    EXPECT_NE(std::string::npos, msgs[0].text.find(kKeyText));

    // A complete key takes no further piece: a repeated index is a duplicate, a new one -4.
    PacketSpec fourth;
    fourth.count = 4;
    fourth.index = 3;
    EXPECT_EQ(0, Add(MakePacket(fourth)));
    EXPECT_TRUE(Logged("send aes key failed ret -4"));
    EXPECT_EQ(0, Add(p[1]));
    EXPECT_TRUE(Logged("send aes key failed ret -2"));
    EXPECT_EQ(1u, Posted().size());
}

TEST_F(KeyManagerTest, DuplicatePacketIsRefusedAndPostsNothingAgain) {
    std::vector<uint8_t> p = MakePacket(PacketSpec());
    EXPECT_EQ(0, Add(p));
    EXPECT_EQ(0, Add(p));
    EXPECT_TRUE(Logged("send aes key failed ret -2"));
    EXPECT_EQ(1u, Posted().size());

    // A second key in two pieces: if the repeated first piece counted as the missing one, the key
    // would complete too early with a wrong text. The 2 below is one fetch for key 7 and one for
    // key 8.
    std::vector<std::vector<uint8_t>> two = SplitKey(kKeyText, 2, 8);
    Add(two[0]);
    Add(two[0]);
    Add(two[1]);
    EXPECT_EQ(2u, Posted().size());
}

TEST_F(KeyManagerTest, MissingPiecesKeepTheKeyIncomplete) {
    std::vector<std::vector<uint8_t>> p = SplitKey(kKeyText, 3);
    Add(p[0]);
    Add(p[2]);
    EXPECT_TRUE(Logged("send aes key failed ret -4"));
    EXPECT_TRUE(Posted().empty());
    EXPECT_EQ(1, State("m1", 7));
    // Accepted for a known key id, but nothing is stored before the key is complete.
    EXPECT_EQ(0, mKeys->SetKey(&mCtx, "m1", 7, "plain"));
    EXPECT_EQ(1, State("m1", 7));
}

TEST_F(KeyManagerTest, KeyCannotGrowPastItsAnnouncedCount) {
    std::vector<std::vector<uint8_t>> p = SplitKey(kKeyText, 3);
    Add(p[0]);
    // This packet announces 10 pieces for a key whose first packet announced 3. The first count
    // holds, so index 5 is refused and the key still completes with its own three pieces. The
    // closing quote in the expected text shows that the "x" was not appended.
    PacketSpec beyond;
    beyond.count = 10;
    beyond.index = 5;
    beyond.piece = "x";
    EXPECT_EQ(0, Add(MakePacket(beyond)));
    EXPECT_TRUE(Logged("send aes key failed ret -1"));
    Add(p[1]);
    Add(p[2]);
    std::vector<RecordingSink::Message> msgs = Posted();
    ASSERT_EQ(1u, msgs.size());
    EXPECT_NE(std::string::npos, msgs[0].text.find(std::string("KeyInfo:") + kKeyText + "\""));
}

TEST(KeyContextTest, JoinedTextIsBounded) {
    Plexa::AesKeyContext key;
    std::string fetch;
    std::string piece(2000, 'a');
    size_t stored = 0;
    int index = 0;
    // Fills the key with 2000-character pieces until one more would pass the limit. 1000 pieces
    // are announced, so the key stays incomplete and each stored piece gives -4.
    while (stored + piece.size() <= Plexa::AesKeyContext::kMaxKeyInfoSize) {
        ASSERT_EQ(-4, key.AddInfoPacket("m", 1, 1000, index++, piece, fetch));
        stored += piece.size();
    }
    EXPECT_EQ(-1, key.AddInfoPacket("m", 1, 1000, index, piece, fetch));
    // A context holding key 1 refuses even a single character for key 2, while an index already
    // stored is still reported as a duplicate. No fetch text may appear from any of these calls.
    EXPECT_EQ(-1, key.AddInfoPacket("m", 2, 1000, index + 1, "b", fetch));
    EXPECT_EQ(-2, key.AddInfoPacket("m", 1, 1000, 0, "b", fetch));
    EXPECT_TRUE(fetch.empty());
}

TEST_F(KeyManagerTest, KeyTextWithoutKeyOrIvPostsNothing) {
    for (const char* text : {"IV=0011", "key=abc", "key=abc;", "nothing"}) {
        PacketSpec s;
        s.piece = text;
        s.keyId = 20;
        // Each text gets its own msid; under a shared one, the same key id and piece index would
        // make the second packet a duplicate and its text would not be examined.
        s.msid = std::string("bad-") + text;
        Add(MakePacket(s));
    }
    EXPECT_TRUE(Posted().empty());
    EXPECT_TRUE(Logged("send aes key failed ret -3"));
}

TEST_F(KeyManagerTest, NinthKeyEvictsTheOldestOfItsMsid) {
    // An msid holds eight keys, so key 9 pushes out key 1 and leaves 2 to 9. Key 1 of m2 stays,
    // since the bound applies to each msid separately.
    for (int id = 1; id <= 9; ++id) {
        PacketSpec s;
        s.keyId = id;
        Add(MakePacket(s));
    }
    PacketSpec other;
    other.msid = "m2";
    other.keyId = 1;
    Add(MakePacket(other));
    EXPECT_EQ(-1, State("m1", 1));
    for (int id = 2; id <= 9; ++id) {
        EXPECT_EQ(1, State("m1", id)) << id;
    }
    EXPECT_EQ(1, State("m2", 1));
    EXPECT_EQ(-1, mKeys->SetKey(&mCtx, "m1", 1, "plain"));
    EXPECT_TRUE(Logged("aes can not find this keyID 1 listsize 8"));
}

TEST_F(KeyManagerTest, MsidsBeyondTheCapEvictTheOneWhoseNewestKeyIsOldest) {
    // Packets are added in a chosen order because eviction goes by arrival: the msid whose latest
    // key came first is dropped with all its keys.
    const auto addKey = [this](int msid, int keyId) {
        PacketSpec s;
        s.msid = "msid-" + std::to_string(msid);
        s.keyId = keyId;
        Add(MakePacket(s));
    };
    const int cap = static_cast<int>(AesKeyManager::kMaxMsids);
    for (int m = 0; m < cap; ++m) {
        addKey(m, 1);
    }
    // A newer key keeps msid 0; msid 1 now has the oldest newest key.
    addKey(0, 2);
    // The store is at its cap, but a further key for an msid already held needs no new place, so
    // nothing is dropped.
    EXPECT_FALSE(Logged("key store full"));
    addKey(cap, 1);
    EXPECT_EQ(1, State("msid-0", 1));
    EXPECT_EQ(-1, State("msid-1", 1));
    EXPECT_EQ(1, State("msid-2", 1));
    EXPECT_EQ(1, State("msid-" + std::to_string(cap), 1));
    bool logged = false;
    for (const RecordingSink::LogLine& l : mSink.Logs()) {
        logged = logged || (l.level == EngineService::kLogWarning &&
                            l.text == "key store full, drop msid msid-1\n");
    }
    EXPECT_TRUE(logged);
    // A hostile stream of distinct msids keeps the store at the cap.
    for (int m = 0; m < 1000; ++m) {
        addKey(cap + 1 + m, 1);
    }
    int held = 0;
    // The highest msid number used is cap + 1000, so this range covers all that were added.
    // Exactly the cap may still be known.
    for (int m = 0; m <= 2 * cap + 1000; ++m) {
        held += State("msid-" + std::to_string(m), 1) == 1 ? 1 : 0;
    }
    EXPECT_EQ(cap, held);
}

TEST_F(KeyManagerTest, UnknownMsidOrKeyIdIsRefused) {
    EXPECT_EQ(-1, mKeys->SetKey(&mCtx, "none", 1, "plain"));
    EXPECT_TRUE(Logged("failed to set Key Id"));
    EXPECT_EQ(-1, State("none", 1));
    EXPECT_TRUE(Logged("failed to find msid"));
    Add(MakePacket(PacketSpec()));
    EXPECT_EQ(-1, State("m1", 99));
    // Clearing the context forgets the key ids as well, so a key found before now counts as
    // unknown.
    mKeys->ClearKey(&mCtx);
    EXPECT_EQ(-1, State("m1", 7));
}

TEST_F(KeyManagerTest, NoFetchMessageWithoutEngineContext) {
    const std::vector<uint8_t> p = MakePacket(PacketSpec());
    EXPECT_EQ(0, mKeys->AddKeyInfo(nullptr, p.data(), static_cast<int>(p.size())));
    std::string key;
    std::string iv;
    // The piece is stored under the null context and can be looked up there; only the fetch
    // message is left out, as there is nowhere to post it.
    EXPECT_EQ(1, mKeys->GetKey(nullptr, "m1", 7, key, iv));
    EXPECT_TRUE(Posted().empty());
}

// Two connections with a stream of the same msid: each one's fetch goes to its own context,
// and neither a key answer, a flood of msids nor a clear of one reaches the other's keys.
TEST_F(KeyManagerTest, ConnectionsKeepTheirOwnKeys) {
    RecordingSink otherSink;
    EngineServiceContext other{"keys-other"};
    other.SetMsgHandler(&RecordingSink::OnMessage, &otherSink);
    auto addOther = [&](const std::vector<uint8_t>& p) {
        return mKeys->AddKeyInfo(&other, p.data(), static_cast<int>(p.size()));
    };
    auto stateOther = [&](const std::string& msid, int keyId) {
        std::string key;
        std::string iv;
        return mKeys->GetKey(&other, msid, keyId, key, iv);
    };
    PacketSpec mine;
    PacketSpec theirs;
    theirs.keyId = 8;
    ASSERT_EQ(0, Add(MakePacket(mine)));
    ASSERT_EQ(0, addOther(MakePacket(theirs)));

    std::vector<RecordingSink::Message> msgs = Posted();
    ASSERT_EQ(1u, msgs.size());
    EXPECT_NE(std::string::npos, msgs[0].text.find("Msid:m1;KeyID:7;"));
    // The same marker wait as in Posted, done by hand for the second context and its own sink.
    EngineService::PostEngineMessage(&other, 1, "marker", 0, "");
    ASSERT_TRUE(otherSink.WaitForCode(1, 1, kDeadline));
    size_t otherFetches = 0;
    for (const RecordingSink::Message& m : otherSink.Messages()) {
        if (m.code == vexqorm::kEngineMsgKeyFetch) {
            ++otherFetches;
            EXPECT_NE(std::string::npos, m.text.find("Msid:m1;KeyID:8;")) << m.text;
        }
    }
    EXPECT_EQ(1u, otherFetches);

    // A key is answered only on the connection that holds it.
    EXPECT_EQ(-1, mKeys->SetKey(&mCtx, "m1", 8, "plain"));
    EXPECT_EQ(0, mKeys->SetKey(&mCtx, "m1", 7, "plain"));
    EXPECT_EQ(0, State("m1", 7));
    EXPECT_EQ(-1, stateOther("m1", 7));
    EXPECT_EQ(1, stateOther("m1", 8));

    // The other connection fills its msid bound; this one keeps its keys.
    for (int m = 0; m <= static_cast<int>(AesKeyManager::kMaxMsids); ++m) {
        PacketSpec s;
        s.msid = "flood-" + std::to_string(m);
        addOther(MakePacket(s));
    }
    EXPECT_EQ(0, State("m1", 7));

    mKeys->ClearKey(&other);
    EXPECT_EQ(-1, stateOther("m1", 8));
    EXPECT_EQ(0, State("m1", 7));
    other.StopMessageOutput();
}

TEST_F(KeyManagerTest, MalformedPacketsAreRejected) {
    PacketSpec smallest;
    smallest.piece = "k";
    smallest.msid = "m";
    // The smallest packet accepted, used below as a base for single-byte changes. A field is a tag
    // byte, a two-byte length with the high byte first, and the value. The key id takes bytes 0 to
    // 4, the count tag is at 5, the info length at 16 and 17, and the msid field fills the last
    // four bytes.
    std::vector<uint8_t> ok = MakePacket(smallest);
    ASSERT_EQ(34u, ok.size());
    EXPECT_EQ(0, Add(ok));

    struct Case {
        const char* name;
        std::vector<uint8_t> packet;
        const char* log;
    };
    std::vector<Case> cases;
    cases.push_back(
        {"30 bytes", std::vector<uint8_t>(ok.begin(), ok.begin() + 30), "error keyinfo size : 30"});
    PacketSpec s;
    s.version = 1;
    cases.push_back({"version", MakePacket(s), "failed to decrypt, version is 1"});
    std::vector<uint8_t> badTag = ok;
    badTag[5] = 9;
    cases.push_back({"count tag", badTag, "read short tag failed, dstTag 2 currentTag 9"});
    std::vector<uint8_t> badShortLen = ok;
    badShortLen[2] = 3;
    cases.push_back({"key id length", badShortLen, "read short tag failed, size 3"});
    s = PacketSpec();
    s.count = 0;
    cases.push_back({"count 0", MakePacket(s), "failed to parsed keyinfo"});
    s = PacketSpec();
    // Piece indexes start at 0, so with a count of 2 the valid ones are 0 and 1.
    s.count = 2;
    s.index = 2;
    cases.push_back({"index = count", MakePacket(s), "failed to parsed keyinfo"});
    std::vector<uint8_t> shortInfo = ok;
    shortInfo[16] = 0;
    shortInfo[17] = 10;
    cases.push_back({"info below header", shortInfo, "read string tag failed, size 10"});
    std::vector<uint8_t> longInfo = ok;
    longInfo[17] = 200;
    cases.push_back({"info past the end", longInfo, "read string tag failed, size 200"});
    // Byte 32 is the low byte of the msid length; it now claims two characters where the packet
    // has one left.
    std::vector<uint8_t> longMsid = ok;
    longMsid[32] = 2;
    cases.push_back({"msid past the end", longMsid, "read string tag failed, size 2"});
    s = PacketSpec();
    s.msid = "";
    cases.push_back({"empty msid", MakePacket(s), "failed to parsed keyinfo"});
    s = PacketSpec();
    // The explicit length keeps the leading NUL in the string; built from the literal alone, the
    // msid would be empty and repeat the case above.
    s.msid = std::string("\0abc", 4);
    cases.push_back({"msid NUL", MakePacket(s), "failed to parsed keyinfo"});
    // The msid field is cut off and replaced by zeros up to 34 bytes, so the packet passes the
    // size check and fails on the tag instead.
    std::vector<uint8_t> noMsid(ok.begin(), ok.end() - 4);
    noMsid.resize(34, 0);
    cases.push_back({"msid tag", noMsid, "read string tag failed, dstTag 5 currentTag 0"});

    for (const Case& c : cases) {
        EXPECT_EQ(-1, Add(c.packet)) << c.name;
        EXPECT_TRUE(Logged(c.log)) << c.name;
    }
    EXPECT_EQ(-1, mKeys->AddKeyInfo(&mCtx, nullptr, 40));
    // The smallest packet passed every check, but one character holds no key and no IV.
    EXPECT_TRUE(Posted().empty());
}

TEST_F(KeyManagerTest, ConcurrentPacketsAndLookups) {
    std::thread writer([&] {
        for (int id = 0; id < 200; ++id) {
            for (const auto& p : SplitKey(kKeyText, 2, id)) {
                Add(p);
            }
        }
    });
    // Lookups race with the additions, so SetKey may find a key missing, half received or
    // complete. The results are ignored here; the test is about both threads working on the store
    // at once.
    std::thread host([&] {
        for (int id = 0; id < 200; ++id) {
            mKeys->SetKey(&mCtx, "m1", id, "plain");
            State("m1", id);
        }
    });
    writer.join();
    host.join();
    // After the joins the outcome is fixed by the eight-key bound: 192 to 199 remain and 191 is
    // gone. Whether a remaining key has its plaintext depends on timing, so 0 and 1 are both
    // accepted.
    for (int id = 192; id < 200; ++id) {
        EXPECT_NE(-1, State("m1", id));
    }
    EXPECT_EQ(-1, State("m1", 191));
}

}  // namespace
