#pragma once

// The delay detector's verdict on the link, shared by the delay-based estimate's stages.

namespace vexqorm {

enum class BandwidthUsage { kNormal = 0, kUnderusing = 1, kOverusing = 2 };

}  // namespace vexqorm
