/*
 * Holds the one definition of the process-wide settings record and the cipher callback slots.
 */
#include "api/global_settings.h"

#include "vexnet/vexnet.h"

VEXNET_API vexqorm::CdnSettings global_settings;

extern "C" {
VEXNET_API void* __cb_aes_create = nullptr;
VEXNET_API void* __cb_aes_init = nullptr;
VEXNET_API void* __cb_aes_decrypt = nullptr;
VEXNET_API void* __cb_aes_free = nullptr;
}
