// The demo host's outputs: a WAV file common players read, an Annex-B file libavcodec
// decodes, a report that needs nothing from outside, and the canonical form its video
// comparison relies on.

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "demo/latency.h"
#include "demo/report.h"
#include "demo/video_encoder.h"
#include "demo/writers.h"
#include "system_host.h"

namespace systest {
namespace {

std::vector<uint8_t> ReadFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), {});
}

uint32_t Le(const std::vector<uint8_t>& b, size_t at, int bytes) {
    uint32_t v = 0;
    for (int i = bytes - 1; i >= 0; --i) v = v << 8 | b[at + static_cast<size_t>(i)];
    return v;
}

std::string TempPath(const char* name) {
    return ::testing::TempDir() + name + std::to_string(getpid());
}

TEST(SystemOutputs, WavHeaderDescribesTheSamples) {
    const std::string path = TempPath("demo.wav");
    demo::WavWriter wav;
    std::string why;
    ASSERT_TRUE(wav.Open(path, 48000, 2, &why)) << why;
    std::vector<uint8_t> block(48000 * 2 * 2 / 100, 7);  // 10 ms of stereo
    for (int i = 0; i < 3; ++i) ASSERT_TRUE(wav.Write(block.data(), block.size()));
    ASSERT_TRUE(wav.Close());
    const std::vector<uint8_t> b = ReadFile(path);
    std::remove(path.c_str());
    ASSERT_EQ(44 + 3 * block.size(), b.size());
    EXPECT_EQ(0, std::memcmp(b.data(), "RIFF", 4));
    EXPECT_EQ(b.size() - 8, Le(b, 4, 4));
    EXPECT_EQ(0, std::memcmp(b.data() + 8, "WAVEfmt ", 8));
    EXPECT_EQ(1u, Le(b, 20, 2));  // PCM
    EXPECT_EQ(2u, Le(b, 22, 2));
    EXPECT_EQ(48000u, Le(b, 24, 4));
    EXPECT_EQ(48000u * 4, Le(b, 28, 4));
    EXPECT_EQ(4u, Le(b, 32, 2));
    EXPECT_EQ(16u, Le(b, 34, 2));
    EXPECT_EQ(0, std::memcmp(b.data() + 36, "data", 4));
    EXPECT_EQ(3 * block.size(), Le(b, 40, 4));
}

TEST(SystemOutputs, AnnexBFileDecodesWhole) {
    demo::VideoEncoder encoder(demo::VideoSettings{});
    std::string why;
    ASSERT_TRUE(encoder.ok(&why)) << why;
    const std::string path = TempPath("demo.h264");
    demo::AnnexBWriter file;
    ASSERT_TRUE(file.Open(path, &why)) << why;
    demo::EncodedVideo frame;
    int keys = 0;
    for (int i = 0; i < 90; ++i) {
        ASSERT_TRUE(encoder.Encode(i, i * 33, &frame));
        keys += frame.key ? 1 : 0;
        ASSERT_TRUE(file.Write(frame.annexb.data(), frame.annexb.size()));
    }
    ASSERT_TRUE(file.Close());
    EXPECT_EQ(2, keys);  // frames 0 and 60: a key frame every 2 s at 30 fps
    // The file as one byte stream, cut only where the decoder's parser finds pictures.
    const std::vector<uint8_t> bytes = ReadFile(path);
    std::remove(path.c_str());
    const DecodeResult r = DecodeH264Stream(bytes);
    EXPECT_EQ(0, r.errors);
    EXPECT_EQ(90, r.pictures);
    EXPECT_EQ(640, r.width);
    EXPECT_EQ(360, r.height);
}

TEST(SystemOutputs, ReportNeedsNothingFromOutside) {
    demo::Report report;
    report.title = "a <b> & c";
    report.summary = {{"frames", "10"}};
    report.plots = {{"Bitrate", "kbit/s", {{"target", {{1, 900}, {2, 1100}}}, {"sent", {}}}}};
    const std::string html = demo::RenderHtml(report);
    EXPECT_NE(std::string::npos, html.find("<svg"));
    EXPECT_NE(std::string::npos, html.find("a &lt;b&gt; &amp; c"));
    EXPECT_NE(std::string::npos, html.find("<polyline"));
    for (const char* outside : {"<script", "<link", "src=", "@import", "url(", "@font-face"}) {
        EXPECT_EQ(std::string::npos, html.find(outside)) << outside;
    }
}

TEST(SystemOutputs, CanonicalUnitsIgnoreOnlyFraming) {
    struct Case {
        std::vector<uint8_t> a, b;
        bool same;
    };
    const Case cases[] = {
        // A three-byte start code and a four-byte one frame the same unit.
        {{0, 0, 1, 0x67, 0x42, 0, 0, 0, 1, 0x68, 0xCE},
         {0, 0, 0, 1, 0x67, 0x42, 0, 0, 1, 0x68, 0xCE},
         true},
        // Zero bytes trailing a unit are framing.
        {{0, 0, 0, 1, 0x67, 0x42, 0, 0, 0, 0, 1, 0x65, 0x88},
         {0, 0, 0, 1, 0x67, 0x42, 0, 0, 0, 1, 0x65, 0x88},
         true},
        // A changed payload byte or a missing unit is content.
        {{0, 0, 0, 1, 0x65, 0x88}, {0, 0, 0, 1, 0x65, 0x89}, false},
        {{0, 0, 0, 1, 0x67, 0x42, 0, 0, 0, 1, 0x65, 0x88}, {0, 0, 0, 1, 0x65, 0x88}, false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(c.same, demo::CanonicalUnits(c.a.data(), c.a.size()) ==
                              demo::CanonicalUnits(c.b.data(), c.b.size()));
    }
}

}  // namespace
}  // namespace systest
