#include "service/pipe_server.h"

#include <sddl.h>

#include <cstdint>
#include <string>
#include <thread>

#include "engine/common/win_handle.h"
#include "engine/log/tunnel_log.h"
#include "ipc/pipe_framing.h"
#include "ipc/pipe_protocol.h"
#include "service/caller_check.h"
#include "service/dispatcher.h"
#include "service/owner_watch.h"
#include "service/reject_throttle.h"

namespace ipc = morvane::ipc;
using morvane::UniqueHandle;

// The deny entry for network logons comes first, as a DACL's order asks.
// Users get generic read and write without FILE_CREATE_PIPE_INSTANCE (0x4):
// no user may add an instance of this name beside the service's.
const wchar_t kPipeSecurityDescriptor[] =
    L"O:SYG:SYD:(D;;GA;;;NU)(A;;GA;;;SY)(A;;0x12019b;;;BU)(A;;0x12019b;;;AU)";

namespace {

constexpr DWORD kPipeBufferBytes = 0x100000;
constexpr DWORD kConnectSliceMs = 400;

std::atomic<int> g_owner_watch_started{0};

HANDLE CreatePipeInstance() {
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  const bool haveDescriptor = ConvertStringSecurityDescriptorToSecurityDescriptorW(
                                  kPipeSecurityDescriptor, SDDL_REVISION_1, &descriptor, nullptr) != FALSE;
  SECURITY_ATTRIBUTES attributes{};
  attributes.nLength = sizeof(attributes);
  attributes.lpSecurityDescriptor = descriptor;
  attributes.bInheritHandle = FALSE;
  HANDLE pipe = CreateNamedPipeW(ipc::kPipeName,
                                 PIPE_ACCESS_DUPLEX | FILE_FLAG_FIRST_PIPE_INSTANCE | FILE_FLAG_OVERLAPPED,
                                 PIPE_TYPE_BYTE | PIPE_READMODE_BYTE | PIPE_WAIT | PIPE_REJECT_REMOTE_CLIENTS,
                                 1, kPipeBufferBytes, kPipeBufferBytes, 0,
                                 haveDescriptor ? &attributes : nullptr);
  const DWORD err = GetLastError();
  if (descriptor) LocalFree(descriptor);
  SetLastError(err);
  return pipe;
}

enum class ConnectResult { kConnected, kFailed, kStopped };

ConnectResult WaitForClient(HANDLE pipe, HANDLE event, const std::atomic<bool>* stop) {
  OVERLAPPED overlapped{};
  overlapped.hEvent = event;
  ResetEvent(event);  // the event serves every connect of the instance
  if (ConnectNamedPipe(pipe, &overlapped)) return ConnectResult::kConnected;
  const DWORD err = GetLastError();
  if (err == ERROR_PIPE_CONNECTED) return ConnectResult::kConnected;
  if (err != ERROR_IO_PENDING) return ConnectResult::kFailed;
  for (;;) {
    if (WaitForSingleObject(event, kConnectSliceMs) == WAIT_OBJECT_0) break;
    if (stop && stop->load()) {
      CancelIoEx(pipe, &overlapped);
      WaitForSingleObject(event, INFINITE);
      return ConnectResult::kStopped;
    }
  }
  DWORD ignored = 0;
  return GetOverlappedResult(pipe, &overlapped, &ignored, FALSE) ? ConnectResult::kConnected
                                                                  : ConnectResult::kFailed;
}

// The end of a connection that got a reply: the client closes its end once
// it has read the reply. A client that does neither within about a second
// (hung, suspended) is disconnected rather than holding the one pipe thread;
// the framing logs that wait's time-out with its limit.
void AwaitClientDone(HANDLE pipe) { ipc::PipeAwaitClose(pipe, ipc::kServerCloseWaitMs); }

void EndConnection(HANDLE pipe, HANDLE* caller, bool replied) {
  if (*caller) {
    CloseHandle(*caller);
    *caller = nullptr;
  }
  if (replied) AwaitClientDone(pipe);
  DisconnectNamedPipe(pipe);
}

// The length and the text in one write: a client read that is already
// waiting then receives the whole reply at once, even when the client's
// thread does not run again before the disconnect discards what is unread.
bool WriteReply(HANDLE pipe, const std::string& reply) {
  unsigned char word[4];
  ipc::EncodeU32(static_cast<uint32_t>(reply.size()), word);
  std::string framed(reinterpret_cast<const char*>(word), sizeof(word));
  framed += reply;
  return ipc::PipeWriteExact(pipe, framed.data(), static_cast<unsigned long>(framed.size()),
                             ipc::kServerTransferTimeoutMs);
}

}  // namespace

void HandlePipeClient(HANDLE pipe) {
  // Both limits count from the connect, however the bytes arrive: a client
  // that trickles its request is dropped 8 s after its connect at the latest.
  const ipc::PipeDeadline wordDeadline = ipc::PipeDeadlineFromNow(ipc::kServerCommandTimeoutMs);
  const ipc::PipeDeadline requestDeadline = ipc::PipeDeadlineFromNow(ipc::kServerRequestTimeoutMs);
  HANDLE caller = nullptr;
  if (!VerifyPipeClient(pipe, &caller)) {
    DisconnectNamedPipe(pipe);
    // The instance stays ours through the pause: the next caller finds the
    // pipe busy and waits for it.
    ApplyRejectThrottle();
    return;
  }
  unsigned char word[4] = {};
  if (!ipc::PipeReadExactBy(pipe, word, sizeof(word), wordDeadline) ||
      !RecheckPipeClient(&caller)) {
    EndConnection(pipe, &caller, false);
    return;
  }
  const uint32_t command = ipc::DecodeU32(word);
  if (command != static_cast<uint32_t>(ipc::Command::Status)) {
    TunnelLog::Write("IPC server command " + std::to_string(command) + " received");
  }
  std::string payload;
  if (!ipc::PipeReadMessageBy(pipe, &payload, requestDeadline)) {
    EndConnection(pipe, &caller, false);
    return;
  }
  std::string reply;
  // The process held must be the pipe's own client, checked once the whole
  // request is in: whoever wrote it is the pipe's client, and the held
  // process's rights are about to be used for it.
  const CallerVerdict verdict = ConfirmPipeCaller(pipe, caller);
  if (verdict != CallerVerdict::kConfirmed) {
    const bool refused = WriteReply(pipe, CallerRefusalReply(verdict));
    EndConnection(pipe, &caller, refused);
    return;
  }
  DispatchCommand(command, payload, caller, &reply);
  switch (OwnerActionFor(command, reply)) {
    case OwnerAction::kRegister: RegisterOwner(caller); break;
    case OwnerAction::kClear: ClearOwner(); break;
    case OwnerAction::kNone: break;
  }
  const bool replied = WriteReply(pipe, reply);
  EndConnection(pipe, &caller, replied);
}

void RunPipeServer(const std::atomic<bool>* stop) {
  int expected = 0;
  if (g_owner_watch_started.compare_exchange_strong(expected, 1)) {
    std::thread(OwnerWatchThreadProc, stop).detach();
  }
  // The one instance, made once and kept until the server returns: between
  // two connections it is disconnected and listened on again, never closed,
  // so the name is never free for another program to take.
  UniqueHandle pipe;
  UniqueHandle event;
  while (!(stop && stop->load())) {
    if (!pipe) {
      HANDLE created = CreatePipeInstance();
      if (created == INVALID_HANDLE_VALUE) {
        const DWORD err = GetLastError();
        std::string line = "CreateNamedPipe failed: " + std::to_string(err);
        if (err == ERROR_ACCESS_DENIED) line += " (pipe name squatted — waiting)";
        TunnelLog::Write(line);
        Sleep(500);
        continue;
      }
      pipe.reset(created);
    }
    if (!event) {
      event.reset(CreateEventW(nullptr, TRUE, FALSE, nullptr));
      if (!event) {
        Sleep(100);
        continue;
      }
    }
    const ConnectResult connected = WaitForClient(pipe.get(), event.get(), stop);
    if (connected == ConnectResult::kStopped) return;
    if (connected == ConnectResult::kFailed) {
      // A client that came and went before the listen (ERROR_NO_DATA) leaves
      // the instance to be disconnected before it can listen again.
      DisconnectNamedPipe(pipe.get());
      Sleep(100);
      continue;
    }
    HandlePipeClient(pipe.get());
  }
}

void WakePipeServer() {
  for (int attempt = 0; attempt < 20; ++attempt) {
    HANDLE h = CreateFileW(ipc::kPipeName, ipc::kPipeClientAccess, 0, nullptr, OPEN_EXISTING,
                           FILE_FLAG_OVERLAPPED, nullptr);
    if (h != INVALID_HANDLE_VALUE) {
      CloseHandle(h);
      return;
    }
    if (GetLastError() == ERROR_PIPE_BUSY) return;
    Sleep(50);
  }
}
