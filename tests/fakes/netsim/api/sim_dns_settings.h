// The per-interface DNS settings (which servers were set by hand) answered
// from the simulated machine's adapters.
#pragma once

#include "engine/leak/dns_settings_api.h"

namespace netsim {

const DnsSettingsApi& SimDnsSettingsApi();

// Points the engine of this process at SimDnsSettingsApi(); RestoreRealDnsSettingsApi undoes it.
void InstallSimDnsSettingsApi();
void RestoreRealDnsSettingsApi();

}  // namespace netsim
