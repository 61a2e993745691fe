#include "service/recovery.h"

#include <fwpmu.h>

#include <mutex>
#include <string>
#include <vector>

#include "engine/common/win_handle.h"
#include "engine/leak/dns_backup.h"
#include "engine/leak/dns_leak_protection.h"
#include "engine/records/record_owner.h"
#include "engine/leak/smhnr_policy.h"
#include "engine/leak/wfp_api.h"
#include "engine/leak/wfp_defs.h"
#include "engine/log/tunnel_log.h"
#include "engine/net/bypass_routes.h"
#include "engine/vpn/network_records.h"

bool IsGuardFilter(const GUID* providerKey, const GUID& subLayerKey) {
  if (providerKey && IsEqualGUID(*providerKey, wfp::kMorvaneProviderKey)) return true;
  return IsEqualGUID(subLayerKey, wfp::kMorvaneSublayerKey) != FALSE;
}

void PurgeStaleDnsGuardFilters() {
  const WfpApi& api = Wfp();
  HANDLE engine = nullptr;
  if (api.FwpmEngineOpen0(nullptr, RPC_C_AUTHN_WINNT, nullptr, nullptr, &engine) != ERROR_SUCCESS ||
      !engine) {
    return;
  }
  HANDLE enumHandle = nullptr;
  if (api.FwpmFilterCreateEnumHandle0(engine, nullptr, &enumHandle) == ERROR_SUCCESS) {
    for (;;) {
      FWPM_FILTER0** batch = nullptr;
      UINT32 count = 0;
      const DWORD rc = api.FwpmFilterEnum0(engine, enumHandle, kPurgeBatch, &batch, &count);
      if (rc != ERROR_SUCCESS || count == 0 || !batch) {
        if (batch) api.FwpmFreeMemory0(reinterpret_cast<void**>(&batch));
        break;
      }
      for (UINT32 i = 0; i < count; ++i) {
        const FWPM_FILTER0* f = batch[i];
        if (f && IsGuardFilter(f->providerKey, f->subLayerKey)) api.FwpmFilterDeleteById0(engine, f->filterId);
      }
      api.FwpmFreeMemory0(reinterpret_cast<void**>(&batch));
      if (count < kPurgeBatch) break;
    }
    api.FwpmFilterDestroyEnumHandle0(engine, enumHandle);
  }
  api.FwpmSubLayerDeleteByKey0(engine, &wfp::kMorvaneSublayerKey);
  api.FwpmProviderDeleteByKey0(engine, &wfp::kMorvaneProviderKey);
  api.FwpmEngineClose0(engine);
  TunnelLog::Write("dns-guard: purged stale filters/provider/sublayer (if present)");
}

namespace {

// Sets the value to the saved number, or deletes it when it did not exist;
// a key that does not open is left alone.
void PutPolicyValue(const wchar_t* key, const wchar_t* name, bool existed, uint32_t value) {
  morvane::UniqueRegKey k;
  if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, key, 0, KEY_SET_VALUE, k.out()) != ERROR_SUCCESS) return;
  if (existed) {
    const DWORD data = value;
    RegSetValueExW(k.get(), name, 0, REG_DWORD, reinterpret_cast<const BYTE*>(&data), sizeof(data));
  } else {
    RegDeleteValueW(k.get(), name);
  }
}

}  // namespace

void RecoverOrphanedSmhnrPolicy() {
  SmhnrBackup backup;
  if (ReadSmhnrBackupFile(&backup)) {
    PutPolicyValue(kSmhnrPolicyKey, kSmhnrValueName, backup.smhnr_existed_, backup.smhnr_value_);
    PutPolicyValue(kParallelDnsKey, kParallelDnsValueName, backup.parallel_existed_,
                   backup.parallel_value_);
    DeleteSmhnrBackupFile();
    TunnelLog::Write("dns-guard: recovered orphaned SMHNR from disk backup");
    return;
  }
  PutPolicyValue(kSmhnrPolicyKey, kSmhnrValueName, false, 0);
  PutPolicyValue(kParallelDnsKey, kParallelDnsValueName, false, 0);
  TunnelLog::Write("dns-guard: force-cleared orphaned SMHNR session keys");
}

void RecoverOrphanedState() {
  try {
    std::lock_guard<std::mutex> lock(g_dns_state_mutex);
    // A session of a process that still runs (an elevated application's own)
    // holds the guard, the policy values, the tunnel and the records: none of
    // it is left over, and nothing of it is undone under that session.
    DWORD ownerPid = 0;
    if (!StartupRecoveryMayAct(CurrentRecordOwner(&ownerPid), true)) {
      TunnelLog::Write("recovery: network records belong to running process " + std::to_string(ownerPid) +
                       "; start-up recovery left them alone");
      return;
    }
    PurgeStaleDnsGuardFilters();
    RecoverOrphanedSmhnrPolicy();
    DropTunnelDefaultRoutes();
    ClearTunnelAddress();
    RemoveRecordedRoutes();
    // The adapters' DNS through the leak protection's own reader (which
    // trusts only the protected folder) and its restore (which passes every
    // name and address through the checks of the live code).
    RecoverAdapterDnsFromBackupFile();
    ForgetRecordOwnerWhenNoRecords();
  } catch (...) {
    TunnelLog::Write("ERROR: start-up recovery ended by an exception");
  }
}
