/*
 * Checks the redundant audio packet format from choosing older frames to the exact bytes written.
 * A store of numbered frames supplies the history, the selection picks blocks for a level, and the
 * writer turns them into a packet. That packet is then compared byte by byte or read back with the
 * receiver's parser. Frame contents equal their number, so a wrong pick shows up in the payload.
 */
#include <gtest/gtest.h>

#include <vector>

#include "receive/audio_redundancy_reader.h"
#include "send/audio_redundancy.h"

namespace vexqorm {
namespace {

// The frames point into the byte vectors stored beside them, so a copied store would still refer
// to the original's memory.
struct FrameStore {
    std::vector<std::vector<uint8_t>> bytes;
    std::vector<AudioRedFrame> frames;  // oldest first

    // Opus 20 ms frames at 48 kHz, packet numbers 0..count-1, byte value = number.
    FrameStore(int count, int length) {
        // Sized once before any pointer is taken; each inner buffer then keeps its address.
        bytes.resize(count);
        for (int n = 0; n < count; ++n) {
            bytes[n].assign(length, static_cast<uint8_t>(n));
            AudioRedFrame f;
            f.data = bytes[n].data();
            f.length = length;
            f.rtpTimestamp = static_cast<uint64_t>(n) * 20 * 48;
            f.packetNumber = n;
            frames.push_back(f);
        }
    }

    // Returns frames n-1 down to 0, the order the selection expects. For n = 3 that is 2, 1, 0,
    // and for 0 it is empty; n must not exceed the number of frames.
    std::vector<AudioRedFrame> NewestFirstBefore(int n) const {
        return std::vector<AudioRedFrame>(frames.rend() - n, frames.rend());
    }
};

// Selects and writes one packet. A failed write is recorded as a test failure and yields an empty
// vector, so callers check the size before indexing.
std::vector<uint8_t> Build(const FrameStore& store, int primary, int level, bool tsn) {
    AudioRedHeader header;
    header.innerPayloadType = 99;
    header.ssrc = 0x01020304;
    header.withTransportSequence = tsn;
    const auto blocks =
        SelectAudioRedFrames(store.NewestFirstBefore(primary), store.frames[primary], level);
    std::vector<uint8_t> out(1500);
    const int length = WriteAudioRedPacket(header, blocks, store.frames[primary], out.data(),
                                           static_cast<int>(out.size()));
    EXPECT_GT(length, 0);
    out.resize(length > 0 ? length : 0);
    return out;
}

TEST(RedFormatTest, LevelZeroIsHeaderFinalByteAndPrimary) {
    FrameStore store(3, 10);
    const auto p = Build(store, 2, 0, false);
    // Sequence number 2 and timestamp 0x0780 = 1920 = 2 * 960. The closing 99 has its top bit
    // clear, which marks the last block header.
    const std::vector<uint8_t> head = {0x80, 127,  0x00, 0x02, 0x00, 0x00, 0x07,
                                       0x80, 0x01, 0x02, 0x03, 0x04, 99};
    ASSERT_EQ(p.size(), head.size() + 10);
    EXPECT_EQ(std::vector<uint8_t>(p.begin(), p.begin() + 13), head);
    EXPECT_EQ(p[13], 2);
}

TEST(RedFormatTest, ExtensionBlockComesBeforeTheBlocks) {
    FrameStore store(2, 10);
    const auto p = Build(store, 1, 1, true);
    ASSERT_GE(p.size(), 20u);
    EXPECT_EQ(p[0], 0x90);
    const std::vector<uint8_t> ext = {0xBE, 0xDE, 0x00, 0x01, 0x51, 0x00, 0x00, 0x00};
    EXPECT_EQ(std::vector<uint8_t>(p.begin() + 12, p.begin() + 20), ext);
    // The eight extension bytes move the first block header from offset 12 to 20. Its top bit says
    // that another block follows.
    EXPECT_EQ(p[20], 0x80 | 99);
    // Fixed header, extension, block header, redundant frame, final byte and primary: 46 bytes.
    EXPECT_EQ(p.size(), 12u + 8 + 5 + 10 + 1 + 10);
}

TEST(RedFormatTest, LevelsTakeEveryThirdFrameWithTheirOffsets) {
    FrameStore store(20, 50);
    const struct {
        int level;
        std::vector<int> offsets;
    } cases[] = {{1, {1}}, {2, {1, 4}}, {3, {1, 4, 7}}};
    // Redundant frames start one back and then step by three. For primary 10 at level 3 these are
    // frames 9, 6 and 3, the last with a timestamp offset of 7 * 960 = 6720.
    for (const auto& c : cases) {
        const auto p = Build(store, 10, c.level, false);
        int begin = 0;
        int end = 0;
        ASSERT_TRUE(Plexa::FindAudioRedPayload(p.data(), static_cast<int>(p.size()), &begin, &end));
        const auto red = Plexa::ReadAudioRedPayload(p.data() + begin, end - begin);
        ASSERT_TRUE(red.complete);
        ASSERT_EQ(red.redundant.size(), c.offsets.size()) << "level " << c.level;
        for (size_t i = 0; i < c.offsets.size(); ++i) {
            const auto& b = red.redundant[i];
            EXPECT_EQ(b.sequenceOffset, c.offsets[i]);
            EXPECT_EQ(b.timestampOffset, static_cast<uint32_t>(c.offsets[i] * 960));
            ASSERT_EQ(b.length, 50);
            EXPECT_EQ(b.data[0], 10 - c.offsets[i]);
        }
        EXPECT_EQ(red.primaryPayloadType, 99);
        ASSERT_EQ(red.primaryLength, 50);
        EXPECT_EQ(red.primary[0], 10);
    }
}

// The timestamp offset takes 14 bits and the length 10, packed across three bytes. 3840 and 300
// give 60, 1 and 44. A fifth byte carries the packet-number difference, here 5 - 1 = 4.
TEST(RedFormatTest, FourFramesBackOpusOffsetIs3840AndBlockHeaderBitsAreExact) {
    FrameStore store(6, 300);
    const auto blocks = SelectAudioRedFrames(store.NewestFirstBefore(5), store.frames[5], 2);
    ASSERT_EQ(blocks.size(), 2u);
    EXPECT_EQ(store.frames[5].rtpTimestamp - blocks[1].rtpTimestamp, 3840u);
    const auto p = Build(store, 5, 2, false);
    // Second block header follows the first block's 5 + 300 bytes.
    const uint8_t* h = p.data() + 12 + 5 + 300;
    EXPECT_EQ(h[0], 0x80 | 99);
    EXPECT_EQ(h[1], 3840 >> 6);
    EXPECT_EQ(h[2], ((3840 & 0x3F) << 2) | (300 >> 8));
    EXPECT_EQ(h[3], 300 & 0xFF);
    EXPECT_EQ(h[4], 4);
}

TEST(RedFormatTest, FourHundredByteFramesGiveTwoBlocksAtLevelThree) {
    FrameStore store(12, 400);
    const auto blocks = SelectAudioRedFrames(store.NewestFirstBefore(10), store.frames[10], 3);
    // A third block would bring the packet to 12 + 3 * 405 + 1 + 400 = 1628 bytes; two make 1223.
    // The frames nearest the primary are the ones kept.
    ASSERT_EQ(blocks.size(), 2u);
    EXPECT_EQ(blocks[0].packetNumber, 9u);
    EXPECT_EQ(blocks[1].packetNumber, 6u);
}

TEST(RedFormatTest, APickIntoKeptStorageHoldsOnlyItsOwnFrames) {
    FrameStore store(40, 20);
    struct Case {
        int primary;
        int level;
        std::vector<uint64_t> numbers;
    };
    // The output vector is reused from case to case, and the picks shrink from three frames to one
    // and finally none, so leftovers would show. Primary 1 has a single older frame, fewer than
    // level 2 asks for.
    const Case cases[] = {{30, 3, {29, 26, 23}}, {31, 1, {30}}, {1, 2, {0}}, {32, 0, {}}};
    std::vector<AudioRedFrame> kept;
    for (const Case& c : cases) {
        const std::vector<AudioRedFrame> history = store.NewestFirstBefore(c.primary);
        SelectAudioRedFrames(
            history.size(), [&](size_t i) { return history[i]; }, store.frames[c.primary], c.level,
            &kept);
        std::vector<uint64_t> numbers;
        for (const AudioRedFrame& f : kept) {
            numbers.push_back(f.packetNumber);
        }
        EXPECT_EQ(numbers, c.numbers) << c.primary;
    }
}

TEST(RedFormatTest, FramesThatDoNotFitTheirFieldsAreSkipped) {
    FrameStore store(300, 20);
    std::vector<uint8_t> big(1024, 7);
    auto history = store.NewestFirstBefore(299);
    // Newest: too long for the 10-bit length; next stride: timestamp offset beyond 14 bits.
    history[0].data = big.data();
    // Ten bits reach 1023, so 1024 is the first length that does not fit. Likewise 0x4000 is the
    // first offset beyond 14 bits.
    history[0].length = 1024;
    history[3].rtpTimestamp = store.frames[299].rtpTimestamp - 0x4000;
    const auto blocks = SelectAudioRedFrames(history, store.frames[299], 3);
    // Skipped frames do not use up the level: the stride goes on to indexes 6 and 9, and three
    // blocks are still found.
    ASSERT_EQ(blocks.size(), 3u);
    EXPECT_EQ(blocks[0].packetNumber, history[6].packetNumber);
    EXPECT_EQ(blocks[1].packetNumber, history[9].packetNumber);

    // A packet-number difference of 256 cannot be carried; 255 can.
    AudioRedFrame primary = store.frames[1];
    // Length and timestamp offset fit in both checks, so the one-byte packet-number difference
    // alone decides.
    primary.packetNumber = 256;
    EXPECT_FALSE(AudioRedBlockFits(store.frames[0], primary));
    primary.packetNumber = 255;
    EXPECT_TRUE(AudioRedBlockFits(store.frames[0], primary));

    AudioRedHeader header;
    std::vector<uint8_t> out(1500);
    // The writer tests its blocks too and refuses an oversized one handed to it directly.
    EXPECT_EQ(WriteAudioRedPacket(header, {history[0]}, store.frames[299], out.data(), 1500), -1);
}

TEST(RedFormatTest, PacketLargerThanCapacityIsRefused) {
    FrameStore store(2, 100);
    AudioRedHeader header;
    std::vector<uint8_t> out(64);
    // The packet needs at least 12 + 5 + 100 + 1 + 100 = 218 bytes, far more than the 64 offered.
    EXPECT_EQ(WriteAudioRedPacket(header, {store.frames[0]}, store.frames[1], out.data(), 64), -1);
}

}  // namespace
}  // namespace vexqorm
