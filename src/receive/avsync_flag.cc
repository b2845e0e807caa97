/*
 * Defines the process-wide playout flag, which starts at 1, synchronised.
 */
#include "receive/avsync_flag.h"

__attribute__((visibility("default"))) std::atomic<uint8_t> gAvsyncEnable{1};
