/*
 * Checks SHA-1, HMAC-SHA1, MD5, Base64 and URL encoding against fixed answers, and the digests
 * also against mbed TLS as an independent reference. Small wrappers give each SHA-1 and HMAC
 * implementation the same string-in, hex-out shape, so one input can go through all of them and be
 * compared directly. Generated inputs come from a seeded pattern, so a failing size can be
 * reproduced from the numbers printed with it.
 */
#include <gtest/gtest.h>
#include <mbedtls/md.h>
#include <mbedtls/md5.h>
#include <mbedtls/sha1.h>

#include <cstring>
#include <string>
#include <vector>

#include "telemetry/base64.h"
#include "telemetry/csha1.h"
#include "telemetry/md5.h"
#include "telemetry/sha1.h"
#include "telemetry/url_encode.h"

namespace {

std::string hex(const unsigned char* p, size_t n) {
    static const char kHex[] = "0123456789abcdef";
    std::string out;
    for (size_t i = 0; i < n; ++i) {
        out.push_back(kHex[p[i] >> 4]);
        out.push_back(kHex[p[i] & 15]);
    }
    return out;
}

std::string bit_form_sha1(const std::string& m) {
    unsigned char d[20];
    // This form takes its length in bits, hence the factor of 8.
    sha1(d, m.data(), uint64_t(m.size()) * 8);
    return hex(d, 20);
}

// Feeds the message in pieces to exercise buffering between updates. chunk must be at least 1, or
// the loop would not advance. An empty message reaches Final without any Update.
std::string byte_form_sha1(const std::string& m, size_t chunk) {
    CSHA1 s;
    for (size_t at = 0; at < m.size(); at += chunk) {
        size_t n = std::min(chunk, m.size() - at);
        s.Update(reinterpret_cast<const unsigned char*>(m.data()) + at, static_cast<uint32_t>(n));
    }
    s.Final();
    unsigned char d[20];
    s.GetHash(d);
    return hex(d, 20);
}

std::string mbed_sha1(const std::string& m) {
    unsigned char d[20];
    mbedtls_sha1_ret(reinterpret_cast<const unsigned char*>(m.data()), m.size(), d);
    return hex(d, 20);
}

std::string bit_form_hmac(const std::string& key, const std::string& m) {
    // The key length is also in bits but only 16 wide, so keys must stay below 8192 bytes; the
    // 200-byte key used below is 1600 bits.
    unsigned char d[20];
    hmac_sha1(d, key.data(), static_cast<uint16_t>(key.size() * 8), m.data(),
              uint64_t(m.size()) * 8);
    return hex(d, 20);
}

std::string byte_form_hmac(const std::string& key, const std::string& m) {
    CHMAC_SHA1 h;
    unsigned char d[20];
    h.HMAC_SHA1(reinterpret_cast<const unsigned char*>(m.data()), static_cast<int>(m.size()),
                reinterpret_cast<const unsigned char*>(key.data()), static_cast<int>(key.size()),
                d);
    return hex(d, 20);
}

std::string mbed_hmac(const std::string& key, const std::string& m) {
    unsigned char d[20];
    mbedtls_md_hmac(mbedtls_md_info_from_type(MBEDTLS_MD_SHA1),
                    reinterpret_cast<const unsigned char*>(key.data()), key.size(),
                    reinterpret_cast<const unsigned char*>(m.data()), m.size(), d);
    return hex(d, 20);
}

// A linear congruential generator: unsigned arithmetic wraps by definition, so a seed gives the
// same bytes on every run. Bits 16 to 23 are taken because the lowest bits of such a generator
// repeat after very few steps.
std::string pattern(size_t n, unsigned seed) {
    std::string s(n, '\0');
    for (size_t i = 0; i < n; ++i) {
        seed = seed * 1103515245u + 12345u;
        s[i] = static_cast<char>(seed >> 16);
    }
    return s;
}

TEST(Sha1Test, KnownAnswersInBothForms) {
    const struct {
        std::string message;
        const char* digest;
    } cases[] = {
        {"abc", "a9993e364706816aba3e25717850c26c9cd0d89d"},
        {"", "da39a3ee5e6b4b0d3255bfef95601890afd80709"},
        {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
         "84983e441c3bd26ebaae4aa1f95129e5e54670f1"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(c.digest, bit_form_sha1(c.message));
        EXPECT_EQ(c.digest, byte_form_sha1(c.message, 64));
        EXPECT_EQ(c.digest, mbed_sha1(c.message));
    }
}

TEST(Sha1Test, BothFormsMatchMbedTlsAcrossBlockBoundaries) {
    // SHA-1 padding needs 9 bytes, so 55 bytes still fit one 64-byte block and 56 need a second.
    // Running through every length up to 300 crosses that limit and the block edge several times.
    for (size_t n = 0; n <= 300; ++n) {
        std::string m = pattern(n, static_cast<unsigned>(n));
        std::string want = mbed_sha1(m);
        ASSERT_EQ(want, bit_form_sha1(m)) << n;
        // The piece size runs from 1 to 70, below, at and above the block size. A 133-byte
        // message, for instance, is fed as 64, 64 and 5 bytes.
        ASSERT_EQ(want, byte_form_sha1(m, 1 + n % 70)) << n;
    }
}

TEST(Sha1Test, BitFormIgnoresBitsPastTheMessageEnd) {
    // B4 is 10110100 and B7 is 10110111: the first six bits agree, and everything after them
    // differs or lies past the end.
    unsigned char a[2] = {0xb4, 0x00};
    unsigned char b[2] = {0xb7, 0xff};
    unsigned char da[20], db[20];
    sha1(da, a, 6);
    sha1(db, b, 6);
    EXPECT_EQ(hex(da, 20), hex(db, 20));
    // A seventh bit, here a zero, makes a different message even though the bytes are the same, so
    // the digest has to change.
    sha1(db, a, 7);
    EXPECT_NE(hex(da, 20), hex(db, 20));
}

TEST(HmacSha1Test, Rfc2202CasesInBothFormsAndAgainstMbedTls) {
    // The key for the fourth case is the bytes 0x01 to 0x19 in order.
    std::string key4;
    for (int i = 1; i <= 25; ++i) {
        key4.push_back(static_cast<char>(i));
    }
    const struct {
        std::string key;
        std::string data;
        const char* digest;
    } cases[] = {
        {std::string(20, '\x0b'), "Hi There", "b617318655057264e28bc0b6fb378c8ef146be00"},
        {"Jefe", "what do ya want for nothing?", "effcdf6ae5eb2fa2d27416d5f184df9c259a7c79"},
        {std::string(20, '\xaa'), std::string(50, '\xdd'),
         "125d7342b9ac11cd91a39af48aa17b4f63f175d3"},
        {key4, std::string(50, '\xcd'), "4c9007f4026250c6bc8414f9bf50c86c2d7235da"},
        {std::string(20, '\x0c'), "Test With Truncation",
         "4c1a03424b55e07fe7f27be1d58bb9324a9a5a04"},
        {std::string(80, '\xaa'), "Test Using Larger Than Block-Size Key - Hash Key First",
         "aa4ae5e15272d00e95705637ce8a3b55ed402112"},
        {std::string(80, '\xaa'),
         "Test Using Larger Than Block-Size Key and Larger Than One Block-Size Data",
         "e8e99d0f45237d786d6bbaa7965c7808bbff1a91"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(c.digest, bit_form_hmac(c.key, c.data));
        EXPECT_EQ(c.digest, byte_form_hmac(c.key, c.data));
        EXPECT_EQ(c.digest, mbed_hmac(c.key, c.data));
    }
}

TEST(HmacSha1Test, BothFormsMatchMbedTlsForKeyAndTextSizes) {
    // HMAC pads keys of up to 64 bytes with zeros and hashes longer ones first, so 63, 64 and 65
    // sit on both sides of that switch.
    for (size_t k : {0, 1, 63, 64, 65, 200}) {
        // 55 and 56, like 119 and 120, lie on either side of the point where padding spills into
        // another block. The key block hashed before the text is a full 64 bytes and does not move
        // these limits.
        for (size_t n : {0, 1, 55, 56, 64, 119, 120, 5000}) {
            std::string key = pattern(k, static_cast<unsigned>(k + 7));
            std::string m = pattern(n, static_cast<unsigned>(n + 3));
            std::string want = mbed_hmac(key, m);
            ASSERT_EQ(want, bit_form_hmac(key, m)) << k << " " << n;
            ASSERT_EQ(want, byte_form_hmac(key, m)) << k << " " << n;
        }
    }
}

TEST(Md5Test, KnownAnswersAndMbedTls) {
    const struct {
        std::string text;
        const char* digest;
    } cases[] = {
        {"", "d41d8cd98f00b204e9800998ecf8427e"},
        {"abc", "900150983cd24fb0d6963f7d28e17f72"},
        {"message digest", "f96b697d7cb7938d525a2f31aaf161d0"},
        {"abcdefghijklmnopqrstuvwxyz", "c3fcd3d76192e4007dfb496cca67e13b"},
        {"12345678901234567890123456789012345678901234567890123456789012345678901234567890",
         "57edf4a22be3c955ac49da2e2107b67a"},
    };
    for (const auto& c : cases) {
        // md5 returns hex text, while the mbed TLS style call fills 16 raw bytes that must be
        // converted before comparing.
        EXPECT_EQ(c.digest, md5(c.text));
        unsigned char d[16];
        ASSERT_EQ(0, kiv_mbedtls_md5(reinterpret_cast<const unsigned char*>(c.text.data()),
                                     c.text.size(), d));
        EXPECT_EQ(c.digest, hex(d, 16));
    }
    for (size_t n = 0; n <= 200; ++n) {
        std::string m = pattern(n, static_cast<unsigned>(n * 5));
        unsigned char d[16];
        mbedtls_md5_ret(reinterpret_cast<const unsigned char*>(m.data()), m.size(), d);
        ASSERT_EQ(hex(d, 16), md5(m)) << n;
    }
}

TEST(Md5Test, FinalisedDigestIgnoresLaterInput) {
    // The constructor already finalises the digest of its text, so the update and the second
    // finalize must leave it alone. The expected value is the one listed for "abc" above.
    MD5 m("abc");
    m.update("more", 4);
    m.finalize();
    EXPECT_EQ("900150983cd24fb0d6963f7d28e17f72", m.hexdigest());
}

TEST(Base64Test, EncodeWithPadding) {
    const struct {
        std::string in;
        std::string out;
    } cases[] = {{"", ""},
                 {"f", "Zg=="},
                 {"fo", "Zm8="},
                 {"foo", "Zm9v"},
                 {"foob", "Zm9vYg=="},
                 {"fooba", "Zm9vYmE="},
                 {"foobar", "Zm9vYmFy"}};
    for (const auto& c : cases) {
        char buf[16];
        int n = qzb_base64_encode(reinterpret_cast<const unsigned char*>(c.in.data()),
                                  static_cast<int>(c.in.size()), buf);
        // The string is built from the returned length, so this check does not depend on a
        // terminator.
        EXPECT_EQ(c.out, std::string(buf, static_cast<size_t>(n)));
        unsigned char nul[16];
        // Filling the buffer with a non-zero byte makes the comparison below depend on the encoder
        // writing its own NUL; a zeroed buffer would hide a missing one.
        memset(nul, 'z', sizeof(nul));
        EXPECT_EQ(
            n, CHMAC_SHA1::Base64_Encode(nul, reinterpret_cast<const unsigned char*>(c.in.data()),
                                         static_cast<int>(c.in.size())));
        EXPECT_EQ(c.out, std::string(reinterpret_cast<char*>(nul)));
        EXPECT_EQ(c.in, Base64Decode(c.out));
    }
    unsigned char twenty[20] = {};
    char buf[32];
    int n = qzb_base64_encode(twenty, 20, buf);
    // Twenty bytes are six groups of three plus two left over: 24 characters, then three more and
    // one padding sign at index 27.
    EXPECT_EQ(28, n);
    EXPECT_EQ('=', buf[27]);
}

TEST(Base64Test, DecodeStopsAtPaddingOrForeignCharacter) {
    EXPECT_EQ("abc", Base64Decode("YWJj"));
    // Decoding ends at the first character outside the alphabet, so the valid group after it adds
    // nothing. The padding sign on the next line has the same effect.
    EXPECT_EQ("abc", Base64Decode("YWJj!ZGVm"));
    EXPECT_EQ("ab", Base64Decode("YWI=ZGVm"));
    // Two characters carry 12 bits, enough for one byte, and the spare four are dropped. A single
    // character has only 6 bits and yields nothing.
    EXPECT_EQ("a", Base64Decode("YQ"));
    EXPECT_EQ("", Base64Decode("Y"));
    EXPECT_TRUE(is_base64('+'));
    EXPECT_TRUE(is_base64('/'));
    EXPECT_FALSE(is_base64('='));
    EXPECT_FALSE(is_base64('-'));
}

TEST(UrlEncodeTest, KeepsUnreservedAndEncodesTheRest) {
    EXPECT_EQ("a%20b%2Fc~", KivUrlEncode("a b/c~"));
    EXPECT_EQ("AZaz09-_.~", KivUrlEncode("AZaz09-_.~"));
    // The explicit length is needed because the input contains a NUL, where a plain literal would
    // end. Encoding goes byte by byte, so the two-byte UTF-8 character becomes two escapes.
    EXPECT_EQ("%25%2B%3D%26%C3%A9%00%FF", KivUrlEncode(std::string("%+=&\xc3\xa9\0\xff", 8)));
    EXPECT_EQ('F', KivToHex(15));
}

}  // namespace
