#include "engine/records/record_owner.h"

#include <exception>
#include <mutex>

#include "engine/records/backup_store.h"
#include "engine/records/process_identity.h"

namespace {

constexpr size_t kMaxOwnerBytes = 256;

// Every read-modify-write of the owner file in this process.
std::mutex g_owner_mutex;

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

bool ClaimRecordOwnership() {
  try {
    std::lock_guard<std::mutex> lock(g_owner_mutex);
    const RecordOwner self = Self();
    RecordOwner owner;
    if (ReadOwnerLocked(&owner) && owner.pid == self.pid && owner.started == self.started) return true;
    if (self.started != 0 && EnsureBackupFolder() &&
        WriteFileAtomically(GetRecordOwnerPath(), FormatRecordOwner(self))) {
      return true;
    }
    DeleteFileW(GetRecordOwnerPath().c_str());
    return false;
  } catch (const std::exception&) {
    return false;
  }
}

void ForgetRecordOwnerWhenNoRecordLeft(bool (*anyRecordLeft)()) {
  const RecordOwnerState owner = CurrentRecordOwner();
  if (owner != RecordOwnerState::kDead && owner != RecordOwnerState::kSelf) return;
  if (anyRecordLeft()) return;
  try {
    std::lock_guard<std::mutex> lock(g_owner_mutex);
    DeleteFileW(GetRecordOwnerPath().c_str());
  } catch (const std::exception&) {
  }
}
