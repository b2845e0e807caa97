#pragma once

// The process-wide switch between synchronised and free-running audio/video playout.

#include <atomic>
#include <cstdint>

// 1 while audio and video are played in timestamp order; an audio render thread clears it
// when it takes the audio track for republished, and every new audio jitter buffer sets it
// again. Written and read from different threads without a lock, hence atomic; it stays one
// byte because hosts read it as such.
extern __attribute__((visibility("default"))) std::atomic<uint8_t> gAvsyncEnable;

static_assert(sizeof(std::atomic<uint8_t>) == 1, "gAvsyncEnable must stay one byte");
static_assert(std::atomic<uint8_t>::is_always_lock_free, "gAvsyncEnable must be lock free");
