#include "service/service_lifecycle.h"

#include <cstdio>
#include <cwchar>
#include <string>
#include <system_error>

#include "engine/common/engine_host.h"
#include "engine/log/tunnel_log.h"
#include "engine/net/wintun_holder.h"
#include "engine/vpn/vpn_controller.h"
#include "service/pipe_server.h"
#include "service/recovery.h"

SERVICE_STATUS g_service_status{};
SERVICE_STATUS_HANDLE g_service_status_handle = nullptr;
HANDLE g_stop_event = nullptr;
std::atomic<bool> g_stop_requested{false};
std::thread g_pipe_thread;

namespace {

void ReportStatus(DWORD state, DWORD controls, DWORD exitCode, DWORD waitHint) {
  if (!g_service_status_handle) return;
  g_service_status.dwServiceType = SERVICE_WIN32_OWN_PROCESS;
  g_service_status.dwCurrentState = state;
  g_service_status.dwControlsAccepted = controls;
  g_service_status.dwWin32ExitCode = exitCode;
  g_service_status.dwServiceSpecificExitCode = 0;
  g_service_status.dwCheckPoint = 0;
  g_service_status.dwWaitHint = waitHint;
  SetServiceStatus(g_service_status_handle, &g_service_status);
}

// Both stop paths end a service run the same way: the engine first (a
// request being served finishes inside its mutex), then the pipe thread,
// which starts no session once the stop flag is set, then the extra teardown.
void StopEngineAndJoinPipeThread() {
  VpnController::Instance().Stop();
  if (g_pipe_thread.joinable()) g_pipe_thread.join();
  VpnController::Instance().ShutdownForServiceStop();
}

}  // namespace

bool IsConsoleModeArgument(int argc, wchar_t** argv) {
  return argc >= 2 && argv && argv[1] && _wcsicmp(argv[1], L"--console") == 0;
}

int RunServiceProgram(int argc, wchar_t** argv) {
  morvane::MarkEngineHostedByService();
  if (IsConsoleModeArgument(argc, argv)) {
    RunConsoleMode();
    return 0;
  }
  wchar_t name[] = L"MorvaneTunnel";
  SERVICE_TABLE_ENTRYW table[] = {{name, ServiceMain}, {nullptr, nullptr}};
  if (StartServiceCtrlDispatcherW(table)) return 0;
  const DWORD err = GetLastError();
  TunnelLog::Write("StartServiceCtrlDispatcher failed: " + std::to_string(err));
  return static_cast<int>(err);
}

void PipeServerThreadProc() {
  try {
    RunPipeServer(&g_stop_requested);
  } catch (...) {
    TunnelLog::Write("ERROR: pipe server ended by an exception");
  }
}

DWORD WINAPI ServiceCtrlHandler(DWORD control, DWORD eventType, LPVOID eventData, LPVOID context) {
  (void)eventType;
  (void)eventData;
  (void)context;
  if (control == SERVICE_CONTROL_STOP || control == SERVICE_CONTROL_PRESHUTDOWN) {
    ReportStatus(SERVICE_STOP_PENDING, kAcceptedControls, 0, kStopWaitHintMs);
    g_stop_requested = true;
    WakePipeServer();
    if (g_stop_event) SetEvent(g_stop_event);
  }
  return NO_ERROR;
}

void WINAPI ServiceMain(DWORD argc, LPWSTR* argv) {
  (void)argc;
  (void)argv;
  TunnelLog::Write("MorvaneTunnel service starting");
  TunnelLog::StartSession("tunnel_service");
  g_service_status_handle = RegisterServiceCtrlHandlerExW(kServiceName, ServiceCtrlHandler, nullptr);
  if (!g_service_status_handle) return;
  ReportStatus(SERVICE_START_PENDING, 0, 0, kStartWaitHintMs);

  g_stop_event = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  if (!g_stop_event) {
    ReportStatus(SERVICE_STOPPED, kAcceptedControls, GetLastError(), 0);
    return;
  }
  g_stop_requested = false;

  WintunHolder& holder = WintunHolder::Instance();
  holder.PurgeOrphanAdapters();
  if (!holder.EnsureAdapter()) {
    TunnelLog::Write("MorvaneTunnel: persistent adapter setup failed (will retry on disconnect)");
  }
  RecoverOrphanedState();

  try {
    g_pipe_thread = std::thread(PipeServerThreadProc);
  } catch (const std::system_error& e) {
    // Without the pipe thread the service cannot serve anyone: say so.
    TunnelLog::Write("ERROR: pipe thread could not start");
    CloseHandle(g_stop_event);
    g_stop_event = nullptr;
    ReportStatus(SERVICE_STOPPED, kAcceptedControls, static_cast<DWORD>(e.code().value()), 0);
    return;
  }
  ReportStatus(SERVICE_RUNNING, kAcceptedControls, 0, 0);

  WaitForSingleObject(g_stop_event, INFINITE);

  g_stop_requested = true;
  WakePipeServer();
  TunnelLog::Write("MorvaneTunnel: stopping tunnel");
  ReportStatus(SERVICE_STOP_PENDING, kAcceptedControls, 0, kStopWaitHintMs);
  StopEngineAndJoinPipeThread();
  CloseHandle(g_stop_event);
  g_stop_event = nullptr;
  TunnelLog::Write("MorvaneTunnel: stopped");
  ReportStatus(SERVICE_STOPPED, kAcceptedControls, 0, 0);
}

void RunConsoleMode() {
  TunnelLog::Write("MorvaneTunnel console mode");
  std::fputws(L"Morvane tunnel service (console mode)\n", stdout);
  RecoverOrphanedState();
  g_stop_requested = false;
  g_pipe_thread = std::thread(PipeServerThreadProc);
  std::fputws(L"Press Enter to stop...\n", stdout);
  std::fflush(stdout);
  std::fgetwc(stdin);
  g_stop_requested = true;
  WakePipeServer();
  if (g_pipe_thread.joinable()) g_pipe_thread.join();
  VpnController::Instance().Stop();
  VpnController::Instance().ShutdownForServiceStop();
}
