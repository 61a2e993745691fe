// The two long-running children of a session, the configuration test, the
// statistics query and the statistics thread, and the waits for the children
// to come up.
#include <winsock2.h>

#include <chrono>
#include <cstdio>
#include <iostream>
#include <thread>

#include "engine/common/text.h"
#include "engine/common/win_handle.h"
#include "engine/log/tunnel_log.h"
#include "engine/net/adapter_names.h"
#include "engine/net/route_queries.h"
#include "engine/process/child_launch.h"
#include "engine/process/child_timing.h"
#include "engine/proxy/xray_api_client.h"
#include "engine/proxy/xray_output_reader.h"
#include "engine/vpn/vpn_service.h"
#include "engine/vpn/vpn_text.h"

namespace {

// One TCP connect to 127.0.0.1:port that gives up after `limitMs`, so that a
// closed port never costs the system's connect retries.
bool LoopbackAcceptsWithin(uint16_t port, int limitMs) {
  SOCKET s = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
  if (s == INVALID_SOCKET) return false;
  DWORD io = 200;
  setsockopt(s, SOL_SOCKET, SO_RCVTIMEO, reinterpret_cast<const char*>(&io), sizeof(io));
  setsockopt(s, SOL_SOCKET, SO_SNDTIMEO, reinterpret_cast<const char*>(&io), sizeof(io));
  u_long nonBlocking = 1;
  ioctlsocket(s, FIONBIO, &nonBlocking);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bool ok = false;
  if (connect(s, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) == 0) {
    ok = true;
  } else if (WSAGetLastError() == WSAEWOULDBLOCK) {
    fd_set writable, failed;
    FD_ZERO(&writable);
    FD_ZERO(&failed);
    FD_SET(s, &writable);
    FD_SET(s, &failed);
    timeval tv{limitMs / 1000, (limitMs % 1000) * 1000};
    if (select(0, nullptr, &writable, &failed, &tv) > 0 && FD_ISSET(s, &writable)) {
      int err = 0;
      int len = sizeof(err);
      ok = getsockopt(s, SOL_SOCKET, SO_ERROR, reinterpret_cast<char*>(&err), &len) == 0 &&
           err == 0;
    }
  }
  closesocket(s);
  return ok;
}

}  // namespace

void Tun2SocksOutputReader(HANDLE pipe, std::string tag) {
  try {
    ReadPipeChunks(pipe, [&tag](const std::string& chunk) {
      std::string text;
      if (!morvane::vpn::Tun2SocksChunkText(chunk, &text)) return;
      std::string line = "[Tun2Socks " + tag + "] " + text + "\n";
      std::fwrite(line.data(), 1, line.size(), stderr);
      std::fflush(stderr);
      TunnelLog::Write("[tun2socks " + tag + "] " + text);
    });
  } catch (...) {
  }
}

bool VpnService::StartXray(const std::string& configPath) {
  ChildLaunchOptions options;
  options.executable = xray_path_;
  options.arguments = morvane::vpn::XrayRunArguments(configPath);
  options.working_dir = xray_path_.parent_path();
  options.rights = morvane::XrayChildRights();
  auto record = std::make_unique<ChildProcess>();
  ChildLaunchResult result;
  std::unique_ptr<ChildProcess> previous;
  {
    // The launch runs under the lock, so that a stop either finds the new
    // child or comes before it and is noticed by the connect thread.
    std::lock_guard<std::mutex> lock(process_mutex_);
    previous = std::move(xray_process_);
    result = LaunchChildWithPipes(options, *record);
    if (result.stdout_pipe_failed)
      std::cerr << "VPN Service: Failed to create Xray stdout pipe" << std::endl;
    if (result.stderr_pipe_failed)
      std::cerr << "VPN Service: Failed to create Xray stderr pipe" << std::endl;
    auto watch = std::make_shared<XrayOutputWatch>();
    if (result.started) {
      const char* const tags[2] = {"stdout", "stderr"};
      HANDLE* pipes[2] = {&record->stdout_read_, &record->stderr_read_};
      for (int k = 0; k < 2; ++k) {
        if (!*pipes[k] || *pipes[k] == INVALID_HANDLE_VALUE) watch->StreamEnded(k);
        HandOffToReader(*pipes[k], [watch, k, tag = std::string(tags[k])](HANDLE pipe) {
          XrayOutputReader(
              pipe, tag, [&watch, k](const std::string& chunk) { watch->Feed(k, chunk); },
              [&watch, k] { watch->StreamEnded(k); });
        });
      }
    }
    xray_process_ = std::move(record);
    xray_output_ = std::move(watch);
  }
  previous.reset();
  if (!result.failure.empty()) TunnelLog::Write("ERROR: " + result.failure);
  if (result.started && options.rights == morvane::ChildRights::kLowRestricted)
    TunnelLog::Write("Xray started with a low-integrity token without privileges (pid " +
                     std::to_string(result.pid) + ")");
  return result.started;
}

void XrayOutputWatch::Feed(int stream, const std::string& chunk) {
  std::lock_guard<std::mutex> lock(mutex_);
  scans_[stream].Feed(chunk);
  if (first_ == 0) first_ = scans_[stream].port();
}

void XrayOutputWatch::StreamEnded(int stream) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    scans_[stream].End();
    if (first_ == 0) first_ = scans_[stream].port();
    ended_[stream] = true;
  }
  ended_cv_.notify_all();
}

uint16_t XrayOutputWatch::ListenFailurePort(int waitMs) {
  std::unique_lock<std::mutex> lock(mutex_);
  ended_cv_.wait_for(lock, std::chrono::milliseconds(waitMs), [this] { return ended_[0] && ended_[1]; });
  return first_;
}

uint16_t VpnService::XrayListenFailurePort() {
  std::shared_ptr<XrayOutputWatch> watch;
  {
    std::lock_guard<std::mutex> lock(process_mutex_);
    watch = xray_output_;
  }
  if (!watch) return 0;
  // An Xray that has ended has closed its output: its last lines are read
  // before they are judged.
  return watch->ListenFailurePort(XrayExited() ? 3000 : 0);
}

bool VpnService::StartTun2Socks(uint16_t socksPort) {
  ChildLaunchOptions options;
  options.executable = tun2socks_path_;
  options.arguments = morvane::vpn::Tun2SocksArguments(socksPort);
  options.working_dir = tun2socks_path_.parent_path();
  std::cerr << "VPN Service: Starting Tun2Socks with command: "
            << BuildChildCommandLine(options.executable, options.arguments) << std::endl;
  auto record = std::make_unique<ChildProcess>();
  ChildLaunchResult result;
  std::unique_ptr<ChildProcess> previous;
  {
    std::lock_guard<std::mutex> lock(process_mutex_);
    previous = std::move(tun2socks_process_);
    result = LaunchChildWithPipes(options, *record);
    if (result.stdout_pipe_failed)
      std::cerr << "VPN Service: Failed to create stdout pipe" << std::endl;
    if (result.stderr_pipe_failed)
      std::cerr << "VPN Service: Failed to create stderr pipe" << std::endl;
    if (result.started) {
      HandOffToReader(record->stdout_read_, "stdout", Tun2SocksOutputReader);
      HandOffToReader(record->stderr_read_, "stderr", Tun2SocksOutputReader);
    }
    tun2socks_process_ = std::move(record);
  }
  previous.reset();
  if (!result.failure.empty()) TunnelLog::Write("ERROR: " + result.failure);
  if (!result.started) {
    std::cerr << "VPN Service: Failed to launch tun2socks. Error code: " << result.error
              << std::endl;
    std::cerr << "VPN Service: Make sure the application is running as Administrator!"
              << std::endl;
    return false;
  }
  std::cerr << "VPN Service: Tun2Socks process started successfully (PID: " << result.pid << ")"
            << std::endl;
  return true;
}

bool VpnService::ValidateXrayConfig(const std::string& configPath) {
  if (xray_path_.empty()) return false;
  ChildCallTimer timer(ChildCallKind::kXrayRun);
  std::wstring commandLine = morvane::Utf8ToWide(
      BuildChildCommandLine(xray_path_, morvane::vpn::XrayTestArguments(configPath)));
  std::wstring folder = xray_path_.parent_path().wstring();
  STARTUPINFOW si{};
  si.cb = sizeof(si);
  si.dwFlags = STARTF_USESHOWWINDOW;
  si.wShowWindow = SW_HIDE;
  ChildCreation created = CreateChild(morvane::XrayChildRights(), xray_path_, commandLine, FALSE,
                                      CREATE_NO_WINDOW, nullptr, folder, &si);
  if (!created.ok) {
    if (!created.failure.empty()) TunnelLog::Write("ERROR: " + created.failure);
    std::cerr << "VPN Service: Could not run xray config validation" << std::endl;
    return false;
  }
  morvane::UniqueHandle process = std::move(created.process);
  morvane::UniqueHandle thread = std::move(created.thread);
  morvane::UniqueHandle job = std::move(created.job);
  if (WaitForSingleObject(process.get(), 15000) != WAIT_OBJECT_0) {
    TunnelLog::Write("Xray config validation timed out — terminating test process");
    TerminateProcess(process.get(), 1);
    WaitForSingleObject(process.get(), 3000);
  }
  DWORD code = 1;
  if (!GetExitCodeProcess(process.get(), &code)) code = 1;
  if (code == 0) return true;
  std::cerr << "VPN Service: Xray config validation failed (exit " << code << ")" << std::endl;
  TunnelLog::Write("Xray config validation failed (exit " + std::to_string(code) + ")");
  return false;
}

bool VpnService::RunXrayCapture(const std::string& arguments, std::string& output) {
  if (xray_path_.empty()) return false;
  morvane::XrayCommandResult r = morvane::RunXrayCommand(xray_path_, arguments, 800);
  output = r.output;
  // A query that could not reach the API ends with an error code: that is no
  // answer, and the totals stay as they were.
  return r.started && !r.timed_out && r.exit_code == 0;
}

void VpnService::StatsPollThread() {
  try {
    while (running_) {
      std::string output;
      if (running_ && !api_address_.empty() &&
          RunXrayCapture(morvane::vpn::StatsQueryArguments(api_address_), output)) {
        morvane::vpn::TrafficTotals totals = morvane::vpn::ParseVpnStatsOutput(output);
        std::lock_guard<std::mutex> lock(stats_mutex_);
        if (running_) {  // a stop zeroes the totals after clearing running_
          uplink_bytes_ = totals.uplink;
          downlink_bytes_ = totals.downlink;
        }
      }
      for (int i = 0; i < 10 && running_; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
  } catch (...) {
  }
}

bool VpnService::WaitForSocksListen(uint16_t port, int timeoutMs) {
  if (port == 0) return false;
  ChildCallTimer timer(ChildCallKind::kWait);
  WSADATA wsa;
  if (WSAStartup(MAKEWORD(2, 2), &wsa) != 0) {
    TunnelLog::Write("ERROR: WSAStartup failed while waiting for SOCKS");
    return false;
  }
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  bool ready = false;
  while (running_ && std::chrono::steady_clock::now() < deadline) {
    if (XrayExited()) {
      TunnelLog::Write("ERROR: Xray exited while waiting for SOCKS listen");
      break;
    }
    if (LoopbackAcceptsWithin(port, 200)) {
      TunnelLog::Write("SOCKS listen ready on 127.0.0.1:" + std::to_string(port));
      ready = true;
      break;
    }
    if (!SleepWhileRunning(100)) break;
  }
  WSACleanup();
  if (ready) return running_;
  TunnelLog::Write("ERROR: SOCKS not listening on 127.0.0.1:" + std::to_string(port));
  return false;
}

bool VpnService::WaitForTunnelAdapter(int timeoutMs) {
  ChildCallTimer timer(ChildCallKind::kWait);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  while (std::chrono::steady_clock::now() < deadline) {
    if (!running_) return false;
    if (XrayExited()) {
      std::cerr << "VPN Service: Xray exited before Morvane adapter appeared" << std::endl;
      return false;
    }
    if (Tun2SocksExited()) {
      std::cerr << "VPN Service: Tun2Socks exited before Morvane adapter appeared" << std::endl;
      return false;
    }
    if (!FindTunnelAdapterName().empty()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
  }
  std::lock_guard<std::mutex> lock(process_mutex_);
  return ::IsTunnelAdapterPresent() && tun2socks_process_ && tun2socks_process_->IsAlive();
}
