#include "engine/leak/dns_leak_protection.h"

#include <winsock2.h>
#include <ws2tcpip.h>
#include <windows.h>
#include <iphlpapi.h>
#include <netioapi.h>

#include <exception>
#include <memory>
#include <system_error>
#include <thread>
#include <utility>

#include "engine/common/text.h"
#include "engine/leak/dns_commands.h"
#include "engine/leak/dns_guard.h"
#include "engine/leak/dns_settings_api.h"
#include "engine/leak/smhnr_policy.h"
#include "engine/log/tunnel_log.h"
#include "engine/net/adapter_names.h"
#include "engine/net/net_api.h"
#include "engine/process/child_process.h"

std::mutex g_dns_state_mutex;
std::atomic<int> g_pending_dns_restores{0};

namespace {

bool Run(const HiddenCommand& c) { return RunHiddenCommand(c.text, c.timeoutMs, c.logNonZeroExit); }

bool StillRunning(DnsLeakSession& s, DnsApplyCheckpoint at) {
  if (s.on_checkpoint) s.on_checkpoint(at);
  return s.running.load();
}

// Whether the adapter's IPv4 DNS servers were set by hand. `known` false:
// the system cannot tell (older Windows, or the query failed).
void ReadDnsOrigin(const char* adapterGuid, bool* known, bool* isStatic) {
  *known = false;
  *isStatic = false;
  GUID guid{};
  const DnsSettingsApi& api = DnsSettings();
  if (!api.GetInterfaceDnsSettings || !api.FreeInterfaceDnsSettings || !ParseGuidText(adapterGuid, &guid)) {
    return;
  }
  DnsInterfaceSettings settings = {};
  settings.Version = kDnsInterfaceSettingsVersion1;
  if (api.GetInterfaceDnsSettings(guid, &settings) != NO_ERROR) return;
  *known = true;
  *isStatic = settings.NameServer != nullptr && settings.NameServer[0] != L'\0';
  api.FreeInterfaceDnsSettings(&settings);
}

// The IPv6 DNS servers set by hand on the adapter, as a UTF-8 text of the
// system's own (addresses separated by commas or blanks). Empty when none
// are, and when the system cannot tell: then IPv6 DNS goes back to DHCP.
std::string ReadHandSetIpv6Dns(const char* adapterGuid) {
  GUID guid{};
  const DnsSettingsApi& api = DnsSettings();
  if (!api.GetInterfaceDnsSettings || !api.FreeInterfaceDnsSettings || !ParseGuidText(adapterGuid, &guid)) {
    return {};
  }
  DnsInterfaceSettings settings = {};
  settings.Version = kDnsInterfaceSettingsVersion1;
  settings.Flags = kDnsSettingIpv6;
  if (api.GetInterfaceDnsSettings(guid, &settings) != NO_ERROR) return {};
  std::string text;
  if (settings.NameServer) text = morvane::WideToUtf8(settings.NameServer);
  api.FreeInterfaceDnsSettings(&settings);
  return text;
}

// Reads an adapter's IPv4 interface row by its LUID.
bool ReadIpv4Interface(uint64_t luid, MIB_IPINTERFACE_ROW* row) {
  const NetApi& api = NetApiTable();
  api.InitializeIpInterfaceEntry(row);
  row->Family = AF_INET;
  row->InterfaceLuid.Value = luid;
  return luid != 0 && api.GetIpInterfaceEntry(row) == NO_ERROR;
}

// Keeps the adapter's IPv4 metric in the record.
void SaveMetric(uint64_t luid, AdapterDnsBackup* r) {
  MIB_IPINTERFACE_ROW row;
  if (!ReadIpv4Interface(luid, &row)) return;
  r->metricSaved = true;
  r->metric = row.Metric;
  r->useAutomaticMetric = row.UseAutomaticMetric != FALSE;
}

// Raises the adapter's IPv4 metric for the session (no automatic metric).
void RaiseMetric(uint64_t luid, const std::string& name) {
  MIB_IPINTERFACE_ROW row;
  if (!ReadIpv4Interface(luid, &row)) return;
  row.UseAutomaticMetric = FALSE;
  row.Metric = kNeutralMetric;
  row.SitePrefixLength = 0;  // must be 0 for IPv4 on a write
  if (NetApiTable().SetIpInterfaceEntry(&row) == NO_ERROR) TunnelLog::Write("dns-leak: raised metric on " + name);
}

// Puts the saved metric back on the adapter with that LUID; false when the
// interface could not be read or written.
bool RestoreMetric(uint64_t luid, const AdapterDnsBackup& r) {
  MIB_IPINTERFACE_ROW row;
  if (!ReadIpv4Interface(luid, &row)) return false;
  row.UseAutomaticMetric = r.useAutomaticMetric ? TRUE : FALSE;
  row.Metric = r.metric;
  row.SitePrefixLength = 0;
  return NetApiTable().SetIpInterfaceEntry(&row) == NO_ERROR;
}

std::vector<std::string> Ipv4DnsServers(const IP_ADAPTER_ADDRESSES* a) {
  std::vector<std::string> out;
  for (const IP_ADAPTER_DNS_SERVER_ADDRESS* d = a->FirstDnsServerAddress; d; d = d->Next) {
    const SOCKADDR* sa = d->Address.lpSockaddr;
    if (!sa || sa->sa_family != AF_INET) continue;
    char text[INET_ADDRSTRLEN] = {};
    const auto* in = reinterpret_cast<const sockaddr_in*>(sa);
    if (!inet_ntop(AF_INET, &in->sin_addr, text, sizeof(text))) continue;
    std::string s = text;
    if (!s.empty() && s != "0.0.0.0") out.push_back(s);
  }
  return out;
}

// The adapter list with the DNS servers (the size query, then the list).
bool ReadAdapters(std::vector<ULONGLONG>* buffer) {
  const NetApi& api = NetApiTable();
  const ULONG flags = GAA_FLAG_SKIP_ANYCAST | GAA_FLAG_SKIP_MULTICAST;
  ULONG size = 0;
  if (api.GetAdaptersAddresses(AF_UNSPEC, flags, nullptr, nullptr, &size) != ERROR_BUFFER_OVERFLOW) {
    TunnelLog::Write("dns-leak: GetAdaptersAddresses size failed");
    return false;
  }
  buffer->assign(size / sizeof(ULONGLONG) + 1, 0);
  return api.GetAdaptersAddresses(AF_UNSPEC, flags, nullptr,
                                  reinterpret_cast<IP_ADAPTER_ADDRESSES*>(buffer->data()), &size) == NO_ERROR;
}

// The adapter's GUID as IP Helper names it, when it is one.
std::string AdapterGuid(const IP_ADAPTER_ADDRESSES* a) {
  GUID g{};
  if (!a->AdapterName || !ParseGuidText(a->AdapterName, &g)) return {};
  std::string text = a->AdapterName;
  return text.size() == 38 ? text : std::string();
}

// An adapter as a restore finds it now.
struct PresentAdapter {
  AdapterIdentity id;
  std::vector<std::string> dns4;
  bool metricKnown = false;
  uint32_t metric = 0;
  bool automaticMetric = true;
};

bool ReadPresentAdapters(std::vector<PresentAdapter>* out) {
  out->clear();
  std::vector<ULONGLONG> buffer;
  if (!ReadAdapters(&buffer)) return false;
  for (auto* a = reinterpret_cast<IP_ADAPTER_ADDRESSES*>(buffer.data()); a; a = a->Next) {
    if (!a->FriendlyName || !a->FriendlyName[0] || a->IfType == IF_TYPE_SOFTWARE_LOOPBACK) continue;
    PresentAdapter p;
    p.id.name = morvane::WideToUtf8(a->FriendlyName);
    p.id.guid = AdapterGuid(a);
    p.id.luid = a->Luid.Value;
    p.dns4 = Ipv4DnsServers(a);
    MIB_IPINTERFACE_ROW row;
    if (ReadIpv4Interface(p.id.luid, &row)) {
      p.metricKnown = true;
      p.metric = row.Metric;
      p.automaticMetric = row.UseAutomaticMetric != FALSE;
    }
    out->push_back(std::move(p));
  }
  return true;
}

// The adapters that still carry exactly the tunnel's neutral values (DNS
// 127.0.0.1, metric 5000) while no record among `records` names them, each
// with what a connect would give it instead: a set-aside record's settings,
// else DHCP DNS and an automatic metric. Never the tunnel's own adapter, and
// only names every restore command can carry.
struct NeutralAdapter {
  AdapterDnsBackup record;  // what the adapter gets
  bool fromSetAside = false;
};

std::vector<NeutralAdapter> NeutralAdaptersWithoutRecord(const std::vector<AdapterDnsBackup>& records) {
  std::vector<NeutralAdapter> out;
  std::vector<ULONGLONG> buffer;
  if (!ReadAdapters(&buffer)) return out;
  std::vector<AdapterDnsBackup> setAside;
  bool setAsideLoaded = false;
  for (auto* a = reinterpret_cast<IP_ADAPTER_ADDRESSES*>(buffer.data()); a; a = a->Next) {
    if (!a->FriendlyName || !a->FriendlyName[0] || a->IfType == IF_TYPE_SOFTWARE_LOOPBACK) continue;
    if (IsOwnAdapterName(a->FriendlyName)) continue;
    AdapterDnsBackup capture;
    capture.name = morvane::WideToUtf8(a->FriendlyName);
    if (!IsRestorableAdapterName(capture.name)) continue;
    capture.ifIndex = a->IfIndex;
    capture.guid = AdapterGuid(a);
    capture.luid = a->Luid.Value;
    capture.servers = Ipv4DnsServers(a);
    SaveMetric(capture.luid, &capture);
    if (!IsNeutralCapture(capture)) continue;
    bool named = false;
    for (const AdapterDnsBackup& r : records) named = named || SameAdapter(r, capture);
    if (named) continue;
    if (!setAsideLoaded) {
      setAside = LoadSetAsideDnsRecords();
      setAsideLoaded = true;
    }
    NeutralAdapter n;
    n.record = ReplaceNeutralCapture(capture, setAside, &n.fromSetAside);
    out.push_back(std::move(n));
  }
  return out;
}

}  // namespace

void FlushDnsCache() {
  if (HMODULE dnsapi = LoadLibraryW(L"dnsapi.dll")) {
    using FlushFn = BOOL(WINAPI*)();
    if (FARPROC p = GetProcAddress(dnsapi, "DnsFlushResolverCache")) {
      reinterpret_cast<FlushFn>(reinterpret_cast<void*>(p))();
    }
    FreeLibrary(dnsapi);
  }
  RunHiddenCommand("ipconfig /flushdns", 1500, false);
}

std::vector<AdapterDnsBackup> RestoreDnsBackups(const std::vector<AdapterDnsBackup>& records) {
  std::vector<AdapterDnsBackup> unfinished;
  std::vector<PresentAdapter> present;
  const bool listKnown = !records.empty() && ReadPresentAdapters(&present);
  std::vector<AdapterIdentity> ids;
  for (const PresentAdapter& p : present) ids.push_back(p.id);

  for (const AdapterDnsBackup& r : records) {
    DnsRestorePlan plan = PlanDnsRestore(r);
    if (plan.unsafeName) {
      TunnelLog::Write("dns-leak: skip restore — unsafe adapter name");
      continue;
    }
    const int at = listKnown ? FindRecordAdapter(r, ids) : -1;
    if (r.kept) {
      const PresentAdapter* p = at >= 0 ? &present[static_cast<size_t>(at)] : nullptr;
      KeptRecordAction action = DecideKeptRecord(
          listKnown, p != nullptr, p && ShowsNeutralValues(p->dns4, p->metricKnown, p->metric, p->automaticMetric));
      if (action == KeptRecordAction::kDropGone) {
        TunnelLog::Write("dns-leak: dropped kept DNS backup of " + r.name + " — the adapter is gone");
        continue;
      }
      if (action == KeptRecordAction::kDropChanged) {
        TunnelLog::Write("dns-leak: dropped kept DNS backup of " + r.name + " — its settings changed since");
        continue;
      }
    }
    AdapterDnsBackup left = r;
    left.kept = true;
    if (listKnown && at < 0) {
      // Not this adapter by its GUID or LUID, or no adapter of that name: a
      // command by name would change somebody else's settings, or nothing.
      TunnelLog::Write("dns-leak: adapter of DNS backup " + r.name + " not found; kept for a later restore");
      unfinished.push_back(left);
      continue;
    }
    bool done = true;
    if (r.metricSaved) done = at >= 0 && RestoreMetric(present[static_cast<size_t>(at)].id.luid, r);
    if (plan.unsafeFirstServer) {
      TunnelLog::Write("dns-leak: skip static DNS — unsafe address");
      if (!done) unfinished.push_back(left);
      continue;
    }
    for (const HiddenCommand& c : plan.commands) done = Run(c) && done;
    if (done) {
      TunnelLog::Write("dns-leak: restored DNS on " + r.name);
    } else {
      TunnelLog::Write("dns-leak: DNS restore incomplete on " + r.name + "; kept for a later restore");
      unfinished.push_back(left);
    }
  }
  FlushDnsCache();
  return unfinished;
}

void FinishDnsRestore(const std::vector<AdapterDnsBackup>& unfinished) {
  if (unfinished.empty()) {
    RemoveDnsBackupFile();
    return;
  }
  SaveDnsBackup(unfinished);
  TunnelLog::Write("dns-leak: kept " + std::to_string(unfinished.size()) +
                   " adapter DNS backup(s) whose restore did not finish");
}

std::vector<AdapterDnsBackup> RestoreDnsFromBackupFile() {
  std::vector<AdapterDnsBackup> records;
  bool complete = true;
  bool loaded = LoadDnsBackup(&records, &complete);
  if (!complete && DnsBackupFileExists()) {
    // Whatever could not be read is still the only copy of those settings.
    if (loaded) {
      CopyDnsBackupFileAside();
    } else {
      SetDnsBackupFileAside();
    }
  }
  if (!loaded) {
    FlushDnsCache();
    return {};
  }
  std::vector<AdapterDnsBackup> unfinished = RestoreDnsBackups(records);
  FinishDnsRestore(unfinished);
  return unfinished;
}

void RecoverAdapterDnsFromBackupFile() {
  // Only a session that wrote a DNS record can have left an adapter on the
  // neutral values: without one, no adapter is read or changed.
  const bool recordFile = DnsBackupFileExists();
  std::vector<AdapterDnsBackup> records;
  bool complete = true;
  const bool loaded = LoadDnsBackup(&records, &complete);
  if (!complete && DnsBackupFileExists()) {
    if (loaded) {
      CopyDnsBackupFileAside();
    } else {
      SetDnsBackupFileAside();
    }
  }
  std::vector<AdapterDnsBackup> restore = records;
  if (loaded) TunnelLog::Write("dns-leak: recovering orphaned physical DNS from disk backup");
  std::vector<NeutralAdapter> neutral;
  if (recordFile) neutral = NeutralAdaptersWithoutRecord(records);
  for (NeutralAdapter& n : neutral) {
    TunnelLog::Write("dns-leak: " + n.record.name +
                     (n.fromSetAside ? " still had the tunnel's neutral DNS and no readable record; its settings come "
                                       "from a set-aside DNS backup"
                                     : " still had the tunnel's neutral DNS and no readable record; it gets DHCP DNS "
                                       "and an automatic metric back"));
    restore.push_back(std::move(n.record));
  }
  if (restore.empty()) return;
  FinishDnsRestore(RestoreDnsBackups(restore));
}

std::vector<AdapterDnsBackup> RestoreDnsSync(DnsLeakSession& s) {
  DnsGuard::Instance().Remove();
  RestoreSmhnrPolicy();
  if (!s.dns_backups.empty()) {
    std::vector<AdapterDnsBackup> unfinished = RestoreDnsBackups(s.dns_backups);
    s.dns_backups.clear();
    FinishDnsRestore(unfinished);
    return unfinished;
  }
  return RestoreDnsFromBackupFile();
}

bool ApplyDnsLeakProtection(DnsLeakSession& s, const std::string& tunnelAdapterName) {
  std::lock_guard<std::mutex> lock(g_dns_state_mutex);
  if (!StillRunning(s, DnsApplyCheckpoint::kStart)) return false;

  // Records an earlier restore could not finish: they, not a capture of the
  // still-neutralised adapter, are what the adapter must get back.
  std::vector<AdapterDnsBackup> unfinished = RestoreDnsSync(s);
  if (!StillRunning(s, DnsApplyCheckpoint::kAfterRestore)) return false;
  s.dns_backups.clear();

  auto saveBackups = [&] {
    s.dns_backups = MergeUnfinishedRestores(s.dns_backups, unfinished);
    SaveDnsBackup(s.dns_backups);
  };

  std::vector<AdapterDnsBackup> setAside;
  bool setAsideLoaded = false;
  uint64_t tunnelLuid = 0;
  std::vector<ULONGLONG> buffer;
  if (ReadAdapters(&buffer)) {
    for (auto* a = reinterpret_cast<IP_ADAPTER_ADDRESSES*>(buffer.data()); a; a = a->Next) {
      if (!StillRunning(s, DnsApplyCheckpoint::kBeforeAdapter)) {
        if (!s.dns_backups.empty() || !unfinished.empty()) saveBackups();
        TunnelLog::Write("dns-leak: aborted mid-apply (stop requested)");
        return false;
      }
      if (!a->FriendlyName || !a->FriendlyName[0] || a->IfType == IF_TYPE_SOFTWARE_LOOPBACK ||
          a->OperStatus != IfOperStatusUp) {
        continue;
      }
      if (IsOwnAdapterName(a->FriendlyName)) continue;
      std::string name = morvane::WideToUtf8(a->FriendlyName);
      if (name.empty()) continue;
      if (!IsRestorableAdapterName(name)) {
        // What the restore could not put back is never changed; the guard
        // still blocks this adapter's DNS.
        TunnelLog::Write("dns-leak: skip neutralize — adapter name outside the restorable set (ifIndex " +
                         std::to_string(a->IfIndex) + ")");
        continue;
      }
      AdapterDnsBackup r;
      r.name = name;
      r.ifIndex = a->IfIndex;
      r.guid = AdapterGuid(a);
      r.luid = a->Luid.Value;
      r.servers = Ipv4DnsServers(a);
      bool originKnown = false, dnsStatic = false;
      ReadDnsOrigin(a->AdapterName, &originKnown, &dnsStatic);
      r.dhcpEnabled = RecordDnsAsDhcp((a->Flags & IP_ADAPTER_DHCP_ENABLED) != 0, originKnown, dnsStatic);
      int refused6 = 0;
      r.servers6 = HandSetIpv6Servers(ReadHandSetIpv6Dns(a->AdapterName), &refused6);
      if (refused6 > 0) {
        TunnelLog::Write("dns-leak: WARNING " + std::to_string(refused6) + " hand-set IPv6 DNS server(s) on " + name +
                         " are no plain address and are not recorded");
      }
      SaveMetric(r.luid, &r);
      bool haveUnfinished = false;
      for (const AdapterDnsBackup& u : unfinished) haveUnfinished = haveUnfinished || SameAdapter(u, r);
      if (!haveUnfinished && IsNeutralCapture(r)) {
        // Ours, left by a session whose backup is gone: never the user's state.
        if (!setAsideLoaded) {
          setAside = LoadSetAsideDnsRecords();
          setAsideLoaded = true;
        }
        bool fromSetAside = false;
        r = ReplaceNeutralCapture(r, setAside, &fromSetAside);
        TunnelLog::Write(fromSetAside
                             ? "dns-leak: " + name + " still had the tunnel's neutral DNS; its settings come from a set-aside DNS backup"
                             : "dns-leak: " + name + " still had the tunnel's neutral DNS and no saved settings; it gets DHCP DNS and an automatic metric back");
      }
      // The record reaches the disk before the adapter is changed: a process
      // that dies from here on leaves what the next start needs to undo it.
      // Without it on disk the adapter is not changed at all.
      {
        std::vector<AdapterDnsBackup> withThis = s.dns_backups;
        withThis.push_back(r);
        if (!SaveDnsBackup(MergeUnfinishedRestores(withThis, unfinished))) {
          TunnelLog::Write("dns-leak: DNS backup of " + name +
                           " not on disk; adapter left unchanged (the guard still blocks its DNS)");
          continue;
        }
      }
      if (r.metricSaved) RaiseMetric(r.luid, name);

      std::vector<HiddenCommand> neutralize = NeutralizeCommands(name);
      Run(neutralize[0]);
      if (!StillRunning(s, DnsApplyCheckpoint::kAfterFirstDelete)) {
        s.dns_backups.push_back(r);
        saveBackups();
        TunnelLog::Write("dns-leak: aborted mid-apply after neutralize start");
        return false;
      }
      Run(neutralize[1]);
      Run(neutralize[2]);
      TunnelLog::Write("dns-leak: neutralized DNS on " + name + " (" + std::to_string(r.servers.size()) +
                       " v4 server(s) saved)");
      s.dns_backups.push_back(r);
    }
  }
  // The same adapter that the connect sequence configured by name; a tunnel
  // that is not up is no tunnel to declare connected.
  TunnelAdapter tunnelAdapter;
  if (FindTunnelAdapter(&tunnelAdapter) && tunnelAdapter.up) tunnelLuid = tunnelAdapter.luid;

  if (!StillRunning(s, DnsApplyCheckpoint::kAfterWalk)) {
    if (!s.dns_backups.empty() || !unfinished.empty()) saveBackups();
    TunnelLog::Write("dns-leak: aborted before tunnel DNS (stop requested)");
    return false;
  }
  saveBackups();

  int refused = 0;
  std::vector<std::string> servers = TunnelDnsServers(s.os_dns_servers, &refused);
  if (refused > 0) {
    TunnelLog::Write("dns-leak: ignored " + std::to_string(refused) + " configured DNS value(s) that are no IPv4 address");
  }
  const std::string tunnelName = IsOwnAdapterName(morvane::Utf8ToWide(tunnelAdapterName).c_str())
                                     ? tunnelAdapterName
                                     : std::string("Morvane");
  std::vector<HiddenCommand> tunnel = TunnelDnsCommands(tunnelName, servers);
  for (size_t i = 0; i + 1 < tunnel.size(); ++i) {
    if (i > 0 && !StillRunning(s, DnsApplyCheckpoint::kBeforeTunnelServer)) {
      TunnelLog::Write("dns-leak: aborted while setting Morvane DNS");
      return false;
    }
    Run(tunnel[i]);
  }
  Run(tunnel.back());

  DisableSmhnrForSession([&s] {
    if (s.on_checkpoint) s.on_checkpoint(DnsApplyCheckpoint::kInsidePolicyCapture);
  });

  if (tunnelLuid == 0) {
    TunnelLog::Write("dns-leak: ERROR Morvane LUID missing — refusing CONNECTED without WFP DNS guard");
    return false;
  }
  if (!DnsGuard::Instance().Install(tunnelLuid, s.xray_path)) {
    TunnelLog::Write("dns-leak: ERROR WFP DNS guard install failed");
    return false;
  }
  FlushDnsCache();
  std::string line = "dns-leak: Morvane OS DNS set to " + servers[0];
  if (servers.size() >= 2) line += " / " + servers[1];
  TunnelLog::Write(line);
  return true;
}

void DnsRestoreThread(std::vector<AdapterDnsBackup> records) {
  bool counted = false;
  try {
    std::lock_guard<std::mutex> lock(g_dns_state_mutex);
    try {
      FinishDnsRestore(RestoreDnsBackups(records));
    } catch (const std::exception&) {
      TunnelLog::Write("dns-leak: exception in background DNS restore");
    }
    --g_pending_dns_restores;
    counted = true;
  } catch (...) {
  }
  if (!counted) --g_pending_dns_restores;
}

void RestoreDnsAsync(std::vector<AdapterDnsBackup>& dnsBackups) {
  DnsGuard::Instance().Remove();
  RestoreSmhnrPolicy();
  if (dnsBackups.empty()) return;
  auto records = std::make_shared<std::vector<AdapterDnsBackup>>(std::move(dnsBackups));
  dnsBackups.clear();
  ++g_pending_dns_restores;
  try {
    std::thread([records] { DnsRestoreThread(std::move(*records)); }).detach();
  } catch (const std::system_error&) {
    // No thread to hand the restore to: do it here rather than lose it.
    TunnelLog::Write("dns-leak: restore thread could not start; restoring now");
    std::lock_guard<std::mutex> lock(g_dns_state_mutex);
    --g_pending_dns_restores;
    FinishDnsRestore(RestoreDnsBackups(*records));
  }
}

void WaitPendingDnsRestore(int timeoutMs) {
  int polls = timeoutMs / 100;
  if (polls < 1) polls = 1;
  for (int i = 0; i < polls && g_pending_dns_restores.load() > 0; ++i) Sleep(100);
  std::lock_guard<std::mutex> wait(g_dns_state_mutex);
}
