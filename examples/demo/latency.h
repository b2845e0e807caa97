// Write-to-read latency of the demo host: video frames are matched by their NAL units (the
// library hands them over unchanged), audio through the video's time-stamp offset, since
// both kinds are stamped from one clock on each side.
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <vector>

namespace demo {

uint64_t Fnv1a(const uint8_t* data, size_t size);
// An Annex-B access unit in one canonical form: each NAL unit after 00 00 00 01, without the
// zero bytes that may trail it. Start-code lengths and trailing zeros are byte-stream
// framing, not unit content, and RTP does not carry them.
std::vector<uint8_t> CanonicalUnits(const uint8_t* data, size_t size);
// The q-quantile (0..1) of `values`, nearest rank; 0 when empty.
double Quantile(std::vector<double> values, double q);

class LatencyTracker {
public:
    // A video frame of `size` bytes written at `write_ms` with pts `pts`.
    void OnVideoWritten(const uint8_t* data, size_t size, int64_t pts, int64_t write_ms);
    // An audio frame with pts `pts` written at `write_ms`.
    void OnAudioWritten(int64_t pts, int64_t write_ms);
    // A read video frame; true when its NAL units match a written one's byte for byte (its
    // latency is then recorded).
    bool OnVideoRead(const uint8_t* data, size_t size, int64_t pts, int64_t read_ms);
    // A read PCM block with pts `pts`, recorded once the video offset is known.
    void OnAudioRead(int64_t pts, int64_t read_ms);

    struct Window {
        std::vector<double> audio, video;
    };
    // The samples since the last call.
    Window Take();
    Window All() const;
    uint64_t video_matched() const;

private:
    struct Sent {
        int64_t pts = 0;
        int64_t write_ms = 0;
        size_t size = 0;
    };
    mutable std::mutex mLock;
    std::map<uint64_t, Sent> mVideo;    // by content hash
    std::map<int64_t, int64_t> mAudio;  // pts -> write time
    std::vector<double> mOffsets;       // read pts - written pts of matched video frames
    Window mWindow, mAll;
    uint64_t mMatched = 0;
};

}  // namespace demo
