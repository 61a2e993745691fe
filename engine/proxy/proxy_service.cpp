#include "engine/proxy/proxy_service.h"

#include <windows.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <map>
#include <sstream>

#include "engine/common/engine_host.h"
#include "engine/common/text.h"
#include "engine/config/ports.h"
#include "engine/config/proxy_config.h"
#include "engine/process/child_launch.h"
#include "engine/process/program_lookup.h"
#include "engine/proxy/system_proxy.h"
#include "engine/proxy/xray_output_reader.h"

namespace {

void Say(const std::string& line) {
  std::string text = line + "\n";
  std::fwrite(text.data(), 1, text.size(), stderr);
  std::fflush(stderr);
}

std::vector<wchar_t> WideBuffer(const std::wstring& w) {
  std::vector<wchar_t> b(w.begin(), w.end());
  b.push_back(L'\0');
  return b;
}

bool ReadWholeFile(const std::filesystem::path& path, std::string* out) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;
  std::ostringstream ss;
  ss << in.rdbuf();
  *out = ss.str();
  return true;
}

}  // namespace

bool RestrictInsertedApiToStats(std::string& text) {
  static const char kInserted[] =
      "\"services\": [\"HandlerService\", \"StatsService\", \"LoggerService\"]";
  size_t at = text.find(kInserted);
  if (at == std::string::npos) return false;
  text.replace(at, sizeof(kInserted) - 1, "\"services\": [\"StatsService\"]");
  return true;
}

ProxyService::ProxyService() {
  if (auto p = FindXrayExecutable()) xray_path_ = *p;
  // An engine of the user's own that ended without its teardown (a crash, an
  // exit that skips it) may have left the user's proxy pointing at its dead
  // Xray. The service never touches its own account's settings.
  if (!morvane::EngineHostedByService()) {
    try {
      morvane::RecoverProxySettingsLeftBehind();
    } catch (...) {
    }
  }
}

void ProxyService::SetStateCallback(std::function<void()> callback) {
  std::function<void()> old;
  std::lock_guard<std::mutex> lock(callback_mutex_);
  old = std::move(state_callback_);
  state_callback_ = std::move(callback);
}

void ProxyService::EndByItself() {
  {
    std::lock_guard<std::mutex> lock(start_mutex_);
    // A Stop that cleared the flag first owns this end.
    if (!running_.exchange(false)) return;
    // The proxy would point at a dead port: the user's settings go back now.
    ClearSystemProxy();
  }
  RemoveTempConfig();
  std::function<void()> callback;
  {
    std::lock_guard<std::mutex> lock(callback_mutex_);
    callback = state_callback_;
  }
  if (callback) callback();
}

ProxyService::~ProxyService() {
  try {
    Stop();
    RemoveTempConfig();
  } catch (...) {
  }
}

std::optional<std::filesystem::path> ProxyService::FindXrayExecutable() {
  return morvane::FindProxyXrayExecutable();
}

std::optional<std::filesystem::path> ProxyService::FindAssetsDir(
    const std::filesystem::path& xrayPath) {
  return morvane::FindProxyAssetsDir(xrayPath);
}

std::filesystem::path ProxyService::XrayPath() const {
  std::lock_guard<std::mutex> lock(members_mutex_);
  return xray_path_;
}

std::string ProxyService::ApiAddress() const {
  std::lock_guard<std::mutex> lock(members_mutex_);
  return api_address_;
}

std::filesystem::path ProxyService::TempConfigPath() const {
  std::lock_guard<std::mutex> lock(members_mutex_);
  return temp_config_path_;
}

bool ProxyService::Start(const std::string& config) {
  if (running_) Stop();
  if (worker_thread_.joinable()) worker_thread_.join();
  if (stats_thread_.joinable()) stats_thread_.join();
  if (!morvane::IsBalancedJson(config)) {
    Say("Invalid Xray configuration JSON");
    return false;
  }
  {
    std::lock_guard<std::mutex> lock(members_mutex_);
    config_ = config;
    if (xray_path_.empty()) {
      Say("Xray executable not found. Please ensure xray.exe is available.");
      return false;
    }
  }
  running_ = true;
  worker_thread_ = std::thread(&ProxyService::WorkerThread, this);
  return true;
}

bool ProxyService::WaitWhileRunning(int ms) {
  std::unique_lock<std::mutex> lock(wake_mutex_);
  return !wake_.wait_for(lock, std::chrono::milliseconds(ms), [this] { return !running_; });
}

bool ProxyService::WriteTempConfig(const std::string& text, std::wstring& path) {
  std::string error;
  // On the service path the session's caller may read it: their Xray does.
  if (!temp_file_.Create(kTempSubfolder, kTempPrefix, kTempSuffix, text, &error,
                         morvane::SessionCallerSid())) {
    Say("Error writing config file: " + error);
    return false;
  }
  path = temp_file_.path().wstring();
  return true;
}

void ProxyService::RemoveTempConfig() {
  temp_file_.Remove();
  std::filesystem::path p = TempConfigPath();
  std::error_code ec;
  if (!p.empty() && std::filesystem::exists(p, ec)) std::filesystem::remove(p, ec);
}

void ProxyService::PrepareConfigFile(const std::filesystem::path& path, bool updateApiAddress,
                                     bool force) {
  std::optional<std::string> address = morvane::PrepareProxyConfigFile(path, force);
  if (address) {
    // Only the object that was just inserted: a configuration's own API stays as it is.
    std::string text;
    if (ReadWholeFile(path, &text) && RestrictInsertedApiToStats(text)) {
      std::ofstream out(path, std::ios::binary | std::ios::trunc);
      out << text;
    }
  }
  if (address && updateApiAddress) {
    std::lock_guard<std::mutex> lock(members_mutex_);
    api_address_ = *address;
  }
}

std::optional<std::string> ProxyService::DetectApiAddress(const std::filesystem::path& path) {
  try {
    return morvane::DetectApiAddressInFile(path);
  } catch (...) {
    return std::nullopt;
  }
}

bool ProxyService::StartXrayProcess(const std::string& configPath) {
  std::filesystem::path xray = XrayPath();
  std::error_code ec;
  if (xray.empty() || !std::filesystem::exists(xray, ec)) return false;
  std::filesystem::path config = morvane::Utf8ToPath(configPath);
  try {
    PrepareConfigFile(config, true, false);
    if (auto address = DetectApiAddress(config)) {
      {
        std::lock_guard<std::mutex> lock(members_mutex_);
        api_address_ = *address;
      }
      Say(address->empty() ? std::string("Xray API address is no IP address with a port; traffic totals are not asked")
                           : "Detected Xray API address: " + *address);
    }
  } catch (...) {
  }

  xray_process_.reset();
  xray_process_ = std::make_unique<ChildProcess>();

  if (auto assets = FindAssetsDir(xray)) {
    Say("Found Xray assets at: " + morvane::QuotedPath(*assets));
    if (*assets != xray.parent_path()) {
      SetEnvironmentVariableW(L"XRAY_LOCATION_ASSET", assets->wstring().c_str());
    }
  }

  ChildLaunchOptions options;
  options.executable = xray;
  options.arguments = "-config \"" + configPath + "\"";
  options.working_dir = xray.parent_path();
  options.extra_creation_flags = CREATE_NEW_PROCESS_GROUP;
  options.rights = morvane::XrayChildRights();
  ChildLaunchResult launch = LaunchChildWithPipes(options, *xray_process_);
  if (launch.stdout_pipe_failed) Say("Failed to create stdout pipe");
  if (launch.stderr_pipe_failed) Say("Failed to create stderr pipe");
  if (!launch.started) {
    if (!launch.failure.empty()) Say(launch.failure);
    Say("Failed to start Xray process. Error: " + std::to_string(launch.error));
    xray_process_.reset();
    return false;
  }
  HandOffToReader(xray_process_->stdout_read_, "stdout", XrayOutputReader);
  HandOffToReader(xray_process_->stderr_read_, "stderr", XrayOutputReader);

  Sleep(500);
  if (xray_process_->IsAlive()) return true;
  xray_process_->Close();
  xray_process_.reset();
  return false;
}

void ProxyService::WorkerThread() {
  try {
    std::string config;
    {
      std::lock_guard<std::mutex> lock(members_mutex_);
      config = config_;
    }
    // Files of earlier sessions that ended without their stop (a crash).
    morvane::SweepTempLeftovers(kTempSubfolder, kTempPrefix, kTempSuffix);
    std::wstring path;
    if (!WriteTempConfig(config, path)) {
      Say("Failed to write Xray configuration file");
      EndByItself();
      return;
    }
    {
      std::lock_guard<std::mutex> lock(members_mutex_);
      temp_config_path_ = path;
    }
    if (!StartXrayProcess(morvane::WideToUtf8(path))) {
      Say("Failed to start Xray process");
      EndByItself();
      return;
    }
    if (!WaitWhileRunning(500)) return;

    std::string actual;
    if (!ReadWholeFile(path, &actual)) {
      Say("Warning: Failed to read actual config file, using original");
      actual = config;
    }
    uint16_t socksPort = morvane::FindProxySocksPort(actual);

    {
      std::lock_guard<std::mutex> members(members_mutex_);
      socks_port_ = socksPort;
    }
    {
      std::lock_guard<std::mutex> lock(start_mutex_);
      if (!running_) return;
      if (morvane::EngineHostedByService()) {
        // The service's account is not the user's: programs running under
        // it must not be sent through a proxy that a user's configuration
        // controls. The user points their own programs at the SOCKS port.
        Say("System proxy left unchanged: the engine runs in the tunnel service");
      } else if (SetSystemProxy("localhost", socksPort)) {
        Say("System proxy set to localhost:" + std::to_string(socksPort));
      } else {
        Say("Warning: Failed to set system proxy. Proxy mode may not work correctly.");
      }
      InitApiClient();
      stats_thread_ = std::thread(&ProxyService::StatsThreadProc, this);
    }

    while (running_) {
      if (xray_process_) {
        HANDLE h = xray_process_->process_;
        DWORD code = 0;
        if (h == nullptr || h == INVALID_HANDLE_VALUE || !GetExitCodeProcess(h, &code) ||
            code != STILL_ACTIVE) {
          Say("Xray process terminated unexpectedly");
          EndByItself();
          return;
        }
      }
      if (!WaitWhileRunning(500)) return;
    }
  } catch (...) {
    try {
      EndByItself();
    } catch (...) {
      running_ = false;
    }
  }
}

void ProxyService::StatsThreadProc() {
  try {
    while (running_) {
      UpdateTraffic();
      if (!WaitWhileRunning(1000)) return;
    }
  } catch (...) {
  }
}

void ProxyService::UpdateTraffic() {
  std::shared_ptr<XrayApiClient> client;
  {
    std::lock_guard<std::mutex> lock(members_mutex_);
    client = api_client_;
  }
  if (!client) return;
  std::map<std::string, int64_t> stats;
  // A query that could not answer keeps the totals of the last one that did.
  if (!client->QueryStats(stats)) return;
  int64_t up = 0;
  int64_t down = 0;
  morvane::SumTraffic(stats, &up, &down);
  std::lock_guard<std::mutex> lock(stats_mutex_);
  uplink_bytes_ = up;
  downlink_bytes_ = down;
}

void ProxyService::GetTraffic(int64_t& uplink, int64_t& downlink) {
  std::lock_guard<std::mutex> lock(stats_mutex_);
  uplink = uplink_bytes_;
  downlink = downlink_bytes_;
}

void ProxyService::InitApiClient() {
  std::lock_guard<std::mutex> lock(members_mutex_);
  if (!api_client_) api_client_ = std::make_shared<XrayApiClient>();
  api_client_->xray_path_ = [this] { return XrayPath(); };
  morvane::ParseApiAddress(api_address_, &api_client_->host_, &api_client_->port_);
}

bool ProxyService::SetSystemProxy(const std::string& host, uint16_t port) {
  try {
    proxy_server_buffer_ = WideBuffer(morvane::Utf8ToWide(morvane::SystemProxyServerText(host, port)));
    proxy_bypass_buffer_ = WideBuffer(morvane::Utf8ToWide(morvane::kSystemProxyBypassList));
    return proxy_hold_.Point(proxy_server_buffer_.data(), proxy_bypass_buffer_.data());
  } catch (...) {
    return false;
  }
}

bool ProxyService::ClearSystemProxy() {
  try {
    return proxy_hold_.Restore();
  } catch (...) {
    return false;
  }
}

void ProxyService::Stop() {
  {
    std::lock_guard<std::mutex> lock(start_mutex_);
    running_ = false;
    ClearSystemProxy();
  }
  {
    std::lock_guard<std::mutex> lock(wake_mutex_);
  }
  wake_.notify_all();
  if (stats_thread_.joinable()) stats_thread_.join();
  if (worker_thread_.joinable()) worker_thread_.join();
  if (xray_process_) {
    xray_process_->Close();
    xray_process_.reset();
  }
  {
    std::lock_guard<std::mutex> lock(members_mutex_);
    api_client_.reset();
    socks_port_ = 0;
  }
  RemoveTempConfig();
  std::lock_guard<std::mutex> lock(stats_mutex_);
  uplink_bytes_ = 0;
  downlink_bytes_ = 0;
}

std::string ProxyService::GetCoreVersion() {
  using Shape = morvane::CoreVersionMemo::Shape;
  std::shared_ptr<XrayApiClient> client;
  {
    std::lock_guard<std::mutex> lock(members_mutex_);
    client = api_client_;
  }
  std::filesystem::path xray = XrayPath();
  std::error_code ec;
  const bool present = !xray.empty() && std::filesystem::exists(xray, ec);
  // The same file answers as it did: only a new or replaced xray.exe is run.
  std::wstring fullPath;
  uint64_t lastWrite = 0;
  bool stamped = false;
  if (present) {
    fullPath = std::filesystem::absolute(xray, ec).wstring();
    WIN32_FILE_ATTRIBUTE_DATA info{};
    stamped = !ec && GetFileAttributesExW(fullPath.c_str(), GetFileExInfoStandard, &info) != 0;
    lastWrite = (static_cast<uint64_t>(info.ftLastWriteTime.dwHighDateTime) << 32) | info.ftLastWriteTime.dwLowDateTime;
  }
  if (client) {
    if (stamped) {
      if (std::optional<std::string> kept = version_memo_.Find(Shape::kFirstLine, fullPath, lastWrite)) return *kept;
    }
    std::string v = client->GetVersion();
    if (!v.empty()) {
      if (stamped) version_memo_.Keep(Shape::kFirstLine, fullPath, lastWrite, v);
      return v;
    }
  }
  if (present) {
    if (stamped) {
      if (std::optional<std::string> kept = version_memo_.Find(Shape::kNumber, fullPath, lastWrite)) return *kept;
    }
    morvane::XrayCommandResult r = morvane::RunXrayCommand(xray, "-version", 3000);
    std::string number = morvane::ParseXrayVersionNumber(r.output);
    if (number.empty()) return "Unknown";
    if (stamped) version_memo_.Keep(Shape::kNumber, fullPath, lastWrite, number);
    return number;
  }
  return "Unknown";
}
