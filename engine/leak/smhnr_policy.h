// The DNS-client policy switch of a tunnel session: smart multi-homed name
// resolution and parallel A/AAAA queries are switched off through two
// registry values, and put back as they were afterwards, also after a crash
// through "smhnr_restore.v1".
#pragma once

#include <cstdint>
#include <functional>
#include <string>

struct SmhnrBackup {
  bool captured_ = false;
  bool smhnr_existed_ = false;
  uint32_t smhnr_value_ = 0;
  bool parallel_existed_ = false;
  uint32_t parallel_value_ = 0;

  // Puts both values back: the earlier value where one existed, else deletes it.
  void Restore() const;
  // Writes the record to the backup file (a record without a capture removes
  // it); true when the file now holds the record.
  bool WriteFile() const;
};

bool operator==(const SmhnrBackup& a, const SmhnrBackup& b);

// The file's bytes for a record, and their reading (false: not a v1 file).
std::string FormatSmhnrBackup(const SmhnrBackup& b);
bool ParseSmhnrBackup(const std::string& bytes, SmhnrBackup* out);

// Captures both values, records the capture in memory and in the file and
// then sets both to 1 for the session. When the file cannot be written
// nothing is changed (and nothing captured). `afterFirstValue` runs between
// the two changes (tests end the process there).
void DisableSmhnrForSession(const std::function<void()>& afterFirstValue = nullptr);

// Puts both values back from this process's capture or, without one, from the file.
void RestoreSmhnrPolicy();

bool ReadSmhnrBackupFile(SmhnrBackup* out);
void DeleteSmhnrBackupFile();
std::wstring SmhnrBackupPath();

// The registry locations of the two values.
extern const wchar_t kSmhnrPolicyKey[];       // under HKEY_LOCAL_MACHINE
extern const wchar_t kSmhnrValueName[];
extern const wchar_t kParallelDnsKey[];       // under HKEY_LOCAL_MACHINE
extern const wchar_t kParallelDnsValueName[];
