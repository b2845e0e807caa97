/*
 * Keeps recently written frames and pairs them with what is read back. A video match gives a
 * latency and a time-stamp offset; audio has no content match and needs that offset to find its
 * written frame, so no audio is measured before the first video match. One mutex guards all the
 * state, while hashing is done before it is taken.
 */
#include "demo/latency.h"

#include <algorithm>
#include <cmath>

namespace demo {

namespace {

constexpr size_t kKeepWritten = 2000;  // about a minute of frames of each kind

}  // namespace

uint64_t Fnv1a(const uint8_t* data, size_t size) {
    uint64_t h = 1469598103934665603ull;
    for (size_t i = 0; i < size; ++i) {
        h ^= data[i];
        h *= 1099511628211ull;
    }
    return h;
}

std::vector<uint8_t> CanonicalUnits(const uint8_t* data, size_t size) {
    std::vector<uint8_t> out;
    out.reserve(size + 16);
    // Where the next 00 00 01 begins, or the end.
    auto next_start = [&](size_t from) {
        // The bound k + 2 < size keeps all three bytes inside the buffer and also holds for sizes
        // below 3.
        for (size_t k = from; k + 2 < size; ++k) {
            if (data[k] == 0 && data[k + 1] == 0 && data[k + 2] == 1) return k;
        }
        return size;
    };
    size_t i = next_start(0);
    while (i < size) {
        // Skips the three start-code bytes. In 00 00 00 01 the extra leading zero belongs to the
        // gap before, where the trimming below removes it.
        const size_t begin = i + 3;
        const size_t next = next_start(begin);
        size_t end = next;
        while (end > begin && data[end - 1] == 0) --end;  // zero_byte and trailing zeros
        static const uint8_t kStart[] = {0, 0, 0, 1};
        out.insert(out.end(), kStart, kStart + 4);
        out.insert(out.end(), data + begin, data + end);
        i = next;
    }
    return out;
}

double Quantile(std::vector<double> values, double q) {
    if (values.empty()) return 0.0;
    std::sort(values.begin(), values.end());
    size_t rank = static_cast<size_t>(std::ceil(q * static_cast<double>(values.size())));
    // Ranks count from 1. For five values and q 0.5, ceil(2.5) is 3, the third smallest; q 0 would
    // give rank 0 and is raised to 1.
    rank = std::min(std::max<size_t>(rank, 1), values.size());
    return values[rank - 1];
}

void LatencyTracker::OnVideoWritten(const uint8_t* data, size_t size, int64_t pts,
                                    int64_t write_ms) {
    const std::vector<uint8_t> units = CanonicalUnits(data, size);
    std::lock_guard<std::mutex> g(mLock);
    // Writing identical content again replaces the entry, so a later match is timed from the
    // newest write.
    mVideo[Fnv1a(units.data(), units.size())] = Sent{pts, write_ms, units.size()};
    while (mVideo.size() > kKeepWritten) {
        // The map is ordered by hash, not by age, so the oldest entry has to be searched for.
        auto oldest = std::min_element(mVideo.begin(), mVideo.end(), [](auto& a, auto& b) {
            return a.second.write_ms < b.second.write_ms;
        });
        mVideo.erase(oldest);
    }
}

void LatencyTracker::OnAudioWritten(int64_t pts, int64_t write_ms) {
    std::lock_guard<std::mutex> g(mLock);
    mAudio[pts] = write_ms;
    while (mAudio.size() > kKeepWritten) mAudio.erase(mAudio.begin());
}

bool LatencyTracker::OnVideoRead(const uint8_t* data, size_t size, int64_t pts, int64_t read_ms) {
    const std::vector<uint8_t> units = CanonicalUnits(data, size);
    std::lock_guard<std::mutex> g(mLock);
    auto it = mVideo.find(Fnv1a(units.data(), units.size()));
    // The size check turns away a different frame that happens to share the hash.
    if (it == mVideo.end() || it->second.size != units.size()) return false;
    const double latency = static_cast<double>(read_ms - it->second.write_ms);
    mWindow.video.push_back(latency);
    mAll.video.push_back(latency);
    mOffsets.push_back(static_cast<double>(pts - it->second.pts));
    // Keeping the last 64 offsets lets the median follow a slow drift.
    if (mOffsets.size() > 64) mOffsets.erase(mOffsets.begin());
    ++mMatched;
    // Each written entry is used up by one match, so a second read of the same frame returns
    // false.
    mVideo.erase(it);
    return true;
}

void LatencyTracker::OnAudioRead(int64_t pts, int64_t read_ms) {
    std::lock_guard<std::mutex> g(mLock);
    if (mOffsets.empty() || mAudio.empty()) return;
    // The median keeps a few odd offsets from shifting the audio match.
    const int64_t written_pts = pts - static_cast<int64_t>(Quantile(mOffsets, 0.5));
    // The written frame that holds this block: the last one at or before its pts.
    auto it = mAudio.upper_bound(written_pts);
    if (it == mAudio.begin()) return;
    --it;
    // A block more than 40 ms past the start of its nearest written frame is dropped, as that
    // frame is unlikely to hold it.
    if (written_pts - it->first > 40) return;
    // The block's position inside the frame is taken off. A frame with pts 1000 written at 5000
    // and a block at 1010 read at 5200 give 200 - 10 = 190 ms.
    const double latency = static_cast<double>(read_ms - it->second) - (written_pts - it->first);
    mWindow.audio.push_back(latency);
    mAll.audio.push_back(latency);
}

LatencyTracker::Window LatencyTracker::Take() {
    std::lock_guard<std::mutex> g(mLock);
    Window out;
    // Swapping with an empty window hands over the samples and starts the next window in one step
    // under the lock; mAll is not touched.
    std::swap(out, mWindow);
    return out;
}

LatencyTracker::Window LatencyTracker::All() const {
    std::lock_guard<std::mutex> g(mLock);
    return mAll;
}

uint64_t LatencyTracker::video_matched() const {
    std::lock_guard<std::mutex> g(mLock);
    return mMatched;
}

}  // namespace demo
