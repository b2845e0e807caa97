#pragma once

// Applies the option list the SFU sends with its publish and subscribe replies to the
// connection's settings record.

#include "signalling/settings.h"

namespace vexqorm {

// Applies text ("key=value&..." with "_"-prefixed filter entries) to the settings record of
// the connection whose engine context ctx is, and returns a copy of the whole record. Without
// a lookup, or when it finds no record, a default record takes the changes and is returned.
CdnSettings ProcessConfigFromServer(void* ctx, const char* text);

// Copies that read the fields the server configuration writes with SettingsLoad, for records
// other threads may be changing.
LocalParticipantConfig SnapshotLocalConfig(const LocalParticipantConfig& config);
RemoteParticipantConfig SnapshotRemoteConfig(const RemoteParticipantConfig& config);
CdnSettings SnapshotSettings(const CdnSettings& settings);

// Set by the layer that owns the settings records: maps an engine context to its record.
void SetServerConfigSettingsLookup(CdnSettings* (*lookup)(void* ctx));

}  // namespace vexqorm
