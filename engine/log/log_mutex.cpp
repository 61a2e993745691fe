// The log mutex "Local\\Morvane_TunnelLog", which orders the processes that
// write tunnel.log: its handle, kept by the process, and the bounded wait for it.
#include <windows.h>
#include <aclapi.h>

#include <atomic>

#include "engine/common/kept_handle.h"
#include "engine/common/morvane_folder.h"
#include "engine/common/win_handle.h"
#include "engine/log/log_counters.h"
#include "engine/log/tunnel_log.h"

namespace TunnelLog {

namespace {

const wchar_t kMutexName[] = L"Local\\Morvane_TunnelLog";

// Set when a wait for the log mutex ran out: somebody holds it far longer
// than one line. Cleared when the mutex is got again.
std::atomic<bool> g_mutex_contested{false};
// A test's bound of the mutex wait (0: none).
std::atomic<DWORD> g_mutex_wait_override{0};

// The wait for the log mutex of this process, set when the handle is opened.
std::atomic<DWORD> g_mutex_wait_ms{kLockWaitMs};

// The account of this process and the owner it gives new objects.
struct ProcessSids {
  ProcessSids() {
    HANDLE raw = nullptr;
    if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &raw)) return;
    morvane::UniqueHandle token(raw);
    DWORD size = 0;
    if (GetTokenInformation(token.get(), TokenUser, userBuf, sizeof(userBuf), &size))
      user = reinterpret_cast<TOKEN_USER*>(userBuf)->User.Sid;
    if (GetTokenInformation(token.get(), TokenOwner, ownerBuf, sizeof(ownerBuf), &size))
      owner = reinterpret_cast<TOKEN_OWNER*>(ownerBuf)->Owner;
  }
  PSID user = nullptr;
  PSID owner = nullptr;
  alignas(TOKEN_USER) BYTE userBuf[sizeof(TOKEN_USER) + SECURITY_MAX_SID_SIZE] = {};
  alignas(TOKEN_OWNER) BYTE ownerBuf[sizeof(TOKEN_OWNER) + SECURITY_MAX_SID_SIZE] = {};
};

}  // namespace

// A mutex made here names its owner explicitly: the token's default owner, as
// Windows would give it anyway (Wine records none otherwise); the DACL is the
// token's default. Also decides this process's wait for it from its owner.
HANDLE OpenLogMutex() {
  ProcessSids sids;
  SECURITY_DESCRIPTOR sd;
  SECURITY_ATTRIBUTES sa{sizeof(sa), nullptr, FALSE};
  if (sids.owner && InitializeSecurityDescriptor(&sd, SECURITY_DESCRIPTOR_REVISION) &&
      SetSecurityDescriptorOwner(&sd, sids.owner, FALSE))
    sa.lpSecurityDescriptor = &sd;
  HANDLE m = CreateMutexW(sa.lpSecurityDescriptor ? &sa : nullptr, FALSE, kMutexName);
  if (!m && sa.lpSecurityDescriptor) m = CreateMutexW(nullptr, FALSE, kMutexName);
  if (!m) return nullptr;
  PSID owner = nullptr;
  morvane::UniqueLocal<PSECURITY_DESCRIPTOR> found;
  if (GetSecurityInfo(m, SE_KERNEL_OBJECT, OWNER_SECURITY_INFORMATION, &owner, nullptr, nullptr,
                      nullptr, found.out()) != ERROR_SUCCESS)
    owner = nullptr;
  g_mutex_wait_ms = LogMutexWaitFor(owner, sids.user, sids.owner);
  return m;
}

namespace {

// The process's handle of the log mutex, opened on first use and kept open:
// each line still waits for the mutex, only the name lookup is not repeated.
// Null while the mutex cannot be created; the next line tries again.
HANDLE LogMutexHandle() {
  static std::atomic<HANDLE> cached{nullptr};
  return morvane::KeepFirstHandle(cached, OpenLogMutex, CloseHandle);
}

}  // namespace

DWORD LogMutexWaitFor(PSID mutexOwner, PSID processUser, PSID processDefaultOwner) {
  auto same = [mutexOwner](PSID sid) {
    return mutexOwner && sid && IsValidSid(mutexOwner) && IsValidSid(sid) &&
           EqualSid(mutexOwner, sid);
  };
  bool ours = morvane::IsTrustedOwnerSid(mutexOwner) || same(processUser) || same(processDefaultOwner);
  return ours ? kOwnMutexWaitMs : kLockWaitMs;
}

MutexGuard::MutexGuard() {
  handle_ = LogMutexHandle();
  if (handle_) {
    const DWORD override = g_mutex_wait_override;
    const DWORD wait = g_mutex_contested ? 0 : (override ? override : g_mutex_wait_ms.load());
    if (wait) ++g_counters.mutexWaits;
    DWORD w = WaitForSingleObject(handle_, wait);
    if (w == WAIT_OBJECT_0 || w == WAIT_ABANDONED) {
      g_mutex_contested = false;
    } else {
      if (w == WAIT_TIMEOUT) {
        if (wait) ++g_counters.mutexTimeouts;
        g_mutex_contested = true;
      }
      handle_ = nullptr;
    }
  }
}

void SetMutexWaitForTesting(DWORD ms) { g_mutex_wait_override = ms; }

MutexGuard::~MutexGuard() {
  if (handle_) ReleaseMutex(handle_);
}

}  // namespace TunnelLog
