// The on-disk copy of the physical adapters' DNS state while the tunnel has
// it neutralised: "dns_restore.v1" in the Morvane folder.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

// One physical adapter's saved DNS state.
//
// dhcpEnabled tells how the adapter's IPv4 DNS is restored: set, its DNS goes
// back to DHCP; clear, `servers` are set again as static servers. It is set
// only when the adapter's DNS servers came from DHCP, so an adapter with a
// DHCP address and hand-set DNS keeps its own servers.
struct AdapterDnsBackup {
  std::string name;  // friendly name in UTF-8; the key of every netsh command
  uint32_t ifIndex = 0;
  bool dhcpEnabled = false;
  std::vector<std::string> servers;  // IPv4, dotted, in the adapter's order
  bool metricSaved = false;
  uint32_t metric = 0;
  bool useAutomaticMetric = true;
  // Who the adapter is beyond its name: an interface index may belong to
  // another adapter after a reboot; the GUID and the LUID do not change.
  std::string guid;  // "{XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX}", empty when unknown
  uint64_t luid = 0;  // 0 when unknown
  // The record stayed behind after a restore that did not finish.
  bool kept = false;
  // The IPv6 DNS servers set by hand, canonical, in the adapter's order.
  // Empty: the adapter's IPv6 DNS came from DHCP (or was not recorded, as in
  // files of earlier writers) and goes back to DHCP.
  std::vector<std::string> servers6;
};

bool operator==(const AdapterDnsBackup& a, const AdapterDnsBackup& b);

// Names that every restore command can carry: 1 to 256 characters, each an
// ASCII letter or digit, a blank, or one of # ( ) + - . _
bool IsRestorableAdapterName(const std::string& name);

// The file's bytes for a list (no file at all stands for an empty list).
//
// The adapter's GUID and LUID, the kept flag and the hand-set IPv6 servers
// follow the server count on its line, as blank-separated "guid=", "luid=",
// "kept=1" and "dns6=" (the servers joined by ",") fields, each only when it
// has a value. Readers of the first v1 files read the count and
// pass over the rest of that line, so files with these fields stay readable
// by them, and a record without any is written exactly as before.
std::string FormatDnsBackup(const std::vector<AdapterDnsBackup>& list);

struct DnsBackupParse {
  bool versionOk = false;
  std::vector<AdapterDnsBackup> records;
  std::vector<bool> whole;  // per record: every line of it read as written
  int rejectedNames = 0;  // records dropped for their name
  bool damaged = false;   // anything that did not read as written: counts, numbers, names, servers
};

// Reads the file's bytes. Never reads past the text: a count larger than what
// follows ends at the end, and the first number that cannot be read ends the
// reading (that record keeps the starting values for what was not read).
DnsBackupParse ParseDnsBackup(const std::string& bytes);

// At most this many servers are kept per record when reading.
constexpr size_t kMaxDnsBackupServers = 8;
// A file holds at most this many records (one per adapter of the machine);
// a longer list is not written, and a reader stops after this many.
constexpr size_t kMaxDnsBackupRecords = 128;
// Files of this size or more are not read at all.
constexpr size_t kMaxDnsBackupBytes = 1 << 20;

std::wstring GetDnsBackupPath();

// Writes the list (an empty list removes the file); true when the file now
// matches the list.
bool SaveDnsBackup(const std::vector<AdapterDnsBackup>& list);

// True when at least one record was loaded.
bool LoadDnsBackup(std::vector<AdapterDnsBackup>* out);
// The same; `complete` tells whether the file was read whole, as written
// (false: damaged, rejected records or dropped servers, or unreadable).
bool LoadDnsBackup(std::vector<AdapterDnsBackup>* out, bool* complete);

void RemoveDnsBackupFile();

bool DnsBackupFileExists();

// Moves the file aside ("dns_restore.v1.unrestored-<time>") so that it is
// neither overwritten nor deleted, and logs where it went. Used for a file
// that exists but cannot be restored from as a whole.
void SetDnsBackupFileAside();

// Keeps a copy of the file aside, leaving the original in place.
void CopyDnsBackupFileAside();

// The records that the files set aside still hold whole, the newest file's
// first (files that cannot be trusted or read are passed over). They are the
// last copy of the settings of adapters whose backup was damaged.
std::vector<AdapterDnsBackup> LoadSetAsideDnsRecords();
constexpr size_t kMaxSetAsideFilesConsulted = 8;
