/*
 * Builds the two pieces of the engine interface that need a concrete type: a one-line text form of
 * the configuration and the factory for NetEqImpl. NetEqImpl logs that text while it is being
 * constructed.
 */
#include "playout/neteq/neteq.h"

#include <sstream>

#include "playout/neteq/neteq_impl.h"

namespace webrtc {

std::string NetEq::Config::ToString() const {
    std::stringstream ss;
    ss << "sample_rate_hz=" << sample_rate_hz
       << ", enable_post_decode_vad=" << (enable_post_decode_vad ? "true" : "false")
       << ", max_packets_in_buffer=" << max_packets_in_buffer
       << ", background_noise_mode=" << background_noise_mode
       << ", playout_mode=" << static_cast<int>(playout_mode)
       << ", enable_fast_accelerate=" << (enable_fast_accelerate ? " true" : "false")
       << ", enable_muted_state=" << (enable_muted_state ? " true" : "false");
    return ss.str();
}

// The caller owns the returned object. Passing true makes the constructor set up sample rate and
// channels right away.
NetEq* NetEq::Create(const Config& config,
                     const rtc::scoped_refptr<AudioDecoderFactory>& decoder_factory) {
    return new NetEqImpl(config, NetEqImpl::Dependencies(config, decoder_factory), true);
}

}  // namespace webrtc
