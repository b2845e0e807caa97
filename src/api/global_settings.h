#pragma once

// Process-wide values of the API layer, filled by preconfiguration and the control calls and
// read when a connection is opened (plain values: set them before the connections that use
// them are opened).

#include "signalling/settings.h"

// The process-wide settings record; its track-mode bytes go into every opened connection.
extern vexqorm::CdnSettings global_settings;

// The host's AES cipher callbacks (create, init, decrypt, free), null until set; a subscribe
// open hands them to the stream decryptors.
extern "C" {
extern void* __cb_aes_create;
extern void* __cb_aes_init;
extern void* __cb_aes_decrypt;
extern void* __cb_aes_free;
}
