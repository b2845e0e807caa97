/*
 * Implements the host side of the end-to-end tests: it opens library connections, feeds them
 * encoded media, reads back what arrives and gives tests the counts and decoders to judge it. A
 * connection's worker thread runs between StartThread and StopThread, and tests read its results
 * from other threads through mutex-guarded containers or atomics. Publisher and Player join that
 * thread before they drop the connection, because their loops call into it. Engine messages take a
 * separate path, through MessageLog::OnMessage into a log that tests poll, usually with WaitUntil.
 * Watchdog stands apart and aborts the process when a stage overruns.
 */
#include "system_host.h"

#include <dirent.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>

extern "C" {
#include <libavcodec/avcodec.h>
}

#include "demo/audio_source.h"
#include "demo/engine_messages.h"
#include "demo/latency.h"
#include "demo/video_encoder.h"

namespace systest {

// The thread can start in the initializer list because mThread is declared last, so the lock, the
// condition variable and the flags that Watch uses already exist.
Watchdog::Watchdog() : mThread([this] { Watch(); }) {}

Watchdog::~Watchdog() {
    {
        std::lock_guard<std::mutex> g(mLock);
        // Set under the lock so that Watch cannot test mDone, miss the notification and then sleep
        // on, which would hang the join below.
        mDone = true;
    }
    mChanged.notify_all();
    mThread.join();
}

// Each call replaces the previous stage and restarts the time from now. An empty `what` suspends
// the limit, since Watch then waits without a deadline.
void Watchdog::Stage(const std::string& what, std::chrono::seconds limit) {
    {
        std::lock_guard<std::mutex> g(mLock);
        mWhat = what;
        mLimit = limit;
        mDeadline = Clock::now() + limit;
    }
    // Wakes Watch so that it waits on the new deadline; otherwise it would sleep until the old
    // one, which may be later.
    mChanged.notify_all();
}

void Watchdog::Watch() {
    std::unique_lock<std::mutex> g(mLock);
    while (!mDone) {
        if (mWhat.empty()) {
            mChanged.wait(g);
        } else if (mChanged.wait_until(g, mDeadline) == std::cv_status::timeout &&
                   Clock::now() >= mDeadline) {
            // Reached only if the deadline is still past once the lock is held again: a Stage call
            // that slips in as the wait times out moves mDeadline, and the loop goes on.
            std::fprintf(stderr, "FAILED: %s did not end within %lld s\n", mWhat.c_str(),
                         static_cast<long long>(mLimit.count()));
            std::fflush(stderr);
            std::abort();
        }
    }
}

bool WaitUntil(const std::function<bool()>& done, std::chrono::milliseconds timeout) {
    const auto deadline = Clock::now() + timeout;
    while (!done()) {
        // One last test after the deadline, so that a condition that came true during the final
        // sleep or just before the clock was read still counts. Even a zero timeout tests `done`
        // at least once.
        if (Clock::now() >= deadline) return done();
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

std::map<int, std::string> ProcessThreads() {
    std::map<int, std::string> threads;
    DIR* dir = opendir("/proc/self/task");
    if (dir == nullptr) return threads;
    while (const dirent* entry = readdir(dir)) {
        const int id = std::atoi(entry->d_name);
        // Drops "." and "..", which atoi turns into 0; the other entries are thread ids.
        if (id <= 0) continue;
        std::ifstream comm(std::string("/proc/self/task/") + entry->d_name + "/comm");
        std::string name;
        // A thread that ended since the listing has no name left to read.
        if (std::getline(comm, name)) threads[id] = name;
    }
    closedir(dir);
    return threads;
}

std::string ThreadsLeftSince(const std::map<int, std::string>& before,
                             std::chrono::milliseconds timeout) {
    std::string left;
    // A joined thread leaves the listing a moment after its join returns.
    WaitUntil(
        [&] {
            // Rebuilt on each poll, so the result describes only the last look. With thread 100 in
            // `before` and 100 and 105 running, it is "105 name, ".
            left.clear();
            for (const auto& thread : ProcessThreads()) {
                if (before.count(thread.first) == 0) {
                    left += std::to_string(thread.first) + " " + thread.second + ", ";
                }
            }
            return left.empty();
        },
        timeout);
    return left;
}

// The kernel's id, which /proc uses, and not the pthread handle.
int ThreadId() { return static_cast<int>(syscall(SYS_gettid)); }

bool LoggedAsItIs(const char* format) {
    // Stepping by two jumps over a "%%" pair and stays inside the string, because a '%' followed
    // by anything else, the terminator included, has already returned. "50%% of %d" gives true,
    // "50%%" gives false.
    for (const char* p = std::strchr(format, '%'); p != nullptr; p = std::strchr(p + 2, '%')) {
        if (p[1] != '%') return true;
    }
    return false;
}

uint32_t WorkerUid(const char* format, va_list args) {
    // Kept per thread, so later lines from the same worker still get the uid that its start line
    // set.
    thread_local uint32_t uid = 0;
    // Its conversions show that the line comes as logged, on the thread that logged it.
    static const char kStart[] = "Running thread %s uid %u";
    // Leaves out the terminator, so a format that continues after this prefix matches too.
    if (std::strncmp(format, kStart, sizeof(kStart) - 1) == 0) {
        va_list copy;
        // Reads from a copy, because the caller still needs `args` to print the line.
        va_copy(copy, args);
        // The name has to be taken first to reach the uid behind it.
        va_arg(copy, const char*);
        uid = va_arg(copy, unsigned);
        va_end(copy);
    }
    return uid;
}

std::string StreamUrl(uint16_t port, const std::string& stream) {
    return "rtmp://127.0.0.1/live/" + stream + "@sfu_ip=127.0.0.1&sfu_port=" + std::to_string(port);
}

LoopbackServer::LoopbackServer() {
    // The script is in place before the server starts, so no publish can arrive ahead of it.
    mSfu.SetScript(testsfu::kPub, testsfu::Script::EchoOffer());
    mSfu.Start();
}

LoopbackServer::~LoopbackServer() { mSfu.Stop(); }

// `opaque` is the MessageLog whose address HostConnection gave when it opened the connection.
int MessageLog::OnMessage(void* opaque, int id, void* text, int64_t length) {
    auto* log = static_cast<MessageLog*>(opaque);
    const std::string desc = demo::MessageDesc(static_cast<const char*>(text), length);
    std::function<void(int, const std::string&)> hook;
    {
        std::lock_guard<std::mutex> g(log->mLock);
        log->mMessages.emplace(id, desc);
        // Copied here and called after the lock is released, so a hook may itself call Count or
        // Texts; the mutex is not recursive. A hook that SetHook has just replaced may therefore
        // still run once more.
        hook = log->mHook;
    }
    if (hook) hook(id, desc);
    return 0;
}

int MessageLog::Count(int id) const {
    std::lock_guard<std::mutex> g(mLock);
    return static_cast<int>(mMessages.count(id));
}

// Messages with the same id come back in the order they were logged, as a multimap keeps equal
// keys in insertion order. AnswerKeyFetches relies on this to resume by index.
std::vector<std::string> MessageLog::Texts(int id) const {
    std::lock_guard<std::mutex> g(mLock);
    std::vector<std::string> out;
    auto range = mMessages.equal_range(id);
    for (auto it = range.first; it != range.second; ++it) out.push_back(it->second);
    return out;
}

std::string MessageLog::Summary() const {
    std::lock_guard<std::mutex> g(mLock);
    std::string out;
    // upper_bound jumps to the next distinct id: messages 106, 106 and 201 give "106 x2, 201 x1,
    // ".
    for (auto it = mMessages.begin(); it != mMessages.end();
         it = mMessages.upper_bound(it->first)) {
        out += std::to_string(it->first) + " x" + std::to_string(mMessages.count(it->first)) + ", ";
    }
    return out;
}

void MessageLog::SetHook(std::function<void(int, const std::string&)> hook) {
    std::lock_guard<std::mutex> g(mLock);
    mHook = std::move(hook);
}

HostConnection::HostConnection(demo::Role role, const std::string& url, bool player) {
    auto open = player ? &demo::OpenPlayer : &demo::OpenFlat;
    // The log's address goes to the connection, so mMessages is declared before mConn: it is built
    // first and destroyed last.
    mConn = open(role, url, &MessageLog::OnMessage, &mMessages, &mError);
}

void HostConnection::StartThread(std::function<void()> body) {
    // Cleared before the thread exists, so that a stopped connection can be worked again. Callers
    // check CanStartThread first, because assigning over a joinable std::thread ends the process.
    mStop = false;
    mThread = std::thread(std::move(body));
}

void HostConnection::StopThread() {
    mStop = true;
    // After the join the thread is no longer joinable, so the destructors can stop again after an
    // explicit stop.
    if (mThread.joinable()) mThread.join();
}

Publisher::Publisher(const std::string& url, bool player)
    : HostConnection(demo::Role::kPublish, url, player) {}

Publisher::~Publisher() {
    Stop();
    // Dropped here and not left to the base class, because the hook from AnswerPictureRequests
    // writes mKeyWanted, which is gone by the time base members are destroyed.
    mConn.reset();
}

void Publisher::Start() {
    if (!CanStartThread()) return;
    // Media start once the publisher has its tracks published, as a host would wait.
    int32_t info[2] = {0, 0};
    // Blocks the caller for up to 10 s. The result is not checked: after that time the media
    // thread starts anyway.
    WaitUntil([&] { return mConn->Ioctl("get_pub_info", info) == 0; }, std::chrono::seconds(10));
    StartThread([this] { Run(); });
}

void Publisher::Stop() { StopThread(); }

void Publisher::AnswerPictureRequests() {
    // The hook only raises a flag, which Run takes up at its next picture. It replaces any hook
    // set on this log before.
    mMessages.SetHook([this](int id, const std::string&) {
        if (id == demo::kMsgKeyFrameRequest) mKeyWanted = true;
    });
}

bool Publisher::Wrote(const std::vector<uint8_t>& bytes) const {
    const std::vector<uint8_t> units = demo::CanonicalUnits(bytes.data(), bytes.size());
    std::lock_guard<std::mutex> g(mLock);
    // The hash only finds the candidate; comparing the units themselves keeps a collision from
    // passing as a match.
    auto it = mWritten.find(demo::Fnv1a(units.data(), units.size()));
    return it != mWritten.end() && it->second == units;
}

// Merges two schedules on one thread: each turn handles whichever of the next audio or video frame
// is due first, audio on a tie. If an encoder cannot be set up, the thread ends and the written
// counts stay at 0.
void Publisher::Run() {
    demo::VideoSettings settings;
    settings.kbps = 300;
    settings.keyint_seconds = mKeyintSeconds;
    demo::VideoEncoder video(settings);
    demo::AudioEncoder audio;
    if (!video.ok(nullptr) || !audio.ok(nullptr)) return;
    const auto start = Clock::now();
    int64_t audio_index = 0, video_index = 0;
    std::vector<uint8_t> packet;
    demo::EncodedVideo frame;
    // One clock for both kinds: pts in ms since the start.
    while (!mStop) {
        const int64_t audio_due = audio_index * demo::kAudioFrameMs;
        // Multiplying before dividing keeps rounding from adding up: pictures 0 to 3 are due at 0,
        // 33, 66 and 100 ms.
        const int64_t video_due = video_index * 1000 / 30;
        const int64_t due = std::min(audio_due, video_due);
        // Sleeps to an absolute time, so encoding time does not add drift; a late loop gets no
        // sleep and catches up.
        std::this_thread::sleep_until(start + std::chrono::milliseconds(due));
        if (audio_due <= video_due) {
            if (audio.EncodeNext(&packet)) {
                lur_frame* f = demo::NewHostFrame(packet.data(), packet.size());
                f->type = 1;
                f->pts = f->dts = audio_due;
                f->duration = demo::kAudioFrameMs;
                if (mConn->Write(&f) == 0) {
                    ++mAudio;
                    if (mAudioHook) mAudioHook();
                } else {
                    // A write that returned 0 has handed the frame over; after any other result it
                    // is still the host's to free.
                    demo::FreeHostFrame(f);
                }
            }
            // Advances even if encoding or writing failed, so the timeline keeps moving.
            ++audio_index;
            continue;
        }
        // exchange reads and clears the request in one step, so one that arrives during encoding
        // is kept for the next picture. Several requests before one picture produce a single key
        // frame.
        if (video.Encode(video_index, video_due, &frame, mKeyWanted.exchange(false))) {
            {
                // Recorded before the write, so that Wrote already knows the frame when a receiver
                // gets it.
                std::lock_guard<std::mutex> g(mLock);
                std::vector<uint8_t> units =
                    demo::CanonicalUnits(frame.annexb.data(), frame.annexb.size());
                // Hashed before the next line moves the units away.
                const uint64_t hash = demo::Fnv1a(units.data(), units.size());
                mWritten[hash] = std::move(units);
            }
            lur_frame* f = demo::NewHostFrame(frame.annexb.data(), frame.annexb.size());
            f->type = 0;
            f->pts = f->dts = video_due;
            f->flag = frame.key ? 5u : 0u;
            if (mConn->Write(&f) == 0) {
                ++mVideo;
                if (mVideoHook) mVideoHook(frame.key);
            } else {
                demo::FreeHostFrame(f);
            }
        }
        ++video_index;
    }
}

Player::Player(const std::string& url, bool player, bool start_reading)
    : HostConnection(demo::Role::kSubscribe, url, player) {
    if (mConn && start_reading) StartReading();
}

Player::~Player() {
    // The reading thread has to end first, since Run calls mConn->Read.
    StopReading();
    mConn.reset();
}

void Player::StartReading() {
    if (CanStartThread()) StartThread([this] { Run(); });
}

void Player::StopReading() { StopThread(); }

// Returns a copy, so a test can examine it while reading goes on.
std::vector<ReadVideo> Player::Video() const {
    std::lock_guard<std::mutex> g(mLock);
    return mVideo;
}

int Player::video_count() const {
    std::lock_guard<std::mutex> g(mLock);
    return static_cast<int>(mVideo.size());
}

AudioStats Player::Audio() const {
    std::lock_guard<std::mutex> g(mLock);
    return mAudio;
}

void Player::Run() {
    while (!mStop) {
        lur_frame* f = nullptr;
        if (mConn->Read(&f) != 1 || f == nullptr) {
            // The library has no read-ready notification: a host polls.
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
            continue;
        }
        std::lock_guard<std::mutex> g(mLock);
        if (f->type == 1) {
            // The size is in bytes and the samples are 16-bit: 1920 bytes are 960 samples.
            const double rms = demo::RmsLevel(reinterpret_cast<const int16_t*>(f->data),
                                              static_cast<size_t>(f->size) / 2);
            const bool off = demo::ToneLevelIsOff(rms);
            // The playout settles during its first second; concealment counts from then on.
            if (!off && mAudioSince < 0) mAudioSince = mAudio.duration_ms;
            ++mAudio.blocks;
            // duration_ms is still the start of this block here. If the first block at level began
            // at 400 ms, off-level blocks count from 1400 ms on.
            if (mAudioSince >= 0 && mAudio.duration_ms - mAudioSince >= 1000 && off) {
                ++mAudio.off_level;
                if (mAudio.first_off_ms < 0) mAudio.first_off_ms = mAudio.duration_ms;
                mAudio.last_off_ms = mAudio.duration_ms;
                mAudio.longest_off_run = std::max(mAudio.longest_off_run, ++mOffRun);
            } else {
                mOffRun = 0;
            }
            mAudio.duration_ms += f->duration;
            // With a last pts of 100 and a duration of 10, a pts of 111 passes and 112 is a gap. A
            // negative mLastPts means there is no previous block to compare.
            if (mLastPts >= 0 && std::abs((f->pts - mLastPts) - mLastDuration) > 1) ++mAudio.gaps;
            mLastPts = f->pts;
            mLastDuration = f->duration;
        } else {
            // The bytes are copied because the frame is freed at the end of this turn.
            mVideo.push_back(ReadVideo{std::vector<uint8_t>(f->data, f->data + f->size), f->flag,
                                       f->pts, Clock::now()});
        }
        f->free_func(f);
    }
}

DecodeResult DecodeH264(const std::vector<ReadVideo>& units) {
    DecodeResult r;
    const AVCodec* codec = avcodec_find_decoder(AV_CODEC_ID_H264);
    if (codec == nullptr) {
        r.errors = static_cast<int>(units.size());
        return r;
    }
    AVCodecContext* ctx = avcodec_alloc_context3(codec);
    ctx->err_recognition = AV_EF_EXPLODE;  // report damage instead of concealing it
    AVPacket* pkt = av_packet_alloc();
    AVFrame* frame = av_frame_alloc();
    // Takes out every picture that is ready. One packet may yield none, as the decoder can hold
    // pictures back for reordering, so this runs after each packet and again at the end. The size
    // kept is that of the last picture.
    auto drain = [&] {
        while (avcodec_receive_frame(ctx, frame) == 0) {
            ++r.pictures;
            r.width = frame->width;
            r.height = frame->height;
            if (frame->decode_error_flags != 0) ++r.errors;
        }
    };
    if (avcodec_open2(ctx, codec, nullptr) == 0) {
        for (const ReadVideo& u : units) {
            // Allocates the zeroed padding that libavcodec needs behind the data, which the vector
            // does not have.
            if (av_new_packet(pkt, static_cast<int>(u.bytes.size())) != 0) {
                ++r.errors;
                continue;
            }
            std::copy(u.bytes.begin(), u.bytes.end(), pkt->data);
            if (avcodec_send_packet(ctx, pkt) != 0) ++r.errors;
            av_packet_unref(pkt);
            drain();
        }
        // A null packet marks the end of the stream and makes the decoder release the pictures it
        // still holds.
        avcodec_send_packet(ctx, nullptr);
        drain();
    } else {
        r.errors = static_cast<int>(units.size());
    }
    av_frame_free(&frame);
    av_packet_free(&pkt);
    avcodec_free_context(&ctx);
    return r;
}

DecodeResult DecodeH264Stream(const std::vector<uint8_t>& stream) {
    std::vector<ReadVideo> pictures;
    AVCodecParserContext* parser = av_parser_init(AV_CODEC_ID_H264);
    const AVCodec* codec = avcodec_find_decoder(AV_CODEC_ID_H264);
    AVCodecContext* ctx = codec != nullptr ? avcodec_alloc_context3(codec) : nullptr;
    if (parser == nullptr || ctx == nullptr) {
        DecodeResult r;
        r.errors = 1;
        // Both cleanup calls accept null, so it does not matter which of the two allocations
        // failed.
        av_parser_close(parser);
        avcodec_free_context(&ctx);
        return r;
    }
    const uint8_t* p = stream.data();
    int left = static_cast<int>(stream.size());
    // A null, empty input at the end flushes the last picture out of the parser.
    for (bool flushed = false; !flushed;) {
        uint8_t* out = nullptr;
        int out_size = 0;
        // Returns the bytes consumed; out_size stays 0 until the parser has seen where a picture
        // ends, so a picture comes out only once later input or the flush completes it.
        const int used = av_parser_parse2(parser, ctx, &out, &out_size, left > 0 ? p : nullptr,
                                          left, AV_NOPTS_VALUE, AV_NOPTS_VALUE, 0);
        // Ends only when a flush call yields nothing; an empty stream ends after one call.
        if (left == 0) flushed = out_size == 0;
        p += used;
        left -= used;
        if (out_size > 0) {
            ReadVideo picture;
            // Copied at once, because the parser's output is valid only until its next call.
            picture.bytes.assign(out, out + out_size);
            pictures.push_back(std::move(picture));
        }
    }
    av_parser_close(parser);
    avcodec_free_context(&ctx);
    return DecodeH264(pictures);
}

FrameCounts CountingReader::Read(uint32_t uid) const {
    std::lock_guard<std::mutex> g(mLock);
    auto it = mCounts.find(uid);
    // A uid with no frames yet reads as zeros and adds no entry.
    return it == mCounts.end() ? FrameCounts{} : it->second;
}

int CountingReader::DrainAfterPause() {
    // Reset before the request is raised, so -1 comes back if the reading thread does not finish
    // the drain within 10 s.
    mDrainRun = -1;
    mDrainWanted = true;
    WaitUntil([&] { return !mDrainWanted; }, std::chrono::seconds(10));
    return mDrainRun.load();
}

void CountingReader::StartReading(std::function<int()> read_once) {
    mReadOnce = std::move(read_once);
    mThread = std::thread([this] { Run(); });
}

void CountingReader::StopReading() {
    mStop = true;
    if (mThread.joinable()) mThread.join();
}

// Returns what StartReading expects of its callback, so a host's read can end by returning this
// call. The frame belongs to the reader and is freed after the lock is released.
int CountingReader::Take(int got, lur_frame* frame) {
    if (got != 1 || frame == nullptr) return 0;
    {
        std::lock_guard<std::mutex> g(mLock);
        FrameCounts& counts = mCounts[frame->uid];
        ++(frame->type == 1 ? counts.audio : counts.video);
    }
    frame->free_func(frame);
    return 1;
}

void CountingReader::Run() {
    while (!mStop) {
        if (mDrainWanted) {
            std::this_thread::sleep_for(std::chrono::milliseconds(500));
            int run = 0;
            while (mReadOnce() == 1) ++run;
            // Stored before the request is cleared, because DrainAfterPause reads the count as
            // soon as it sees the flag drop.
            mDrainRun = run;
            mDrainWanted = false;
        } else if (mReadOnce() == 0) {
            // The library has no read-ready notification: a host polls.
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
    }
}

// `from` is an index into all the fetches logged so far; passing the returned value to the next
// call handles only newer ones. A fetch without an "ok " answer is passed over and not tried
// again.
size_t AnswerKeyFetches(Player& player, const testsfu::KeyService& keys, size_t from) {
    const std::vector<std::string> fetches = player.messages().Texts(106);
    for (; from < fetches.size(); ++from) {
        const std::string& fetch = fetches[from];
        const std::string answer = keys.Answer("key " + fetch);
        if (answer.find("ok ") == 0) {
            std::string keyText =
                fetch.substr(0, fetch.find(";KeyInfo:")) + ";Plaintext:" + answer.substr(3);
            player.connection()->Ioctl("set_aes_key", &keyText[0]);
        }
    }
    return from;
}

}  // namespace systest
