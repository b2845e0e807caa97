#include <algorithm>
#include <memory>
#include <thread>
#include <unordered_map>
#include <vector>

#include "engine_harness.h"
#include "gtest/gtest.h"
#include "playout/codecs/audio_decoder_factory.h"
#include "playout/neteq/neteq.h"

namespace vextest {
namespace {

using webrtc::AudioFrame;
using webrtc::NetEq;

std::unique_ptr<NetEq> MakeEngine(int fs_hz) {
    NetEq::Config config;
    config.sample_rate_hz = fs_hz;
    return std::unique_ptr<NetEq>(
        NetEq::Create(config, webrtc::CreateBuiltinAudioDecoderFactory()));
}

webrtc::RTPHeader Header(uint16_t seq, uint32_t ts, uint32_t ssrc = 1, uint8_t pt = 100) {
    webrtc::RTPHeader h;
    h.payload_type = pt;
    h.sequence_number = seq;
    h.timestamp = ts;
    h.ssrc = ssrc;
    return h;
}

int Insert(NetEq* engine, const webrtc::RTPHeader& h, const std::vector<uint8_t>& payload) {
    return engine->InsertPacket(h, rtc::ArrayView<const uint8_t>(payload.data(), payload.size()),
                                0);
}

int NumPackets(const NetEq& engine) {
    int current = -1;
    int capacity = -1;
    engine.PacketBufferStatistics(&current, &capacity);
    return current;
}

TEST(EngineInterfaceTest, ConfigText) {
    NetEq::Config config;
    EXPECT_EQ(config.ToString(),
              "sample_rate_hz=16000, enable_post_decode_vad=false, max_packets_in_buffer=50, "
              "background_noise_mode=2, playout_mode=0, enable_fast_accelerate=false, "
              "enable_muted_state=false");
    config.enable_fast_accelerate = true;
    config.enable_muted_state = true;
    EXPECT_EQ(config.ToString(),
              "sample_rate_hz=16000, enable_post_decode_vad=false, max_packets_in_buffer=50, "
              "background_noise_mode=2, playout_mode=0, enable_fast_accelerate= true, "
              "enable_muted_state= true");
}

// A packet with an older sequence number but a newer timestamp is decoded after the newer one
// (the buffer plays by timestamp); with NACK on this once ended the process.
TEST(EngineInterfaceTest, OlderSequenceNumberDecodedLaterWithNack) {
    auto engine = MakeEngine(16000);
    ASSERT_EQ(engine->RegisterPayloadType(webrtc::NetEqDecoder::kDecoderOpus, "opus", 111), 0);
    engine->EnableNack(20);
    const uint16_t seq = 0x7025;
    const uint32_t ts = (0xd1u << 16) + 960;
    ASSERT_EQ(Insert(engine.get(), Header(seq, ts, 1, 111), {0, 0x70, 1, 0, 0, 0, 2, 0}), 0);
    Insert(engine.get(), Header(seq + 36, ts - 96000, 1, 111), {0, 0, 0, 0, 0, 0, 0, 0x1b});
    for (int i = 0; i < 3; ++i) {
        AudioFrame frame;
        bool muted = false;
        engine->GetAudio(&frame, &muted);
        EXPECT_EQ(frame.samples_per_channel_ * 100, static_cast<size_t>(frame.sample_rate_hz_));
    }
}

// Before any packet the engine conceals silence, stamps 0 and reports no playout position.
TEST(EngineInterfaceTest, FirstCallWithNoPacket) {
    auto engine = MakeEngine(16000);
    EXPECT_FALSE(engine->GetPlayoutTimestamp().has_value());
    for (int i = 0; i < 3; ++i) {
        AudioFrame frame;
        bool muted = true;
        ASSERT_EQ(engine->GetAudio(&frame, &muted), 0);
        EXPECT_FALSE(muted);
        EXPECT_EQ(frame.timestamp_, 0u);
        EXPECT_EQ(frame.sample_rate_hz_, 16000);
        EXPECT_EQ(frame.samples_per_channel_, 160u);
        EXPECT_EQ(frame.num_channels_, 1u);
        EXPECT_EQ(frame.vad_activity_, AudioFrame::kVadUnknown);
        EXPECT_NE(frame.speech_type_, AudioFrame::kNormalSpeech);
        for (size_t s = 0; s < 160; ++s) {
            ASSERT_EQ(frame.data()[s], 0);
        }
    }
    EXPECT_EQ(engine->CurrentDelayMs(), 0);
    EXPECT_EQ(engine->last_output_sample_rate_hz(), 16000);
}

TEST(EngineInterfaceTest, UnsupportedRatesAreReplaced) {
    struct Case {
        int configured;
        int runs_at;
    };
    for (const Case& c : {Case{44100, 48000}, Case{22050, 8000}, Case{32000, 32000}}) {
        SCOPED_TRACE(c.configured);
        auto engine = MakeEngine(c.configured);
        AudioFrame frame;
        bool muted = false;
        ASSERT_EQ(engine->GetAudio(&frame, &muted), 0);
        EXPECT_EQ(frame.sample_rate_hz_, c.runs_at);
        EXPECT_EQ(frame.samples_per_channel_, static_cast<size_t>(c.runs_at / 100));
    }
}

// A 44100 Hz stream plays on the 48000 Hz timeline in 480-sample blocks, one per call; its
// first packet comes out unchanged.
TEST(EngineInterfaceTest, Stream44100RunsAs48000) {
    RunConfig cfg;
    cfg.fs_hz = 44100;
    cfg.source = SourceKind::kNoise;
    cfg.num_packets = 100;
    cfg.tail_blocks = 0;
    EngineHarness harness(cfg);
    TraceSpec shape;
    const RunResult r = harness.Run(MakeTrace(shape, cfg.num_packets, cfg.packet_ms));
    std::vector<int16_t> out;
    for (const BlockRecord& b : r.blocks) {
        ASSERT_EQ(b.get_audio_result, 0);
        ASSERT_EQ(b.sample_rate_hz, 48000);
        ASSERT_EQ(b.pcm.size(), 480u);
        out.insert(out.end(), b.pcm.begin(), b.pcm.end());
    }
    // The leading 30 samples are the overlap look-ahead; a packet holds 882 samples.
    for (size_t i = 0; i < 882 - 30; ++i) {
        ASSERT_EQ(out[30 + i], r.source[i]) << i;
    }
}

TEST(EngineInterfaceTest, DelayLimitsOutsideRangeAreRefused) {
    auto engine = MakeEngine(16000);
    EXPECT_FALSE(engine->SetMinimumDelay(10000));
    EXPECT_FALSE(engine->SetMinimumDelay(-1));
    EXPECT_FALSE(engine->SetMaximumDelay(10000));
    EXPECT_FALSE(engine->SetMaximumDelay(-1));
    EXPECT_TRUE(engine->SetMaximumDelay(400));
    EXPECT_TRUE(engine->SetMinimumDelay(100));
    EXPECT_TRUE(engine->SetSyncDesiredDelay(200));
    EXPECT_EQ(engine->SetTargetDelay(), -2);
    EXPECT_EQ(engine->SetTargetNumberOfChannels(), -2);
    EXPECT_EQ(engine->SetTargetSampleRate(), -2);
}

TEST(EngineInterfaceTest, NackSwitch) {
    auto engine = MakeEngine(48000);
    EXPECT_TRUE(engine->GetNackList(0).empty());
    engine->EnableNack(20);
    engine->EnableNack(30);
    // An out-of-range list size is refused instead of aborting in the tracker.
    engine->EnableNack(0);
    engine->EnableNack(501);
    InstallIdentityAac();
    ASSERT_TRUE(engine->RegisterPayloadType(100, webrtc::SdpAudioFormat("aac", 48000, 1)));
    const std::vector<uint8_t> payload(1920, 0);
    ASSERT_EQ(Insert(engine.get(), Header(0, 0), payload), 0);
    ASSERT_EQ(Insert(engine.get(), Header(5, 5 * 960), payload), 0);
    EXPECT_FALSE(engine->GetNackList(0).empty());
    engine->DisableNack();
    EXPECT_TRUE(engine->GetNackList(0).empty());
}

TEST(EngineInterfaceTest, InsertionErrors) {
    auto engine = MakeEngine(48000);
    InstallIdentityAac();
    ASSERT_TRUE(engine->RegisterPayloadType(100, webrtc::SdpAudioFormat("aac", 48000, 1)));
    EXPECT_FALSE(engine->RegisterPayloadType(100, webrtc::SdpAudioFormat("aac", 48000, 1)));
    const std::vector<uint8_t> payload(1920, 1);
    EXPECT_EQ(Insert(engine.get(), Header(0, 0), {}), -1);
    EXPECT_EQ(Insert(engine.get(), Header(0, 0, 1, 101), payload), -1);
    EXPECT_EQ(NumPackets(*engine), 0);
    EXPECT_FALSE(engine->GetPlayoutTimestamp().has_value());

    ASSERT_EQ(Insert(engine.get(), Header(0, 0), payload), 0);
    ASSERT_EQ(Insert(engine.get(), Header(1, 960), payload), 0);
    EXPECT_EQ(NumPackets(*engine), 2);
    // Undecoded packets count at the last decoded length, 30 ms before the first decode.
    EXPECT_EQ(engine->CurrentDelayMs(), 60);
    // A new SSRC starts a new stream: the old packets are flushed.
    ASSERT_EQ(Insert(engine.get(), Header(500, 90000, 2), payload), 0);
    EXPECT_EQ(NumPackets(*engine), 1);

    const auto description = engine->GetDecoder(100);
    ASSERT_TRUE(description.has_value());
    EXPECT_STREQ(description->plname, "aac");
    EXPECT_EQ(description->plfreq, 48000);
    EXPECT_EQ(description->channels, 1u);
    EXPECT_FALSE(engine->GetDecoder(101).has_value());
    EXPECT_EQ(engine->RemovePayloadType(100), 0);
    EXPECT_EQ(NumPackets(*engine), 0);
    EXPECT_EQ(engine->RemovePayloadType(100), 0);
}

// A decoder that reports no channels is played as mono instead of dividing by zero.
TEST(EngineInterfaceTest, ZeroChannelDecoderPlaysMono) {
    auto engine = MakeEngine(48000);
    InstallIdentityAac();
    ASSERT_TRUE(engine->RegisterPayloadType(100, webrtc::SdpAudioFormat("aac", 48000, 0)));
    std::vector<uint8_t> payload(1920);
    for (size_t i = 0; i < payload.size(); ++i) {
        payload[i] = static_cast<uint8_t>(i * 7);
    }
    for (int i = 0; i < 20; ++i) {
        ASSERT_EQ(Insert(engine.get(),
                         Header(static_cast<uint16_t>(i), static_cast<uint32_t>(i) * 960), payload),
                  0);
        for (int b = 0; b < 2; ++b) {
            AudioFrame frame;
            bool muted = false;
            ASSERT_EQ(engine->GetAudio(&frame, &muted), 0);
            EXPECT_EQ(frame.num_channels_, 1u);
            EXPECT_EQ(frame.samples_per_channel_, 480u);
        }
    }
    EXPECT_TRUE(engine->GetPlayoutTimestamp().has_value());
}

// A decoder rate that is not whole samples per millisecond is replaced instead of aborting.
TEST(EngineInterfaceTest, OddDecoderRateIsReplaced) {
    auto engine = MakeEngine(48000);
    InstallIdentityAac();
    ASSERT_TRUE(engine->RegisterPayloadType(100, webrtc::SdpAudioFormat("aac", 22050, 1)));
    const std::vector<uint8_t> payload(882, 5);
    for (int i = 0; i < 10; ++i) {
        ASSERT_EQ(Insert(engine.get(),
                         Header(static_cast<uint16_t>(i), static_cast<uint32_t>(i) * 441), payload),
                  0);
        AudioFrame frame;
        bool muted = false;
        ASSERT_EQ(engine->GetAudio(&frame, &muted), 0);
        EXPECT_EQ(frame.sample_rate_hz_, 8000);
        EXPECT_EQ(frame.samples_per_channel_, 80u);
    }
}

// A time stretch of a packet that decoded to nothing works on 30 ms borrowed from the end of
// the sync buffer; those samples must go back there, not into the output a second time. Runs of
// such packets meet the preemptive expands a high minimum delay asks for, where the sync buffer
// holds only its overlap and the stretch fails, and the accelerates that bursts of packets with
// no minimum delay ask for (those cannot fail: the borrowed samples always fill their input). The
// source is noise, so every 8 output samples that match the source name their place in it, and
// those places may only move forward.
TEST(EngineInterfaceTest, StretchOfBorrowedSamplesRepeatsNone) {
    struct Case {
        const char* name;
        int minimum_delay_ms;
        int burst;        // packets inserted before as many 10 ms blocks are pulled
        int empty_of_40;  // the last this many of every 40 packets decode to nothing
    };
    constexpr int kFs = 16000;
    constexpr size_t kPacketSamples = 160;  // 10 ms
    constexpr int kPackets = 1500;
    constexpr size_t kWindow = 8;
    const std::vector<int16_t> source =
        MakeSource(SourceKind::kNoise, kFs, 1, kPacketSamples * kPackets, 5);
    auto key = [](const int16_t* x) {
        uint64_t h = 1469598103934665603u;
        for (size_t k = 0; k < kWindow; ++k) {
            h = (h ^ static_cast<uint16_t>(x[k])) * 1099511628211u;
        }
        return h;
    };
    std::unordered_map<uint64_t, size_t> places;
    for (size_t p = 0; p + kWindow <= source.size(); ++p) {
        places.emplace(key(&source[p]), p);
    }

    // A lambda, so that a failed row ends only itself.
    auto run = [&](const Case& c) {
        auto engine = MakeEngine(kFs);
        InstallIdentityAac();
        ASSERT_TRUE(engine->RegisterPayloadType(100, webrtc::SdpAudioFormat("aac", kFs, 1)));
        ASSERT_TRUE(engine->SetMinimumDelay(c.minimum_delay_ms));
        std::vector<int16_t> out;
        for (int i = 0; i < kPackets; ++i) {
            const int16_t* pcm = &source[static_cast<size_t>(i) * kPacketSamples];
            // One byte decodes to no samples.
            const bool empty = i % 40 >= 40 - c.empty_of_40;
            const std::vector<uint8_t> payload =
                empty
                    ? std::vector<uint8_t>(1, 0)
                    : std::vector<uint8_t>(reinterpret_cast<const uint8_t*>(pcm),
                                           reinterpret_cast<const uint8_t*>(pcm + kPacketSamples));
            ASSERT_EQ(Insert(engine.get(),
                             Header(static_cast<uint16_t>(i),
                                    static_cast<uint32_t>(static_cast<size_t>(i) * kPacketSamples)),
                             payload),
                      0);
            if ((i + 1) % c.burst != 0) {
                continue;
            }
            for (int b = 0; b < c.burst; ++b) {
                AudioFrame frame;
                bool muted = false;
                engine->GetAudio(&frame, &muted);
                out.insert(out.end(), frame.data(), frame.data() + frame.samples_per_channel_);
            }
        }

        size_t matched = 0;
        size_t furthest = 0;
        for (size_t i = 0; i + kWindow <= out.size(); ++i) {
            const auto it = places.find(key(&out[i]));
            if (it == places.end() ||
                !std::equal(&out[i], &out[i] + kWindow, &source[it->second])) {
                continue;
            }
            if (matched > 0) {
                ASSERT_GT(it->second, furthest)
                    << "output sample " << i << " repeats source sample " << it->second;
            }
            furthest = it->second;
            ++matched;
        }
        EXPECT_GT(matched, out.size() / 2);
    };
    for (const Case& c : {Case{"preemptive expand", 300, 1, 4}, Case{"accelerate", 0, 10, 4}}) {
        SCOPED_TRACE(c.name);
        run(c);
    }
}

// A decoder rate without tables of its own (24 or 12 kHz) plays on the 48 kHz tables: a lossy,
// jittery stream at that rate is concealed, merged and (at 24 kHz) time-stretched without
// aborting or failing a call, in blocks of 80 x (rate / 8000) samples pulled at real-time pace.
TEST(EngineInterfaceTest, OtherDecoderRatesUseThe48kHzTables) {
    for (const int rate : {24000, 12000}) {
        SCOPED_TRACE(rate);
        auto engine = MakeEngine(48000);
        InstallIdentityAac();
        ASSERT_TRUE(engine->RegisterPayloadType(100, webrtc::SdpAudioFormat("aac", rate, 1)));
        const size_t per_packet = static_cast<size_t>(rate / 50);
        const size_t block = static_cast<size_t>(80 * (rate / 8000));
        constexpr int kPackets = 400;
        const std::vector<int16_t> source =
            MakeSource(SourceKind::kVowel, rate, 1, per_packet * kPackets, 3);
        TraceSpec shape;
        shape.loss_rate = 0.08;
        shape.jitter_sd_ms = 30.0;
        shape.stall_at_ms = 3000;
        shape.stall_ms = 400;
        shape.seed = 4;
        const std::vector<TraceEntry> trace = MakeTrace(shape, kPackets, 20);
        const int64_t start_ms = trace.front().arrival_ms;
        const int64_t end_ms = trace.back().arrival_ms + 200;
        size_t next = 0;
        uint64_t played = 0;
        int concealed = 0;
        int normal = 0;
        int failed = 0;
        for (int64_t now_ms = start_ms; now_ms < end_ms;
             now_ms =
                 start_ms + static_cast<int64_t>(played * 1000 / static_cast<uint64_t>(rate))) {
            while (next < trace.size() && trace[next].arrival_ms <= now_ms) {
                const int index = trace[next++].index;
                const int16_t* pcm = &source[static_cast<size_t>(index) * per_packet];
                const std::vector<uint8_t> payload(
                    reinterpret_cast<const uint8_t*>(pcm),
                    reinterpret_cast<const uint8_t*>(pcm + per_packet));
                ASSERT_EQ(
                    engine->InsertPacket(
                        Header(static_cast<uint16_t>(index),
                               static_cast<uint32_t>(static_cast<size_t>(index) * per_packet)),
                        rtc::ArrayView<const uint8_t>(payload.data(), payload.size()),
                        static_cast<uint32_t>(now_ms * (rate / 1000))),
                    0);
            }
            AudioFrame frame;
            bool muted = false;
            failed += engine->GetAudio(&frame, &muted) != 0 ? 1 : 0;
            played += block;
            if (frame.speech_type_ == AudioFrame::kNormalSpeech) {
                ++normal;
            } else if (frame.speech_type_ == AudioFrame::kPLC) {
                ++concealed;
            }
            if (normal > 0) {
                ASSERT_EQ(frame.sample_rate_hz_, rate);
                ASSERT_EQ(frame.samples_per_channel_, block);
            }
        }
        EXPECT_GT(normal, 0);
        EXPECT_GT(concealed, 0);
        EXPECT_EQ(failed, 0);
        webrtc::NetEqNetworkStatistics stats;
        engine->NetworkStatistics(&stats);
        EXPECT_GT(stats.expand_rate, 0);
        if (rate == 24000) {
            // At 12 kHz the stretcher's 240 x fs_mult samples are too few for its analysis.
            EXPECT_GT(stats.accelerate_rate, 0);
            EXPECT_GT(stats.preemptive_rate, 0);
        }
    }
}

// The engine serialises insertion and extraction from two threads.
TEST(EngineInterfaceTest, TwoThreadsShareOneEngine) {
    auto engine = MakeEngine(48000);
    InstallIdentityAac();
    ASSERT_TRUE(engine->RegisterPayloadType(100, webrtc::SdpAudioFormat("aac", 48000, 1)));
    const std::vector<uint8_t> payload(1920, 3);
    std::thread inserter([&] {
        for (int i = 0; i < 400; ++i) {
            Insert(engine.get(), Header(static_cast<uint16_t>(i), static_cast<uint32_t>(i) * 960),
                   payload);
        }
    });
    int failures = 0;
    for (int i = 0; i < 800; ++i) {
        AudioFrame frame;
        bool muted = false;
        failures += engine->GetAudio(&frame, &muted) != 0;
        failures += frame.samples_per_channel_ != 480u;
    }
    inserter.join();
    EXPECT_EQ(failures, 0);
}

}  // namespace
}  // namespace vextest
