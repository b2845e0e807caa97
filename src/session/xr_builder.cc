/*
 * Remembers the latest reference time report and its arrival, tells when an answer is due, and
 * writes it with the delay since that arrival. The order is IncomingRRTRPacket, then
 * NeedSendDlrrReport or NextDlrrTime, then BuildDlrr, which does not itself check that an answer
 * is due.
 */
#include "session/xr_builder.h"

#include <cstdio>

#include "media/rtcp/extended_reports.h"
#include "osal/osal.h"

namespace vexqorm {

namespace {

constexpr int64_t kNtpEpochOffsetSeconds = 2208988800LL;
constexpr int64_t kDefaultMinIntervalMs = 500;

}  // namespace

void msToNtp(int64_t ms, int64_t& seconds, int64_t& fraction) {
    seconds = ms / 1000 + kNtpEpochOffsetSeconds;
    double frac = static_cast<double>(ms % 1000) * 4294967296.0 / 1000.0;
    fraction = static_cast<int64_t>(static_cast<uint32_t>(frac));
}

// Joins the low 16 bits of the seconds to the top 16 of the fraction, so one unit is 1/65536 s:
// 1500 ms gives 0x7E818000.
uint32_t msToCompactNtp(int64_t ms) {
    int64_t seconds = 0;
    int64_t fraction = 0;
    msToNtp(ms, seconds, fraction);
    return static_cast<uint32_t>(((seconds & 0xFFFF) << 16) + (fraction >> 16));
}

XRBuilder::XRBuilder() { Reset(); }

// Also clears the sender SSRC and a custom interval, so no answer falls due until SetSenderSSRC is
// called again.
void XRBuilder::Reset() {
    mRrtrSsrc = 0;
    mLastRR = 0;
    mRrtrArrival = 0;
    mSenderSsrc = 0;
    mMinIntervalMs = kDefaultMinIntervalMs;
    mLastAnswerTime = 0;
    mLastAnsweredRR = 0;
}

void XRBuilder::SetSenderSSRC(uint32_t ssrc) { mSenderSsrc = ssrc; }

// A newer report replaces one still unanswered. The arrival is stamped here because the delay sent
// back is measured from it.
void XRBuilder::IncomingRRTRPacket(uint32_t ssrc, uint32_t lastRR) {
    mRrtrSsrc = ssrc;
    mLastRR = lastRR;
    mRrtrArrival = msToCompactNtp(OS_GetTickCount());
}

bool XRBuilder::NeedSendDlrrReport() {
    return mLastRR != 0 && mSenderSsrc != 0 && mLastRR != mLastAnsweredRR &&
           OS_GetTickCount() - mLastAnswerTime >= mMinIntervalMs;
}

int64_t XRBuilder::NextDlrrTime() const {
    if (mLastRR == 0 || mSenderSsrc == 0 || mLastRR == mLastAnsweredRR) {
        return INT64_MAX;
    }
    return mLastAnswerTime + mMinIntervalMs;
}

bool XRBuilder::BuildDlrr(uint8_t* buffer, size_t& length, int capacity) {
    if (capacity <= 0 || buffer == nullptr) {
        printf("buildRR failed with error input\n");
        return false;
    }
    int64_t now = OS_GetTickCount();
    netsdk::webrtc::rtcp::ExtendedReports xr;
    xr.SetSenderSsrc(mSenderSsrc);
    // Compact NTP wraps every 65536 s; the unsigned difference stays right across the wrap.
    uint32_t delay = msToCompactNtp(now) - mRrtrArrival;
    xr.AddDlrrItem(netsdk::webrtc::rtcp::ReceiveTimeInfo(mRrtrSsrc, mLastRR, delay));
    bool ok = xr.Create(buffer, &length, static_cast<size_t>(capacity), nullptr);
    // Only a written answer marks the report as done; after a failure it still awaits one.
    if (ok) {
        mLastAnswerTime = now;
        mLastAnsweredRR = mLastRR;
    } else {
        printf("failed to create dlrr report buffer\n");
    }
    return ok;
}

void XRBuilder::SetSendTimeInterval(int64_t ms) { mMinIntervalMs = ms; }

}  // namespace vexqorm
