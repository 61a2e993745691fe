#include "engine/leak/dns_commands.h"

#include "engine/net/net_commands.h"

namespace {

std::string Quoted(const std::string& name) { return "\"" + name + "\""; }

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
  plan.commands.push_back({"netsh interface ipv6 set dns name=" + name + " dhcp", 1200, true});
  return plan;
}

std::vector<AdapterDnsBackup> MergeUnfinishedRestores(const std::vector<AdapterDnsBackup>& captured,
                                                      const std::vector<AdapterDnsBackup>& unfinished) {
  std::vector<AdapterDnsBackup> out;
  std::vector<bool> used(unfinished.size(), false);
  for (const AdapterDnsBackup& c : captured) {
    AdapterDnsBackup r = c;
    for (size_t i = 0; i < unfinished.size(); ++i) {
      if (!used[i] && unfinished[i].name == c.name) {
        r = unfinished[i];
        r.ifIndex = c.ifIndex;
        used[i] = true;
        break;
      }
    }
    out.push_back(r);
  }
  for (size_t i = 0; i < unfinished.size(); ++i) {
    bool dup = false;
    for (const AdapterDnsBackup& o : out) dup = dup || o.name == unfinished[i].name;
    if (!used[i] && !dup) out.push_back(unfinished[i]);
  }
  return out;
}

bool RecordDnsAsDhcp(bool adapterDhcp, bool staticKnown, bool staticServersSet) {
  if (!staticKnown) return adapterDhcp;
  return adapterDhcp && !staticServersSet;
}
