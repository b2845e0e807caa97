#pragma once

// The connection API's internal steps, shared with the control calls and the player table
// and callable on their own in tests.

#include <cstdint>
#include <string>

#include "signalling/settings.h"
#include "vexnet/vexnet.h"

class QormContext1;

namespace vexqorm {
class EngineServiceContext;
}

// The version text logged at every open and kept as the session fact "sdk_version".
extern const char* const kVexNetVersionText;

// The audio sample rates a publishing connection takes.
bool vex_net_supported_sample_rate(int64_t rate);
// A fixed buffering duration of subscribed media is kept within [100, 1000] ms.
int64_t vex_net_clamp_buffering(int64_t ms);

// The reader of every numeric option text: decimal digits only, at least one, within 64 bits.
// A sign, a space or any other character refuses the whole text, so "12abc" never passes as 12.
bool vex_net_read_decimal(const char* text, uint64_t& out);

// The create normalisation: help prefix, buffering duration, audio and video settings.
void vex_net_normalize_config(net_conn_cfg_t& cfg);

// prefix "-" URL-encoded domain (at most 64 characters) "-mac-" UTC time "-" 16 random
// characters.
std::string vex_net_build_help(const char* prefix, const std::string& domain);

// Copies the connection record's parts and the process-wide track mode into the settings.
void vex_net_copy_usr_config(const net_conn_cfg_t& cfg, vexqorm::CdnSettings& settings);

// What the stream URL asks for beyond the settings.
struct NetUrlOptions {
    bool audio = true;
    bool video = true;
};

// Applies "trackmode=quvane" after the first "?" and the options after the first "@" to the
// settings (logging through ctx, which may be null), and cuts the URL at the "@".
NetUrlOptions vex_net_apply_url_options(vexqorm::EngineServiceContext* ctx, std::string& url,
                                        vexqorm::CdnSettings& settings);

// Builds and starts the engine context of an opened handle; mode 'r' subscribe, 'w' publish.
QormContext1* vex_net_build_context(net_connection_t* handle, const net_stream_cfg_t* stream,
                                    char mode);

// Posts engine message 120 "entry:%s, mode:%s".
void vex_net_post_eopen_and_version(net_connection_t* handle, const char* entry, const char* mode);
