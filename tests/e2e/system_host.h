// A test host for the system tests: it drives the library only through its public headers,
// publishing real H.264 (libx264) and Opus (libopus) at real pace and reading back what a
// subscription delivers, against the loopback media server running in the test process.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdarg>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "demo/connection.h"
#include "testsfu/key_service.h"
#include "testsfu/test_sfu.h"
#include "vexnet/vexnet.h"

namespace systest {

using Clock = std::chrono::steady_clock;

// Fails the test with a message and ends the process when a stage does not end within its
// limit, so that a hang shows as a failure instead of a stuck test.
class Watchdog {
public:
    Watchdog();
    ~Watchdog();
    Watchdog(const Watchdog&) = delete;
    Watchdog& operator=(const Watchdog&) = delete;

    void Stage(const std::string& what, std::chrono::seconds limit);

private:
    void Watch();

    std::mutex mLock;
    std::condition_variable mChanged;
    bool mDone = false;
    std::string mWhat;
    std::chrono::seconds mLimit{0};
    Clock::time_point mDeadline;
    std::thread mThread;
};

// Polls `done` every few milliseconds until it holds or `timeout` passes.
bool WaitUntil(const std::function<bool()>& done, std::chrono::milliseconds timeout);

// The threads of this process by id, with the names they gave themselves.
std::map<int, std::string> ProcessThreads();
// Waits up to `timeout` for the process to have no thread that `before` did not have; "" when
// it has none, else "id name, ..." of those left.
std::string ThreadsLeftSince(const std::map<int, std::string>& before,
                             std::chrono::milliseconds timeout);
// The id of the calling thread, as ProcessThreads lists it.
int ThreadId();
// Whether a line given to a host log callback comes as the library logged it, on the thread
// that logged it, not as a held line passed on later, which comes without conversions.
bool LoggedAsItIs(const char* format);
// For a host log callback to call with every line: the uid of the subscription whose worker the
// calling thread is, which the worker names in the line it logs as it starts; 0 on any other
// thread, and on a worker whose start line came held, passed on by another thread.
uint32_t WorkerUid(const char* format, va_list args);

// The stream URL with the loopback server's address as options.
std::string StreamUrl(uint16_t port, const std::string& stream);

// The loopback server with publish answers that accept the offered tracks.
class LoopbackServer {
public:
    LoopbackServer();
    ~LoopbackServer();
    testsfu::TestSfu& sfu() { return mSfu; }
    uint16_t port() const { return mSfu.port(); }
    std::string Url(const std::string& stream) const { return StreamUrl(mSfu.port(), stream); }

private:
    testsfu::TestSfu mSfu;
};

// Engine messages of one connection, as the host's message callback got them.
class MessageLog {
public:
    static int OnMessage(void* opaque, int id, void* text, int64_t length);
    int Count(int id) const;
    std::vector<std::string> Texts(int id) const;
    // "id x count, ..." of everything logged, for failure messages.
    std::string Summary() const;
    // Called on the library's message thread for every message, after it is logged.
    void SetHook(std::function<void(int id, const std::string& desc)> hook);

private:
    mutable std::mutex mLock;
    std::multimap<int, std::string> mMessages;
    std::function<void(int, const std::string&)> mHook;
};

// ThreadSanitizer slows every instrumented thread several times over, so the audio render
// threads fall behind and conceal: under it the tests check behaviour, not audio quality.
#if defined(__SANITIZE_THREAD__)
constexpr bool kCheckAudioQuality = false;
#else
constexpr bool kCheckAudioQuality = true;
#endif

// One connection opened the way the demo host opens it, its message log, and the thread a
// publisher or player works it from.
class HostConnection {
public:
    HostConnection(const HostConnection&) = delete;
    HostConnection& operator=(const HostConnection&) = delete;
    bool ok() const { return mConn != nullptr; }
    const std::string& error() const { return mError; }
    MessageLog& messages() { return mMessages; }
    demo::Connection* connection() { return mConn.get(); }

protected:
    // `player`: through the player table instead of the flat API.
    HostConnection(demo::Role role, const std::string& url, bool player);
    ~HostConnection() = default;
    // Whether there is a connection and no thread works it yet.
    bool CanStartThread() const { return mConn && !mThread.joinable(); }
    void StartThread(std::function<void()> body);
    // Asks the thread to stop and waits for it; nothing when none runs.
    void StopThread();

    MessageLog mMessages;
    std::unique_ptr<demo::Connection> mConn;
    std::string mError;
    std::thread mThread;
    std::atomic<bool> mStop{false};
};

// Publishes the demo's test pattern and tone sweep on one connection from its own thread.
// The video runs at 300 kbit/s, less than the demo's 1 Mbit/s, so that several sessions fit
// on a loaded test machine at once.
class Publisher : public HostConnection {
public:
    // `player`: through the player table instead of the flat API.
    Publisher(const std::string& url, bool player = false);
    ~Publisher();
    void Start();
    void Stop();
    // Whether the NAL units of `bytes` are, byte for byte, those of a video frame this
    // publisher wrote (start-code lengths and trailing zero bytes are framing, not content).
    bool Wrote(const std::vector<uint8_t>& bytes) const;
    int video_written() const { return mVideo.load(); }
    int audio_written() const { return mAudio.load(); }
    // From now on a picture request from a receiver (engine message 201) makes the next
    // picture a key frame, as a host's encoder answers one.
    void AnswerPictureRequests();
    // Seconds between periodic key frames (2 by default); set before Start.
    void SetKeyFrameInterval(int seconds) { mKeyintSeconds = seconds; }
    // Called on the publishing thread right after each video frame it wrote, with whether the
    // frame was a key frame; set before Start.
    void SetVideoWriteHook(std::function<void(bool key)> hook) { mVideoHook = std::move(hook); }
    // The same right after each audio frame it wrote; set before Start.
    void SetAudioWriteHook(std::function<void()> hook) { mAudioHook = std::move(hook); }

private:
    void Run();

    std::atomic<bool> mKeyWanted{false};
    int mKeyintSeconds = 2;
    std::function<void(bool key)> mVideoHook;
    std::function<void()> mAudioHook;

    std::atomic<int> mVideo{0}, mAudio{0};
    mutable std::mutex mLock;
    std::map<uint64_t, std::vector<uint8_t>> mWritten;  // canonical units by their hash
};

struct ReadVideo {
    std::vector<uint8_t> bytes;
    uint32_t flag = 0;
    int64_t pts = 0;
    Clock::time_point read_at;  // when the player read it
};

struct AudioStats {
    int blocks = 0;
    int off_level = 0;  // once the first second at the tone's level has played
    int64_t duration_ms = 0;
    int gaps = 0;  // pts steps that differ from the previous block's duration by > 1 ms
    int64_t first_off_ms = -1, last_off_ms = -1;  // where in the audio the off blocks lie
    int longest_off_run = 0;  // the longest stretch of consecutive off-level blocks
};

// Reads one subscribing connection on its own thread and keeps what it got.
class Player : public HostConnection {
public:
    Player(const std::string& url, bool player = false, bool start_reading = true);
    ~Player();
    void StartReading();
    void StopReading();
    std::vector<ReadVideo> Video() const;
    int video_count() const;
    AudioStats Audio() const;

private:
    void Run();

    mutable std::mutex mLock;
    std::vector<ReadVideo> mVideo;
    AudioStats mAudio;
    int64_t mAudioSince = -1;  // audio duration at the first block at the tone's level
    int mOffRun = 0;
    int64_t mLastPts = -1;
    int64_t mLastDuration = 0;
};

struct FrameCounts {
    int audio = 0;
    int video = 0;
};

// A subscribing host that reads its connection on a thread of its own and counts the frames it
// reads by uid. The host gives the read, as it wraps each one in something of its own.
class CountingReader {
public:
    CountingReader(const CountingReader&) = delete;
    CountingReader& operator=(const CountingReader&) = delete;
    FrameCounts Read(uint32_t uid) const;
    // Leaves the connection unread for 500 ms, so that frames pile up, then reads without a
    // pause: how many frames came before the first read that returned 0.
    int DrainAfterPause();

protected:
    CountingReader() = default;
    ~CountingReader() { StopReading(); }
    // Calls `read_once` (1 with a frame, else 0) on the thread until StopReading.
    void StartReading(std::function<int()> read_once);
    // Asks the thread to stop and waits for it; nothing when none runs. A host calls it before
    // it destroys its connection.
    void StopReading();
    // Counts and frees the frame of a read that returned `got`: 1 with a frame, else 0.
    int Take(int got, lur_frame* frame);

private:
    void Run();

    std::function<int()> mReadOnce;
    mutable std::mutex mLock;
    std::map<uint32_t, FrameCounts> mCounts;
    std::atomic<bool> mDrainWanted{false};
    std::atomic<int> mDrainRun{-1};
    std::atomic<bool> mStop{false};
    std::thread mThread;
};

// Answers the key fetches (message 106) the player has had since the first `from` of them with
// the key service's plaintext key; returns how many it has answered or passed over.
size_t AnswerKeyFetches(Player& player, const testsfu::KeyService& keys, size_t from);

// Decodes Annex-B access units in order with libavcodec's H.264 decoder: how many pictures
// came out and how many units it refused.
struct DecodeResult {
    int pictures = 0;
    int errors = 0;
    int width = 0;
    int height = 0;
};
DecodeResult DecodeH264(const std::vector<ReadVideo>& units);
// The same for a whole .h264 byte stream, cut into pictures by libavcodec's own parser, as
// a player reading the file does.
DecodeResult DecodeH264Stream(const std::vector<uint8_t>& stream);

}  // namespace systest
