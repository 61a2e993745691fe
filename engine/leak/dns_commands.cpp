#include "engine/leak/dns_commands.h"

#include <algorithm>

#include "engine/net/net_commands.h"

namespace {

std::string Quoted(const std::string& name) { return "\"" + name + "\""; }

bool EqualsIgnoringCase(const std::string& a, const std::string& b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'a' && x <= 'z') x = static_cast<char>(x - 'a' + 'A');
    if (y >= 'a' && y <= 'z') y = static_cast<char>(y - 'a' + 'A');
    if (x != y) return false;
  }
  return true;
}

}  // namespace

std::vector<HiddenCommand> NeutralizeCommands(const std::string& name) {
  return {
      {"netsh interface ipv4 delete dns name=" + Quoted(name) + " all", 1500, false},
      {"netsh interface ipv6 delete dns name=" + Quoted(name) + " all", 1500, false},
      {"netsh interface ipv4 set dns name=" + Quoted(name) + " static 127.0.0.1 primary validate=no", 1500,
       true},
  };
}

std::vector<std::string> TunnelDnsServers(const std::vector<std::string>& configured, int* refused) {
  std::vector<std::string> out;
  int bad = 0;
  for (const std::string& s : configured) {
    if (!IsDottedIPv4(s)) {
      ++bad;
    } else if (out.size() < 3) {
      out.push_back(s);
    }
  }
  if (refused) *refused = bad;
  if (out.empty()) out = {"9.9.9.9", "149.112.112.112"};
  return out;
}

std::vector<HiddenCommand> TunnelDnsCommands(const std::string& tunnelName,
                                             const std::vector<std::string>& servers) {
  std::vector<HiddenCommand> out;
  for (size_t i = 0; i < servers.size() && i < 3; ++i) {
    if (i == 0) {
      out.push_back({"netsh interface ipv4 set dns name=" + Quoted(tunnelName) + " static " + servers[0] +
                         " primary validate=no",
                     2500, true});
    } else {
      out.push_back({"netsh interface ipv4 add dns name=" + Quoted(tunnelName) + " " + servers[i] +
                         " index=" + std::to_string(i + 1) + " validate=no",
                     2500, true});
    }
  }
  out.push_back({"netsh interface ipv6 delete dns name=" + Quoted(tunnelName) + " all", 1500, false});
  return out;
}

DnsRestorePlan PlanDnsRestore(const AdapterDnsBackup& r) {
  DnsRestorePlan plan;
  if (!IsRestorableAdapterName(r.name)) {
    plan.unsafeName = true;
    return plan;
  }
  const std::string name = Quoted(r.name);
  if (r.dhcpEnabled || r.servers.empty()) {
    plan.commands.push_back({"netsh interface ipv4 set dns name=" + name + " dhcp", 1500, true});
  } else if (!IsDottedIPv4(r.servers[0])) {
    plan.unsafeFirstServer = true;
    return plan;
  } else {
    plan.commands.push_back(
        {"netsh interface ipv4 set dns name=" + name + " static " + r.servers[0] + " primary validate=no",
         1500, true});
    for (size_t i = 1; i < r.servers.size(); ++i) {
      if (!IsDottedIPv4(r.servers[i])) continue;
      plan.commands.push_back({"netsh interface ipv4 add dns name=" + name + " " + r.servers[i] +
                                   " index=" + std::to_string(i + 1) + " validate=no",
                               1500, true});
    }
  }
  // IPv6: the hand-set servers again, in their order, else DHCP.
  std::vector<std::string> v6;
  for (const std::string& s : r.servers6)
    if (IsCanonicalIPv6(s)) v6.push_back(s);
  if (v6.empty()) {
    plan.commands.push_back({"netsh interface ipv6 set dns name=" + name + " dhcp", 1200, true});
    return plan;
  }
  plan.commands.push_back(
      {"netsh interface ipv6 set dns name=" + name + " static " + v6[0] + " primary validate=no", 1500, true});
  for (size_t i = 1; i < v6.size(); ++i) {
    plan.commands.push_back({"netsh interface ipv6 add dns name=" + name + " " + v6[i] + " index=" +
                                 std::to_string(i + 1) + " validate=no",
                             1500, true});
  }
  return plan;
}

const char kNeutralDnsServer[] = "127.0.0.1";

bool ShowsNeutralValues(const std::vector<std::string>& dns4, bool metricKnown, uint32_t metric,
                        bool automaticMetric) {
  // A restore that stopped half-way may have added servers after ours.
  bool neutralDns = std::find(dns4.begin(), dns4.end(), kNeutralDnsServer) != dns4.end();
  bool neutralMetric = metricKnown && metric == kNeutralMetric && !automaticMetric;
  return neutralDns || neutralMetric;
}

bool CaptureShowsNeutralValues(const AdapterDnsBackup& c) {
  return ShowsNeutralValues(c.servers, c.metricSaved, c.metric, c.useAutomaticMetric);
}

bool IsNeutralCapture(const AdapterDnsBackup& c) {
  return c.servers.size() == 1 && c.servers[0] == kNeutralDnsServer && c.metricSaved &&
         c.metric == kNeutralMetric && !c.useAutomaticMetric;
}

int FindRecordAdapter(const AdapterDnsBackup& r, const std::vector<AdapterIdentity>& present) {
  for (size_t i = 0; i < present.size(); ++i) {
    const AdapterIdentity& p = present[i];
    bool same = false;
    if (!r.guid.empty()) {
      same = EqualsIgnoringCase(r.guid, p.guid);
    } else if (r.luid != 0) {
      same = r.luid == p.luid;
    } else {
      same = r.name == p.name;
    }
    if (same) return r.name == p.name ? static_cast<int>(i) : -1;
  }
  return -1;
}

bool SameAdapter(const AdapterDnsBackup& a, const AdapterDnsBackup& b) {
  if (!a.guid.empty() && !b.guid.empty()) return EqualsIgnoringCase(a.guid, b.guid);
  return a.name == b.name;
}

AdapterDnsBackup ReplaceNeutralCapture(const AdapterDnsBackup& capture,
                                       const std::vector<AdapterDnsBackup>& setAside, bool* fromSetAside) {
  AdapterDnsBackup r = capture;
  r.kept = false;
  for (const AdapterDnsBackup& old : setAside) {
    if (!SameAdapter(old, capture) || IsNeutralCapture(old)) continue;
    r.dhcpEnabled = old.dhcpEnabled;
    r.servers = old.servers;
    r.metricSaved = old.metricSaved;
    r.metric = old.metric;
    r.useAutomaticMetric = old.useAutomaticMetric;
    r.servers6 = old.servers6;
    if (fromSetAside) *fromSetAside = true;
    return r;
  }
  r.dhcpEnabled = true;
  r.servers.clear();
  r.servers6.clear();
  r.metricSaved = true;
  r.metric = 0;
  r.useAutomaticMetric = true;
  if (fromSetAside) *fromSetAside = false;
  return r;
}

KeptRecordAction DecideKeptRecord(bool listKnown, bool adapterFound, bool adapterShowsNeutralValues) {
  if (!listKnown) return KeptRecordAction::kRetry;
  if (!adapterFound) return KeptRecordAction::kDropGone;
  return adapterShowsNeutralValues ? KeptRecordAction::kRetry : KeptRecordAction::kDropChanged;
}

std::vector<AdapterDnsBackup> MergeUnfinishedRestores(const std::vector<AdapterDnsBackup>& captured,
                                                      const std::vector<AdapterDnsBackup>& unfinished) {
  std::vector<AdapterDnsBackup> out;
  std::vector<bool> used(unfinished.size(), false);
  for (const AdapterDnsBackup& c : captured) {
    AdapterDnsBackup r = c;
    for (size_t i = 0; i < unfinished.size(); ++i) {
      if (used[i] || !SameAdapter(unfinished[i], c)) continue;
      used[i] = true;
      if (CaptureShowsNeutralValues(c)) {
        r = unfinished[i];
        r.ifIndex = c.ifIndex;
        if (!c.guid.empty()) r.guid = c.guid;
        if (c.luid != 0) r.luid = c.luid;
      }
      break;
    }
    out.push_back(r);
  }
  for (size_t i = 0; i < unfinished.size(); ++i) {
    bool dup = false;
    for (const AdapterDnsBackup& o : out) dup = dup || SameAdapter(o, unfinished[i]);
    if (!used[i] && !dup) out.push_back(unfinished[i]);
  }
  return out;
}

bool RecordDnsAsDhcp(bool adapterDhcp, bool staticKnown, bool staticServersSet) {
  if (!staticKnown) return adapterDhcp;
  return adapterDhcp && !staticServersSet;
}

std::vector<std::string> HandSetIpv6Servers(const std::string& text, int* refused) {
  std::vector<std::string> out;
  int bad = 0;
  size_t at = 0;
  while (at < text.size()) {
    const size_t end = std::min(text.find_first_of(", ", at), text.size());
    const std::string entry = text.substr(at, end - at);
    at = end + 1;
    if (entry.empty()) continue;
    const std::string canonical = CanonicalIPv6(entry);
    if (canonical.empty()) {
      ++bad;
    } else if (std::find(out.begin(), out.end(), canonical) == out.end() && out.size() < kMaxDnsBackupServers) {
      out.push_back(canonical);
    }
  }
  if (refused) *refused = bad;
  return out;
}
