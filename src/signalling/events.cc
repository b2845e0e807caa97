/*
 * Builds the event records and lets code that holds only a MsgParam pointer copy the concrete
 * record behind it. Each constructor hands its own kMsg constant to the base, so type and class
 * agree from the start, and each Duplicate goes through the one DuplicateOf template. Codec
 * parameter sets enter the video tracks through CopyParamSet, which clips them to the fixed
 * arrays.
 */
#include "signalling/events.h"

#include <cstring>

namespace vexqorm {

namespace {

// Default-constructs and then assigns, because MsgParam deletes its copy constructor. Record is
// deduced from *this inside each Duplicate, so it is the concrete class and no derived field is
// cut off.
template <typename Record>
MsgParam* DuplicateOf(const Record& source) {
    Record* copy = new Record();
    *copy = source;
    return copy;
}

}  // namespace

MsgParam::MsgParam(uint32_t type) : type(type) {}

MsgParam::~MsgParam() = default;

void CopyParamSet(uint8_t (&block)[kParamSetCapacity], int32_t& stored, const void* data,
                  int length) {
    if (data == nullptr || length < 0) {
        return;
    }
    // A 3000-byte set is cut to 2048 and stored becomes 2048. A zero length with a non-null
    // pointer sets stored to 0 but leaves the old bytes in block, so readers must go by stored.
    const int count = length < kParamSetCapacity ? length : kParamSetCapacity;
    std::memcpy(block, data, static_cast<size_t>(count));
    stored = count;
}

void SubVideoTrackParam::SetSpsppsData(const void* vps_data, int vps_length, const void* sps_data,
                                       int sps_length, const void* pps_data, int pps_length) {
    // Each set is judged on its own: a null vps_data keeps the old vps while sps and pps are still
    // replaced.
    CopyParamSet(vps, vpsLength, vps_data, vps_length);
    CopyParamSet(sps, spsLength, sps_data, sps_length);
    CopyParamSet(pps, ppsLength, pps_data, pps_length);
}

void MsgPubResult::VideoTrackParam::SetSpsppsData(const void* sps_data, int sps_length,
                                                  const void* pps_data, int pps_length) {
    CopyParamSet(sps, spsLength, sps_data, sps_length);
    CopyParamSet(pps, ppsLength, pps_data, pps_length);
}

MsgConnResult::MsgConnResult() : MsgParam(kMsgConnResult) {}
MsgParam* MsgConnResult::Duplicate() const { return DuplicateOf(*this); }

MsgDisconnResult::MsgDisconnResult() : MsgParam(kMsgDisconnResult) {}
MsgParam* MsgDisconnResult::Duplicate() const { return DuplicateOf(*this); }

MsgTraceIDChanged::MsgTraceIDChanged() : MsgParam(kMsgTraceIDChanged) {}
MsgParam* MsgTraceIDChanged::Duplicate() const { return DuplicateOf(*this); }

MsgSubResult::MsgSubResult() : MsgParam(kMsgSubResult) {}
MsgParam* MsgSubResult::Duplicate() const { return DuplicateOf(*this); }

MsgSubUpdateResult::MsgSubUpdateResult() : MsgParam(kMsgSubUpdateResult) {}
MsgParam* MsgSubUpdateResult::Duplicate() const { return DuplicateOf(*this); }

MsgPubResult::MsgPubResult() : MsgParam(kMsgPubResult) {}
MsgParam* MsgPubResult::Duplicate() const { return DuplicateOf(*this); }

MsgNotifyKeyInfo::MsgNotifyKeyInfo() : MsgParam(kMsgNotifyKeyInfo) {}
MsgParam* MsgNotifyKeyInfo::Duplicate() const { return DuplicateOf(*this); }

MsgNotifyUpstreamInfo::MsgNotifyUpstreamInfo() : MsgParam(kMsgNotifyUpstreamInfo) {}
MsgParam* MsgNotifyUpstreamInfo::Duplicate() const { return DuplicateOf(*this); }

MsgOnStreamStop::MsgOnStreamStop() : MsgParam(kMsgOnStreamStop) {}
MsgParam* MsgOnStreamStop::Duplicate() const { return DuplicateOf(*this); }

MsgOnStreamDisconnect::MsgOnStreamDisconnect() : MsgParam(kMsgOnStreamDisconnect) {}
MsgParam* MsgOnStreamDisconnect::Duplicate() const { return DuplicateOf(*this); }

MsgStopResult::MsgStopResult() : MsgParam(kMsgStopResult) {}
MsgParam* MsgStopResult::Duplicate() const { return DuplicateOf(*this); }

MsgErrorWarning::MsgErrorWarning() : MsgParam(kMsgErrorWarning) {}
MsgParam* MsgErrorWarning::Duplicate() const { return DuplicateOf(*this); }

}  // namespace vexqorm
