/*
 * Keeps a fixed-length window of audio that slides forward as samples are pushed, with next_index_
 * dividing played from unplayed. Edits that shift samples shift next_index_ and dtmf_index_ too
 * and keep both within 0 to Size(), which FutureLength() needs for its unsigned subtraction.
 * Reading out audio only advances next_index_; the samples stay in the buffer as history.
 */
#include "playout/audio/sync_buffer.h"

#include <algorithm>

namespace webrtc {

SyncBuffer::SyncBuffer(size_t channels, size_t length)
    : AudioMultiVector(channels, length), next_index_(length), end_timestamp_(0), dtmf_index_(0) {}

void SyncBuffer::PushBack(const AudioMultiVector& append_this) {
    if (append_this.Channels() != Channels()) {
        return;
    }
    // Read before appending, since appending the buffer to itself changes its size.
    const size_t samples_added = append_this.Size();
    AudioMultiVector::PushBack(append_this);
    AudioMultiVector::PopFront(samples_added);
    // With next_index_ 6, pushing 4 samples gives 2; pushing 8 gives 0, and the unplayed samples 6
    // and 7 are lost.
    next_index_ = samples_added <= next_index_ ? next_index_ - samples_added : 0;
    dtmf_index_ -= std::min(dtmf_index_, samples_added);
}

void SyncBuffer::PushFrontZeros(size_t length) { InsertZerosAtIndex(length, 0); }

void SyncBuffer::InsertZerosAtIndex(size_t length, size_t position) {
    position = std::min(position, Size());
    // Size 10, position 7 and length 5 leave a length of 3. The back is dropped first, so the
    // insert brings the size back to 10.
    length = std::min(length, Size() - position);
    AudioMultiVector::PopBack(length);
    for (auto& channel : channels_) {
        channel->InsertZerosAt(length, position);
    }
    // Zeros placed exactly at next_index_ count as played.
    if (next_index_ >= position) {
        next_index_ = std::min(next_index_ + length, Size());
    }
    if (dtmf_index_ > 0 && dtmf_index_ >= position) {
        dtmf_index_ = std::min(dtmf_index_ + length, Size());
    }
}

void SyncBuffer::ReplaceAtIndex(const AudioMultiVector& insert_this, size_t length,
                                size_t position) {
    position = std::min(position, Size());
    // Without this clamp OverwriteAt could lengthen the buffer.
    length = std::min(length, Size() - position);
    AudioMultiVector::OverwriteAt(insert_this, length, position);
}

void SyncBuffer::ReplaceAtIndex(const AudioMultiVector& insert_this, size_t position) {
    ReplaceAtIndex(insert_this, insert_this.Size(), position);
}

size_t SyncBuffer::FutureLength() const { return Size() - next_index_; }

void SyncBuffer::GetNextAudioInterleaved(size_t requested_len, AudioFrame* output) {
    RTC_CHECK(output);
    // The frame holds a bounded number of samples; never read more than fit.
    const size_t samples_to_read =
        std::min({FutureLength(), requested_len, AudioFrame::kMaxDataSizeSamples / Channels()});
    // Reset empties the frame, so it must come before the read.
    output->Reset();
    const size_t tot_samples_read =
        ReadInterleavedFromIndex(next_index_, samples_to_read, output->mutable_data());
    const size_t samples_read_per_channel = tot_samples_read / Channels();
    next_index_ += samples_read_per_channel;
    output->num_channels_ = Channels();
    output->samples_per_channel_ = samples_read_per_channel;
}

void SyncBuffer::IncreaseEndTimestamp(uint32_t increment) { end_timestamp_ += increment; }

void SyncBuffer::Flush() {
    Zeros(Size());
    next_index_ = Size();
    end_timestamp_ = 0;
    dtmf_index_ = 0;
}

void SyncBuffer::set_next_index(size_t value) { next_index_ = std::min(value, Size()); }

void SyncBuffer::set_dtmf_index(size_t value) { dtmf_index_ = std::min(value, Size()); }

}  // namespace webrtc
