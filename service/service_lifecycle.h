// The tunnel service program: process entry, service main and control
// handler, the console run, and the stop flag and event that tie them to
// the pipe thread.
#pragma once

#include <windows.h>

#include <atomic>
#include <thread>

inline constexpr wchar_t kServiceName[] = L"MorvaneTunnel";
// What the running service accepts: stop and preshutdown.
inline constexpr DWORD kAcceptedControls = SERVICE_ACCEPT_STOP | SERVICE_ACCEPT_PRESHUTDOWN;
inline constexpr DWORD kStartWaitHintMs = 3000;
inline constexpr DWORD kStopWaitHintMs = 45000;

extern SERVICE_STATUS g_service_status;
extern SERVICE_STATUS_HANDLE g_service_status_handle;
extern HANDLE g_stop_event;
extern std::atomic<bool> g_stop_requested;
extern std::thread g_pipe_thread;

// The body of wmain: "--console" (any case) as the first argument runs the
// console mode, anything else the service dispatcher. Returns the exit code.
int RunServiceProgram(int argc, wchar_t** argv);

// Whether the arguments select the console mode.
bool IsConsoleModeArgument(int argc, wchar_t** argv);

void WINAPI ServiceMain(DWORD argc, LPWSTR* argv);
DWORD WINAPI ServiceCtrlHandler(DWORD control, DWORD eventType, LPVOID eventData, LPVOID context);
void RunConsoleMode();
void PipeServerThreadProc();
