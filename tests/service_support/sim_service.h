// The test build of the tunnel service, tunnel_service_sim.exe, installed in
// Wine's service manager as "MorvaneTunnel" from a program folder of the
// test's choosing, against the simulated network of a netsim::SimSession.
//
//   netsim::SimSession sim(folder / "sim", FakesDir());
//   morvane::test::PrepareServiceFolder(programFolder);   // the program, xray\ with the doubles
//   morvane::test::SimService service(programFolder, sim.StateFile());
//   ASSERT_TRUE(service.StartAndWaitRunning());
//   ... requests from a client program in programFolder ...
//   // the destructor stops and deletes the service and the registry value
//
// Users hold the ctest resource lock "service_manager" (and, for sessions,
// "morvane_backups" and "dns_policy_registry").
#pragma once

#include <windows.h>

#include <filesystem>
#include <string>
#include <vector>

namespace morvane::test {

inline constexpr wchar_t kSimServiceExe[] = L"tunnel_service_sim.exe";
inline constexpr wchar_t kServiceClientExe[] = L"service_client.exe";

// The user SID the sim service reads from a caller's token (Wine gives the
// service and its callers one account, so it stands for the caller's own).
inline constexpr char kSimCallerSid[] = "S-1-5-21-7-7-7-1001";

// Copies tunnel_service_sim.exe and service_client.exe into `folder`, and
// xray.exe, tun2socks.exe, wintun.dll and two data files into folder\xray.
// False when a copy failed.
bool PrepareServiceFolder(const std::filesystem::path& folder);

// Stops and deletes any service "MorvaneTunnel"; waits until it is gone.
void RemoveTunnelServiceIfAny();

class SimService {
 public:
  // Registers `folder`\tunnel_service_sim.exe (own process, demand start),
  // points the simulation's registry value at `stateFile` and gives the
  // service this process's default API ports (HKLM\Software\MorvaneSim
  // StatePath and ApiPorts).
  SimService(const std::filesystem::path& folder, const std::filesystem::path& stateFile);
  ~SimService();
  SimService(const SimService&) = delete;
  SimService& operator=(const SimService&) = delete;

  bool registered() const { return registered_; }
  // StartServiceW (also after a Kill), then waits up to waitMs for SERVICE_RUNNING.
  bool StartAndWaitRunning(DWORD waitMs = 20000);
  // ControlService(STOP), then waits up to waitMs for SERVICE_STOPPED.
  bool StopAndWait(DWORD waitMs = 60000);
  bool WaitForState(DWORD state, DWORD waitMs) const;
  // The service's status as the service manager reports it (state 0 on failure).
  SERVICE_STATUS_PROCESS Status() const;
  DWORD ProcessId() const;
  // Ends the service process at once (a crash); true once it is gone.
  bool Kill();

  const std::filesystem::path& folder() const { return folder_; }

 private:
  std::filesystem::path folder_;
  bool registered_ = false;
};

// Whether a process with this id runs.
bool ProcessAlive(DWORD pid);

// Ends every process whose image lies in `folder` or below it; returns how many.
int TerminateProcessesUnder(const std::filesystem::path& folder);

}  // namespace morvane::test
