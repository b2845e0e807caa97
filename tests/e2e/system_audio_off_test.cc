// A host that turns the audio of a subscription off and on again while the video goes on, and
// then reconnects with the audio off: the video is read at the pace it arrives in every phase,
// whether the subscription carries audio to order it against or not.

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "system_host.h"
#include "vexnet/vexnet.h"

namespace systest {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

// Every 60 frames (2 s at the publisher's 30 fps) are read within 3 s of the phase's start: a
// schedule against the phase's anchor, with a second of margin for a loaded machine.
constexpr int kFramesPerCheckpoint = 60;
constexpr auto kCheckpointLimit = seconds(3);

struct Phase {
    const char* name;
    bool audio;
    int checkpoints;
    // The subscriber's session is reloaded at the phase's start, so it subscribes anew.
    bool reconnect;
};

// The subscribed tracks as the server answers them: the published ones with the subscription's
// SSRCs (audio first), without the audio when it is off. The loopback server's own answer to a
// subscribe carries every published track, whatever was asked for.
testsfu::MiniSdp Subscribed(const testsfu::MiniSdp& published, const std::vector<uint32_t>& ssrcs,
                            bool audio) {
    testsfu::MiniSdp sdp = published;
    sdp.audios[0].ssrc = ssrcs[0];
    sdp.videos[0].ssrc = ssrcs[1];
    if (!audio) {
        sdp.audios.clear();
    }
    return sdp;
}

TEST(SystemAudioOff, VideoKeepsItsPaceWhileTheHostTurnsAudioOffAndOn) {
    Watchdog watchdog;
    watchdog.Stage("the session's start", seconds(60));
    LoopbackServer server;
    const std::string name = "audio-off";
    const std::string url = server.Url(name);
    // The stream as the library keeps it, without the server options.
    const std::string stream = "rtmp://127.0.0.1/live/" + name;
    Publisher pub(url);
    ASSERT_TRUE(pub.ok()) << pub.error();
    // The reconnected subscription asks for a key frame, so its video starts at once.
    pub.AnswerPictureRequests();
    pub.Start();
    const auto offer =
        server.sfu().WaitFor(testsfu::IsMsg(testsfu::kPub, testsfu::kRequest), seconds(20));
    ASSERT_TRUE(offer && offer->msg && offer->msg->sdp);
    const testsfu::MiniSdp published = *offer->msg->sdp;
    ASSERT_EQ(1u, published.audios.size());
    ASSERT_EQ(1u, published.videos.size());

    Player player(url);
    ASSERT_TRUE(player.ok()) << player.error();
    void* h = player.connection()->handle();
    const auto request =
        server.sfu().WaitFor(testsfu::IsMsg(testsfu::kSub, testsfu::kRequest), seconds(20));
    ASSERT_TRUE(request && request->msg && request->msg->url);
    ASSERT_TRUE(WaitUntil(
        [&] { return player.video_count() >= 30 && player.Audio().blocks >= 100; }, seconds(30)))
        << "video " << player.video_count() << ", audio blocks " << player.Audio().blocks;
    const std::vector<uint32_t> ssrcs =
        server.sfu().SubscribedSsrcs(request->from, *request->msg->url);
    ASSERT_EQ(2u, ssrcs.size());

    const Phase phases[] = {{"both on", true, 2, false},
                            {"audio off", false, 4, false},
                            {"audio on again", true, 3, false},
                            {"reconnected with audio off", false, 3, true}};
    bool audio = true;
    for (const Phase& phase : phases) {
        SCOPED_TRACE(phase.name);
        watchdog.Stage(phase.name, seconds(60));
        const AudioStats audioAtStart = player.Audio();
        const int first = player.video_count();
        // The server's own answer to the update: the subscription's tracks, the audio taken
        // out or put back.
        if (phase.audio != audio) {
            ASSERT_EQ(0, vex_net_subscribe(h, stream.c_str(), phase.audio, true));
            audio = phase.audio;
        }
        if (phase.reconnect) {
            testsfu::Script subscribe;
            subscribe.sdp = Subscribed(published, ssrcs, audio);
            server.sfu().SetScript(testsfu::kSub, subscribe);
            ASSERT_EQ(0, vex_net_reload(h));
        }
        const auto anchor = Clock::now();
        for (int k = 1; k <= phase.checkpoints; ++k) {
            const int wanted = first + k * kFramesPerCheckpoint;
            const auto limit = anchor + kCheckpointLimit * k;
            WaitUntil([&] { return player.video_count() >= wanted || Clock::now() >= limit; },
                      seconds(60));
        }
        const std::vector<ReadVideo> video = player.Video();
        for (int k = 1; k <= phase.checkpoints; ++k) {
            const size_t index = static_cast<size_t>(first + k * kFramesPerCheckpoint - 1);
            if (index >= video.size()) {
                ADD_FAILURE() << "frame " << k * kFramesPerCheckpoint << " of the phase not read "
                              << "within " << 3 * k << " s: " << video.size() - first
                              << " frames read";
                break;
            }
            EXPECT_LE(video[index].read_at, anchor + kCheckpointLimit * k)
                << "frame " << k * kFramesPerCheckpoint << " of the phase read after "
                << std::chrono::duration_cast<milliseconds>(video[index].read_at - anchor).count()
                << " ms";
        }
        // The phase did what it says: the subscription carries the audio or not, and audio at
        // the tone's level plays while it does.
        lur_worker_demux_info info{};
        ASSERT_EQ(0, vex_net_get_stream_info(h, 1, 0, &info));
        EXPECT_EQ(phase.audio ? 1 : 0, info.has_audio);
        EXPECT_EQ(1, info.has_video);
        if (phase.audio) {
            const AudioStats audioAtEnd = player.Audio();
            const int blocks = audioAtEnd.blocks - audioAtStart.blocks;
            const int toneBlocks = blocks - (audioAtEnd.off_level - audioAtStart.off_level);
            EXPECT_GE(kCheckAudioQuality ? toneBlocks : blocks, 100 * phase.checkpoints)
                << blocks << " audio blocks read, " << toneBlocks << " of them at the tone's level";
        }
    }
    watchdog.Stage("the end", seconds(60));
    player.StopReading();
    pub.Stop();
}

}  // namespace
}  // namespace systest
