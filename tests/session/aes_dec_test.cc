/*
 * Checks which bytes of audio and video frames AesDec decrypts, what it refuses, and when it makes
 * and frees a cipher context. The cipher functions are installed for all decoders with
 * AesDec::SetFunc and the keys sit in the AesKeyManager singleton, so the fixtures set up and
 * clear both around a test. The first fixture installs an XOR fake that logs to gRec, which shows
 * block positions and IVs; the second decrypts what TestEncryptor encrypted and compares it with
 * the plaintext. Some decoders live in an inner block, so that the free made by their destructor
 * can be counted after it.
 */
#include "session/aes_dec.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <mutex>
#include <random>
#include <string>
#include <vector>

#include "keys_test_packets.h"
#include "session/aes_key_manager.h"
#include "support/bitstream_fixtures.h"
#include "support/test_cipher.h"

namespace {

using Plexa::AesDec;
using Plexa::AesKeyManager;
using Bytes = std::vector<uint8_t>;

// XOR undoes itself, so the same mask turns plaintext into ciphertext and back.
constexpr uint8_t kMask = 0x5A;

// A fake host cipher that records every call and XORs the bytes with kMask. Two instances
// (set 0 and set 1) tell apart which set a context was made, used and freed with.
struct Recorder {
    // in and iv are copies taken before the fake changes either buffer.
    struct Call {
        int set;
        Bytes in;
        int length;
        Bytes iv;
    };
    std::vector<Call> decrypts;
    std::vector<Bytes> inits;
    // Indexed by set. A create that returns null is not counted, so creates and frees match once
    // all decoders are gone.
    int creates[2] = {0, 0};
    int frees[2] = {0, 0};
    bool failInit = false;
    bool failCreate = false;
};
Recorder gRec;
// The address of an element serves as the context. Nothing is allocated, and all contexts of one
// set share one address.
int gContextTag[2] = {0, 1};

// Create gets no argument, so the set number is a template parameter: this gives each set its own
// four functions, which know the set they belong to.
template <int Set>
void* FakeCreate() {
    if (gRec.failCreate) {
        return nullptr;
    }
    ++gRec.creates[Set];
    return &gContextTag[Set];
}

template <int Set>
int FakeInit(void* context, const uint8_t* key, int keyLength) {
    EXPECT_EQ(&gContextTag[Set], context);
    gRec.inits.emplace_back(key, key + keyLength);
    return gRec.failInit ? -1 : 0;
}

template <int Set>
int FakeDecrypt(void* context, const uint8_t* in, uint8_t* out, int length, uint8_t* iv) {
    EXPECT_EQ(&gContextTag[Set], context);
    // Decryption is in place, so the input has to be recorded before the loop overwrites it.
    EXPECT_EQ(in, out);
    gRec.decrypts.push_back({Set, Bytes(in, in + length), length, Bytes(iv, iv + 16)});
    for (int i = 0; i < length; ++i) {
        out[i] = static_cast<uint8_t>(in[i] ^ kMask);
    }
    // Chaining state the engine must not carry from one unit or frame to the next.
    iv[0] = static_cast<uint8_t>(iv[0] + 1);
    return 0;
}

template <int Set>
void FakeFree(void* context) {
    EXPECT_EQ(&gContextTag[Set], context);
    ++gRec.frees[Set];
}

template <int Set>
void UseFakeSet() {
    // The order is create, init, decrypt, free. The casts are there because SetFunc takes untyped
    // pointers, so the compiler does not check the signatures.
    AesDec::SetFunc(
        reinterpret_cast<void*>(&FakeCreate<Set>), reinterpret_cast<void*>(&FakeInit<Set>),
        reinterpret_cast<void*>(&FakeDecrypt<Set>), reinterpret_cast<void*>(&FakeFree<Set>));
}

void UseMbedTls() {
    AesDec::SetFunc(reinterpret_cast<void*>(&vextest::TestAesCreate),
                    reinterpret_cast<void*>(&vextest::TestAesInit),
                    reinterpret_cast<void*>(&vextest::TestAesDecrypt),
                    reinterpret_cast<void*>(&vextest::TestAesFree));
}

// With a null plaintext the key id is known but has no usable key yet, the state that gives
// kNoPlaintextKey. A failed ASSERT leaves this function only, not the test that called it.
void AddKey(const std::string& msid, int keyId, const std::string* plaintext) {
    vextest::PacketSpec s;
    s.msid = msid;
    s.keyId = keyId;
    s.piece = "key=enc;IV=0f0e0d0c";
    Bytes p = vextest::MakePacket(s);
    ASSERT_EQ(
        0, AesKeyManager::GetInstance()->AddKeyInfo(nullptr, p.data(), static_cast<int>(p.size())));
    if (plaintext != nullptr) {
        ASSERT_EQ(0, AesKeyManager::GetInstance()->SetKey(nullptr, msid, keyId, *plaintext));
    }
}

Bytes Counting(size_t n, uint8_t first) {
    Bytes b(n);
    for (size_t i = 0; i < n; ++i) {
        b[i] = static_cast<uint8_t>(first + i);
    }
    return b;
}

// A unit of `n` bytes without zeros (so it holds no escapes), behind a 4-byte start code.
Bytes Unit(uint8_t header, size_t n) {
    // n counts the header byte but not the start code: Unit(0x65, 48) is 52 bytes long.
    Bytes u = {0, 0, 0, 1, header};
    for (size_t i = 1; i < n; ++i) {
        u.push_back(static_cast<uint8_t>(0x10 + i % 200));
    }
    return u;
}

// Flips the bytes in [from, to) of its own copy, which is what the fake cipher does to that range.
Bytes Masked(Bytes b, size_t from, size_t to) {
    for (size_t i = from; i < to; ++i) {
        b[i] ^= kMask;
    }
    return b;
}

class AesDecFakeTest : public ::testing::Test {
protected:
    void SetUp() override {
        gRec = Recorder();
        AesKeyManager::GetInstance()->ClearKey(nullptr);
        UseFakeSet<0>();
        // Percent-encoded: three escapes and three letters make 6 bytes. The first is zero, so a
        // key handled as a C string would come out empty.
        std::string key = "%00%01%FFkey";
        AddKey("v", 3, &key);
    }
    void TearDown() override {
        AesKeyManager::GetInstance()->ClearKey(nullptr);
        AesDec::SetFunc(nullptr, nullptr, nullptr, nullptr);
    }
};

TEST_F(AesDecFakeTest, RefusesWithoutCipherDataOrKey) {
    Bytes frame = Counting(64, 1);
    {
        AesDec dec(nullptr);
        // Init and decrypt alone are not enough; without a create function there is no cipher.
        AesDec::SetFunc(nullptr, reinterpret_cast<void*>(&FakeInit<0>),
                        reinterpret_cast<void*>(&FakeDecrypt<0>), nullptr);
        EXPECT_EQ(AesDec::kNoCipher, dec.Decrypt("v", frame.data(), 64, 3, 0));
        UseFakeSet<0>();
        EXPECT_EQ(AesDec::kNoData, dec.Decrypt("v", nullptr, 64, 3, 0));
        EXPECT_EQ(AesDec::kNoData, dec.Decrypt("v", frame.data(), 0, 3, 0));
        // A key is found by msid and key id together, so one wrong part is enough to make it
        // unknown.
        EXPECT_EQ(AesDec::kUnknownKey, dec.Decrypt("other", frame.data(), 64, 3, 0));
        EXPECT_EQ(AesDec::kUnknownKey, dec.Decrypt("v", frame.data(), 64, 4, 0));
        AddKey("v", 5, nullptr);
        EXPECT_EQ(AesDec::kNoPlaintextKey, dec.Decrypt("v", frame.data(), 64, 5, 0));
        EXPECT_EQ(AesDec::kNoPlaintextKey, dec.Decrypt("v", frame.data(), 64, 5, 0));
        // The refusals above come before a context is made and before a byte of the frame is
        // changed.
        EXPECT_EQ(0, gRec.creates[0]);
        EXPECT_EQ(Counting(64, 1), frame);

        // Once the host answers, the same frame goes through.
        ASSERT_EQ(0, AesKeyManager::GetInstance()->SetKey(nullptr, "v", 5, "k"));
        EXPECT_EQ(0, dec.Decrypt("v", frame.data(), 64, 5, 0));
    }
    EXPECT_EQ(1, gRec.creates[0]);
    EXPECT_EQ(1, gRec.frees[0]);
}

TEST_F(AesDecFakeTest, ContextIsKeptPerKeyIdWithTheDecodedKey) {
    std::string second = "%41B";
    // %41 is decoded to A, while the B is no escape and stays itself.
    AddKey("v", 4, &second);
    {
        AesDec dec(nullptr);
        Bytes frame = Counting(32, 0);
        EXPECT_EQ(0, dec.Decrypt("v", frame.data(), 32, 3, 0));
        EXPECT_EQ(0, dec.Decrypt("v", frame.data(), 32, 3, 0));
        EXPECT_EQ(1, gRec.creates[0]);
        ASSERT_EQ(1u, gRec.inits.size());
        EXPECT_EQ((Bytes{0x00, 0x01, 0xFF, 'k', 'e', 'y'}), gRec.inits[0]);
        // The store is not asked again while the key id stays: a cleared store changes nothing.
        AesKeyManager::GetInstance()->ClearKey(nullptr);
        EXPECT_EQ(0, dec.Decrypt("v", frame.data(), 32, 3, 0));
        // ClearKey removed id 4 as well, so it has to be put back before the switch.
        AddKey("v", 4, &second);
        EXPECT_EQ(0, dec.Decrypt("v", frame.data(), 32, 4, 0));
        EXPECT_EQ(2, gRec.creates[0]);
        // A decoder keeps one context at a time: the one for id 3 is freed at the switch, not held
        // for a return to it.
        EXPECT_EQ(1, gRec.frees[0]);
        ASSERT_EQ(2u, gRec.inits.size());
        EXPECT_EQ((Bytes{'A', 'B'}), gRec.inits[1]);
    }
    EXPECT_EQ(2, gRec.frees[0]);
}

TEST_F(AesDecFakeTest, FailedContextIsReleasedAndRetried) {
    AesDec dec(nullptr);
    Bytes frame = Counting(48, 0);
    gRec.failCreate = true;
    EXPECT_EQ(AesDec::kContextFailed, dec.Decrypt("v", frame.data(), 48, 3, 0));
    gRec.failCreate = false;
    gRec.failInit = true;
    EXPECT_EQ(AesDec::kContextFailed, dec.Decrypt("v", frame.data(), 48, 3, 0));
    // The failed create is not counted. A context that was made but could not take its key is
    // freed at once, not when the decoder ends.
    EXPECT_EQ(1, gRec.creates[0]);
    EXPECT_EQ(1, gRec.frees[0]);
    EXPECT_EQ(Counting(48, 0), frame);
    gRec.failInit = false;
    EXPECT_EQ(0, dec.Decrypt("v", frame.data(), 48, 3, 0));
    EXPECT_EQ(2, gRec.creates[0]);
}

TEST_F(AesDecFakeTest, ContextStaysWithTheSetThatMadeIt) {
    {
        // Both get a context from set 0. One decrypts again after the switch to set 1, the other
        // is only destroyed.
        AesDec kept(nullptr);
        AesDec renewed(nullptr);
        Bytes frame = Counting(32, 0);
        ASSERT_EQ(0, kept.Decrypt("v", frame.data(), 32, 3, 0));
        ASSERT_EQ(0, renewed.Decrypt("v", frame.data(), 32, 3, 0));
        UseFakeSet<1>();
        // The next frame drops the old context through the set that made it.
        ASSERT_EQ(0, renewed.Decrypt("v", frame.data(), 32, 3, 0));
        EXPECT_EQ(1, gRec.frees[0]);
        EXPECT_EQ(1, gRec.creates[1]);
        EXPECT_EQ(1, gRec.decrypts.back().set);
    }
    // One free came from the switch in renewed, the other from the destructor of kept, which goes
    // back to set 0 although set 1 is installed by then.
    EXPECT_EQ(2, gRec.frees[0]);
    EXPECT_EQ(1, gRec.frees[1]);
}

TEST_F(AesDecFakeTest, AudioLayout) {
    struct Case {
        size_t n;
        size_t decrypted;
    };
    // The first 16 bytes stay clear, whole 16-byte blocks follow, and the rest stays clear: 100
    // leaves 84 after the lead, so 80 are decrypted and 4 are not. 31 leaves 15, less than a
    // block, and that is no error.
    for (Case c : {Case{31, 0}, Case{32, 16}, Case{100, 80}, Case{1, 0}}) {
        gRec.decrypts.clear();
        AesDec dec(nullptr);
        Bytes frame = Counting(c.n, 7);
        EXPECT_EQ(0, dec.Decrypt("v", frame.data(), static_cast<int>(c.n), 3, 0)) << c.n;
        EXPECT_EQ(Masked(Counting(c.n, 7), 16, 16 + c.decrypted), frame) << c.n;
        if (c.decrypted == 0) {
            EXPECT_TRUE(gRec.decrypts.empty());
            continue;
        }
        // The whole run of blocks goes to the cipher in one call, unlike video, where each block
        // is a call.
        ASSERT_EQ(1u, gRec.decrypts.size());
        EXPECT_EQ(static_cast<int>(c.decrypted), gRec.decrypts[0].length);
        Bytes original = Counting(c.n, 7);
        EXPECT_EQ(Bytes(original.begin() + 16, original.begin() + 16 + c.decrypted),
                  gRec.decrypts[0].in);
        EXPECT_EQ(Bytes(16, 0), gRec.decrypts[0].iv);
    }
    // The vector form keeps an audio frame's length.
    AesDec dec(nullptr);
    Bytes frame = Counting(40, 0);
    EXPECT_EQ(0, dec.Decrypt("v", frame, 3, 0));
    EXPECT_EQ(Masked(Counting(40, 0), 16, 32), frame);
}

TEST_F(AesDecFakeTest, VideoLayoutPerSliceSize) {
    struct Case {
        size_t n;
        std::vector<size_t> blocks;
    };
    // Blocks of 16 bytes lie at 32 and then every 160 bytes, counted from the unit's header byte.
    // A block is decrypted only if at least one byte follows it: 32 + 16 = 48 leaves a 48-byte
    // unit alone, while 49 has its first block. 208 and 209 show the same for the second. With 500
    // the next block would start at 512.
    for (const Case& c : {Case{48, {}}, Case{49, {32}}, Case{208, {32}}, Case{209, {32, 192}},
                          Case{500, {32, 192, 352}}}) {
        for (uint8_t header : {0x65, 0x41}) {
            gRec.decrypts.clear();
            AesDec dec(nullptr);
            Bytes frame = Unit(header, c.n);
            int outLength = -1;
            ASSERT_EQ(0, dec.Decrypt("v", frame.data(), static_cast<int>(frame.size()), 3, 1,
                                     &outLength));
            EXPECT_EQ(static_cast<int>(frame.size()), outLength);
            Bytes expected = Unit(header, c.n);
            ASSERT_EQ(c.blocks.size(), gRec.decrypts.size()) << c.n;
            for (size_t i = 0; i < c.blocks.size(); ++i) {
                // The 4 skips the start code. expected still holds the ciphertext here, to compare
                // with what the fake was given, and is masked only afterwards.
                size_t at = 4 + c.blocks[i];
                EXPECT_EQ(Bytes(expected.begin() + at, expected.begin() + at + 16),
                          gRec.decrypts[i].in);
                EXPECT_EQ(16, gRec.decrypts[i].length);
                // One zeroed buffer per unit, handed on unchanged from block to block.
                EXPECT_EQ(static_cast<uint8_t>(i), gRec.decrypts[i].iv[0]);
                // The fake adds one to iv[0] per call, so the other 15 bytes are still zero.
                EXPECT_EQ(Bytes(15, 0),
                          Bytes(gRec.decrypts[i].iv.begin() + 1, gRec.decrypts[i].iv.end()));
                expected = Masked(expected, at, at + 16);
            }
            EXPECT_EQ(expected, frame) << c.n;
        }
    }
}

TEST_F(AesDecFakeTest, OnlySlicesChangeAndEachUnitStartsWithAZeroIv) {
    Bytes sps = Unit(0x67, 60);
    Bytes pps = Unit(0x68, 60);
    Bytes sei = Unit(0x06, 80);
    Bytes idr = Unit(0x65, 60);
    Bytes slice = Unit(0x41, 60);
    slice.erase(slice.begin());  // a 3-byte start code
    Bytes frame;
    for (const Bytes* u : {&sps, &pps, &sei, &idr, &slice}) {
        frame.insert(frame.end(), u->begin(), u->end());
    }
    AesDec dec(nullptr);
    Bytes out = frame;
    ASSERT_EQ(0, dec.Decrypt("v", out, 3, 1));
    ASSERT_EQ(2u, gRec.decrypts.size());
    EXPECT_EQ(Bytes(16, 0), gRec.decrypts[0].iv);
    EXPECT_EQ(Bytes(16, 0), gRec.decrypts[1].iv);
    // 212 bytes of SPS, PPS and SEI units, a 4-byte start code and 32 clear bytes put the IDR
    // block at 248. Back to the start of that unit, then over its 60 bytes, the 3-byte code and 32
    // clear bytes, gives 311 for the slice.
    size_t idrAt = sps.size() + pps.size() + sei.size() + 4 + 32;
    size_t sliceAt = idrAt - 32 + 60 + 3 + 32;
    EXPECT_EQ(Masked(Masked(frame, idrAt, idrAt + 16), sliceAt, sliceAt + 16), out);
}

TEST_F(AesDecFakeTest, FrameWithoutUnitsIsLeftAlone) {
    AesDec dec(nullptr);
    for (Bytes frame :
         {Bytes{1, 2, 3, 4, 5}, Bytes{0, 0, 0, 1}, Bytes{0, 0, 0, 1, 0, 0, 1, 0x65}}) {
        Bytes before = frame;
        // The result is kNoCipher although a cipher is installed. The third frame has a start code
        // followed at once by another, so its first unit is empty.
        EXPECT_EQ(AesDec::kNoCipher,
                  dec.Decrypt("v", frame.data(), static_cast<int>(frame.size()), 3, 1));
        EXPECT_EQ(before, frame);
    }
}

// The clear unit of a slice with a stretch that needs escapes inside its first block.
Bytes ClearSliceWithZeros() {
    Bytes r = {0x65};
    // At 120 bytes the unit has the block at 32 and is too short for the one at 192.
    for (size_t i = 1; i < 120; ++i) {
        r.push_back(static_cast<uint8_t>(0x20 + i % 90));
    }
    // Six zeros and a 1 need three escape bytes. Under the mask they become 0x5A and 0x5B, which
    // need none.
    for (size_t i = 34; i < 40; ++i) {
        r[i] = 0;
    }
    r[40] = 1;
    return r;
}

Bytes WithStartCode(const Bytes& nal) {
    Bytes f = {0, 0, 0, 1};
    f.insert(f.end(), nal.begin(), nal.end());
    return f;
}

TEST_F(AesDecFakeTest, EscapesFollowThePlaintext) {
    // The plaintext needs escapes where the ciphertext needs none: the frame grows.
    Bytes clear = ClearSliceWithZeros();
    Bytes plainFrame = WithStartCode(vextest::H264Escape(clear));
    // The mask goes on before the escapes, because block offsets count the unit's bytes without
    // them.
    Bytes cipherFrame = WithStartCode(vextest::H264Escape(Masked(clear, 32, 48)));
    ASSERT_LT(cipherFrame.size(), plainFrame.size());
    {
        AesDec dec(nullptr);
        Bytes frame = cipherFrame;
        // The plaintext is three bytes longer and the pointer form cannot lengthen the buffer, so
        // it refuses and leaves the frame encrypted. The vector form below can grow.
        EXPECT_EQ(AesDec::kNoRoom,
                  dec.Decrypt("v", frame.data(), static_cast<int>(frame.size()), 3, 1));
        EXPECT_EQ(cipherFrame, frame);
        EXPECT_EQ(0, dec.Decrypt("v", frame, 3, 1));
        EXPECT_EQ(plainFrame, frame);
    }
    // The ciphertext needs escapes the plaintext does not: the frame shrinks, and the bytes
    // behind it do not keep the ciphertext.
    Bytes masked = Masked(clear, 32, 48);
    // The roles are swapped: the unit full of zeros now serves as ciphertext and its masked form
    // as plaintext.
    Bytes shrinkPlain = WithStartCode(vextest::H264Escape(masked));
    Bytes shrinkCipher = WithStartCode(vextest::H264Escape(clear));
    AesDec dec(nullptr);
    Bytes frame = shrinkCipher;
    int outLength = 0;
    ASSERT_EQ(0, dec.Decrypt("v", frame.data(), static_cast<int>(frame.size()), 3, 1, &outLength));
    ASSERT_EQ(static_cast<int>(shrinkPlain.size()), outLength);
    EXPECT_EQ(shrinkPlain, Bytes(frame.begin(), frame.begin() + outLength));
    // The frame's end is now given by outLength, not by the buffer's size.
    EXPECT_EQ(Bytes(frame.size() - outLength, 0), Bytes(frame.begin() + outLength, frame.end()));
}

class AesDecMbedTlsTest : public ::testing::Test {
protected:
    void SetUp() override {
        AesKeyManager::GetInstance()->ClearKey(nullptr);
        UseMbedTls();
        std::string key = mEncryptor.KeyText();
        AddKey("live", 9, &key);
    }
    void TearDown() override {
        AesKeyManager::GetInstance()->ClearKey(nullptr);
        AesDec::SetFunc(nullptr, nullptr, nullptr, nullptr);
        // Decoders are local to the test bodies and gone by now, so a count above zero is a
        // context that was not freed.
        EXPECT_EQ(0, vextest::TestAesLiveContexts());
    }

    vextest::TestEncryptor mEncryptor{Counting(16, 0xA0)};
};

// A slice of random bytes with escape-needing runs in its clear lead, in a block, across
// a block's end and in the clear tail; then escaped as an encoder writes it.
Bytes RandomSlice(std::mt19937& rng, uint8_t header, size_t n) {
    Bytes r = {header};
    for (size_t i = 1; i < n; ++i) {
        r.push_back(static_cast<uint8_t>(rng() % 256));
    }
    const Bytes runs[] = {{0, 0, 0, 0, 1}, {0, 0, 3}, {0, 0, 2, 0, 0, 1}};
    // n must leave room for the run at 200; the callers pass 230 or more. The run at 44 is six
    // bytes long and so passes the end of the block at 32, and 200 lies in the block at 192.
    size_t at[] = {5, 36, 44, 200, n - 8};
    for (size_t i = 0; i < sizeof(at) / sizeof(at[0]); ++i) {
        const Bytes& run = runs[i % 3];
        std::copy(run.begin(), run.end(), r.begin() + at[i]);
    }
    // The last byte is not zero, so zeros added behind the unit can be told from it.
    r.back() = 0x80;
    return vextest::H264Escape(r);
}

TEST_F(AesDecMbedTlsTest, H264RoundTripGivesThePublishersFrame) {
    // A fixed seed gives the same frames on each run, so a failing round can be repeated.
    std::mt19937 rng(1234);
    for (int round = 0; round < 20; ++round) {
        Bytes plain;
        auto add = [&](const uint8_t* nal, size_t n, bool longCode) {
            if (longCode) {
                plain.push_back(0);
            }
            plain.insert(plain.end(), {0, 0, 1});
            plain.insert(plain.end(), nal, nal + n);
        };
        add(vextest::kH264Sps640x360High, vextest::kH264Sps640x360HighSize, true);
        add(vextest::kH264Pps640x360High, vextest::kH264Pps640x360HighSize, true);
        Bytes idr = RandomSlice(rng, 0x65, 900 + rng() % 400);
        // 230 to 269 bytes before escaping have blocks at 32 and 192, while the longer IDR has
        // several more.
        Bytes p = RandomSlice(rng, 0x41, 230 + rng() % 40);
        add(idr.data(), idr.size(), true);
        // Stream padding after a slice stays as it is.
        plain.insert(plain.end(), round % 3, 0);
        add(p.data(), p.size(), false);
        plain.insert(plain.end(), round % 4, 0);

        Bytes cipher = mEncryptor.EncryptH264(plain);
        // If the encryptor had changed nothing, a decoder that does nothing would pass as well.
        ASSERT_NE(plain, cipher);
        AesDec dec(nullptr);
        Bytes frame = cipher;
        ASSERT_EQ(0, dec.Decrypt("live", frame, 9, 1));
        ASSERT_EQ(plain, frame) << "round " << round;

        // The pointer form has no room for a plaintext longer than its ciphertext, so such rounds
        // are left to the vector form.
        if (plain.size() <= cipher.size()) {
            Bytes inPlace = cipher;
            int outLength = 0;
            ASSERT_EQ(0, dec.Decrypt("live", inPlace.data(), static_cast<int>(inPlace.size()), 9, 1,
                                     &outLength));
            EXPECT_EQ(plain, Bytes(inPlace.begin(), inPlace.begin() + outLength));
        }
    }
}

TEST_F(AesDecMbedTlsTest, AacRoundTrip) {
    std::mt19937 rng(99);
    // One decoder serves all sizes, so chaining state carried over from one frame would spoil the
    // next.
    AesDec dec(nullptr);
    for (size_t n : {7u, 31u, 32u, 100u, 371u, 1024u}) {
        Bytes plain(n);
        for (uint8_t& b : plain) {
            b = static_cast<uint8_t>(rng());
        }
        Bytes frame = mEncryptor.EncryptAac(plain);
        // Below 32 bytes no whole block follows the 16 clear ones, so the frame may equal the
        // plaintext.
        if (n >= 32) {
            ASSERT_NE(plain, frame);
        }
        ASSERT_EQ(0, dec.Decrypt("live", frame.data(), static_cast<int>(n), 9, 0));
        EXPECT_EQ(plain, frame) << n;
    }
}

}  // namespace
