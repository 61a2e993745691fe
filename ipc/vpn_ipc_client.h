// The plugin's client of the tunnel service: one request per connection on
// "\\.\pipe\MorvaneTunnel", the server's identity checked before any request
// byte leaves, and service control through the Service Control Manager.
#pragma once

#include <string>

#include "ipc/pipe_protocol.h"

namespace morvane::ipc {

// True when the process serving the pipe at the other end of `pipe` is the
// running service "MorvaneTunnel". Every failure is logged and answered false.
bool PipeServerIsTrustedTunnelService(void* pipe);

// The named mutex that lets one pipe request of the session's clients run at a time.
inline constexpr wchar_t kIpcClientMutexName[] = L"Local\\Morvane_IpcClient";

// Where a request stopped short of a reply.
enum class RequestFailure {
  None,          // a reply arrived
  Busy,          // the client mutex was not acquired in time
  NotResponding, // the pipe offered no instance at all during the whole wait
  ConnectFailed, // the pipe could not be opened (access denied, for one)
  Untrusted,     // the pipe server is not the service's process
  Transport,     // the connection broke during a write or the reply read
  Refused,       // the server answered "ERR:"
  InstanceBusy,  // an instance was there, but other clients had it for the whole wait
  TimedOut,      // a write or the reply read timed out
};

namespace detail {

// Fills `out` (when given) from a status reply "OK key=value ...": fields in
// any order, unknown keys and malformed tokens skipped, the last valid value
// of a key kept. A reply not beginning with "OK" is copied whole into `error`
// (when given) and answered false; `out` is then untouched.
bool ParseStatusResponse(const std::string& reply, StatusPayload* out, std::string* error);

// A ping failure that shows the service's pipe to be dead: the pipe offered
// no instance in the whole wait, or the connection accepted took the request
// or gave the reply too slowly. A busy instance, a refused open or a broken
// connection come from a server that is alive.
bool PingFailureMeansDeadPipe(RequestFailure failure);

// How a write or the reply read failed, from the thread's last error after
// the framing gave up (a time-out leaves WAIT_TIMEOUT).
RequestFailure TransferFailureKind(unsigned long lastError);

// The service process whose identity was last confirmed, kept open: while
// the handle is held its id cannot pass to another process, so a pipe served
// by that id, while the process lives, is served by the service.
// True when `pid` is that process and it is still running; a record whose
// process has ended is dropped.
bool IsConfirmedServiceProcess(unsigned long pid);
// Takes ownership of `process` (opened with at least SYNCHRONIZE on `pid`).
void RememberConfirmedServiceProcess(void* process, unsigned long pid);
void ForgetConfirmedServiceProcess();

// Called with every pipe handle the client opens, right after the open and
// before any byte moves on it, so that a test can read what the handle was
// granted. Null (the default): nothing is called.
using PipeOpenObserver = void (*)(void* pipe);
void SetPipeOpenObserverForTesting(PipeOpenObserver observer);

}  // namespace detail

class VpnIpcClient {
 public:
  VpnIpcClient() = delete;

  static bool Ping(std::string* error);
  static bool Start(const std::string& config, bool proxyOnly, std::string* error);
  static bool Stop(std::string* error);
  static bool QueryStatus(StatusPayload* out, std::string* error);

  static bool IsServiceInstalled();
  static bool IsServiceRunning();
  static bool EnsureServiceRunning(std::string* error);
  static bool StartWithEnsure(const std::string& config, bool proxyOnly, std::string* error);

 private:
  static bool SendRequest(Command command, const std::string& payload, std::string* reply,
                          std::string* error, RequestFailure* failure = nullptr);
  static bool ParseStatusResponse(const std::string& reply, StatusPayload* out, std::string* error);
  static bool PingWithFailure(std::string* error, RequestFailure* failure);
  static void RestartServiceAfterDeadPipe();
};

}  // namespace morvane::ipc
