/*
 * Sends audio, video and paced packets over a transport connected to the loopback media server and
 * checks what arrives by parsing the recorded bytes. Some tests queue whole frames on the senders
 * and follow them through packetizing, numbering and resending; others put hand-built RTP packets
 * into the pacer and run its rounds by hand. The restart tests pass numbering and leftover packets
 * from one sender to the next, which takes them before it is configured and given frames. Where
 * nothing reaches the server, the statistics store of uid 1 shows the progress instead.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <initializer_list>
#include <memory>
#include <numeric>
#include <set>
#include <thread>
#include <vector>

#include "base/store_handle.h"
#include "media/frames/stream_frame.h"
#include "media/rtp/rtp_header.h"
#include "send/audio_sender.h"
#include "send/sender_loopback_fixture.h"
#include "send/transport_sequence_number.h"
#include "send/video_sender.h"
#include "session/transport_test_util.h"
#include "support/bitstream_fixtures.h"

namespace vexqorm {
namespace {

using namespace std::chrono_literals;

class PublishLoopbackTest : public SenderLoopbackTest {
protected:
    // Despite the key's name, the tests compare this value with plain byte totals of padding
    // packets, headers included.
    int64_t PaddingBytes() {
        return Plexa::StoreHandle(&mStore, 1, Plexa::StoreHandle::kCounters)
            .GetInt64("padding_rate_bps");
    }

    // Here `seq` is the server's own record number, not an RTP sequence number. Passing an earlier
    // RecordCount() as `from` therefore selects only what arrived after that moment.
    std::vector<testsfu::Received> Media(size_t from = 0) {
        std::vector<testsfu::Received> media;
        for (const auto& r : mSfu.Records()) {
            if (r.seq >= from && testsfu::IsMedia()(r)) {
                media.push_back(r);
            }
        }
        return media;
    }

    // Waits until a sender has been through `bytes` of its media, as `counter` ("video_out_bytes"
    // or "audio_out_bytes") counts them; returns whether it has.
    bool WaitForOut(const char* counter, int64_t bytes) {
        const auto deadline = std::chrono::steady_clock::now() + 5s;
        // The match is exact: a counter that has gone past `bytes` keeps the loop waiting until
        // the deadline and then fails.
        while (Plexa::StoreHandle(&mStore, 1, Plexa::StoreHandle::kCounters).GetInt64(counter) !=
               bytes) {
            if (std::chrono::steady_clock::now() > deadline) {
                return false;
            }
            std::this_thread::sleep_for(1ms);
        }
        return true;
    }
};

// Builds an Annex B key frame of SPS, PPS and one 3500-byte slice, each behind a four-byte start
// code.
std::vector<uint8_t> KeyFrame() {
    std::vector<uint8_t> frame;
    auto add = [&](const uint8_t* nal, size_t size) {
        frame.insert(frame.end(), {0, 0, 0, 1});
        frame.insert(frame.end(), nal, nal + size);
    };
    add(vextest::kH264Sps640x360High, vextest::kH264Sps640x360HighSize);
    add(vextest::kH264Pps640x360High, vextest::kH264Pps640x360HighSize);
    std::vector<uint8_t> slice(3500);
    for (size_t i = 0; i < slice.size(); ++i) {
        // Setting the low bit keeps zero bytes out of the slice, so nothing inside it can look
        // like a start code and split it into further NAL units.
        slice[i] = static_cast<uint8_t>((i * 29 + 3) | 1);
    }
    // 0x65 is the NAL header of an IDR slice: type 5 in the low five bits, reference value 3 above
    // them.
    slice[0] = 0x65;
    add(slice.data(), slice.size());
    return frame;
}

TEST_F(PublishLoopbackTest, PublishedPacketsParseAndReassemble) {
    Connect();
    Plexa::TransportSequenceNumber tsn;
    std::unique_ptr<AudioSender> audio;
    std::unique_ptr<VideoSender> video;
    // An ASSERT inside the helper only returns from the helper, so the wrapper is needed to stop
    // the test before it uses a sender that was not configured.
    ASSERT_NO_FATAL_FAILURE(StartAudioAndVideo(&tsn, &audio, &video));

    for (int i = 0; i < 5; ++i) {
        QueueOpusFrame(audio.get(), 80, static_cast<uint8_t>(i), 1000 + 20 * i);
    }
    const std::vector<uint8_t> frameBytes = KeyFrame();
    // The slice loses its one-byte NAL header when it is fragmented, and 3499 bytes at up to 1000
    // per fragment take four packets.
    QueueH264KeyFrame(video.get(), frameBytes, 2000);
    // SPS, PPS and four fragments of the 3499-byte slice payload.
    const size_t videoPackets = 2 + 4;
    ASSERT_TRUE(mSfu.WaitForCount(testsfu::IsMedia(), 5 + videoPackets, 5s));

    std::set<uint16_t> transportSeqs;
    std::vector<uint16_t> audioSeqs;
    std::vector<uint8_t> rebuilt;
    int videoSeen = 0;
    for (const auto& r : Media()) {
        Plexa::RTPHeader h;
        ASSERT_EQ(h.ParseHeader(r.bytes.data(), static_cast<int>(r.bytes.size())), 0);
        ASSERT_TRUE(h.mHaveTransportSequence);
        // Audio and video stamps go into one set, so a number used by both senders fails the
        // insertion.
        EXPECT_TRUE(transportSeqs.insert(h.mTransportSequenceNumber).second);
        const int header = h.mNormalHeaderLength + h.mExtensionLength;
        const uint8_t* p = r.bytes.data() + header;
        const int n = static_cast<int>(r.bytes.size()) - header;
        if (h.mSsrc == kAudioSsrc) {
            EXPECT_EQ(h.mPayloadType, 99);
            EXPECT_EQ(n, 80);
            audioSeqs.push_back(static_cast<uint16_t>(h.mSequenceNumber));
            continue;
        }
        ASSERT_EQ(h.mSsrc, kVideoSsrc);
        EXPECT_EQ(h.mPayloadType, 100);
        EXPECT_EQ(h.mSequenceNumber, videoSeen);
        // The video clock runs at 90 kHz, so 2000 ms becomes 180000, the same on all packets of
        // the frame.
        EXPECT_EQ(h.mOriginTs, 2000u * 90);
        ++videoSeen;
        // `videoSeen` already counts this packet, so the marker is expected on the sixth and on no
        // earlier one.
        EXPECT_EQ(h.mMarkerBit, videoSeen == static_cast<int>(videoPackets));
        // Type 28 is FU-A, a fragment of a larger NAL unit. Another type here is a whole NAL unit,
        // which only needs its start code back.
        if ((p[0] & 0x1F) != 28) {
            rebuilt.insert(rebuilt.end(), {0, 0, 0, 1});
            rebuilt.insert(rebuilt.end(), p, p + n);
            continue;
        }
        // The two bytes left out are the FU indicator and the FU header.
        EXPECT_LE(n - 2, 1000);
        // The start bit marks the first fragment, the one place where the NAL header has to be put
        // back. Its top three bits come from the indicator and its type from the FU header: 0x7C
        // and 0x85 give 0x60 | 0x05 = 0x65.
        if (p[1] & 0x80) {
            rebuilt.insert(rebuilt.end(), {0, 0, 0, 1});
            rebuilt.push_back(static_cast<uint8_t>((p[0] & 0xE0) | (p[1] & 0x1F)));
        }
        rebuilt.insert(rebuilt.end(), p + 2, p + n);
    }
    EXPECT_EQ(audioSeqs, (std::vector<uint16_t>{0, 1, 2, 3, 4}));
    ASSERT_EQ(videoSeen, static_cast<int>(videoPackets));
    EXPECT_EQ(rebuilt, frameBytes);
    // Consecutive values from the one shared counter.
    EXPECT_EQ(*transportSeqs.begin(), 0);
    // The set holds distinct values, so 11 of them running from 0 to 10 leave no gap.
    EXPECT_EQ(*transportSeqs.rbegin(), transportSeqs.size() - 1);

    // A NACK answer goes out again with the same RTP sequence number and a fresh stamp.
    const size_t before = mSfu.RecordCount();
    video->UpdateRtt(0);
    OS_AdvanceTickCountForTest(1);
    video->OnNackRequest({2});
    // Passing the count taken before the request keeps the packets already received from matching.
    auto resent = mSfu.WaitFor(testsfu::IsMedia(), 5s, before);
    ASSERT_TRUE(resent.has_value());
    Plexa::RTPHeader h;
    ASSERT_EQ(h.ParseHeader(resent->bytes.data(), static_cast<int>(resent->bytes.size())), 0);
    EXPECT_EQ(h.mSsrc, kVideoSsrc);
    EXPECT_EQ(h.mSequenceNumber, 2);
    // The first 11 packets used 0 to 10, so the resend must draw 11 rather than repeat its old
    // stamp.
    EXPECT_EQ(h.mTransportSequenceNumber, transportSeqs.size());

    video.reset();
    audio.reset();
}

TEST_F(PublishLoopbackTest, AudioTimestampsContinueUnlessTheyLeap) {
    Connect();
    Plexa::TransportSequenceNumber tsn;
    std::unique_ptr<AudioSender> audio(new AudioSender(&mCtx, mTransport.get(), 1, &tsn));
    audio->Config(48000, 48000, 1, 2, 1, 99, kAudioSsrc);
    // 59 ms ahead continues by one 20 ms step, 60 ms ahead leaps, backwards continues.
    const int64_t pts[] = {1000, 1059, 1119, 1100};
    // At 48 ticks per millisecond a 20 ms frame is 960 ticks. Each gap is measured from the
    // previous frame's time: 1059 is 59 past 1000 and gives 48960, 1119 is 60 past 1059 and gives
    // 1119 * 48 = 53712, and 1100 lies behind and gives 54672.
    const uint32_t expected[] = {48000, 48000 + 960, 1119 * 48, 1119 * 48 + 960};
    for (int64_t t : pts) {
        QueueOpusFrame(audio.get(), 1, 1, t);
    }
    ASSERT_TRUE(mSfu.WaitForCount(testsfu::IsMedia(), 4, 5s));
    std::vector<uint32_t> stamps;
    for (const auto& r : Media()) {
        Plexa::RTPHeader h;
        ASSERT_EQ(h.ParseHeader(r.bytes.data(), static_cast<int>(r.bytes.size())), 0);
        // bEnableTsn is not set on this sender, so having a counter is not enough to add the
        // extension. The first byte is then 0x80: version 2 with no padding, extension or CSRC
        // entries.
        EXPECT_FALSE(h.mHaveExtensionHeader);
        EXPECT_EQ(r.bytes[0], 0x80);
        stamps.push_back(h.mOriginTs);
    }
    EXPECT_EQ(stamps, std::vector<uint32_t>(expected, expected + 4));
    audio.reset();
}

// A later pair of senders of the same SSRCs, handed where the first pair's numbering stands,
// sends on from there: sequence numbers and the audio timestamp continuation.
TEST_F(PublishLoopbackTest, LaterSendersContinueTheNumberingTheyAreHanded) {
    Connect();
    RtpContinuation audioState;
    RtpContinuation videoState;
    const std::vector<uint8_t> frameBytes = KeyFrame();
    // The first round hands over default states and must start at 0; the second gets what the
    // first one left behind.
    for (int round = 0; round < 2; ++round) {
        SCOPED_TRACE(round);
        const size_t from = mSfu.RecordCount();
        Plexa::TransportSequenceNumber tsn;
        std::unique_ptr<AudioSender> audio;
        std::unique_ptr<VideoSender> video;
        audio = std::make_unique<AudioSender>(&mCtx, mTransport.get(), 1, &tsn);
        video = std::make_unique<VideoSender>(&mCtx, mTransport.get(), 1, &tsn);
        // The numbering is handed over before Config and before the first frame, so no packet is
        // numbered from a fresh start.
        audio->ContinueFrom(audioState);
        video->ContinueFrom(videoState);
        ASSERT_EQ(video->Config(1, false, kVideoSsrc), 0);
        audio->Config(48000, 48000, 1, 2, 1, 99, kAudioSsrc);
        // 1059 ms continues 1040 ms by one 20 ms step in either round: 49920 + 960.
        const int64_t pts = round == 0 ? 1000 : 1059;
        for (int i = 0; i < 3; ++i) {
            QueueOpusFrame(audio.get(), 10, 1, pts + 20 * i);
        }
        QueueH264KeyFrame(video.get(), frameBytes, 2000 + round);
        // Three audio packets and the six of the key frame, counted from this round's first
        // record.
        ASSERT_TRUE(mSfu.WaitForCount(testsfu::IsMedia(), 3 + 6, 5s, from));
        // Both states are read while the senders still exist, since the senders are destroyed at
        // the end of the round.
        audioState = audio->Finish();
        videoState = video->GetRtpContinuation();
        std::vector<uint16_t> audioSeqs;
        std::vector<uint32_t> audioStamps;
        std::vector<uint16_t> videoSeqs;
        for (const auto& r : Media()) {
            if (r.seq < from) {
                continue;
            }
            Plexa::RTPHeader h;
            ASSERT_EQ(h.ParseHeader(r.bytes.data(), static_cast<int>(r.bytes.size())), 0);
            if (h.mSsrc == kAudioSsrc) {
                audioSeqs.push_back(static_cast<uint16_t>(h.mSequenceNumber));
                audioStamps.push_back(h.mOriginTs);
            } else {
                videoSeqs.push_back(static_cast<uint16_t>(h.mSequenceNumber));
            }
        }
        // Each round uses three audio and six video numbers, so the second starts at 3 and 6.
        const uint16_t a = static_cast<uint16_t>(3 * round);
        const uint16_t v = static_cast<uint16_t>(6 * round);
        EXPECT_EQ(audioSeqs, (std::vector<uint16_t>{a, uint16_t(a + 1), uint16_t(a + 2)}));
        // The second round starts at 48000 + 2880 = 50880, one step after the 49920 of the frame
        // at 1040 ms.
        const uint32_t t0 = 48000 + 960 * 3 * round;
        EXPECT_EQ(audioStamps, (std::vector<uint32_t>{t0, t0 + 960, t0 + 2 * 960}));
        ASSERT_EQ(videoSeqs.size(), 6u);
        for (size_t i = 0; i < videoSeqs.size(); ++i) {
            EXPECT_EQ(videoSeqs[i], v + i);
        }
        // The state holds the next number to use, not the last one used: 3 and then 6 for audio, 6
        // and then 12 for video.
        EXPECT_EQ(audioState.nextPacketNumber, 3u * (round + 1));
        EXPECT_EQ(videoState.nextPacketNumber, 6u * (round + 1));
    }
}

// A restart the way a reload makes it: the next session's client is up before the ended
// session's sender is gone, and a frame written meanwhile is numbered on that sender. It goes
// to nobody: the next sender of the SSRC sends it first, in number order, and answers a NACK
// for the packets before it.
TEST_F(PublishLoopbackTest, PacketsLeftByASessionGoFirstOnTheNext) {
    Connect();
    const std::vector<uint8_t> frameBytes = KeyFrame();
    Plexa::TransportSequenceNumber tsn;
    auto ended = std::make_unique<VideoSender>(&mCtx, mTransport.get(), 1, &tsn);
    ASSERT_EQ(ended->Config(1, false, kVideoSsrc), 0);
    QueueH264KeyFrame(ended.get(), frameBytes, 2000);
    ASSERT_TRUE(mSfu.WaitForCount(testsfu::IsMedia(), 6, 5s));
    // The RTP size of one frame, headers included. The second frame has the same bytes, so the
    // counter should reach twice this.
    int64_t frameOut = 0;
    for (const auto& r : Media()) {
        frameOut += static_cast<int64_t>(r.bytes.size());
    }

    mTransport->StopTransport();
    // `ended` stays alive across the reconnect, so the frame queued next is still packetized by
    // it.
    Connect();
    const size_t restarted = mSfu.RecordCount();
    QueueH264KeyFrame(ended.get(), frameBytes, 2040);
    // The server will see none of these packets, so the store counter is the sign that the sender
    // has finished with them.
    ASSERT_TRUE(WaitForOut("video_out_bytes", 2 * frameOut));
    // Numbering and backlog must both be taken before the sender is destroyed, and only once the
    // second frame is through; earlier, packets would be missing from them.
    const RtpContinuation numbering = ended->GetRtpContinuation();
    VideoBacklog backlog = ended->TakeBacklog();
    ended.reset();
    EXPECT_TRUE(Media(restarted).empty());
    // The six unsent packets are the second frame. The history covers both frames, 6 + 6, so that
    // packets sent before the restart can still be resent.
    EXPECT_EQ(backlog.unsent.size(), 6u);
    EXPECT_EQ(backlog.history.size(), 12u);

    Plexa::TransportSequenceNumber nextTsn;
    auto next = std::make_unique<VideoSender>(&mCtx, mTransport.get(), 1, &nextTsn);
    // Both parts are needed: the backlog brings the packets 6 to 11, and the numbering makes the
    // new frame start at 12 instead of reusing their numbers.
    next->ContinueFrom(numbering);
    next->TakeOver(std::move(backlog));
    ASSERT_EQ(next->Config(1, false, kVideoSsrc), 0);
    QueueH264KeyFrame(next.get(), frameBytes, 2080);
    // Six packets left over and six of the new frame.
    ASSERT_TRUE(mSfu.WaitForCount(testsfu::IsMedia(), 12, 5s, restarted));
    std::vector<uint16_t> seqs;
    for (const auto& r : Media(restarted)) {
        Plexa::RTPHeader h;
        ASSERT_EQ(h.ParseHeader(r.bytes.data(), static_cast<int>(r.bytes.size())), 0);
        seqs.push_back(static_cast<uint16_t>(h.mSequenceNumber));
    }
    std::vector<uint16_t> expected(12);
    // Fills in 6 to 17 in order, so a new packet that overtook a leftover one would fail the
    // comparison.
    std::iota(expected.begin(), expected.end(), 6);
    EXPECT_EQ(seqs, expected);

    // A packet of the first frame is answered by the next session's sender.
    const size_t before = mSfu.RecordCount();
    next->UpdateRtt(0);
    OS_AdvanceTickCountForTest(1);
    // Packet 0 went out on the earlier connection from a sender that no longer exists, so only the
    // history handed over can answer for it.
    next->OnNackRequest({0});
    const auto resent = mSfu.WaitFor(testsfu::IsMedia(), 5s, before);
    ASSERT_TRUE(resent.has_value());
    Plexa::RTPHeader h;
    ASSERT_EQ(h.ParseHeader(resent->bytes.data(), static_cast<int>(resent->bytes.size())), 0);
    EXPECT_EQ(h.mSequenceNumber, 0);
}

// The same restart for audio: the frames written after the next session's client is up are
// numbered on the ended session's sender and go to nobody. The next sender sends them first,
// once its first frame shows that its session publishes, and answers a NACK for the packets
// before them; a sender whose session ended before its first frame passes them on.
TEST_F(PublishLoopbackTest, AudioPacketsLeftByASessionGoFirstOnTheNext) {
    Connect();
    // A 12-byte RTP header without extension and the 10-byte frame; six of them make the 132 bytes
    // waited for below.
    constexpr int kPacketSize = 12 + 10;
    auto sender = [&](Plexa::TransportSequenceNumber* tsn) {
        return std::make_unique<AudioSender>(&mCtx, mTransport.get(), 1, tsn);
    };
    Plexa::TransportSequenceNumber tsn;
    std::unique_ptr<AudioSender> ended = sender(&tsn);
    ended->Config(48000, 48000, 1, 2, 1, 99, kAudioSsrc);
    for (int i = 0; i < 3; ++i) {
        QueueOpusFrame(ended.get(), 10, 1, 1000 + 20 * i);
    }
    ASSERT_TRUE(mSfu.WaitForCount(testsfu::IsMedia(), 3, 5s));

    mTransport->StopTransport();
    Connect();
    const size_t restarted = mSfu.RecordCount();
    // The frame times carry on from the first three, which keeps the timestamps in even 20 ms
    // steps across the restart.
    for (int i = 3; i < 6; ++i) {
        QueueOpusFrame(ended.get(), 10, 1, 1000 + 20 * i);
    }
    ASSERT_TRUE(WaitForOut("audio_out_bytes", 6 * kPacketSize));
    const RtpContinuation numbering = ended->Finish();
    AudioSender::Backlog backlog = ended->TakeBacklog();
    ended.reset();
    EXPECT_TRUE(Media(restarted).empty());
    // Three packets are still to be sent and three are kept for resending. Unlike the video
    // history above, this one does not count the unsent packets.
    EXPECT_EQ(backlog.unsent.size(), 3u);
    EXPECT_EQ(backlog.history.size(), 3u);

    Plexa::TransportSequenceNumber idleTsn;
    // This sender gets no frame, so it must send nothing and give back the backlog as it came. Its
    // numbering does not move either, which is why `numbering` can be handed on again.
    std::unique_ptr<AudioSender> idle = sender(&idleTsn);
    idle->ContinueFrom(numbering);
    idle->TakeOver(std::move(backlog));
    idle->Config(48000, 48000, 1, 2, 1, 99, kAudioSsrc);
    // The variable was moved from two lines up and is usable again only through this assignment.
    backlog = idle->TakeBacklog();
    idle.reset();
    EXPECT_EQ(backlog.unsent.size(), 3u);
    EXPECT_EQ(backlog.history.size(), 3u);

    Plexa::TransportSequenceNumber nextTsn;
    std::unique_ptr<AudioSender> next = sender(&nextTsn);
    next->ContinueFrom(numbering);
    next->TakeOver(std::move(backlog));
    next->Config(48000, 48000, 1, 2, 1, 99, kAudioSsrc);
    // 1120 ms is the seventh step from 1000, one 20 ms step after the last leftover frame. Queuing
    // it is what releases the three packets from the backlog.
    QueueOpusFrame(next.get(), 10, 1, 1120);
    ASSERT_TRUE(mSfu.WaitForCount(testsfu::IsMedia(), 4, 5s, restarted));
    std::vector<uint16_t> seqs;
    std::vector<uint32_t> stamps;
    for (const auto& r : Media(restarted)) {
        Plexa::RTPHeader h;
        ASSERT_EQ(h.ParseHeader(r.bytes.data(), static_cast<int>(r.bytes.size())), 0);
        seqs.push_back(static_cast<uint16_t>(h.mSequenceNumber));
        stamps.push_back(h.mOriginTs);
    }
    EXPECT_EQ(seqs, (std::vector<uint16_t>{3, 4, 5, 6}));
    // Packet 3 was stamped by the ended sender with 50880, and the new frame must continue to
    // 53760.
    const uint32_t t3 = 48000 + 3 * 960;
    EXPECT_EQ(stamps, (std::vector<uint32_t>{t3, t3 + 960, t3 + 2 * 960, t3 + 3 * 960}));

    // Packets of both sessions are answered by the next session's sender.
    next->UpdateRtt(0);
    // Packet 0 was sent by the ended sender before the restart; packet 4 was numbered there but
    // sent by this one.
    for (uint16_t seq : {0, 4}) {
        SCOPED_TRACE(seq);
        // Taken anew for each request, so the answer to the first cannot pass for the answer to
        // the second.
        const size_t before = mSfu.RecordCount();
        OS_AdvanceTickCountForTest(1);
        next->OnNackRequest({seq});
        const auto resent = mSfu.WaitFor(testsfu::IsMedia(), 5s, before);
        ASSERT_TRUE(resent.has_value());
        Plexa::RTPHeader h;
        ASSERT_EQ(h.ParseHeader(resent->bytes.data(), static_cast<int>(resent->bytes.size())), 0);
        EXPECT_EQ(h.mSequenceNumber, seq);
    }
}

TEST_F(PublishLoopbackTest, RateWithoutRedundancyIsAShareOfTheSendRate) {
    Connect();
    Plexa::TransportSequenceNumber tsn;
    std::unique_ptr<AudioSender> audio(new AudioSender(&mCtx, mTransport.get(), 1, &tsn));
    audio->SetParameter("bEnableRed", "true");
    audio->UpdateParameter(1000, 0, 3);
    ASSERT_EQ(audio->GetRedLevel(), 3);
    audio->Config(48000, 48000, 2, 2, 1, 99, kAudioSsrc);
    // The engine clock moves 20 ms per frame, so the estimators see a steady stream.
    for (int i = 0; i < 60; ++i) {
        QueueOpusFrame(audio.get(), 100, static_cast<uint8_t>(i), 20 * i);
        // Waiting for the packet before moving the clock ties each frame to its own 20 ms step;
        // otherwise several could fall on the same tick.
        ASSERT_TRUE(mSfu.WaitForCount(testsfu::IsMedia(), i + 1, 5s));
        OS_AdvanceTickCountForTest(20);
    }
    const double all = audio->GetSendBitrate();
    const double withoutRed = audio->GetSendBitrateWithoutRed();
    ASSERT_GT(all, 0);
    // A full packet is 428 bytes with 100 of new audio, about 0.23 of it, or 0.26 with the RTP
    // header counted in. Both lie within the bounds, which also leave room for the first packets,
    // before there are three earlier frames to repeat.
    EXPECT_GT(withoutRed / all, 0.2);
    EXPECT_LT(withoutRed / all, 0.3);
    // The last packet carries three earlier frames.
    const auto media = Media();
    EXPECT_EQ(media.back().bytes.size(), 12u + 3 * (5 + 100) + 1 + 100);
    // The packet goes out under payload type 127 with the marker clear, not under the 99 given to
    // Config.
    EXPECT_EQ(media.back().bytes[1], 127);
    audio.reset();
}

TEST_F(PublishLoopbackTest, PacerPadsOnlyAfterAnEstimateBelowTheCeiling) {
    Connect();
    Plexa::TransportSequenceNumber tsn;
    Plexa::PacedSender pacer(&mCtx, mTransport.get(), 1, &tsn);
    pacer.enableTranSeqNum(true);
    pacer.SetInputBitrate(2000000);
    std::vector<uint8_t> bytes(300, 0x44);
    // A 12-byte RTP header with the extension bit and sequence number 7, then a one-byte-header
    // extension of one word. 0x51 announces element 5 with two bytes of data, at offsets 17 and
    // 18, where the stamp goes; the 17 passed with the packet is that offset.
    const uint8_t head[] = {0x90, 100,  0x00, 0x07, 0,    0,    0,    0,    0x0B, 0x0B,
                            0x0B, 0x0B, 0xBE, 0xDE, 0x00, 0x01, 0x51, 0x00, 0x00, 0x00};
    std::copy(head, head + sizeof(head), bytes.begin());
    pacer.InsertPacket(
        std::make_unique<Plexa::rtp_data_t>(7, bytes.data(), 300, 280, 0, 0, 0, 0, 17), false);
    pacer.ProcessRound();
    ASSERT_TRUE(mSfu.WaitForCount(testsfu::IsMedia(), 1, 5s));
    // No estimate yet: an empty round sends nothing.
    pacer.ProcessRound();
    EXPECT_EQ(PaddingBytes(), 0);
    // The estimate is now known and lies below the 2000000 input rate, so an empty round may pad.
    pacer.SetEstimatedBitrate(1000000, 1000000);
    pacer.ProcessRound();
    ASSERT_TRUE(mSfu.WaitForCount(testsfu::IsMedia(), 2, 5s));
    // A falling total stops padding.
    pacer.SetEstimatedBitrate(900000, 900000);
    const size_t before = Media().size();
    const int64_t padded = PaddingBytes();
    EXPECT_GT(padded, 0);
    pacer.ProcessRound();
    EXPECT_EQ(PaddingBytes(), padded);
    // Repeating the same estimate means the total is no longer falling, so padding starts again.
    pacer.SetEstimatedBitrate(900000, 900000);
    pacer.ProcessRound();
    ASSERT_TRUE(mSfu.WaitForCount(testsfu::IsMedia(), before + 1, 5s));

    const auto media = Media();
    ASSERT_GE(media.size(), 2u);
    EXPECT_EQ(media[0].bytes.size(), 300u);
    std::set<uint16_t> stamps;
    for (size_t i = 0; i < media.size(); ++i) {
        Plexa::RTPHeader h;
        const auto& b = media[i].bytes;
        ASSERT_EQ(h.ParseHeader(b.data(), static_cast<int>(b.size())), 0);
        // Padding keeps the sequence number of the media packet it copies; only the transport
        // number tells the packets apart.
        EXPECT_EQ(h.mSequenceNumber, 7);
        EXPECT_TRUE(stamps.insert(h.mTransportSequenceNumber).second);
        if (i > 0) {
            EXPECT_EQ(b[0] & 0x20, 0x20);
            // The last byte holds the padding length, which is all that follows the 20-byte
            // header. It is a single byte, and the pacer stays at 224 or less.
            EXPECT_EQ(b.back(), b.size() - 20);
            EXPECT_LE(b.size(), 20u + 224);
        }
    }
    Plexa::rtp_data_r record;
    // The media packet drew number 0 from the new counter, so its record is the one found here.
    ASSERT_TRUE(pacer.getVideoFeedback(0, &record));
    EXPECT_EQ(record.rtp_seq, 7);
    EXPECT_EQ(record.size, 300);
}

// Padding repeats the last packet sent: its header with the padding bit, a prefix of its
// payload, the count in the last byte, and a transport number of its own.
TEST_F(PublishLoopbackTest, PaddingCopiesTheLastPacketSent) {
    Connect();
    Plexa::TransportSequenceNumber tsn;
    Plexa::PacedSender pacer(&mCtx, mTransport.get(), 1, &tsn);
    pacer.enableTranSeqNum(true);
    pacer.SetInputBitrate(1000000);
    pacer.SetEstimatedBitrate(500000, 1000000);
    std::vector<uint8_t> bytes(300);
    const uint8_t head[] = {0x90, 100,  0x00, 0x07, 0,    0,    0,    9,    0x0B, 0x0B,
                            0x0B, 0x0B, 0xBE, 0xDE, 0x00, 0x01, 0x51, 0x00, 0x00, 0x00};
    std::copy(head, head + sizeof(head), bytes.begin());
    // The payload varies with its position, so a prefix copied from the wrong offset would not
    // match.
    for (size_t k = 20; k < bytes.size(); ++k) {
        bytes[k] = static_cast<uint8_t>(k * 7 + 3);
    }
    pacer.InsertPacket(
        std::make_unique<Plexa::rtp_data_t>(7, bytes.data(), 300, 280, 0, 0, 0, 0, 17), false);
    // One round of 5000 bits: the packet (2400), then 2600 bits of padding: a full copy of
    // 20 + 224 bytes and one cut to 81 bytes of padding.
    pacer.ProcessRound();
    ASSERT_TRUE(mSfu.WaitForCount(testsfu::IsMedia(), 3, 5s));
    const auto media = Media();
    ASSERT_EQ(media.size(), 3u);
    // After the media packet and a 244-byte copy, 2600 - 1952 = 648 bits remain. They become 81
    // bytes of padding, and the 20-byte header comes on top of that, giving 101.
    const size_t sizes[] = {300, 244, 101};
    for (size_t i = 0; i < 3; ++i) {
        SCOPED_TRACE(i);
        const auto& b = media[i].bytes;
        ASSERT_EQ(b.size(), sizes[i]);
        // 0xB0 is 0x90 with the padding bit 0x20 set.
        EXPECT_EQ(b[0], i == 0 ? 0x90 : 0xB0);
        EXPECT_TRUE(std::equal(b.begin() + 1, b.begin() + 17, bytes.begin() + 1));
        EXPECT_EQ(b[17], 0);
        // The counter starts at 0 and serves only this pacer, so the low stamp byte equals the
        // sending order.
        EXPECT_EQ(b[18], i);
        // In a padding packet the final byte is the count and not part of the copied payload.
        const size_t payloadEnd = i == 0 ? b.size() : b.size() - 1;
        EXPECT_TRUE(std::equal(b.begin() + 20, b.begin() + payloadEnd, bytes.begin() + 20));
        if (i > 0) {
            EXPECT_EQ(b.back(), b.size() - 20);
        }
    }
    EXPECT_EQ(PaddingBytes(), 244 + 101);
}

// Loss left after retransmission: a lost packet whose resend is received counts as delivered;
// numbers the pacer never sent (the audio sender's, in the same report) change nothing.
TEST_F(PublishLoopbackTest, RecoveryLossCountsAReceivedResendAsDelivered) {
    Connect();
    Plexa::TransportSequenceNumber tsn;
    Plexa::PacedSender pacer(&mCtx, mTransport.get(), 1, &tsn);
    pacer.enableTranSeqNum(true);
    // Padding would draw transport numbers too and shift the ones the feedback below relies on.
    pacer.enablePadding(false);
    pacer.lossRecOpt(true);
    pacer.SetInputBitrate(2000000);
    const auto send = [&](std::initializer_list<uint16_t> seqs) {
        for (uint16_t seq : seqs) {
            std::vector<uint8_t> bytes(300, 0x44);
            const uint8_t head[] = {0x90,
                                    100,
                                    static_cast<uint8_t>(seq >> 8),
                                    static_cast<uint8_t>(seq),
                                    0,
                                    0,
                                    0,
                                    0,
                                    0x0B,
                                    0x0B,
                                    0x0B,
                                    0x0B,
                                    0xBE,
                                    0xDE,
                                    0x00,
                                    0x01,
                                    0x51,
                                    0x00,
                                    0x00,
                                    0x00};
            std::copy(head, head + sizeof(head), bytes.begin());
            pacer.InsertPacket(
                std::make_unique<Plexa::rtp_data_t>(seq, bytes.data(), 300, 280, 0, 0, 0, 0, 17),
                false);
        }
        pacer.ProcessRound();
    };
    // Transport numbers 0..5 in this order: 10, 11, 12, 13, then resends of 11 and 12.
    send({10, 11, 12, 13, 11, 12});
    ASSERT_TRUE(mSfu.WaitForCount(testsfu::IsMedia(), 6, 5s));
    const auto media = Media();
    const uint16_t order[] = {10, 11, 12, 13, 11, 12};
    // The feedback names packets by transport number only, so the mapping from number to sequence
    // number is confirmed first.
    for (size_t i = 0; i < 6; ++i) {
        Plexa::RTPHeader h;
        ASSERT_EQ(h.ParseHeader(media[i].bytes.data(), static_cast<int>(media[i].bytes.size())), 0);
        ASSERT_EQ(h.mSequenceNumber, order[i]);
        ASSERT_EQ(h.mTransportSequenceNumber, i);
    }
    // Packet 10 arrives at once; 11 is lost as number 1 but arrives as number 4; 12 is lost both
    // as number 2 and as number 5. Number 3, packet 13, is left out, and the pacer did not send
    // 40000 and 40001.
    const struct {
        uint16_t transportSeq;
        bool lost;
    } feedback[] = {{0, false}, {1, true},      {4, false},   {2, true},
                    {5, true},  {40000, false}, {40001, true}};
    for (const auto& f : feedback) {
        pacer.readFeedbackPacket(f.transportSeq, f.lost);
    }
    // Delivered 10 and 11 (resent), lost 12, no answer for 13.
    const int64_t start = OS_GetTickCount();
    pacer.updateStatus(start + 5000);
    // Only answered packets count: one lost out of 10, 11 and 12. Counting transmissions instead
    // would give three lost out of five.
    EXPECT_DOUBLE_EQ(pacer.getRecoveryLossRate(), 1.0 / 3);
    EXPECT_EQ(pacer.getLostTwccRtpCount(), 1);

    // After the status update redraws its look-up sets, a resend of 13 (number 6) is still
    // matched to its packet.
    send({13});
    ASSERT_TRUE(mSfu.WaitForCount(testsfu::IsMedia(), 7, 5s));
    pacer.readFeedbackPacket(6, false);
    pacer.updateStatus(start + 10000);
    // Packet 13 now joins as delivered, so the loss is still packet 12 alone, out of four.
    EXPECT_DOUBLE_EQ(pacer.getRecoveryLossRate(), 1.0 / 4);
    EXPECT_EQ(pacer.getLostTwccRtpCount(), 1);
}

}  // namespace
}  // namespace vexqorm
