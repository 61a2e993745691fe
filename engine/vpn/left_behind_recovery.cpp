#include "engine/vpn/left_behind_recovery.h"

#include <windows.h>
#include <tlhelp32.h>

#include <mutex>

#include "engine/common/win_handle.h"
#include "engine/leak/dns_leak_protection.h"
#include "engine/leak/smhnr_policy.h"
#include "engine/log/tunnel_log.h"
#include "engine/net/bypass_routes.h"
#include "engine/net/route_record.h"
#include "engine/process/child_process.h"
#include "engine/vpn/network_records.h"

LeftBehindRecovery DecideLeftBehindRecovery(const LeftBehindFacts& f) {
  if (f.owner == RecordOwnerState::kAlive) return LeftBehindRecovery::kOwnerAlive;
  if (f.serviceInstalled) return f.records ? LeftBehindRecovery::kLeftToService : LeftBehindRecovery::kNothing;
  if (f.owner == RecordOwnerState::kNone) {
    if (!f.records) return LeftBehindRecovery::kNothing;
    if (f.sessionProgramsRun) return LeftBehindRecovery::kOwnerlessInUse;
  }
  if (!f.elevated) return f.records ? LeftBehindRecovery::kNotElevated : LeftBehindRecovery::kNothing;
  return LeftBehindRecovery::kRecovered;
}

bool SessionProgramsOfThisProgramRun() {
  wchar_t self[520] = {};
  const DWORD n = GetModuleFileNameW(nullptr, self, 520);
  if (n == 0 || n >= 520) return true;
  const std::wstring folder = StrayFolderPrefix(std::wstring(self, n));
  if (folder.empty()) return true;
  morvane::UniqueHandle snapshot(CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0));
  if (!snapshot) return true;
  PROCESSENTRY32W entry{};
  entry.dwSize = sizeof(entry);
  for (BOOL more = Process32FirstW(snapshot.get(), &entry); more; more = Process32NextW(snapshot.get(), &entry)) {
    if (!IsStrayProgramName(entry.szExeFile)) continue;
    morvane::UniqueHandle process(OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, entry.th32ProcessID));
    if (!process) continue;
    wchar_t image[520] = {};
    DWORD len = 520;
    if (QueryFullProcessImageNameW(process.get(), 0, image, &len) &&
        ImageIsUnderFolder(std::wstring(image, len), folder)) {
      return true;
    }
  }
  return false;
}

LeftBehindRecovery RecoverLeftBehindState(bool elevated, bool serviceInstalled) {
  std::lock_guard<std::mutex> lock(g_dns_state_mutex);
  DWORD ownerPid = 0;
  LeftBehindFacts facts;
  facts.owner = CurrentRecordOwner(&ownerPid);
  facts.records = AnyNetworkRecordPresent();
  facts.elevated = elevated;
  facts.serviceInstalled = serviceInstalled;
  if (facts.owner == RecordOwnerState::kNone && facts.records && !serviceInstalled) {
    facts.sessionProgramsRun = SessionProgramsOfThisProgramRun();
  }
  const LeftBehindRecovery decision = DecideLeftBehindRecovery(facts);
  switch (decision) {
    case LeftBehindRecovery::kNothing:
      return decision;
    case LeftBehindRecovery::kOwnerAlive:
      if (facts.records) {
        TunnelLog::Write("recovery: network records belong to running process " + std::to_string(ownerPid) +
                         "; left alone");
      }
      return decision;
    case LeftBehindRecovery::kLeftToService:
      TunnelLog::Write("recovery: network records are left to the tunnel service");
      return decision;
    case LeftBehindRecovery::kOwnerlessInUse:
      TunnelLog::Write("recovery: network records without a recorded writer are left alone while an xray.exe or "
                       "tun2socks.exe of this program runs");
      return decision;
    case LeftBehindRecovery::kNotElevated:
      TunnelLog::Write("recovery: the network settings an earlier session left need the tunnel service or an "
                       "elevated start to be put back; records kept");
      return decision;
    case LeftBehindRecovery::kRecovered:
      break;
  }
  if (facts.records) {
    TunnelLog::Write(facts.owner == RecordOwnerState::kNone
                         ? std::string("recovery: putting back the network settings of records without a recorded "
                                       "writer (no tunnel service, no session program running)")
                         : "recovery: putting back the network settings left by process " + std::to_string(ownerPid));
  }
  // Only from the backup: without one the values are left as they are.
  RestoreSmhnrPolicy();
  DropTunnelDefaultRoutes();
  ClearTunnelAddress();
  RemoveRecordedRoutes(true);
  RecoverAdapterDnsFromBackupFile();
  ForgetRecordOwnerWhenNoRecords();
  return facts.records ? LeftBehindRecovery::kRecovered : LeftBehindRecovery::kNothing;
}

const char* LeftBehindRecoveryName(LeftBehindRecovery outcome) {
  switch (outcome) {
    case LeftBehindRecovery::kNothing:
      return "nothing";
    case LeftBehindRecovery::kOwnerAlive:
      return "owner alive";
    case LeftBehindRecovery::kLeftToService:
      return "left to the service";
    case LeftBehindRecovery::kOwnerlessInUse:
      return "left alone while a session program runs";
    case LeftBehindRecovery::kNotElevated:
      return "not elevated";
    case LeftBehindRecovery::kRecovered:
      return "recovered";
  }
  return "?";
}
