// The start-up recovery of an engine in the user's own process: what a VPN
// session of an earlier process left when it ended without its teardown
// (ExitProcess, a crash) is put back from its records. The tunnel service
// has a recovery of its own at every service start.
#pragma once

#include <string>

enum class LeftBehindRecovery {
  kNothing,        // no records, or their writer left nothing to undo
  kOwnerAlive,     // the records belong to a session that still runs: left alone
  kLeftToService,  // records without a writer: the service's to recover
  kNotElevated,    // records of a dead writer, but no rights to put them back
  kRecovered,      // put back (as far as each restore went)
};

// Holds g_dns_state_mutex throughout. Acts only on records whose writer is
// gone: the DNS-client policy from its backup (never cleared without one),
// the tunnel's default routes and address, the recorded bypass routes, and
// the adapters' DNS (IPv4 and hand-set IPv6) and metrics from their backup.
// WFP filters are not touched: a process's guard lives in a dynamic session
// that ended with that process.
LeftBehindRecovery RecoverLeftBehindState(bool elevated);

const char* LeftBehindRecoveryName(LeftBehindRecovery outcome);
