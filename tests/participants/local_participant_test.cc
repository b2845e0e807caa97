// The publishing participant end to end: frames written through the frame source reach the
// loopback media server as RTP, and the server's feedback reaches the senders, the congestion
// controller, the DLRR responder and the host.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdarg>
#include <cstdint>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "base/engine_messages.h"
#include "media/rtcp/extended_reports.h"
#include "media/rtcp/nack.h"
#include "media/rtcp/pli.h"
#include "media/rtcp/rtcp_packet.h"
#include "participants/local_fixture.h"
#include "participants/publish_state.h"
#include "signalling/events.h"
#include "signalling/wire/media_params.h"
#include "support/bitstream_fixtures.h"
#include "support/rtp_reassembly.h"

namespace vexqorm {
namespace {

using namespace std::chrono_literals;
using localtest::LocalParticipantTest;
namespace rtcp = netsdk::webrtc::rtcp;

void AddUnit(std::vector<uint8_t>& frame, const uint8_t* nal, size_t size) {
    frame.insert(frame.end(), {0, 0, 0, 1});
    frame.insert(frame.end(), nal, nal + size);
}

// Parameter sets and one slice large enough to be split into fragments.
std::vector<uint8_t> KeyFrame(int codec, size_t sliceSize) {
    std::vector<uint8_t> frame;
    std::vector<uint8_t> slice(sliceSize);
    for (size_t i = 0; i < slice.size(); ++i) {
        slice[i] = static_cast<uint8_t>((i * 31 + 7) | 1);
    }
    if (codec == brix::kRtcpAppVideoCodecH264) {
        AddUnit(frame, vextest::kH264Sps640x360High, vextest::kH264Sps640x360HighSize);
        AddUnit(frame, vextest::kH264Pps640x360High, vextest::kH264Pps640x360HighSize);
        slice[0] = 0x65;
    } else {
        AddUnit(frame, vextest::kH265Vps1280x720Main, vextest::kH265Vps1280x720MainSize);
        AddUnit(frame, vextest::kH265Sps1280x720Main, vextest::kH265Sps1280x720MainSize);
        AddUnit(frame, vextest::kH265Pps1280x720Main, vextest::kH265Pps1280x720MainSize);
        slice[0] = 19 << 1;  // IDR_W_RADL
        slice[1] = 1;
    }
    AddUnit(frame, slice.data(), slice.size());
    return frame;
}

std::vector<uint8_t> Payload(const testsfu::Received& r) {
    const Plexa::RTPHeader h = localtest::RtpHeaderOf(r);
    return std::vector<uint8_t>(r.bytes.begin() + vextest::RtpHeaderLength(h), r.bytes.end());
}

class LocalPublishTest : public LocalParticipantTest {
protected:
    struct Tracks {
        uint32_t audioSsrc = 0;
        uint32_t videoSsrc = 0;
        int audioPt = 0;
        int videoPt = 0;
    };

    // Publishes both tracks with the server configuration given and returns what the publish
    // reply fixed (the server echoes the offer).
    Tracks PublishBoth(const std::string& playconfig, size_t from = 0) {
        testsfu::Script pub;
        pub.echo_ssrcs = true;
        pub.playconfig = playconfig;
        mSfu.SetScript(testsfu::kPub, pub);
        Publish(true, true);
        Tracks t;
        auto request = WaitForRequest(testsfu::kPub, from);
        EXPECT_TRUE(request && request->msg->sdp);
        if (!request || !request->msg->sdp || request->msg->sdp->audios.empty() ||
            request->msg->sdp->videos.empty()) {
            return t;
        }
        t.audioSsrc = request->msg->sdp->audios[0].ssrc;
        t.audioPt = request->msg->sdp->audios[0].pt;
        t.videoSsrc = request->msg->sdp->videos[0].ssrc;
        t.videoPt = request->msg->sdp->videos[0].pt;
        EXPECT_TRUE(WaitForHave(true, true));
        return t;
    }

    std::vector<testsfu::Received> MediaOf(uint32_t ssrc, size_t from = 0) {
        std::vector<testsfu::Received> out;
        for (const auto& r : Media(from)) {
            if (Header(r).mSsrc == ssrc) {
                out.push_back(r);
            }
        }
        return out;
    }

    bool WaitForMedia(uint32_t ssrc, size_t count, size_t from = 0,
                      std::chrono::milliseconds timeout = 5s) {
        return WaitUntil([&] { return MediaOf(ssrc, from).size() >= count; }, timeout);
    }

    void WriteKeyFrame(int codec, const std::vector<uint8_t>& bytes, int64_t pts) {
        if (codec == brix::kRtcpAppVideoCodecH264) {
            WriteVideo(new Plexa::StreamFrameH264(), bytes, pts);
        } else {
            WriteVideo(new Plexa::StreamFrameHEVC(), bytes, pts);
        }
    }

    void WriteOpus(size_t n, int64_t pts) {
        for (size_t i = 0; i < n; ++i) {
            WriteAudio(new Plexa::StreamFrameOpus(),
                       std::vector<uint8_t>(60, static_cast<uint8_t>(i + 1)),
                       pts + 20 * static_cast<int64_t>(i));
        }
    }

    std::vector<testsfu::Received> RtcpOfType(uint8_t type, size_t from = 0) {
        std::vector<testsfu::Received> out;
        for (const auto& r : mSfu.Records()) {
            if (r.seq >= from && r.bytes.size() >= 4 && (r.bytes[0] >> 6) == 2 &&
                r.bytes[1] == type) {
                out.push_back(r);
            }
        }
        return out;
    }
};

TEST_F(LocalPublishTest, FramesReachTheServerAsRtpOfTheNegotiatedTracks) {
    struct Case {
        const char* name;
        int audioCodec;
        int videoCodec;
    };
    const Case cases[] = {
        {"opus and h264", brix::kRtcpAppAudioCodecOpus, brix::kRtcpAppVideoCodecH264},
        {"aac and h265", brix::kRtcpAppAudioCodecAAC, brix::kRtcpAppVideoCodecH265}};
    Connect();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        mSettings.mLocal.mAudioCodec = c.audioCodec;
        mSettings.mLocal.mVideoCodec = c.videoCodec;
        const size_t from = mSfu.RecordCount();
        Create();
        // Plain audio packets: redundancy off by the server's choice.
        const Tracks t = PublishBoth("audioRedNum=0", from);
        ASSERT_NE(t.videoSsrc, 0u);
        EXPECT_EQ(t.audioPt, 99);
        EXPECT_EQ(t.videoPt, 100);

        const std::vector<uint8_t> frame = KeyFrame(c.videoCodec, 3000);
        WriteKeyFrame(c.videoCodec, frame, 1000);
        std::vector<std::vector<uint8_t>> audio;
        for (int i = 0; i < 3; ++i) {
            audio.emplace_back(50 + i, static_cast<uint8_t>(0x20 + i));
            if (c.audioCodec == brix::kRtcpAppAudioCodecOpus) {
                WriteAudio(new Plexa::StreamFrameOpus(), audio.back(), 1000 + 20 * i);
            } else {
                WriteAudio(new Plexa::StreamFrameAac(), audio.back(), 1000 + 21 * i);
            }
        }
        ASSERT_TRUE(WaitUntil([&] {
            const auto v = MediaOf(t.videoSsrc, from);
            return !v.empty() && Header(v.back()).mMarkerBit;
        }));
        const auto video = MediaOf(t.videoSsrc, from);
        for (const auto& r : video) {
            EXPECT_EQ(Header(r).mPayloadType, t.videoPt);
        }
        EXPECT_GT(video.size(), 3u);
        EXPECT_EQ(vextest::ReassembleAnnexB(video, c.videoCodec == brix::kRtcpAppVideoCodecH265),
                  frame);

        ASSERT_TRUE(WaitForMedia(t.audioSsrc, 3, from));
        const auto sent = MediaOf(t.audioSsrc, from);
        for (size_t i = 0; i < 3; ++i) {
            EXPECT_EQ(Header(sent[i]).mPayloadType, t.audioPt);
            std::vector<uint8_t> payload = Payload(sent[i]);
            if (c.audioCodec == brix::kRtcpAppAudioCodecAAC) {
                // AAC goes out behind its 7-byte ADTS header.
                ASSERT_EQ(payload.size(), audio[i].size() + 7);
                EXPECT_EQ(payload[0], 0xFF);
                payload.erase(payload.begin(), payload.begin() + 7);
            }
            EXPECT_EQ(payload, audio[i]);
        }
        // Only Opus offers redundancy, so only the first case has one to refuse.
        EXPECT_EQ(CountLogs("disable audio red by settings!"), 1u);
        mParticipant.reset();
    }

    // PCM is not a publishable format.
    Create();
    auto* pcm = new Plexa::StreamFramePcm();
    mSource.SendFrame(pcm);
    ASSERT_TRUE(WaitForLogCount("LocalParticipant onFrame unknow type 50", 1));
}

// The manager removes a publisher outside its lock, so a new one can register uid 1 before the
// old one's destructor runs: the successor keeps its events, its feedback and its frames.
TEST_F(LocalPublishTest, AReplacedPublisherLeavesItsSuccessorRegistered) {
    Connect();
    Create();
    auto successor = std::make_unique<LocalParticipant>(&mCtx, 1, mTransport.get(), kUrl, &mSource,
                                                        mSettings.mLocal);
    mParticipant = std::move(successor);
    const Tracks t = PublishBoth("audioRedNum=0");
    ASSERT_NE(t.videoSsrc, 0u);
    const size_t from = mSfu.RecordCount();
    WriteKeyFrame(brix::kRtcpAppVideoCodecH264, KeyFrame(brix::kRtcpAppVideoCodecH264, 3000), 1000);
    EXPECT_TRUE(WaitForMedia(t.videoSsrc, 1, from));
    // Feedback routed by its SSRC filter reaches it: a PLI is passed to the host.
    const size_t messages = mSink.Messages().size();
    ASSERT_TRUE(mSfu.RequestPli(t.videoSsrc));
    EXPECT_TRUE(WaitForMessage(kEngineMsgKeyFrameRequest, messages).has_value());
}

TEST_F(LocalPublishTest, NacksAreResentByTheSenderTheyName) {
    Connect();
    Create();
    const Tracks t = PublishBoth("");
    ASSERT_NE(t.videoSsrc, 0u);
    WriteKeyFrame(brix::kRtcpAppVideoCodecH264, KeyFrame(brix::kRtcpAppVideoCodecH264, 3000), 1000);
    WriteOpus(3, 1000);
    ASSERT_TRUE(WaitForMedia(t.videoSsrc, 4));
    ASSERT_TRUE(WaitForMedia(t.audioSsrc, 3));
    // The pacer may spread the frame over several rounds: the originals are all counted only
    // once its last packet, the one with the marker bit, is in.
    ASSERT_TRUE(WaitUntil([&] {
        for (const auto& r : MediaOf(t.videoSsrc)) {
            if (Header(r).mMarkerBit) {
                return true;
            }
        }
        return false;
    }));

    struct Case {
        uint32_t ssrc;
        uint16_t seq;
        const char* counter;
    };
    const Case cases[] = {{t.videoSsrc, 2, "video_nack_count"},
                          {t.audioSsrc, 1, "audio_nack_count"}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.counter);
        const size_t from = mSfu.RecordCount();
        const size_t originals = MediaOf(c.ssrc).size();
        ASSERT_TRUE(mSfu.RequestNack(c.ssrc, {c.seq}));
        ASSERT_TRUE(WaitUntil([&] {
            for (const auto& r : MediaOf(c.ssrc, from)) {
                if (Header(r).mSequenceNumber == c.seq) {
                    return true;
                }
            }
            return false;
        }));
        EXPECT_TRUE(WaitUntil([&] { return Counter(c.counter) == 1; }));
        EXPECT_EQ(MediaOf(c.ssrc).size(), originals + 1);
    }
}

TEST_F(LocalPublishTest, TransportFeedbackSetsTheControllerTargets) {
    Connect();
    Create();
    mParticipant->SetInputBitrate(0, 800000);
    // The bitrate is read when the worker starts: a break and a new start take it up.
    mParticipant->SetConnState(QormTransport::kConnDisconnecting);
    const Tracks t = PublishBoth("tsnEnable=1");
    ASSERT_NE(t.videoSsrc, 0u);
    // The worker writes the keys on a turn of its own once the senders exist; nothing has been
    // sent or answered yet.
    ASSERT_TRUE(WaitUntil([&] { return !State("stable_target_rate_bps").empty(); }));
    EXPECT_EQ(State("stable_target_rate_bps"), "-1");
    ASSERT_TRUE(mSfu.SendUpstreamInfo(900, 300).has_value());
    int64_t pts = 1000;
    const std::vector<uint8_t> frame = KeyFrame(brix::kRtcpAppVideoCodecH264, 3000);
    ASSERT_TRUE(WaitUntil(
        [&] {
            WriteKeyFrame(brix::kRtcpAppVideoCodecH264, frame, pts);
            WriteOpus(2, pts);
            pts += 40;
            std::this_thread::sleep_for(20ms);
            const std::string target = State("stable_target_rate_bps");
            return !target.empty() && target != "-1" && State("remote_video_bps") == "300000";
        },
        10s));
    EXPECT_GT(std::stoll(State("stable_target_rate_bps")), 0);
    EXPECT_GT(std::stoll(State("ack_rate_bps")), 0);
}

TEST_F(LocalPublishTest, PictureRequestsReachTheHostAndRrtrIsAnswered) {
    Connect();
    Create();
    const Tracks t = PublishBoth("");
    ASSERT_NE(t.videoSsrc, 0u);
    WriteKeyFrame(brix::kRtcpAppVideoCodecH264, KeyFrame(brix::kRtcpAppVideoCodecH264, 500), 1000);
    ASSERT_TRUE(WaitForMedia(t.videoSsrc, 1));

    const size_t messages = mSink.Messages().size();
    const std::string desc = "desc=\"ssrc:" + std::to_string(static_cast<int>(t.videoSsrc)) + "\"";
    ASSERT_TRUE(mSfu.RequestPli(t.videoSsrc));
    auto pli = WaitForMessage(kEngineMsgKeyFrameRequest, messages);
    ASSERT_TRUE(pli.has_value());
    EXPECT_NE(pli->find(desc), std::string::npos) << *pli;
    ASSERT_TRUE(mSfu.RequestFir(t.videoSsrc));
    auto fir = WaitForMessage(kEngineMsgFullIntraRequest, messages);
    ASSERT_TRUE(fir.has_value());
    EXPECT_NE(fir->find(desc), std::string::npos) << *fir;

    const size_t from = mSfu.RecordCount();
    ASSERT_TRUE(mSfu.RequestRrtr(t.videoSsrc));
    ASSERT_TRUE(WaitUntil([&] { return !RtcpOfType(207, from).empty(); }));
    const auto answer = RtcpOfType(207, from).front();
    EXPECT_EQ(answer.bytes.size(), 24u);
    rtcp::CommonHeader header;
    ASSERT_TRUE(header.Parse(answer.bytes.data(), answer.bytes.size()));
    rtcp::ExtendedReports xr;
    ASSERT_TRUE(xr.Parse(header));
    EXPECT_EQ(xr.sender_ssrc(), t.videoSsrc);
    ASSERT_EQ(xr.dlrr().sub_blocks().size(), 1u);
    EXPECT_EQ(xr.dlrr().sub_blocks()[0].ssrc, t.videoSsrc);
    EXPECT_NE(xr.dlrr().sub_blocks()[0].last_rr, 0u);
    // Under a second on loopback, in units of 1/65536 s.
    EXPECT_LT(xr.dlrr().sub_blocks()[0].delay_since_last_rr, 65536u);
}

// The fresh senders of a new session continue the RTP numbering of the SSRCs they keep, as a
// subscriber that stayed on would otherwise take their packets for late ones; the transport
// sequence starts again with the new session.
TEST_F(LocalPublishTest, BreakRepublishesTheSameTracksWithFreshSenders) {
    Connect();
    Create();
    const Tracks t = PublishBoth("tsnEnable=1");
    ASSERT_NE(t.videoSsrc, 0u);
    const std::vector<uint8_t> frame = KeyFrame(brix::kRtcpAppVideoCodecH264, 1500);
    WriteOpus(3, 1000);
    ASSERT_TRUE(WaitForMedia(t.audioSsrc, 3));
    WriteKeyFrame(brix::kRtcpAppVideoCodecH264, frame, 1000);
    ASSERT_TRUE(WaitForMedia(t.videoSsrc, 4));
    const auto first = MediaOf(t.audioSsrc);
    ASSERT_TRUE(Header(first[0]).mHaveTransportSequence);
    EXPECT_EQ(Header(first[0]).mTransportSequenceNumber, 0);
    const auto firstVideo = MediaOf(t.videoSsrc);

    mParticipant->SetConnState(QormTransport::kConnDisconnecting);
    bool a = true;
    bool v = true;
    mParticipant->GetPubInfo(a, v);
    EXPECT_FALSE(a || v);
    EXPECT_EQ(mParticipant->GetPublishStateForTest(), PublishState::kIdle);
    const size_t from = mSfu.RecordCount();
    const Tracks again = PublishBoth("tsnEnable=1", from);
    EXPECT_EQ(again.audioSsrc, t.audioSsrc);
    EXPECT_EQ(again.videoSsrc, t.videoSsrc);
    // 10 ms after the last frame: the timestamp continues by one step of the configured
    // AAC (1024) from the last one, where a fresh start would take 1050 x 48.
    WriteOpus(1, 1050);
    ASSERT_TRUE(WaitForMedia(t.audioSsrc, 1, from));
    WriteKeyFrame(brix::kRtcpAppVideoCodecH264, frame, 1100);
    ASSERT_TRUE(WaitForMedia(t.videoSsrc, 4, from));
    const auto second = MediaOf(t.audioSsrc, from);
    EXPECT_EQ(Header(second[0]).mTransportSequenceNumber, 0);
    EXPECT_EQ(Header(second[0]).mSequenceNumber, 3);
    EXPECT_EQ(Header(second[0]).mOriginTs, 48000u + 3 * 1024);
    const auto secondVideo = MediaOf(t.videoSsrc, from);
    EXPECT_EQ(Header(secondVideo[0]).mSequenceNumber, firstVideo.size());
    EXPECT_EQ(Header(secondVideo[0]).mOriginTs, 1100u * 90);
}

TEST_F(LocalPublishTest, ServerConfigurationReachesTheSenders) {
    struct Case {
        const char* playconfig;
        bool transportSequence;
    };
    // The record keeps what an earlier reply set, so the second reply turns the switch back.
    const Case cases[] = {{"tsnEnable=0", false}, {"tsnEnable=1&jbTime=500", true}};
    Connect();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.playconfig);
        const size_t from = mSfu.RecordCount();
        Create();
        const Tracks t = PublishBoth(c.playconfig, from);
        WriteOpus(2, 1000);
        ASSERT_TRUE(WaitForMedia(t.audioSsrc, 2, from));
        for (const auto& r : MediaOf(t.audioSsrc, from)) {
            EXPECT_EQ(Header(r).mHaveTransportSequence, c.transportSequence);
        }
        // The connection's own record took the change too.
        EXPECT_EQ(SettingsLoad(mSettings.mLocal.mTsnEnable), c.transportSequence ? 1 : 0);
        mParticipant.reset();
    }
    EXPECT_EQ(SettingsLoad(mSettings.mRemote.mBufferingMs), 500);
}

TEST_F(LocalPublishTest, FramesWrittenWhileTheSessionBreaksAndRestarts) {
    Connect();
    Create();
    const Tracks t = PublishBoth("");
    ASSERT_NE(t.videoSsrc, 0u);
    std::atomic<bool> stop{false};
    std::thread writer([&] {
        const std::vector<uint8_t> frame = KeyFrame(brix::kRtcpAppVideoCodecH264, 1500);
        int64_t pts = 1000;
        while (!stop.load()) {
            WriteKeyFrame(brix::kRtcpAppVideoCodecH264, frame, pts);
            WriteOpus(1, pts);
            pts += 20;
            std::this_thread::sleep_for(2ms);
        }
    });
    for (int i = 0; i < 4; ++i) {
        mParticipant->SetConnState(QormTransport::kConnDisconnecting);
        mParticipant->SetConnState(QormTransport::kConnConnected);
        ASSERT_TRUE(WaitForHave(true, true));
    }
    const size_t from = mSfu.RecordCount();
    EXPECT_TRUE(WaitForMedia(t.videoSsrc, 2, from));
    EXPECT_TRUE(WaitForMedia(t.audioSsrc, 2, from));
    stop = true;
    writer.join();
    EXPECT_EQ(CountRequests(testsfu::kPub), 5u);
}

// Each datagram is read as the bytes it came with, also where it lands in the buffer a longer
// one used before.
TEST_F(LocalPublishTest, AShortDatagramAfterALongOneIsReadAtItsOwnLength) {
    Connect();
    Create();
    const Tracks t = PublishBoth("");
    ASSERT_NE(t.audioSsrc, 0u);
    auto nack = [&](const std::vector<uint16_t>& ids) {
        rtcp::Nack n;
        n.SetSenderSsrc(1);
        n.SetMediaSsrc(t.audioSsrc);
        n.SetPacketIds(ids.data(), ids.size());
        return n.Build();
    };
    // A compound of two requests, then the first of them alone.
    const std::vector<uint8_t> first = nack({7});
    const std::vector<uint8_t> second = nack({9});
    std::vector<uint8_t> longer = first;
    longer.insert(longer.end(), second.begin(), second.end());
    const std::vector<uint8_t>& shorter = first;
    for (int round = 1; round <= 3; ++round) {
        SCOPED_TRACE(round);
        mParticipant->OnRtpRtcpPacket(longer.data(), static_cast<int>(longer.size()));
        ASSERT_TRUE(WaitUntil([&] { return Counter("audio_nack_count") == 3 * round - 1; }));
        mParticipant->OnRtpRtcpPacket(shorter.data(), static_cast<int>(shorter.size()));
        ASSERT_TRUE(WaitUntil([&] { return Counter("audio_nack_count") == 3 * round; }));
    }
}

// A worker that cannot run (here: blocked on the transport's client lock, which the test
// holds) keeps at most the newest 5000 datagrams and 1000 events.
TEST_F(LocalPublishTest, QueuesKeepTheNewestEntriesWhileTheWorkerIsStalled) {
    Connect();
    Create();
    VexQorm* client = mTransport->Lock();
    ASSERT_NE(client, nullptr);
    Publish(true, true);
    ASSERT_TRUE(WaitForLogCount("Publish ........", 1));

    auto nack = [](uint32_t ssrc, std::vector<uint16_t> ids) {
        rtcp::Nack n;
        n.SetSenderSsrc(1);
        n.SetMediaSsrc(ssrc);
        n.SetPacketIds(ids.data(), ids.size());
        return n.Build();
    };
    const size_t overflow = 101;
    const std::vector<uint8_t> oldest = nack(77, {1, 2, 3});
    const std::vector<uint8_t> newer = nack(77, {4});
    for (size_t i = 0; i < overflow; ++i) {
        mParticipant->OnRtpRtcpPacket(oldest.data(), static_cast<int>(oldest.size()));
    }
    for (size_t i = 0; i + 1 < LocalParticipant::kMaxQueuedPackets; ++i) {
        mParticipant->OnRtpRtcpPacket(newer.data(), static_cast<int>(newer.size()));
    }
    rtcp::Pli marker;
    marker.SetMediaSsrc(4242);
    const std::vector<uint8_t> last = marker.Build();
    mParticipant->OnRtpRtcpPacket(last.data(), static_cast<int>(last.size()));

    MsgTraceIDChanged event;
    for (size_t i = 0; i < LocalParticipant::kMaxQueuedEvents + 1; ++i) {
        mParticipant->OnMessage(&event);
    }
    // The lines were logged on this thread, which holds the client lock: they reach the log
    // once it is released.
    mTransport->Unlock(client);
    EXPECT_TRUE(WaitForLogCount("packet queue full", overflow));
    EXPECT_TRUE(WaitForLogCount("event queue full", 1));

    ASSERT_TRUE(WaitForMessage(kEngineMsgKeyFrameRequest, 0).has_value());
    EXPECT_EQ(Counter("audio_nack_count"),
              static_cast<int64_t>(LocalParticipant::kMaxQueuedPackets - 1));
    EXPECT_EQ(CountLogs("packet queue full"), overflow);
}

// A host whose log callback takes a while on the line of each picture request and queues
// another request with it, so the worker's datagram queue never runs dry.
class LocalFloodTest : public LocalPublishTest {
protected:
    void SetUp() override {
        LocalPublishTest::SetUp();
        rtcp::Pli request;
        request.SetMediaSsrc(4242);
        mPli = request.Build();
        mCtx.SetLogFunc(true, &LocalFloodTest::OnLog, this, false, false, false,
                        EngineService::kLogDetail);
    }

    void TearDown() override {
        mFlooding = false;
        LocalPublishTest::TearDown();
    }

    static int OnLog(void* user, int level, const char* format, va_list args) {
        auto* test = static_cast<LocalFloodTest*>(user);
        va_list copy;
        va_copy(copy, args);
        const int ret = vextest::RecordingSink::OnLog(&test->mSink, level, format, copy);
        va_end(copy);
        if (std::strstr(format, "Receive pli packet request") != nullptr) {
            ++test->mHandled;
            std::this_thread::sleep_for(1ms);
            if (test->mFlooding.load()) {
                test->QueuePli();
            }
        }
        return ret;
    }

    void StartFlood() {
        mTarget = mParticipant.get();
        QueuePli();
    }

    void QueuePli() { mTarget.load()->OnRtpRtcpPacket(mPli.data(), static_cast<int>(mPli.size())); }

    std::vector<uint8_t> mPli;
    std::atomic<LocalParticipant*> mTarget{nullptr};
    std::atomic<bool> mFlooding{true};
    std::atomic<int> mHandled{0};
};

// The flood leaves the worker's other duties their turns: a publish goes out and its reply is
// taken, and a receiver's RRTR is answered within a few turns.
TEST_F(LocalFloodTest, DatagramsThatNeverRunDryLeaveTheOtherDutiesTheirTurns) {
    Connect();
    Create();
    StartFlood();
    ASSERT_TRUE(WaitUntil([&] { return mHandled.load() >= 3; }));

    const Tracks t = PublishBoth("");
    ASSERT_NE(t.videoSsrc, 0u);
    const size_t from = mSfu.RecordCount();
    const auto rrtrAt = std::chrono::steady_clock::now();
    ASSERT_TRUE(mSfu.RequestRrtr(t.videoSsrc));
    ASSERT_TRUE(WaitUntil([&] { return !RtcpOfType(207, from).empty(); }));
    EXPECT_LE(RtcpOfType(207, from).front().at, rrtrAt + 500ms);
    const int handled = mHandled.load();
    EXPECT_TRUE(WaitUntil([&] { return mHandled.load() > handled; })) << "the flood ended";
}

// One scripted session's send times as the server saw them, each held to its slot on the
// fixed polling grid the publisher's loops ran on: a frame's packets one 5 ms turn after
// its write (audio sender poll, pacer round), a resend and a DLRR answer two and one 5 ms
// turns after the server's request, a heartbeat one 40 ms command turn after the test
// clock's move made it due. The allowance covers scheduling and loopback delivery on a
// loaded machine; a loop that sleeps through posted work misses its slot by its idle span.
TEST_F(LocalPublishTest, ScriptedSessionSendsNothingLaterThanItsGridSlot) {
    using Time = std::chrono::steady_clock::time_point;
    constexpr auto kTurn = 5ms;
    constexpr auto kCommandTurn = 40ms;
    constexpr auto kAllowance = 150ms;
    constexpr int kAudioFrames = 100;
    Connect();
    Create();
    const Tracks t = PublishBoth("audioRedNum=0");
    ASSERT_NE(t.videoSsrc, 0u);

    struct Event {
        std::string what;
        Time slot;
        std::optional<Time> sent;
    };
    std::vector<Time> audioWrites;
    std::vector<Time> videoWrites;
    Time rrtrAt;
    Time nackAt;
    Time clockMoveAt;
    size_t rrtrFrom = 0;
    size_t nackFrom = 0;
    size_t clockMoveFrom = 0;
    const uint16_t nacked = 10;
    const std::vector<uint8_t> frame = KeyFrame(1, 900);
    const size_t from = mSfu.RecordCount();
    const Time start = std::chrono::steady_clock::now();
    for (int i = 0; i < kAudioFrames; ++i) {
        // Media pace: the host's 20 ms audio frames, a video frame every other one.
        std::this_thread::sleep_until(start + i * 20ms);
        const int64_t pts = 1000 + 20 * i;
        audioWrites.push_back(std::chrono::steady_clock::now());
        WriteAudio(new Plexa::StreamFrameOpus(), std::vector<uint8_t>(60, 1), pts);
        if (i % 2 == 0) {
            videoWrites.push_back(std::chrono::steady_clock::now());
            WriteKeyFrame(1, frame, pts);
        }
        if (i == 25) {
            rrtrFrom = mSfu.RecordCount();
            rrtrAt = std::chrono::steady_clock::now();
            ASSERT_TRUE(mSfu.RequestRrtr(t.videoSsrc));
        } else if (i == 50) {
            clockMoveFrom = mSfu.RecordCount();
            clockMoveAt = std::chrono::steady_clock::now();
            OS_AdvanceTickCountForTest(1000);
        } else if (i == 75) {
            nackFrom = mSfu.RecordCount();
            nackAt = std::chrono::steady_clock::now();
            ASSERT_TRUE(mSfu.RequestNack(t.audioSsrc, {nacked}));
        }
    }
    ASSERT_TRUE(WaitForMedia(t.audioSsrc, kAudioFrames + 1, from, 10s));
    ASSERT_TRUE(WaitUntil([&] { return !RtcpOfType(207, rrtrFrom).empty(); }));
    ASSERT_TRUE(mSfu.WaitFor(Request(testsfu::kHebt), 5s, clockMoveFrom).has_value());

    std::vector<Event> events;
    // Audio: the packet numbers count the frames, the first copy of each is the original.
    std::vector<std::optional<Time>> audioSent(kAudioFrames);
    std::optional<Time> resent;
    for (const auto& r : MediaOf(t.audioSsrc, from)) {
        const uint16_t seq = Header(r).mSequenceNumber;
        if (seq >= kAudioFrames) {
            continue;
        }
        if (!audioSent[seq]) {
            audioSent[seq] = r.at;
        } else if (seq == nacked && r.seq >= nackFrom && !resent) {
            resent = r.at;
        }
    }
    for (int i = 0; i < kAudioFrames; ++i) {
        events.push_back(
            {"audio frame " + std::to_string(i), audioWrites[i] + kTurn, audioSent[i]});
    }
    events.push_back({"audio resend", nackAt + 2 * kTurn, resent});
    // Video: each frame fits one pacer round; its packets carry the frame's own timestamp.
    std::vector<uint32_t> stamps;
    for (const auto& r : MediaOf(t.videoSsrc, from)) {
        const uint32_t stamp = Header(r).mOriginTs;
        if (stamps.empty() || stamps.back() != stamp) {
            stamps.push_back(stamp);
        }
        const size_t index = stamps.size() - 1;
        ASSERT_LT(index, videoWrites.size());
        events.push_back(
            {"video frame " + std::to_string(index), videoWrites[index] + kTurn, r.at});
    }
    EXPECT_EQ(stamps.size(), videoWrites.size());
    events.push_back({"dlrr answer", rrtrAt + kTurn, RtcpOfType(207, rrtrFrom).front().at});
    events.push_back({"heartbeat", clockMoveAt + kCommandTurn,
                      mSfu.WaitFor(Request(testsfu::kHebt), 0ms, clockMoveFrom)->at});

    for (const Event& e : events) {
        SCOPED_TRACE(e.what);
        ASSERT_TRUE(e.sent.has_value());
        EXPECT_LE(*e.sent, e.slot + kAllowance)
            << std::chrono::duration_cast<std::chrono::milliseconds>(*e.sent - e.slot).count()
            << " ms after its slot";
    }
}

}  // namespace
}  // namespace vexqorm
