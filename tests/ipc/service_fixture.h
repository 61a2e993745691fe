// The pipe-server double registered as the service "MorvaneTunnel" for one
// test, and the squatter that holds the pipe without being the service.
// Users hold the ctest resource lock "service_manager".
#pragma once

#include <windows.h>

#include <filesystem>
#include <string>
#include <vector>

namespace morvane::test {

// Stops and deletes any service "MorvaneTunnel"; waits until it is gone.
void RemoveTunnelService();

class ScopedTunnelService {
 public:
  // Copies the double into this test's folder and registers it (stopped)
  // with the given mode (see tests/fakes/pipe_server).
  explicit ScopedTunnelService(const std::string& mode);
  ~ScopedTunnelService();
  ScopedTunnelService(const ScopedTunnelService&) = delete;
  ScopedTunnelService& operator=(const ScopedTunnelService&) = delete;

  bool registered() const { return registered_; }
  bool StartAndWait();
  bool StopAndWait();
  DWORD ProcessId() const;

  // The double's record: "started pid=<n>" and "request command=<n> payload=<hex>" lines.
  std::vector<std::string> RecordLines() const;
  int StartedCount() const;
  // Payloads of the requests with this command value, decoded.
  std::vector<std::string> Payloads(unsigned command) const;
  // Every request as the bytes that arrived, in order.
  std::vector<std::string> WireRequests() const;

 private:
  std::filesystem::path record_;
  bool registered_ = false;
};

class ScopedSquatter {
 public:
  ScopedSquatter();
  ~ScopedSquatter();
  ScopedSquatter(const ScopedSquatter&) = delete;
  ScopedSquatter& operator=(const ScopedSquatter&) = delete;
  bool ready() const { return ready_; }
  DWORD pid() const { return pi_.dwProcessId; }
  // Bytes received on each connection so far; waits up to waitMs for `count` connections.
  std::vector<unsigned long> ConnectionBytes(std::size_t count, DWORD waitMs = 5000) const;

 private:
  std::filesystem::path record_;
  PROCESS_INFORMATION pi_{};
  bool ready_ = false;
};

}  // namespace morvane::test
