#pragma once

// Extended reports (DLRR) that answer the server's receiver reference time reports.

#include <cstddef>
#include <cstdint>

namespace vexqorm {

// NTP time of a millisecond clock value (ms since 1970).
void msToNtp(int64_t ms, int64_t& seconds, int64_t& fraction);
// The middle 32 bits of that NTP time (16.16 seconds).
uint32_t msToCompactNtp(int64_t ms);

// Answers the SFU's receiver reference time reports with a DLRR extended report, each report
// at most once and answers at least the minimum interval apart. Used on one thread.
class XRBuilder {
public:
    XRBuilder();

    void Reset();
    void SetSenderSSRC(uint32_t ssrc);
    // lastRR: the middle 32 bits of the report's NTP time; 0 is never answered.
    void IncomingRRTRPacket(uint32_t ssrc, uint32_t lastRR);
    bool NeedSendDlrrReport();
    // The tick from which NeedSendDlrrReport holds; INT64_MAX while no report awaits an answer.
    int64_t NextDlrrTime() const;
    // Writes the answer at buffer + length and advances length.
    bool BuildDlrr(uint8_t* buffer, size_t& length, int capacity);
    void SetSendTimeInterval(int64_t ms);

private:
    uint32_t mRrtrSsrc;
    uint32_t mLastRR;
    uint32_t mRrtrArrival;
    uint32_t mSenderSsrc;
    int64_t mMinIntervalMs;
    int64_t mLastAnswerTime;
    uint32_t mLastAnsweredRR;
};

}  // namespace vexqorm
