#include "engine/records/record_owner.h"

#include <sddl.h>

#include <exception>
#include <mutex>

#include "engine/common/win_handle.h"
#include "engine/records/backup_store.h"
#include "engine/records/process_identity.h"

namespace {

constexpr size_t kMaxOwnerBytes = 256;
// How long a claim waits for another process's claim to finish (a few
// file operations).
constexpr DWORD kOwnerLockWaitMs = 3000;

// Every read-modify-write of the owner file in this process.
std::mutex g_owner_mutex;

std::wstring OwnerLockPath() { return (MorvaneDataFolder() / L"restore_owner.lock").wstring(); }

morvane::UniqueHandle OpenOwnerLock() {
  // The records' own rights: no other account may open it, so none can hold it.
  return CreateWithBackupRights(OwnerLockPath(), GENERIC_READ | GENERIC_WRITE | DELETE, 0, OPEN_ALWAYS,
                                FILE_ATTRIBUTE_NORMAL | FILE_FLAG_DELETE_ON_CLOSE | FILE_FLAG_OPEN_REPARSE_POINT);
}

// The claim's lock across processes: "restore_owner.lock" beside the
// records, opened with no sharing, gone when its handle closes. Held while
// the owner file is read, decided on and replaced or removed.
class OwnerFileLock {
 public:
  OwnerFileLock() {
    for (DWORD waited = 0;; waited += 10) {
      handle_ = OpenOwnerLock();
      if (handle_) return;
      const DWORD err = GetLastError();
      // Held, or going (a file whose delete is pending refuses every open):
      // another claim is at work. Refused where no lock file stands: this
      // process may not write here at all.
      const bool busy = err == ERROR_SHARING_VIOLATION ||
                        (err == ERROR_ACCESS_DENIED &&
                         GetFileAttributesW(OwnerLockPath().c_str()) == INVALID_FILE_ATTRIBUTES &&
                         GetLastError() == ERROR_ACCESS_DENIED);
      if (!busy || waited >= kOwnerLockWaitMs) return;
      Sleep(10);
    }
  }
  bool held() const { return static_cast<bool>(handle_); }

 private:
  morvane::UniqueHandle handle_;
};

RecordOwner Self() {
  RecordOwner self;
  self.pid = GetCurrentProcessId();
  self.started = morvane::CurrentProcessStartTime();
  return self;
}

bool ReadOwnerLocked(RecordOwner* out) {
  std::string bytes;
  if (ReadSmallFile(GetRecordOwnerPath(), kMaxOwnerBytes, &bytes) != ReadFileResult::kRead) return false;
  return BackupFolderTrusted() && ParseRecordOwner(bytes, out);
}

}  // namespace

std::string FormatRecordOwner(const RecordOwner& owner) {
  return "v1\n" + std::to_string(owner.pid) + "\n" + std::to_string(owner.started) + "\n";
}

bool ParseRecordOwner(const std::string& bytes, RecordOwner* out) {
  std::string lines[3];
  size_t at = 0;
  for (std::string& line : lines) {
    const size_t nl = bytes.find('\n', at);
    if (nl == std::string::npos) return false;
    line = bytes.substr(at, nl - at);
    at = nl + 1;
  }
  uint64_t pid = 0, started = 0;
  if (at != bytes.size() || lines[0] != "v1" || !morvane::ParseRecordNumber(lines[1], 0xFFFFFFFFull, &pid) ||
      !morvane::ParseRecordNumber(lines[2], ~0ull, &started) || pid == 0) {
    return false;
  }
  out->pid = static_cast<DWORD>(pid);
  out->started = started;
  return true;
}

OwnerClaimStep DecideOwnerClaim(const RecordOwner* found, bool foundAlive, const RecordOwner& self) {
  if (found && found->pid == self.pid && found->started == self.started && self.started != 0) {
    return OwnerClaimStep::kAlreadyOurs;
  }
  if (found && foundAlive) return OwnerClaimStep::kRefuse;
  if (self.started == 0) return OwnerClaimStep::kCannotName;
  return OwnerClaimStep::kWrite;
}

bool StartupRecoveryMayAct(RecordOwnerState owner, bool hostedByService) {
  switch (owner) {
    case RecordOwnerState::kNone:
      return hostedByService;
    case RecordOwnerState::kSelf:
    case RecordOwnerState::kDead:
      return true;
    case RecordOwnerState::kAlive:
      return false;
  }
  return false;
}

std::wstring GetRecordOwnerPath() { return (MorvaneDataFolder() / L"restore_owner.v1").wstring(); }

RecordOwnerState CurrentRecordOwner(DWORD* pid) {
  if (pid) *pid = 0;
  try {
    RecordOwner owner;
    {
      std::lock_guard<std::mutex> lock(g_owner_mutex);
      if (!ReadOwnerLocked(&owner)) return RecordOwnerState::kNone;
    }
    if (pid) *pid = owner.pid;
    const RecordOwner self = Self();
    if (owner.pid == self.pid && owner.started == self.started) return RecordOwnerState::kSelf;
    return morvane::ProcessAlive(owner.pid, owner.started) ? RecordOwnerState::kAlive : RecordOwnerState::kDead;
  } catch (const std::exception&) {
    return RecordOwnerState::kNone;
  }
}

bool RecordsHeldByAnotherLiveProcess() { return CurrentRecordOwner() == RecordOwnerState::kAlive; }

bool ClaimRecordOwnership(DWORD* holder) {
  if (holder) *holder = 0;
  try {
    std::lock_guard<std::mutex> lock(g_owner_mutex);
    const RecordOwner self = Self();
    RecordOwner owner;
    // The cheap answer of a session that holds the records already.
    if (ReadOwnerLocked(&owner) && DecideOwnerClaim(&owner, true, self) == OwnerClaimStep::kAlreadyOurs) return true;
    if (!EnsureBackupFolder()) return false;
    OwnerFileLock fileLock;
    if (!fileLock.held()) return false;
    const bool found = ReadOwnerLocked(&owner);
    const bool alive = found && morvane::ProcessAlive(owner.pid, owner.started);
    switch (DecideOwnerClaim(found ? &owner : nullptr, alive, self)) {
      case OwnerClaimStep::kAlreadyOurs:
        return true;
      case OwnerClaimStep::kRefuse:
        if (holder) *holder = owner.pid;
        return false;
      case OwnerClaimStep::kWrite:
        if (WriteFileAtomically(GetRecordOwnerPath(), FormatRecordOwner(self))) return true;
        break;
      case OwnerClaimStep::kCannotName:
        break;
    }
    DeleteFileW(GetRecordOwnerPath().c_str());
    return false;
  } catch (const std::exception&) {
    return false;
  }
}

void ForgetRecordOwnerWhenNoRecordLeft(bool (*anyRecordLeft)()) {
  const RecordOwnerState seen = CurrentRecordOwner();
  if (seen != RecordOwnerState::kDead && seen != RecordOwnerState::kSelf) return;
  try {
    std::lock_guard<std::mutex> lock(g_owner_mutex);
    OwnerFileLock fileLock;
    if (!fileLock.held()) return;
    // Asked again under the locks: a process that claimed the file of a dead
    // writer meanwhile keeps it.
    RecordOwner owner;
    if (!ReadOwnerLocked(&owner)) return;
    const RecordOwner self = Self();
    const bool ours = owner.pid == self.pid && owner.started == self.started;
    if (!ours && morvane::ProcessAlive(owner.pid, owner.started)) return;
    if (anyRecordLeft()) return;
    DeleteFileW(GetRecordOwnerPath().c_str());
  } catch (const std::exception&) {
  }
}
