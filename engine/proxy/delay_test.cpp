// Delay tests: a HEAD request through a local Xray SOCKS inbound, either the
// running session's or that of a temporary Xray started for one configuration.
#include <windows.h>

#include <cstdio>
#include <fstream>
#include <sstream>

#include "engine/common/text.h"
#include "engine/common/win_handle.h"
#include "engine/config/ports.h"
#include "engine/config/proxy_config.h"
#include "engine/http/socks_http.h"
#include "engine/process/child_launch.h"
#include "engine/proxy/proxy_service.h"

std::mutex g_delay_test_mutex;

int HttpHeadDelayViaSocks(uint16_t socksPort, const std::string& url) {
  morvane::http::HttpRequestOptions options;
  options.method = "HEAD";
  options.url = url;
  options.socks_port = socksPort;
  options.user_agent = "Morvane/1.0";
  options.timeout_ms = 8000;
  morvane::http::HttpResult r = morvane::http::SendHttpRequest(options);
  if (!r.ok || socksPort == 0) return -1;
  int64_t ms = r.elapsed_us / 1000;
  return ms > 0 ? static_cast<int>(ms) : -1;
}

int ProxyService::TestCurrentDelay(const std::string& url) {
  uint16_t port = 0;
  {
    std::lock_guard<std::mutex> lock(members_mutex_);
    if (!api_client_) return -1;
    // The port the session really listens on: the one read back from the
    // rewritten file, not the configuration's when it was busy and moved.
    port = socks_port_;
  }
  if (port == 0) return -1;
  return HttpHeadDelayViaSocks(port, url);
}

int ProxyService::TestConfigDelay(const std::string& config, const std::string& url) {
  try {
    if (!morvane::IsBalancedJson(config)) return -1;
    std::filesystem::path xray;
    {
      std::lock_guard<std::mutex> lock(members_mutex_);
      if (xray_path_.empty()) {
        if (auto found = FindXrayExecutable()) xray_path_ = *found;
      }
      xray = xray_path_;
    }
    if (xray.empty()) return -1;

    morvane::SecureTempFile file;
    std::string error;
    if (!file.Create(kTempSubfolder, kTempPrefix, kTempSuffix, config, &error)) {
      std::fprintf(stderr, "Error writing config file: %s\n", error.c_str());
      return -1;
    }

    std::unique_lock<std::mutex> serial(g_delay_test_mutex);
    try {
      PrepareConfigFile(file.path(), false, true);
    } catch (...) {
    }
    std::string actual;
    {
      std::ifstream in(file.path(), std::ios::binary);
      if (in) {
        std::ostringstream ss;
        ss << in.rdbuf();
        actual = ss.str();
      }
    }
    if (actual.empty()) actual = config;
    uint16_t socksPort = morvane::FindProxySocksPort(actual);

    std::filesystem::path folder = xray.parent_path();
    SetEnvironmentVariableW(L"XRAY_LOCATION_ASSET", folder.wstring().c_str());
    std::wstring commandLine =
        L"\"" + xray.wstring() + L"\" -config \"" + file.path().wstring() + L"\"";
    STARTUPINFOW si{};
    si.cb = sizeof(si);
    si.dwFlags = STARTF_USESHOWWINDOW;
    si.wShowWindow = SW_HIDE;
    // In a job of its own like every child: a host that dies mid-test takes
    // this Xray with it.
    ChildCreation created = CreateChild(morvane::XrayChildRights(), xray, commandLine, FALSE,
                                        CREATE_NO_WINDOW, nullptr, folder.wstring(), &si);
    if (!created.ok) {
      if (!created.failure.empty()) std::fprintf(stderr, "%s\n", created.failure.c_str());
      file.Remove();
      return -1;
    }
    morvane::UniqueHandle process = std::move(created.process);
    morvane::UniqueHandle thread = std::move(created.thread);
    morvane::UniqueHandle job = std::move(created.job);
    Sleep(350);
    serial.unlock();
    Sleep(850);
    int result = HttpHeadDelayViaSocks(socksPort, url);
    TerminateProcess(process.get(), 0);
    WaitForSingleObject(process.get(), 3000);
    return result;
  } catch (...) {
    return -1;
  }
}
