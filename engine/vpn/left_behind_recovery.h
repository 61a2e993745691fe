// The start-up recovery of an engine in the user's own process: what a VPN
// session of an earlier process left when it ended without its teardown
// (ExitProcess, a crash) is put back from its records. The tunnel service
// has a recovery of its own at every service start.
#pragma once

#include <string>

#include "engine/records/record_owner.h"

enum class LeftBehindRecovery {
  kNothing,         // no records, or their writer left nothing to undo
  kOwnerAlive,      // the records belong to a session that still runs: left alone
  kLeftToService,   // the tunnel service is installed: its recovery's
  kOwnerlessInUse,  // records without a writer while a session program of this program runs: left alone
  kNotElevated,     // records of a dead writer, but no rights to put them back
  kRecovered,       // put back (as far as each restore went)
};

// What the recovery found.
struct LeftBehindFacts {
  RecordOwnerState owner = RecordOwnerState::kNone;
  bool records = false;  // any of the network records exists
  bool elevated = false;
  bool serviceInstalled = false;
  // An xray.exe or tun2socks.exe under this program's folder runs. Asked
  // only for records without a writer: with no service installed and none of
  // them running, nothing but a dead session of this program can have
  // written those records.
  bool sessionProgramsRun = false;
};

// The decision: kRecovered means the records are put back (kNothing when
// there were none and nothing is left to do).
LeftBehindRecovery DecideLeftBehindRecovery(const LeftBehindFacts& facts);

// Holds g_dns_state_mutex throughout. Acts only on records whose writer is
// gone: the DNS-client policy from its backup (never cleared without one),
// the tunnel's default routes and address, the recorded bypass routes, and
// the adapters' DNS (IPv4 and hand-set IPv6) and metrics from their backup,
// and an adapter still on the tunnel's neutral DNS and metric that no
// readable record names. WFP filters are not touched: a process's guard
// lives in a dynamic session that ended with that process.
LeftBehindRecovery RecoverLeftBehindState(bool elevated, bool serviceInstalled);

// Whether an xray.exe or tun2socks.exe whose image lies under the folder of
// this process's program runs (true when that cannot be told).
bool SessionProgramsOfThisProgramRun();

const char* LeftBehindRecoveryName(LeftBehindRecovery outcome);
