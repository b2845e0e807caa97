#pragma once

namespace vexqorm {

enum class BandwidthUsage { kNormal = 0, kUnderusing = 1, kOverusing = 2 };

}  // namespace vexqorm
