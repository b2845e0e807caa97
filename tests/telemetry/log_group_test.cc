/*
 * Checks the log group writer byte by byte and through a small Protocol Buffers reader kept apart
 * from the code under test. Logs, topic, source and tags go into a builder, which is then
 * serialised plain or compressed with LZ4. Each buffer and each builder is released by its own
 * function. The last two tests cover rewriting the log times directly in a serialised buffer,
 * including buffers that are cut short or malformed.
 */
#include "telemetry/log_group.h"

#include <gtest/gtest.h>
#include <lz4.h>

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace {

using Bytes = std::vector<uint8_t>;
using Pairs = std::vector<std::pair<std::string, std::string>>;

// A Protocol Buffers reader of its own, so the writer is checked against the format itself.
struct DecodedLog {
    uint64_t time = 0;
    Pairs contents;
};

struct DecodedGroup {
    std::vector<DecodedLog> logs;
    std::string topic;
    std::string source;
    Pairs tags;
};

// Walks over bytes it doesn't own, so the buffer or string behind it must outlive it. Errors are
// added as test failures, and a field or number that runs past the end leaves the reader at the
// end, so the decoding loops finish.
class Reader {
public:
    Reader(const uint8_t* p, size_t n) : p_(p), end_(p + n) {}
    bool Done() const { return p_ == end_; }
    // Each byte gives seven bits, lowest first, and a set top bit means that more follow. The
    // bytes 83 E6 C1 DA 04 give 3, then 102 shifted by 7, 65 by 14, 90 by 21 and 4 by 28, together
    // 1263563523. Ten bytes are the limit for 64 bits.
    uint64_t Varint() {
        uint64_t v = 0;
        for (int shift = 0; shift < 64; shift += 7) {
            if (p_ == end_) {
                ADD_FAILURE() << "varint runs past the end";
                return 0;
            }
            uint8_t b = *p_++;
            v |= uint64_t(b & 0x7f) << shift;
            if ((b & 0x80) == 0) {
                return v;
            }
        }
        ADD_FAILURE() << "varint too long";
        return 0;
    }
    std::string Bytes() {
        uint64_t n = Varint();
        // Compares the length with what is left before moving the pointer, so a huge length can't
        // carry it past the end.
        if (n > uint64_t(end_ - p_)) {
            ADD_FAILURE() << "field runs past the end";
            p_ = end_;
            return "";
        }
        std::string s(reinterpret_cast<const char*>(p_), n);
        p_ += n;
        return s;
    }

private:
    const uint8_t* p_;
    const uint8_t* end_;
};

std::pair<std::string, std::string> DecodePair(const std::string& m) {
    Reader r(reinterpret_cast<const uint8_t*>(m.data()), m.size());
    std::pair<std::string, std::string> out;
    while (!r.Done()) {
        uint64_t key = r.Varint();
        // A key is the field number times 8 plus the wire type, so 0x0A is field 1 and 0x12 field
        // 2, both with a length in front.
        if (key == 0x0A) {
            out.first = r.Bytes();
        } else if (key == 0x12) {
            out.second = r.Bytes();
        } else {
            ADD_FAILURE() << "unexpected pair field " << key;
            // Without knowing the field its size is unknown too, so reading can't go on after it.
            break;
        }
    }
    return out;
}

DecodedGroup Decode(const uint8_t* p, size_t n) {
    DecodedGroup g;
    Reader r(p, n);
    while (!r.Done()) {
        uint64_t key = r.Varint();
        if (key == 0x0A) {
            std::string m = r.Bytes();
            // The inner reader points into m, so m has to stay alive until the log is decoded.
            Reader lr(reinterpret_cast<const uint8_t*>(m.data()), m.size());
            DecodedLog log;
            while (!lr.Done()) {
                uint64_t k = lr.Varint();
                if (k == 0x08) {
                    log.time = lr.Varint();
                } else if (k == 0x12) {
                    log.contents.push_back(DecodePair(lr.Bytes()));
                } else {
                    ADD_FAILURE() << "unexpected log field " << k;
                    // Leaves only the loop over this log; the outer reader already stands behind
                    // it and goes on with the next field.
                    break;
                }
            }
            g.logs.push_back(log);
        } else if (key == 0x1A) {
            g.topic = r.Bytes();
        } else if (key == 0x22) {
            g.source = r.Bytes();
        } else if (key == 0x32) {
            g.tags.push_back(DecodePair(r.Bytes()));
        } else {
            ADD_FAILURE() << "unexpected group field " << key;
            break;
        }
    }
    return g;
}

// Builds the parallel arrays of pointers and lengths the builder takes. The lengths are passed
// separately, so a NUL inside a value is kept.
void AddLog(log_group_builder* b, uint32_t time, const Pairs& pairs) {
    std::vector<const char*> keys, values;
    std::vector<size_t> key_lens, value_lens;
    for (const auto& p : pairs) {
        keys.push_back(p.first.data());
        key_lens.push_back(p.first.size());
        values.push_back(p.second.data());
        value_lens.push_back(p.second.size());
    }
    ASSERT_EQ(0, add_log_full(b, time, static_cast<int32_t>(pairs.size()), keys.data(),
                              key_lens.data(), values.data(), value_lens.data()));
}

// Takes length, the bytes actually stored; raw_length is the size before compression and would be
// too much for a packed buffer.
Bytes Raw(lz4_log_buf* buf) { return Bytes(buf->data, buf->data + buf->length); }

Bytes Cat(std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const auto& p : parts) {
        out.insert(out.end(), p.begin(), p.end());
    }
    return out;
}

Bytes Text(const std::string& s) { return Bytes(s.begin(), s.end()); }

// One log with the pair a and b in 16 bytes: two of header, six for the time with its key, and
// eight for the pair, so the length byte 0x0E is 14.
const Bytes kLogAB = {0x0A, 0x0E, 0x08, 0x83, 0xE6, 0xC1, 0xDA, 0x04,
                      0x12, 0x06, 0x0A, 0x01, 0x61, 0x12, 0x01, 0x62};

TEST(LogGroupTest, OneLogGolden) {
    // Times below 1263563523, zero included, are raised to it, so the three inputs give the same
    // bytes. It also keeps the time at five bytes, which the rewrite in place relies on.
    for (uint32_t time : {1263563523u, 0u, 1263563522u}) {
        log_group_builder* b = log_group_create();
        AddLog(b, time, {{"a", "b"}});
        // The builder's size runs 104 ahead of the encoded bytes, here 16.
        EXPECT_EQ(104u + 16u, b->loggroup_size);
        lz4_log_buf* buf = serialize_to_proto_buf_with_malloc_no_lz4(b);
        ASSERT_NE(nullptr, buf);
        EXPECT_EQ(kLogAB, Raw(buf));
        EXPECT_EQ(buf->length, buf->raw_length);
        free_lz4_log_buf(buf);
        log_group_destroy(b);
    }
}

TEST(LogGroupTest, SourceAndPackIdGolden) {
    log_group_builder* b = log_group_create();
    AddLog(b, 1263563523, {{"a", "b"}});
    AddLog(b, 1263563523, {{"a", "b"}});
    ASSERT_EQ(0, add_source(b, "undefined", 9));
    // The number is added to the prefix in upper case hex, so 26 gives the ending "-1A".
    ASSERT_EQ(0, add_pack_id(b, "0123456789ABCDEF", 16, 26));
    lz4_log_buf* buf = serialize_to_proto_buf_with_malloc_no_lz4(b);
    ASSERT_NE(nullptr, buf);
    Bytes want = Cat({kLogAB,
                      kLogAB,
                      {0x22, 0x09},
                      Text("undefined"),
                      {0x32, 0x22, 0x0A, 0x0B},
                      Text("__pack_id__"),
                      {0x12, 0x13},
                      Text("0123456789ABCDEF-1A")});
    EXPECT_EQ(want, Raw(buf));
    EXPECT_LE(buf->raw_length, b->loggroup_size);
    EXPECT_EQ(104u + want.size() + 0u, b->loggroup_size);
    free_lz4_log_buf(buf);
    log_group_destroy(b);
}

TEST(LogGroupTest, Lz4RoundTripThroughIndependentDecoder) {
    log_group_builder* b = log_group_create();
    std::vector<DecodedLog> want;
    for (int i = 0; i < 40; ++i) {
        Pairs pairs;
        // Between none and five extra pairs per log, with values up to 1445 bytes, so lengths of
        // one and of two varint bytes both occur.
        for (int k = 0; k < i % 6; ++k) {
            pairs.emplace_back("key" + std::to_string(k), std::string(37 * i + k, char('a' + k)));
        }
        // The 200 byte key needs a two byte length, and the value has a NUL in the middle that
        // must survive.
        pairs.emplace_back(std::string(200, 'K'), std::string("v\0v", 3));
        uint32_t t = 1700000000u + static_cast<uint32_t>(i);
        AddLog(b, t, pairs);
        want.push_back({t, pairs});
    }
    ASSERT_EQ(0, add_topic(b, "topic", 5));
    ASSERT_EQ(0, add_source(b, "src", 3));
    // The temporary string is gone after this statement, yet its 300 bytes must still be in the
    // tags compared below.
    ASSERT_EQ(0, add_tag(b, "t1", 2, std::string(300, 'x').data(), 300));
    ASSERT_EQ(0, add_pack_id(b, "ABCD", 4, 0));

    // Both forms come from the same builder: serialising doesn't use it up, and it still counts 40
    // logs at the end.
    lz4_log_buf* plain = serialize_to_proto_buf_with_malloc_no_lz4(b);
    lz4_log_buf* packed = serialize_to_proto_buf_with_malloc_lz4(b);
    ASSERT_NE(nullptr, plain);
    ASSERT_NE(nullptr, packed);
    EXPECT_EQ(plain->raw_length, packed->raw_length);
    EXPECT_LT(packed->length, packed->raw_length);
    EXPECT_LE(packed->raw_length, b->loggroup_size);

    Bytes raw(packed->raw_length);
    // The decoder returns the number of bytes it wrote, which must be exactly raw_length.
    ASSERT_EQ(static_cast<int>(raw.size()),
              LZ4_decompress_safe(reinterpret_cast<const char*>(packed->data),
                                  reinterpret_cast<char*>(raw.data()),
                                  static_cast<int>(packed->length), static_cast<int>(raw.size())));
    EXPECT_EQ(Raw(plain), raw);

    DecodedGroup g = Decode(raw.data(), raw.size());
    ASSERT_EQ(want.size(), g.logs.size());
    for (size_t i = 0; i < want.size(); ++i) {
        EXPECT_EQ(want[i].time, g.logs[i].time);
        EXPECT_EQ(want[i].contents, g.logs[i].contents);
    }
    EXPECT_EQ("topic", g.topic);
    EXPECT_EQ("src", g.source);
    Pairs tags = {{"t1", std::string(300, 'x')}, {"__pack_id__", "ABCD-0"}};
    EXPECT_EQ(tags, g.tags);
    EXPECT_EQ(40u, b->grp->n_logs);

    free_lz4_log_buf(plain);
    free_lz4_log_buf(packed);
    log_group_destroy(b);
}

// A source alone makes no group: both forms return null, and only the builder is left to free.
TEST(LogGroupTest, GroupWithoutLogsSerialisesToNothing) {
    log_group_builder* b = log_group_create();
    ASSERT_EQ(0, add_source(b, "undefined", 9));
    EXPECT_EQ(nullptr, serialize_to_proto_buf_with_malloc_lz4(b));
    EXPECT_EQ(nullptr, serialize_to_proto_buf_with_malloc_no_lz4(b));
    log_group_destroy(b);
}

TEST(LogGroupTest, TimeRewriteChangesOnlyTheTimes) {
    log_group_builder* b = log_group_create();
    AddLog(b, 1263563523, {{"a", "b"}});
    // The 150 byte value pushes the log's length to two bytes, so the rewrite has to read it as a
    // varint to find the time and the next log.
    AddLog(b, 1263563523, {{"k", std::string(150, 'v')}, {"x", "y"}});
    AddLog(b, 1263563523, {});
    ASSERT_EQ(0, add_source(b, "undefined", 9));
    ASSERT_EQ(0, add_pack_id(b, "P", 1, 3));
    lz4_log_buf* buf = serialize_to_proto_buf_with_malloc_no_lz4(b);
    ASSERT_NE(nullptr, buf);
    Bytes before = Raw(buf);
    // One second more changes only the lowest byte of the time, 0x83 to 0x84, so the three logs
    // give three changed bytes.
    fix_log_group_time(reinterpret_cast<char*>(buf->data), buf->length, 1263563524);
    Bytes after = Raw(buf);
    std::vector<size_t> changed;
    for (size_t i = 0; i < before.size(); ++i) {
        if (before[i] != after[i]) {
            changed.push_back(i);
            EXPECT_EQ(0x83, before[i]);
            EXPECT_EQ(0x84, after[i]);
        }
    }
    EXPECT_EQ(3u, changed.size());

    // The new time also takes five bytes, so it fits the old place and nothing after it moves.
    fix_log_group_time(reinterpret_cast<char*>(buf->data), buf->length, 1700000000);
    for (const auto& log : Decode(buf->data, buf->length).logs) {
        EXPECT_EQ(1700000000u, log.time);
    }
    Bytes kept = Raw(buf);
    // A time below 1263563523 is refused and the buffer stays as it was.
    fix_log_group_time(reinterpret_cast<char*>(buf->data), buf->length, 1263563522);
    EXPECT_EQ(kept, Raw(buf));
    free_lz4_log_buf(buf);
    log_group_destroy(b);
}

TEST(LogGroupTest, TimeRewriteStaysInsideTheBuffer) {
    Bytes two = Cat({kLogAB, kLogAB});
    // Every cut of a two-log buffer: logs that do not fit wholly are left alone.
    for (size_t cut = 1; cut < two.size(); ++cut) {
        Bytes part(two.begin(), two.begin() + static_cast<long>(cut));
        Bytes heap = part;
        fix_log_group_time(reinterpret_cast<char*>(heap.data()), heap.size(), 1700000000);
        // The first log ends after 16 bytes, so a shorter cut leaves nothing to rewrite. From 16
        // on its time changes, the low byte at index 3 going from 0x83 to 0x80, while the cut
        // second log stays as it is.
        if (cut < kLogAB.size()) {
            EXPECT_EQ(part, heap) << cut;
        } else {
            EXPECT_NE(part[3], heap[3]) << cut;
            EXPECT_TRUE(std::equal(part.begin() + 16, part.end(), heap.begin() + 16)) << cut;
        }
    }
    // A length varint that never ends, and a time shorter than five bytes.
    Bytes endless = {0x0A, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x08};
    Bytes copy = endless;
    fix_log_group_time(reinterpret_cast<char*>(copy.data()), copy.size(), 1700000000);
    EXPECT_EQ(endless, copy);
    // The time here takes a single byte, so writing five would run over the pair behind it; the
    // log is left alone.
    Bytes short_time = {0x0A, 0x08, 0x08, 0x01, 0x12, 0x04, 0x0A, 0x00, 0x12, 0x00};
    copy = short_time;
    fix_log_group_time(reinterpret_cast<char*>(copy.data()), copy.size(), 1700000000);
    EXPECT_EQ(short_time, copy);
    // A null buffer must be tolerated even when the length isn't zero.
    fix_log_group_time(nullptr, 5, 1700000000);
}

}  // namespace
