// The host-frame converters: H.264 and H.265 input to Annex-B, engine frames to host frames.

#include "api/frame_convert.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

namespace vextest {
namespace {

using Bytes = std::vector<uint8_t>;

// One unit with a four-byte big-endian length in front: Nal(5, 0x65) is 00 00 00 05 followed by
// five bytes of 65, nine bytes in all.
Bytes Nal(uint32_t length, uint8_t fill) {
    Bytes b = {static_cast<uint8_t>(length >> 24), static_cast<uint8_t>(length >> 16),
               static_cast<uint8_t>(length >> 8), static_cast<uint8_t>(length)};
    b.insert(b.end(), length, fill);
    return b;
}

Bytes Cat(std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}

// The start code takes four bytes, as the length in Nal does, so {5, 0x65} here has the same size
// as Nal(5, 0x65). That equal size is what lets the converters rewrite a buffer in place.
Bytes StartCoded(std::initializer_list<std::pair<uint32_t, uint8_t>> nals) {
    Bytes out;
    for (const auto& n : nals) {
        out.insert(out.end(), {0, 0, 0, 1});
        out.insert(out.end(), n.first, n.second);
    }
    return out;
}

struct H264Case {
    const char* name;
    Bytes in;
    // -1 is undecided, 0 is start codes and 1 is length prefixes. The converter takes this by
    // reference and carries it from one frame to the next.
    int framingBefore;
    bool ok;
    Bytes want;  // checked when ok
    // A refused input leaves the framing as it was, whether that was -1 or 1.
    int framingAfter;
};

TEST(FrameConvertTest, H264InputBecomesAnnexB) {
    const Bytes annexB = StartCoded({{5, 0x65}, {7, 0x41}});
    Bytes threeByte = {0, 0, 1, 0x65, 1, 2, 3, 4, 5};
    // Its first three bytes could also be a start code. The length walk wins because it ends
    // exactly at the end of the buffer, but the framing stays -1, so the next frame is judged
    // afresh.
    const Bytes ambiguous = Nal(0x100 + 4, 0x41);  // 00 00 01 04 and 260 bytes: a true length
    // Lengths count only if they cover the input exactly: 9 + 11 = 20 bytes of units in a 21-byte
    // buffer are refused. The oversized unit declares 0x100001 bytes, one more than 1 MiB.
    const H264Case cases[] = {
        {"two length-prefixed units", Cat({Nal(5, 0x65), Nal(7, 0x41)}), -1, true, annexB, 1},
        {"lengths one byte short of the size",
         Cat({Nal(5, 0x65), Nal(7, 0x41), {9}}),
         -1,
         false,
         {},
         -1},
        {"start codes pass and fix the framing", annexB, -1, true, annexB, 0},
        {"known start-code framing passes anything", Cat({Nal(5, 0x65)}), 0, true,
         Cat({Nal(5, 0x65)}), 0},
        {"three-byte start code", threeByte, -1, true, threeByte, 0},
        {"00 00 01 that walks as lengths", ambiguous, -1, true, StartCoded({{0x104, 0x41}}), -1},
        {"four bytes are too short", {0, 0, 0, 1}, -1, false, {}, -1},
        {"a unit longer than 1 MiB",
         Cat({{0x00, 0x10, 0x00, 0x01}, Bytes(16, 1)}),
         1,
         false,
         {},
         1},
        {"a length past the end", Cat({{0x7F, 0xFF, 0xFF, 0xFF}, Bytes(16, 1)}), 1, false, {}, 1},
    };
    for (const H264Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Exactly sized heap copy: a walk past the end is reported by AddressSanitizer.
        std::unique_ptr<uint8_t[]> data(new uint8_t[c.in.size()]);
        std::memcpy(data.get(), c.in.data(), c.in.size());
        int framing = c.framingBefore;
        EXPECT_EQ(c.ok, ConvertH264ToAnnexB(data.get(), c.in.size(), framing));
        EXPECT_EQ(c.framingAfter, framing);
        if (c.ok) {
            // The output is read with the input's size because the conversion never moves or
            // resizes the payload. After a refusal the buffer's content is not checked.
            EXPECT_EQ(c.want, Bytes(data.get(), data.get() + c.in.size()));
        }
    }
}

TEST(FrameConvertTest, HevcInputBecomesAnnexBAndNeverFails) {
    const struct {
        const char* name;
        Bytes in;
        // False only where a length runs past the end. In that case the first unit, seven bytes
        // with its prefix, has already been rewritten, and the five bytes from FF FF FF FF on stay
        // as they were. Input too short to hold a prefix counts as a finished walk.
        bool walkEnds;
        Bytes want;
    } cases[] = {
        {"three-byte start code", {0, 0, 1, 0x40, 1, 2}, true, {0, 0, 1, 0x40, 1, 2}},
        {"four-byte start code", {0, 0, 0, 1, 0x40, 1}, true, {0, 0, 0, 1, 0x40, 1}},
        {"length-prefixed", Cat({Nal(3, 0x40), Nal(2, 0x42)}), true,
         StartCoded({{3, 0x40}, {2, 0x42}})},
        {"a huge length stops the rewrite", Cat({Nal(3, 0x40), {0xFF, 0xFF, 0xFF, 0xFF, 7}}), false,
         Cat({StartCoded({{3, 0x40}}), {0xFF, 0xFF, 0xFF, 0xFF, 7}})},
        {"short payload", {1, 2, 3}, true, {1, 2, 3}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::unique_ptr<uint8_t[]> data(new uint8_t[c.in.size()]);
        std::memcpy(data.get(), c.in.data(), c.in.size());
        EXPECT_EQ(c.walkEnds, ConvertHevcToAnnexB(data.get(), c.in.size()));
        EXPECT_EQ(c.want, Bytes(data.get(), data.get() + c.in.size()));
    }
}

TEST(FrameConvertTest, EngineFramesBecomeHostFrames) {
    // Stereo PCM: 960 sample pairs, interleaved left/right.
    std::vector<int16_t> samples(960 * 2);
    for (size_t i = 0; i < samples.size(); ++i) {
        // Left samples are positive and right ones negative, so swapped or dropped channels show
        // up in the byte comparison. The largest magnitude, 1919, fits in 16 bits.
        samples[i] = static_cast<int16_t>(i % 2 == 0 ? i : -static_cast<int>(i));
    }
    Plexa::StreamFramePcm pcm;
    pcm.CopyFrame(reinterpret_cast<const uint8_t*>(samples.data()), 960, 2, 48000, 16);
    pcm.SetPts(1234);
    pcm.SetDts(999);
    pcm.SetUid(11);
    // 960 samples at 48000 Hz, scaled by 1000, give 960000 / 48000 = 20 ms, the duration expected
    // below.
    pcm.SetDuration(960 * 1000, 48000);
    lur_frame* audio = frame_to_host(pcm);
    ASSERT_NE(nullptr, audio);
    EXPECT_EQ(1, audio->type);
    EXPECT_EQ(static_cast<int32_t>(samples.size() * 2), audio->size);
    EXPECT_EQ(0, std::memcmp(samples.data(), audio->data, samples.size() * 2));
    EXPECT_EQ(1234, audio->pts);
    // The host's audio frame carries the pts in both fields; the 999 set as dts is dropped. The
    // video frame below keeps its two times apart.
    EXPECT_EQ(1234, audio->dts);
    EXPECT_EQ(20u, audio->duration);
    EXPECT_EQ(0u, audio->flag);
    EXPECT_EQ(11u, audio->uid);
    // A host frame is released through the function it carries, not with delete.
    audio->free_func(audio);

    const Bytes bits = StartCoded({{4, 0x67}, {2, 0x68}, {9, 0x65}});
    Plexa::StreamFrameHEVC hevc;
    hevc.SetBits(bits.data(), static_cast<int>(bits.size()), false);
    hevc.SetPts(40);
    hevc.SetDts(33);
    hevc.SetFlag(Plexa::kVideoFlagKey | Plexa::kVideoFlagParamSets);
    hevc.SetUid(12);
    lur_frame* video = frame_to_host(hevc);
    ASSERT_NE(nullptr, video);
    EXPECT_EQ(0, video->type);
    EXPECT_EQ(bits, Bytes(video->data, video->data + video->size));
    EXPECT_EQ(40, video->pts);
    EXPECT_EQ(33, video->dts);
    // The key and parameter-set flags arrive together as 5.
    EXPECT_EQ(5u, video->flag);
    EXPECT_EQ(0u, video->duration);
    video->free_func(video);

    Plexa::StreamFrameOpus opus;
    // Encoded audio has no host form, so the converter returns null and there is nothing to free.
    EXPECT_EQ(nullptr, frame_to_host(opus));
    free_frame(nullptr);
}

}  // namespace
}  // namespace vextest
