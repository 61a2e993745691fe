#include <windows.h>

#include <atomic>
#include <string>

#include "engine/common/kept_handle.h"
#include "engine/common/win_handle.h"
#include "engine/log/tunnel_log.h"
#include "ipc/client_internal.h"
#include "ipc/pipe_framing.h"
#include "ipc/pipe_protocol.h"
#include "ipc/vpn_ipc_client.h"

namespace morvane::ipc {
namespace {

struct RequestParams {
  const char* word;
  DWORD mutexWaitMs;
  DWORD pipeWaitMs;
  DWORD chunkTimeoutMs;
  bool logSuccess;
};

RequestParams ParamsFor(Command command) {
  switch (command) {
    case Command::Ping:
      return {"ping", 3000, 2500, 5000, true};
    case Command::Start:
      return {"start", 6000, 2500, 10000, true};
    case Command::Stop:
      return {"stop", 7000, 6000, 15000, true};
    case Command::Status:
      return {"status", 3000, 2500, 5000, false};
  }
  return {"unknown", 3000, 2500, 5000, true};
}

// The process's handle of the session-wide client mutex, created on first
// use and kept open: every request still waits for it and releases it, only
// the name lookup is not repeated. Null while the mutex cannot be created;
// the next request tries again.
HANDLE IpcClientMutexHandle() {
  static std::atomic<HANDLE> cached{nullptr};
  return morvane::KeepFirstHandle(
      cached, [] { return CreateMutexW(nullptr, FALSE, kIpcClientMutexName); }, CloseHandle);
}

// Holds the session-wide client mutex for the length of one request.
class IpcClientMutexGuard {
 public:
  explicit IpcClientMutexGuard(DWORD waitMs) : mutex_(IpcClientMutexHandle()) {
    if (mutex_) {
      DWORD w = WaitForSingleObject(mutex_, waitMs);
      acquired_ = w == WAIT_OBJECT_0 || w == WAIT_ABANDONED;
    }
  }
  ~IpcClientMutexGuard() {
    if (acquired_) ReleaseMutex(mutex_);
  }
  IpcClientMutexGuard(const IpcClientMutexGuard&) = delete;
  IpcClientMutexGuard& operator=(const IpcClientMutexGuard&) = delete;
  bool acquired() const { return acquired_; }

 private:
  HANDLE mutex_;
  bool acquired_ = false;
};

void SetError(std::string* error, const std::string& text) {
  if (error) *error = text;
}

bool BeginsWithOk(const std::string& reply) { return reply.size() >= 2 && reply.compare(0, 2, "OK") == 0; }

// A request as it goes on the wire: the command word, the payload length
// and the payload.
std::string RequestHeader(Command command, std::uint32_t length) {
  unsigned char words[8];
  EncodeU32(static_cast<std::uint32_t>(command), words);
  EncodeU32(length, words + 4);
  return std::string(reinterpret_cast<const char*>(words), sizeof(words));
}

// Requests up to this size leave in one write, so the server finds the whole
// request waiting instead of being woken once for each part.
constexpr std::size_t kOneWriteRequestBytes = 0x10000;

bool WriteRequest(HANDLE pipe, Command command, const std::string& payload, DWORD timeoutMs) {
  const DWORD length = static_cast<DWORD>(payload.size());
  std::string header = RequestHeader(command, length);
  if (payload.size() <= kOneWriteRequestBytes) {
    header += payload;
    return PipeWriteExact(pipe, header.data(), static_cast<DWORD>(header.size()), timeoutMs);
  }
  return PipeWriteExact(pipe, header.data(), static_cast<DWORD>(header.size()), timeoutMs) &&
         PipeWriteExact(pipe, payload.data(), length, timeoutMs);
}

std::atomic<detail::PipeOpenObserver> g_pipe_open_observer{nullptr};

// Identification level only: the server may learn who calls, never act as the caller.
HANDLE CreatePipeClientHandle() {
  HANDLE pipe = CreateFileW(kPipeName, kPipeClientAccess, 0, nullptr, OPEN_EXISTING,
                            FILE_FLAG_OVERLAPPED | SECURITY_SQOS_PRESENT | SECURITY_IDENTIFICATION, nullptr);
  detail::PipeOpenObserver observer = g_pipe_open_observer.load();
  if (observer && pipe != INVALID_HANDLE_VALUE) observer(pipe);
  return pipe;
}

// While the pipe has no instance at all (a service that is still starting,
// or a server that lets its instance go between connections), the next try
// waits this long: such a gap is mostly far shorter than a millisecond.
DWORD NoInstancePauseMs(int round, ULONGLONG elapsedMs) {
  if (round < 50) return 0;
  return elapsedMs < 50 ? 1 : 10;
}

// A pipe without any instance for this long makes the client ask the service
// manager whether one can still come, and again at this interval.
constexpr ULONGLONG kServiceCheckAfterMs = 50;
constexpr ULONGLONG kServiceCheckEveryMs = 500;

// Opens the pipe within the command's whole wait. The service keeps its one
// instance for its whole life, and WaitNamedPipeW waits while that instance
// is busy (another request, the server's reject pause); a pipe with no
// instance yet makes WaitNamedPipeW fail at once instead of waiting
// (ERROR_FILE_NOT_FOUND on Windows, 676 under Wine); another
// client, of this session or another, may hold the one instance, or take the
// one the wait saw free. Only a pipe that offered no instance in all that
// time counts as dead (NotResponding); a busy one is a busy service.
bool OpenPipe(const RequestParams& params, UniqueHandle* pipe, std::string* error,
              RequestFailure* failure) {
  const std::string word = params.word;
  // A free instance is usually there already; only without one the wait below is needed.
  pipe->reset(CreatePipeClientHandle());
  if (*pipe) return true;
  DWORD err = GetLastError();
  const ULONGLONG begin = GetTickCount64();
  bool sawInstance = false;
  bool waitFailed = false;
  DWORD waitErr = 0;
  int noInstanceRounds = 0;
  ULONGLONG nextServiceCheck = kServiceCheckAfterMs;
  for (;;) {
    if (err == ERROR_PIPE_BUSY) {
      sawInstance = true;
    } else if (err != ERROR_FILE_NOT_FOUND) {
      break;  // refused outright (access denied, for one): waiting does not change it
    }
    const ULONGLONG elapsed = GetTickCount64() - begin;
    if (elapsed >= params.pipeWaitMs) break;
    if (WaitNamedPipeW(kPipeName, static_cast<DWORD>(params.pipeWaitMs - elapsed))) {
      waitFailed = false;
      sawInstance = true;
    } else {
      waitFailed = true;
      waitErr = GetLastError();
      const ULONGLONG now = GetTickCount64() - begin;
      if (now >= params.pipeWaitMs) break;
      if (!sawInstance && now >= nextServiceCheck) {
        if (!TunnelServiceMayServePipe()) break;
        nextServiceCheck = now + kServiceCheckEveryMs;
      }
      Sleep(NoInstancePauseMs(noInstanceRounds++, now));
    }
    pipe->reset(CreatePipeClientHandle());
    if (*pipe) return true;
    err = GetLastError();
  }
  // Still without an instance of our own when the waiting ended (rather than refused).
  const bool noInstance = err == ERROR_FILE_NOT_FOUND || err == ERROR_PIPE_BUSY;
  *failure = !noInstance ? RequestFailure::ConnectFailed
             : sawInstance ? RequestFailure::InstanceBusy
                           : RequestFailure::NotResponding;
  if (noInstance && waitFailed) {
    TunnelLog::Write("IPC client " + word + " WaitNamedPipe failed: " + std::to_string(waitErr));
    SetError(error, "Morvane tunnel service is not responding.");
    return false;
  }
  TunnelLog::Write("IPC client " + word + " CreateFile failed: " + std::to_string(err));
  SetError(error, "Cannot connect to Morvane tunnel service (error " + std::to_string(err) + ").");
  return false;
}

}  // namespace

void detail::SetPipeOpenObserverForTesting(PipeOpenObserver observer) { g_pipe_open_observer.store(observer); }

bool VpnIpcClient::SendRequest(Command command, const std::string& payload, std::string* reply,
                               std::string* error, RequestFailure* failure) {
  RequestFailure localFailure = RequestFailure::None;
  if (!failure) failure = &localFailure;
  *failure = RequestFailure::None;
  const RequestParams params = ParamsFor(command);
  const std::string word = params.word;

  IpcClientMutexGuard guard(params.mutexWaitMs);
  if (!guard.acquired()) {
    *failure = RequestFailure::Busy;
    SetError(error, "Tunnel service IPC is busy.");
    return false;
  }

  if (command == Command::Start) {
    TunnelLog::Write("IPC client start request (payload bytes=" + std::to_string(payload.size()) + ")");
  } else if (command != Command::Status) {
    TunnelLog::Write("IPC client " + word + " request");
  }

  UniqueHandle pipe;
  if (!OpenPipe(params, &pipe, error, failure)) return false;

  // Nothing of the request is written before the server has proved to be the service.
  if (!PipeServerIsTrustedTunnelService(pipe.get())) {
    TunnelLog::Write("IPC client " + word + " rejected: pipe server is not the MorvaneTunnel service");
    *failure = RequestFailure::Untrusted;
    SetError(error, "Tunnel service identity check failed.");
    return false;
  }

  // A client's pipe handle starts in byte read mode, which is what the reply
  // read needs, so the read mode is not set again here.
  std::string received;
  const DWORD timeout = params.chunkTimeoutMs;
  bool ok = WriteRequest(pipe.get(), command, payload, timeout) &&
            PipeReadReply(pipe.get(), &received, timeout);
  const DWORD transportError = ok ? 0 : GetLastError();
  pipe.reset();

  if (!ok) {
    TunnelLog::Write("IPC client " + word + " transport failed: " + std::to_string(transportError));
    *failure = detail::TransferFailureKind(transportError);
    SetError(error, "Tunnel service IPC failed.");
    return false;
  }

  if (received.size() >= 4 && received.compare(0, 4, "ERR:") == 0) {
    const std::string message = received.substr(4);
    TunnelLog::Write("IPC client " + word + " rejected: " + message);
    *failure = RequestFailure::Refused;
    SetError(error, message);
    return false;
  }

  if (reply) *reply = received;
  if (params.logSuccess) TunnelLog::Write("IPC client " + word + " ok");
  return true;
}

bool VpnIpcClient::PingWithFailure(std::string* error, RequestFailure* failure) {
  std::string reply;
  if (!SendRequest(Command::Ping, std::string(), &reply, error, failure)) return false;
  return BeginsWithOk(reply);
}

bool VpnIpcClient::Ping(std::string* error) { return PingWithFailure(error, nullptr); }

bool VpnIpcClient::Start(const std::string& config, bool proxyOnly, std::string* error) {
  std::string reply;
  if (!SendRequest(Command::Start, BuildStartPayload(config, proxyOnly), &reply, error)) return false;
  return BeginsWithOk(reply);
}

bool VpnIpcClient::Stop(std::string* error) {
  std::string reply;
  if (!SendRequest(Command::Stop, std::string(), &reply, error)) return false;
  return BeginsWithOk(reply);
}

bool VpnIpcClient::QueryStatus(StatusPayload* out, std::string* error) {
  std::string reply;
  if (!SendRequest(Command::Status, std::string(), &reply, error)) return false;
  return ParseStatusResponse(reply, out, error);
}

}  // namespace morvane::ipc
