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
  std::vector<HiddenCommand> commands;  // IPv4 DNS, then IPv6 DNS (hand-set servers, else DHCP)
};
DnsRestorePlan PlanDnsRestore(const AdapterDnsBackup& record);

// What the tunnel leaves on a physical adapter while it stands.
constexpr uint32_t kNeutralMetric = 5000;
extern const char kNeutralDnsServer[];  // "127.0.0.1"

// True when a capture shows exactly the tunnel's neutral values (IPv4 DNS
// 127.0.0.1 alone, metric 5000 set by hand): a state of ours left behind,
// never the user's own.
bool IsNeutralCapture(const AdapterDnsBackup& capture);

// True when an adapter still carries one of the neutral values (127.0.0.1
// among its IPv4 DNS servers, or its metric 5000 set by hand): a restore of
// ours has something left to put back there.
bool ShowsNeutralValues(const std::vector<std::string>& dns4, bool metricKnown, uint32_t metric,
                        bool automaticMetric);

// The same question for what a capture saw.
bool CaptureShowsNeutralValues(const AdapterDnsBackup& capture);

// An adapter present now, as far as finding a record's adapter goes.
struct AdapterIdentity {
  std::string name;
  std::string guid;
  uint64_t luid = 0;
};

// The adapter a record is about among those present: by GUID when the record
// has one, else by LUID, else by name; the name must match as well (it is
// what the netsh commands go by). -1: none. Never by interface index.
int FindRecordAdapter(const AdapterDnsBackup& record, const std::vector<AdapterIdentity>& present);

// Whether two records are about the same adapter: their GUIDs when both
// have one, else their names.
bool SameAdapter(const AdapterDnsBackup& a, const AdapterDnsBackup& b);

// What takes the place of a neutral capture: the first whole record of the
// same adapter among `setAside` that is not itself neutral, else DHCP DNS and
// an automatic metric. The adapter's identity stays the capture's.
// `fromSetAside` tells which of the two it is.
AdapterDnsBackup ReplaceNeutralCapture(const AdapterDnsBackup& capture,
                                       const std::vector<AdapterDnsBackup>& setAside, bool* fromSetAside);

// What a restore does with a record kept from an earlier restore that did
// not finish.
enum class KeptRecordAction { kRetry, kDropGone, kDropChanged };
// `listKnown` false: the adapters could not be listed, and the record is
// retried as before.
KeptRecordAction DecideKeptRecord(bool listKnown, bool adapterFound, bool adapterShowsNeutralValues);

// The backup list of an application: the adapters captured now, with the
// records of an earlier restore that did not finish taking the place of the
// capture of the same adapter while that capture still shows a neutral
// value; once the adapter shows the user's own settings again, the capture
// wins and the old record is dropped. Records of adapters not captured now
// are kept. The fresh identity (index, GUID, LUID) wins.
std::vector<AdapterDnsBackup> MergeUnfinishedRestores(const std::vector<AdapterDnsBackup>& captured,
                                                      const std::vector<AdapterDnsBackup>& unfinished);

// The DNS origin to record: DHCP only when the adapter is on DHCP and its DNS
// servers are not set by hand. `staticKnown` false: the origin could not be
// read, and the adapter's DHCP flag decides.
bool RecordDnsAsDhcp(bool adapterDhcp, bool staticKnown, bool staticServersSet);

// The hand-set IPv6 servers to record from the interface's static server
// text (addresses separated by commas or blanks): each in canonical form, in
// order, without repeats, at most kMaxDnsBackupServers. `refused` counts the
// entries that are no plain IPv6 address (a zone, a prefix, anything else).
std::vector<std::string> HandSetIpv6Servers(const std::string& nameServerText, int* refused);
