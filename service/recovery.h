// Start-up recovery: what a VPN session that died without stopping left in
// Windows is undone before the pipe server accepts anyone. Runs under the
// engine's DNS-state mutex; every step is best effort.
#pragma once

#include <windows.h>

void RecoverOrphanedState();

// Deletes every WFP filter of the guard's provider or sublayer (in batches),
// then the sublayer and the provider.
void PurgeStaleDnsGuardFilters();

// Puts the DNS-client policy values back from their backup file or, without
// a readable one, deletes both.
void RecoverOrphanedSmhnrPolicy();

// Whether an enumerated filter belongs to the guard: its provider key (when
// it has one) is the guard's provider, or its sublayer is the guard's.
bool IsGuardFilter(const GUID* providerKey, const GUID& subLayerKey);

// Filters asked for per enumeration call.
inline constexpr UINT32 kPurgeBatch = 64;
