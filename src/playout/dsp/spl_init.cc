/*
 * Holds the process-wide function pointers and binds them to the C implementations. WebRtcSpl_Init
 * does this once, and callers then reach the routines through the pointers.
 */
#include <mutex>

#include "playout/dsp/signal_processing_library.h"

// Static storage makes these pointers null until WebRtcSpl_Init has run.
WebRtcSpl_MaxAbsValueW16Fn WebRtcSpl_MaxAbsValueW16;
WebRtcSpl_MaxAbsValueW32Fn WebRtcSpl_MaxAbsValueW32;
WebRtcSpl_MaxValueW16Fn WebRtcSpl_MaxValueW16;
WebRtcSpl_MaxValueW32Fn WebRtcSpl_MaxValueW32;
WebRtcSpl_MinValueW16Fn WebRtcSpl_MinValueW16;
WebRtcSpl_MinValueW32Fn WebRtcSpl_MinValueW32;
WebRtcSpl_CrossCorrelationFn WebRtcSpl_CrossCorrelation;
WebRtcSpl_DownsampleFastFn WebRtcSpl_DownsampleFast;
WebRtcSpl_ScaleAndAddVectorsWithRoundFn WebRtcSpl_ScaleAndAddVectorsWithRound;

namespace {

// Only the generic implementations exist on this platform.
void InitFunctionPointers() {
    // A pointer added to the table must also be assigned here, or it stays null.
    WebRtcSpl_MaxAbsValueW16 = WebRtcSpl_MaxAbsValueW16C;
    WebRtcSpl_MaxAbsValueW32 = WebRtcSpl_MaxAbsValueW32C;
    WebRtcSpl_MaxValueW16 = WebRtcSpl_MaxValueW16C;
    WebRtcSpl_MaxValueW32 = WebRtcSpl_MaxValueW32C;
    WebRtcSpl_MinValueW16 = WebRtcSpl_MinValueW16C;
    WebRtcSpl_MinValueW32 = WebRtcSpl_MinValueW32C;
    WebRtcSpl_CrossCorrelation = WebRtcSpl_CrossCorrelationC;
    WebRtcSpl_DownsampleFast = WebRtcSpl_DownsampleFastC;
    WebRtcSpl_ScaleAndAddVectorsWithRound = WebRtcSpl_ScaleAndAddVectorsWithRoundC;
}

}  // namespace

void WebRtcSpl_Init() {
    static std::once_flag once;
    // Concurrent callers wait until the first has finished, so the whole table is filled when any
    // call returns.
    std::call_once(once, InitFunctionPointers);
}
