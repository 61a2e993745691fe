// DNS leak protection of a VPN session and its undoing: the physical
// adapters' DNS is neutralised (metric 5000, DNS 127.0.0.1) with a backup in
// memory and in "dns_restore.v1", the tunnel gets the session's DNS, the
// DNS-client policy is switched and the WFP guard installed; the restores
// give every adapter its own DNS back and keep what they could not finish.
#pragma once

#include <atomic>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "engine/leak/dns_backup.h"

// Held for every application of DNS leak protection, every background
// restore and the service's start-up recovery; per process.
extern std::mutex g_dns_state_mutex;
// Background restores started and not yet finished.
extern std::atomic<int> g_pending_dns_restores;

// The points at which an application looks at the session's running flag,
// and one at which it does not but a test may end the process.
enum class DnsApplyCheckpoint {
  kStart,                 // before anything
  kAfterRestore,          // after the restore of what an earlier application left
  kBeforeAdapter,         // at the start of each physical adapter
  kAfterFirstDelete,      // inside an adapter, after its IPv4 DNS delete
  kAfterWalk,             // after the adapter walk, before the tunnel's DNS
  kBeforeTunnelServer,    // before the tunnel's second and third server
  kInsidePolicyCapture,   // inside the policy switch, between its two values (flag not read)
};

// What the application uses of the session object.
struct DnsLeakSession {
  const std::atomic<bool>& running;
  std::vector<AdapterDnsBackup>& dns_backups;
  const std::vector<std::string>& os_dns_servers;
  const std::wstring& xray_path;  // the xray.exe in use: the only program let through to its resolvers
  // Called at each check point, just before the running flag is read.
  std::function<void(DnsApplyCheckpoint)> on_checkpoint = nullptr;
};

// The last network step of a connect. True only when the guard is installed;
// a false answer leaves what was done for the clean-up to undo.
bool ApplyDnsLeakProtection(DnsLeakSession& session, const std::string& tunnelAdapterName);

// Restores each record; returns the records whose restore did not finish
// (an adapter absent, a command that failed or timed out).
std::vector<AdapterDnsBackup> RestoreDnsBackups(const std::vector<AdapterDnsBackup>& records);

// After a restore: the backup file keeps exactly the records that did not
// finish (none: the file is removed).
void FinishDnsRestore(const std::vector<AdapterDnsBackup>& unfinished);

// Restores from the backup file, if there is one. A file that cannot be read
// as a whole is kept aside first, never lost. Returns the records whose
// restore did not finish (they stay in the file). Callers hold g_dns_state_mutex.
std::vector<AdapterDnsBackup> RestoreDnsFromBackupFile();

// The start-up recovery's restore of the adapters from the backup file:
// "dns-leak: recovering orphaned physical DNS from disk backup", the restore,
// and the file keeps what did not finish. A file that cannot be read as a
// whole is kept aside first. An adapter that still carries exactly the
// tunnel's neutral values and that no readable record names gets what the
// next connect would give it (a set-aside record's settings, else DHCP DNS
// and an automatic metric). Callers hold g_dns_state_mutex.
void RecoverAdapterDnsFromBackupFile();

// Removes the guard and the policy switch, then restores from the session's
// records or, without any, from the file. Runs inside the application only.
std::vector<AdapterDnsBackup> RestoreDnsSync(DnsLeakSession& session);

// The stop's restore: guard and policy at once, the adapters on a detached
// thread that owns the moved-out records.
void RestoreDnsAsync(std::vector<AdapterDnsBackup>& dnsBackups);

// Body of the detached restore thread.
void DnsRestoreThread(std::vector<AdapterDnsBackup> records);

// Waits up to timeoutMs for background restores, then for whoever holds
// g_dns_state_mutex.
void WaitPendingDnsRestore(int timeoutMs);

void FlushDnsCache();
