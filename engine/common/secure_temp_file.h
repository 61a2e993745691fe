// Temporary files that hold secrets for a child process (configurations with
// server credentials), in a subfolder of the process's temporary folder that
// only the owner, SYSTEM and Administrators may enter.
//
// The subfolder is created with a protected DACL; an existing one is used only
// when it is a real folder (no reparse point) owned by the current account,
// SYSTEM or Administrators, and its DACL is then set again; otherwise a new,
// uniquely named folder takes its place. Each file is created
// new under a unique name and, while its SecureTempFile lives, held open without
// delete sharing, so that a sweep of leftovers (by this or another process)
// passes over it.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>

namespace morvane {

// "<prefix><ms><suffix>", the ms in decimal.
std::string TempFileName(const std::string& prefix, uint64_t ms, const std::string& suffix);

// True when `name` is "<prefix><digits><suffix>" with at least one digit.
bool IsTempFileName(const std::string& name, const std::string& prefix,
                    const std::string& suffix);

// The folder's DACL in SDDL: full control for the account SID given, SYSTEM and
// Administrators, inherited by files and subfolders, not inheriting from above.
std::string ProtectedFolderSddl(const std::string& accountSid);

// A file's DACL in SDDL: the folder's entries, and when `readerSid` is given
// one more that lets that account read the file (FILE_GENERIC_READ) and
// nothing else: the user whose Xray reads a configuration the service wrote.
std::string TempFileSddl(const std::string& accountSid, const std::string& readerSid);

// Whether an existing folder may be used: a plain folder (no reparse point)
// owned by SYSTEM, Administrators or the account itself. `attributes` are
// the folder's file attributes.
bool TempFolderIsOurs(const std::string& ownerSid, const std::string& accountSid,
                      unsigned long attributes);

// Creates (or checks and re-protects) <temp>\<subfolder>. When that name is
// taken by something that is not ours (another account's folder, a link, a
// file), the process uses a new folder "<subfolder>-<random>" instead, made
// with the same protection, and leaves the other one alone. False with a
// reason when no folder can be made safe.
bool EnsureProtectedTempFolder(const std::wstring& subfolder, std::filesystem::path* folder,
                               std::string* error);

// The owner of an open folder as SID text; empty when unknown. Tests may
// replace the query (Wine reports every owner as the current account);
// nullptr restores the real one.
using FolderOwnerQuery = std::string (*)(void* folderHandle);
void SetFolderOwnerQueryForTesting(FolderOwnerQuery query);

// Deletes the "<prefix><digits><suffix>" files that nobody holds in the folder
// EnsureProtectedTempFolder gives (never in a folder that is not ours);
// returns how many went. Files of live SecureTempFile objects stay.
int SweepTempLeftovers(const std::wstring& subfolder, const std::string& prefix,
                       const std::string& suffix);

// Test set-up only: called with each file's path and the security
// descriptor it was created with, once the file is written. Wine keeps no
// DACL of a file to read back, so a test learns it here. nullptr: none.
using TempFileCreationObserver = void (*)(const std::filesystem::path& path, void* securityDescriptor);
void SetTempFileCreationObserverForTesting(TempFileCreationObserver observer);

class SecureTempFile {
 public:
  SecureTempFile() = default;
  ~SecureTempFile();
  SecureTempFile(SecureTempFile&& other) noexcept;
  SecureTempFile& operator=(SecureTempFile&& other) noexcept;
  SecureTempFile(const SecureTempFile&) = delete;
  SecureTempFile& operator=(const SecureTempFile&) = delete;

  // Writes `content` to a new file "<prefix><ms><suffix>" in the protected
  // subfolder (ms = milliseconds since 1970, raised by one until the name is
  // free). Replaces (and removes) whatever this object held before.
  // `readerSid`, when not empty: an account that may read the file
  // (TempFileSddl).
  bool Create(const std::wstring& subfolder, const std::string& prefix, const std::string& suffix,
              const std::string& content, std::string* error,
              const std::string& readerSid = std::string());

  const std::filesystem::path& path() const { return path_; }
  bool held() const { return guard_ != nullptr; }

  // Lets go of the file and deletes it; true when it is gone. Safe to repeat.
  bool Remove();

 private:
  void* guard_ = nullptr;  // the open handle that keeps sweeps away
  std::filesystem::path path_;
};

}  // namespace morvane
