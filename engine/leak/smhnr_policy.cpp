#include "engine/leak/smhnr_policy.h"

#include <windows.h>

#include <exception>
#include <mutex>
#include <sstream>

#include "engine/common/text.h"
#include "engine/common/win_handle.h"
#include "engine/records/backup_store.h"
#include "engine/records/record_owner.h"
#include "engine/log/tunnel_log.h"

const wchar_t kSmhnrPolicyKey[] = L"SOFTWARE\\Policies\\Microsoft\\Windows NT\\DNSClient";
const wchar_t kSmhnrValueName[] = L"DisableSmartNameResolution";
const wchar_t kParallelDnsKey[] = L"SYSTEM\\CurrentControlSet\\Services\\Dnscache\\Parameters";
const wchar_t kParallelDnsValueName[] = L"DisableParallelAandAAAA";

namespace {

// The capture of this process's session.
SmhnrBackup g_smhnr_backup;

// The capture and the restore come from different threads (the connect
// thread, the stop path); they never run at once.
std::mutex g_smhnr_mutex;

// Reads the value as a DWORD: existed = false for a missing key or value,
// another type or a failed read. Changes nothing.
void Capture(const wchar_t* key, const wchar_t* value, bool* existed, uint32_t* old) {
  morvane::UniqueRegKey k;
  if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, key, 0, KEY_READ, k.out()) != ERROR_SUCCESS) return;
  DWORD type = 0;
  DWORD data = 0;
  DWORD size = sizeof(data);
  if (RegQueryValueExW(k.get(), value, nullptr, &type, reinterpret_cast<BYTE*>(&data), &size) ==
          ERROR_SUCCESS &&
      type == REG_DWORD && size == sizeof(data)) {
    *existed = true;
    *old = data;
  }
}

// Sets the value to 1 for the session (the key is created when missing).
void Disable(const wchar_t* key, const wchar_t* value) {
  morvane::UniqueRegKey k;
  if (RegCreateKeyExW(HKEY_LOCAL_MACHINE, key, 0, nullptr, REG_OPTION_NON_VOLATILE, KEY_SET_VALUE, nullptr,
                      k.out(), nullptr) != ERROR_SUCCESS) {
    return;
  }
  DWORD one = 1;
  RegSetValueExW(k.get(), value, 0, REG_DWORD, reinterpret_cast<const BYTE*>(&one), sizeof(one));
}

void PutBack(const wchar_t* key, const wchar_t* value, bool existed, uint32_t old) {
  morvane::UniqueRegKey k;
  if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, key, 0, KEY_SET_VALUE, k.out()) != ERROR_SUCCESS) return;
  if (existed) {
    DWORD data = old;
    RegSetValueExW(k.get(), value, 0, REG_DWORD, reinterpret_cast<const BYTE*>(&data), sizeof(data));
  } else {
    RegDeleteValueW(k.get(), value);
  }
}

}  // namespace

bool operator==(const SmhnrBackup& a, const SmhnrBackup& b) {
  return a.captured_ == b.captured_ && a.smhnr_existed_ == b.smhnr_existed_ &&
         a.smhnr_value_ == b.smhnr_value_ && a.parallel_existed_ == b.parallel_existed_ &&
         a.parallel_value_ == b.parallel_value_;
}

std::string FormatSmhnrBackup(const SmhnrBackup& b) {
  return "v1\n" + std::string(b.smhnr_existed_ ? "1" : "0") + "\n" + std::to_string(b.smhnr_value_) +
         "\n" + std::string(b.parallel_existed_ ? "1" : "0") + "\n" +
         std::to_string(b.parallel_value_) + "\n";
}

bool ParseSmhnrBackup(const std::string& bytes, SmhnrBackup* out) {
  *out = SmhnrBackup{};
  size_t nl = bytes.find('\n');
  if (nl == std::string::npos || bytes.compare(0, nl, "v1") != 0) return false;
  std::istringstream in(bytes.substr(nl + 1));
  int32_t smhnrExisted = 0;
  uint32_t smhnrValue = 0;
  int32_t parallelExisted = 0;
  uint32_t parallelValue = 0;
  // A number that does not read counts as 0, and so do those after it.
  if (!(in >> smhnrExisted)) {
    smhnrExisted = 0;
  } else if (!(in >> smhnrValue)) {
    smhnrValue = 0;
  } else if (!(in >> parallelExisted)) {
    parallelExisted = 0;
  } else if (!(in >> parallelValue)) {
    parallelValue = 0;
  }
  out->captured_ = true;
  out->smhnr_existed_ = smhnrExisted != 0;
  out->smhnr_value_ = smhnrValue;
  out->parallel_existed_ = parallelExisted != 0;
  out->parallel_value_ = parallelValue;
  return true;
}

std::wstring SmhnrBackupPath() { return (MorvaneDataFolder() / L"smhnr_restore.v1").wstring(); }

void DeleteSmhnrBackupFile() {
  try {
    DeleteFileW(SmhnrBackupPath().c_str());
  } catch (const std::exception&) {
  }
}

bool ReadSmhnrBackupFile(SmhnrBackup* out) {
  if (!out) return false;
  *out = SmhnrBackup{};
  try {
    std::string bytes;
    ReadFileResult rr = ReadSmallFile(SmhnrBackupPath(), 4096, &bytes);
    if (rr == ReadFileResult::kUntrusted) {
      TunnelLog::Write("dns-guard: WARNING SMHNR backup owned by another account; ignored");
      return false;
    }
    if (rr != ReadFileResult::kRead) return false;
    if (!BackupFolderTrusted()) {
      TunnelLog::Write("dns-guard: WARNING Morvane folder not trusted; SMHNR backup ignored");
      return false;
    }
    return ParseSmhnrBackup(bytes, out);
  } catch (const std::exception&) {
    *out = SmhnrBackup{};
    return false;
  }
}

bool SmhnrBackup::WriteFile() const {
  if (!captured_) {
    DeleteSmhnrBackupFile();
    return true;
  }
  try {
    ClaimRecordOwnership();
    return EnsureBackupFolder() && WriteFileAtomically(SmhnrBackupPath(), FormatSmhnrBackup(*this));
  } catch (const std::exception&) {
    return false;
  }
}

void SmhnrBackup::Restore() const {
  PutBack(kSmhnrPolicyKey, kSmhnrValueName, smhnr_existed_, smhnr_value_);
  PutBack(kParallelDnsKey, kParallelDnsValueName, parallel_existed_, parallel_value_);
}

void DisableSmhnrForSession(const std::function<void()>& afterFirstValue) {
  std::lock_guard<std::mutex> lock(g_smhnr_mutex);
  g_smhnr_backup = SmhnrBackup{};
  Capture(kSmhnrPolicyKey, kSmhnrValueName, &g_smhnr_backup.smhnr_existed_, &g_smhnr_backup.smhnr_value_);
  Capture(kParallelDnsKey, kParallelDnsValueName, &g_smhnr_backup.parallel_existed_,
          &g_smhnr_backup.parallel_value_);
  g_smhnr_backup.captured_ = true;
  // A file still here was never restored from (the restore before every
  // capture removes what it restores): it may hold the user's real values, so
  // it is kept aside rather than overwritten with this capture.
  try {
    if (GetFileAttributesW(SmhnrBackupPath().c_str()) != INVALID_FILE_ATTRIBUTES) {
      if (auto name = SetFileAside(SmhnrBackupPath())) {
        TunnelLog::Write("dns-guard: kept unrestored SMHNR backup aside as " + morvane::WideToUtf8(*name));
      }
    }
  } catch (const std::exception&) {
  }
  // The earlier values reach the disk before either value changes: a process
  // that dies from here on leaves what puts them back.
  if (!g_smhnr_backup.WriteFile()) {
    g_smhnr_backup = SmhnrBackup{};
    TunnelLog::Write("dns-guard: WARNING SMHNR backup could not be written; DNS-client policy left unchanged");
    return;
  }
  Disable(kSmhnrPolicyKey, kSmhnrValueName);
  if (afterFirstValue) afterFirstValue();
  Disable(kParallelDnsKey, kParallelDnsValueName);
  TunnelLog::Write("dns-guard: SMHNR / parallel DNS disabled for tunnel session");
}

void RestoreSmhnrPolicy() {
  std::lock_guard<std::mutex> lock(g_smhnr_mutex);
  if (g_smhnr_backup.captured_) {
    g_smhnr_backup.Restore();
    g_smhnr_backup = SmhnrBackup{};
    DeleteSmhnrBackupFile();
    TunnelLog::Write("dns-guard: SMHNR policy restored");
    return;
  }
  // The values of a session that still runs in another process are its own.
  if (RecordsHeldByAnotherLiveProcess()) return;
  SmhnrBackup fromDisk;
  if (!ReadSmhnrBackupFile(&fromDisk)) return;
  fromDisk.Restore();
  DeleteSmhnrBackupFile();
  TunnelLog::Write("dns-guard: SMHNR policy restored from disk backup");
}
