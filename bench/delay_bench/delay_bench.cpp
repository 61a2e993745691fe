// One delay test through the xray double's SOCKS port against a loopback HTTP
// server, and the same request made directly: medians of 50 requests each.
// The temporary Xray's fixed start-up waits are outside the figures.
#include <windows.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "engine/config/ports.h"
#include "engine/http/socks_http.h"
#include "engine/proxy/proxy_service.h"
#include "tests/fakes/http_server/loopback_http_server.h"

namespace {

std::filesystem::path ExeDir() {
  wchar_t buf[MAX_PATH];
  DWORD n = GetModuleFileNameW(nullptr, buf, MAX_PATH);
  return std::filesystem::path(std::wstring(buf, n)).parent_path();
}

double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  size_t n = v.size();
  return n == 0 ? -1 : (n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2);
}

size_t CountLines(const std::filesystem::path& file, const std::string& prefix) {
  std::ifstream in(file, std::ios::binary);
  size_t n = 0;
  std::string line;
  while (std::getline(in, line)) {
    if (line.compare(0, prefix.size(), prefix) == 0) ++n;
  }
  return n;
}

uint16_t FreePort() { return morvane::FindFreeLoopbackPort(); }

}  // namespace

int main(int argc, char** argv) {
  int requests = argc > 1 ? std::max(1, std::atoi(argv[1])) : 50;
  std::filesystem::path xray = ExeDir() / L"xray.exe";
  // CopyFileW: std::filesystem::copy_file of this runtime does not replace an
  // existing file, which would leave the double of an earlier build in place.
  std::filesystem::path built = ExeDir() / L".." / L".." / L"fakes" / L"xray.exe";
  if (!CopyFileW(built.c_str(), xray.c_str(), FALSE)) {
    std::fprintf(stderr, "cannot copy the xray double: %lu\n", GetLastError());
    return 1;
  }
  const std::filesystem::path record = ExeDir() / L"xray_record.txt";
  DeleteFileW(record.c_str());
  SetEnvironmentVariableW(L"MORVANE_FAKE_XRAY_RECORD", record.c_str());

  morvane::test::LoopbackHttpServer server(204);
  if (!server.ok()) {
    std::fprintf(stderr, "no loopback server\n");
    return 1;
  }
  const std::string url = server.Url("/generate_204");

  // One whole configuration delay test, fixed waits included, for reference.
  uint16_t socksPort = FreePort();
  std::string config = "{\"inbounds\": [{\"tag\": \"in_proxy\", \"port\": " +
                       std::to_string(socksPort) +
                       ", \"listen\": \"127.0.0.1\", \"protocol\": \"socks\"}],"
                       " \"outbounds\": [{\"tag\": \"proxy\", \"protocol\": \"freedom\"}]}";
  ProxyService service;
  int whole = service.TestConfigDelay(config, url);
  std::printf("config delay test (one, with its fixed waits): %d ms result\n", whole);

  // The same measurement repeated against one running double.
  std::filesystem::path cfgPath = ExeDir() / L"bench_config.json";
  {
    FILE* f = _wfopen(cfgPath.c_str(), L"wb");
    if (!f) return 1;
    std::fwrite(config.data(), 1, config.size(), f);
    std::fclose(f);
  }
  std::wstring cmd = L"\"" + xray.wstring() + L"\" -config \"" + cfgPath.wstring() + L"\"";
  STARTUPINFOW si{};
  si.cb = sizeof(si);
  PROCESS_INFORMATION pi{};
  if (!CreateProcessW(xray.c_str(), &cmd[0], nullptr, nullptr, FALSE, CREATE_NO_WINDOW, nullptr,
                      ExeDir().c_str(), &si, &pi)) {
    std::fprintf(stderr, "cannot start the xray double\n");
    return 1;
  }
  morvane::http::HttpRequestOptions socks;
  socks.method = "HEAD";
  socks.url = url;
  socks.socks_port = socksPort;
  bool up = false;
  size_t socksOk = 0;
  for (int i = 0; i < 100 && !up; ++i) {
    up = morvane::http::SendHttpRequest(socks).ok;
    if (up) ++socksOk;
    if (!up) Sleep(50);
  }
  morvane::http::HttpRequestOptions direct = socks;
  direct.socks_port = 0;

  std::vector<double> viaSocks;
  std::vector<double> viaDirect;
  for (int i = 0; i < requests && up; ++i) {
    auto a = morvane::http::SendHttpRequest(socks);
    auto b = morvane::http::SendHttpRequest(direct);
    if (a.ok) {
      ++socksOk;
      viaSocks.push_back(static_cast<double>(a.elapsed_us) / 1000.0);
    }
    if (b.ok) viaDirect.push_back(static_cast<double>(b.elapsed_us) / 1000.0);
  }
  TerminateProcess(pi.hProcess, 0);
  WaitForSingleObject(pi.hProcess, 3000);
  CloseHandle(pi.hProcess);
  CloseHandle(pi.hThread);
  DeleteFileW(cfgPath.c_str());

  // Every SOCKS request that got an answer went through the double's relay.
  size_t relayed = CountLines(record, "relayed pid=" + std::to_string(pi.dwProcessId) + " ");
  std::printf("relayed by the double: %zu of %zu SOCKS requests\n", relayed, socksOk);
  if (relayed != socksOk) return 1;

  double s = Median(viaSocks);
  double d = Median(viaDirect);
  std::printf("requests: %zu through SOCKS, %zu direct\n", viaSocks.size(), viaDirect.size());
  std::printf("delay_socks_ms: %.3f\n", s);
  std::printf("delay_direct_ms: %.3f\n", d);
  std::printf("delay_overhead_ms: %.3f\n", s - d);
  return viaSocks.empty() || viaDirect.empty() ? 1 : 0;
}
