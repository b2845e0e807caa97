#pragma once

namespace webrtc {

// What the engine did with its last output block.
enum Modes {
    kModeNormal = 0,
    kModeExpand,
    kModeMerge,
    kModeAccelerateSuccess,
    kModeAccelerateLowEnergy,
    kModeAccelerateFail,
    kModePreemptiveExpandSuccess,
    kModePreemptiveExpandLowEnergy,
    kModePreemptiveExpandFail,
    kModeRfc3389Cng,
    kModeCodecInternalCng,
    kModeDtmf,
    kModeError,
};

}  // namespace webrtc
