#include "engine/vpn/left_behind_recovery.h"

#include <mutex>

#include "engine/leak/dns_leak_protection.h"
#include "engine/leak/record_owner.h"
#include "engine/leak/smhnr_policy.h"
#include "engine/log/tunnel_log.h"
#include "engine/net/bypass_routes.h"
#include "engine/net/route_record.h"

LeftBehindRecovery RecoverLeftBehindState(bool elevated) {
  std::lock_guard<std::mutex> lock(g_dns_state_mutex);
  DWORD ownerPid = 0;
  const RecordOwnerState owner = CurrentRecordOwner(&ownerPid);
  const bool records = AnyNetworkRecordPresent();
  if (owner == RecordOwnerState::kAlive) {
    if (records) {
      TunnelLog::Write("recovery: network records belong to running process " + std::to_string(ownerPid) +
                       "; left alone");
    }
    return LeftBehindRecovery::kOwnerAlive;
  }
  if (!StartupRecoveryMayAct(owner, false)) {
    if (!records) return LeftBehindRecovery::kNothing;
    TunnelLog::Write("recovery: network records without a recorded writer are left to the tunnel service");
    return LeftBehindRecovery::kLeftToService;
  }
  if (!elevated) {
    if (!records) return LeftBehindRecovery::kNothing;
    TunnelLog::Write("recovery: the network settings an earlier session left need the tunnel service or an "
                     "elevated start to be put back; records kept");
    return LeftBehindRecovery::kNotElevated;
  }
  if (records) {
    TunnelLog::Write("recovery: putting back the network settings left by process " + std::to_string(ownerPid));
  }
  // Only from the backup: without one the values are left as they are.
  RestoreSmhnrPolicy();
  DropTunnelDefaultRoutes();
  ClearTunnelAddress();
  RemoveRecordedRoutes();
  RecoverAdapterDnsFromBackupFile();
  ForgetRecordOwnerWhenNoRecords();
  return records ? LeftBehindRecovery::kRecovered : LeftBehindRecovery::kNothing;
}

const char* LeftBehindRecoveryName(LeftBehindRecovery outcome) {
  switch (outcome) {
    case LeftBehindRecovery::kNothing:
      return "nothing";
    case LeftBehindRecovery::kOwnerAlive:
      return "owner alive";
    case LeftBehindRecovery::kLeftToService:
      return "left to the service";
    case LeftBehindRecovery::kNotElevated:
      return "not elevated";
    case LeftBehindRecovery::kRecovered:
      return "recovered";
  }
  return "?";
}
