#pragma once

// What the congestion controller may ask of the senders; keeps bwe free of sender classes.

#include <cstdint>

#include "send/send_records.h"

namespace vexqorm {

// What the congestion controller needs of the audio sender. `vexqorm::AudioSender` implements
// it; the controller calls it on the publishing participant's thread only.
class AudioSenderControl {
public:
    virtual ~AudioSenderControl() = default;

    // Send rates in kbit/s, 0 before the first estimate.
    virtual int GetSendBitrate() = 0;
    virtual int GetSendBitrateWithoutRed() = 0;
    // True with the send time (ms) and size (bytes) when the number is among the send records.
    virtual bool GetAudioFeedback(uint16_t transport_seq, int64_t* send_time_ms, int* size) = 0;
    virtual void UpdateParameter(int64_t rtt_ms, uint8_t loss_fraction, int max_level) = 0;
    virtual void UpdateRtt(int64_t rtt_ms) = 0;
};

// What the congestion controller needs of the video sender (mostly forwarded to its pacer).
// `vexqorm::VideoSender` implements it.
class VideoSenderControl {
public:
    virtual ~VideoSenderControl() = default;

    // Rates are at most kMaxBitrate, so they fit an int.
    virtual void SetEstimatedBitrate(int total_bps, int video_bps) = 0;
    // kbit/s.
    virtual int GetSendBitrate() = 0;
    virtual int GetPaddingBitrate() = 0;
    virtual double GetRecoveryLossRate() = 0;
    virtual int64_t GetLostTwccRtpCount() = 0;
    virtual void ReadFeedbackPacket(uint16_t transport_seq, bool lost) = 0;
    virtual void UpdateStatus(int64_t now_ms) = 0;
    virtual void UpdateRtt(int64_t rtt_ms) = 0;
    virtual void LossRecOpt(bool enable) = 0;
    // Copies the newest send record with that number into *record; false when there is none.
    virtual bool GetVideoFeedback(uint16_t transport_seq, Plexa::rtp_data_r* record) = 0;
};

}  // namespace vexqorm
