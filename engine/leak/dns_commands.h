// The netsh command lines of DNS leak protection and of the DNS restore, and
// the decisions about them. Plain text work: no Windows calls.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "engine/leak/dns_backup.h"

struct HiddenCommand {
  std::string text;
  uint32_t timeoutMs = 0;
  bool logNonZeroExit = false;
};

// The three commands that neutralise a physical adapter, in order: IPv4 DNS
// delete, IPv6 DNS delete, IPv4 DNS to 127.0.0.1. The name must pass
// IsRestorableAdapterName.
std::vector<HiddenCommand> NeutralizeCommands(const std::string& name);

// The tunnel's servers: the configured ones that are dotted IPv4 addresses,
// else 9.9.9.9 and 149.112.112.112; at most three. `refused` counts the
// configured values that were not addresses.
std::vector<std::string> TunnelDnsServers(const std::vector<std::string>& configured, int* refused);

// Setting the tunnel's DNS, in order: the first server, the second and third
// (index 2 and 3), the IPv6 DNS delete.
std::vector<HiddenCommand> TunnelDnsCommands(const std::string& tunnelName,
                                             const std::vector<std::string>& servers);

// What restoring one record runs.
struct DnsRestorePlan {
  bool unsafeName = false;         // nothing at all is done for the record
  bool unsafeFirstServer = false;  // metric only; no DNS commands
  std::vector<HiddenCommand> commands;  // IPv4 DNS, then IPv6 DNS to DHCP
};
DnsRestorePlan PlanDnsRestore(const AdapterDnsBackup& record);

// The backup list of an application: the adapters captured now, with the
// records of an earlier restore that did not finish taking the place of the
// capture of the same adapter (whose state may still be the neutralised one)
// and kept for adapters that are absent now. The fresh interface index wins.
std::vector<AdapterDnsBackup> MergeUnfinishedRestores(const std::vector<AdapterDnsBackup>& captured,
                                                      const std::vector<AdapterDnsBackup>& unfinished);

// The DNS origin to record: DHCP only when the adapter is on DHCP and its DNS
// servers are not set by hand. `staticKnown` false: the origin could not be
// read, and the adapter's DHCP flag decides.
bool RecordDnsAsDhcp(bool adapterDhcp, bool staticKnown, bool staticServersSet);
