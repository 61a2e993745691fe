#include "tests/proxy/proxy_test_util.h"

#include <winsock2.h>
#include <ws2tcpip.h>
#include <wininet.h>

#include <thread>

#include "tests/support/test_support.h"

namespace mt = morvane::test;

namespace proxytest {

std::filesystem::path InstallXrayDouble(const std::string& recordName) {
  std::filesystem::path target = mt::ExeDir() / L"xray.exe";
  // Always the double of this build: std::filesystem::copy_file of this
  // runtime does not replace an existing file.
  std::filesystem::path built = mt::FakesDir() / L"xray.exe";
  CopyFileW(built.c_str(), target.c_str(), FALSE);
  std::error_code ec;
  std::filesystem::path record = mt::PrivateTempDir() / mt::Widen(recordName);
  std::filesystem::remove(record, ec);
  SetEnvironmentVariableW(L"MORVANE_FAKE_XRAY_RECORD", record.c_str());
  SetEnvironmentVariableW(L"MORVANE_FAKE_XRAY_MODE", nullptr);
  return record;
}

std::vector<std::string> RecordLines(const std::filesystem::path& record, const std::string& kind) {
  std::vector<std::string> out;
  std::error_code ec;
  if (!std::filesystem::exists(record, ec)) return out;
  for (const std::string& line : mt::SplitLines(mt::ReadFileBytes(record))) {
    if (line.compare(0, kind.size() + 1, kind + " ") == 0) out.push_back(line);
  }
  return out;
}

std::string SocksConfig(uint16_t socksPort, const std::string& extra) {
  std::string s = "{\n";
  if (!extra.empty()) s += extra + ",\n";
  s += "  \"log\": {\"loglevel\": \"warning\"},\n"
       "  \"inbounds\": [\n"
       "    {\"tag\": \"in_proxy\", \"port\": " + std::to_string(socksPort) +
       ", \"listen\": \"127.0.0.1\", \"protocol\": \"socks\", \"settings\": {\"udp\": true}}\n"
       "  ],\n"
       "  \"outbounds\": [\n"
       "    {\"tag\": \"proxy\", \"protocol\": \"vless\", \"settings\": {\"vnext\": [{\"address\": "
       "\"example.com\", \"port\": 443, \"users\": [{\"id\": \"00000000-0000-0000-0000-000000000000\"}]}]}}\n"
       "  ]\n"
       "}\n";
  return s;
}

uint16_t FreePort() {
  WSADATA wsa;
  WSAStartup(MAKEWORD(2, 2), &wsa);
  SOCKET s = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  inet_pton(AF_INET, "127.0.0.1", &a.sin_addr);
  int len = sizeof(a);
  bind(s, reinterpret_cast<sockaddr*>(&a), sizeof(a));
  getsockname(s, reinterpret_cast<sockaddr*>(&a), &len);
  closesocket(s);
  WSACleanup();
  return ntohs(a.sin_port);
}

ProxySettings ReadProxySettings() {
  ProxySettings r;
  INTERNET_PER_CONN_OPTIONW options[2] = {};
  options[0].dwOption = INTERNET_PER_CONN_FLAGS;
  options[1].dwOption = INTERNET_PER_CONN_PROXY_SERVER;
  INTERNET_PER_CONN_OPTION_LISTW list{};
  list.dwSize = sizeof(list);
  list.dwOptionCount = 2;
  list.pOptions = options;
  DWORD size = sizeof(list);
  if (!InternetQueryOptionW(nullptr, INTERNET_OPTION_PER_CONNECTION_OPTION, &list, &size)) {
    return r;
  }
  r.ok = true;
  r.flags = options[0].Value.dwValue;
  if (options[1].Value.pszValue) {
    r.server = options[1].Value.pszValue;
    GlobalFree(options[1].Value.pszValue);
  }
  return r;
}

bool WaitUntil(const std::function<bool()>& cond, int ms) {
  auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  while (std::chrono::steady_clock::now() < end) {
    if (cond()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return cond();
}

std::vector<std::filesystem::path> TempConfigFiles() {
  std::vector<std::filesystem::path> out;
  std::error_code ec;
  std::filesystem::path dir = mt::PrivateTempDir() / L"flutter_vless";
  if (!std::filesystem::exists(dir, ec)) return out;
  for (const auto& e : std::filesystem::directory_iterator(dir, ec)) out.push_back(e.path());
  return out;
}

bool ProcessEnded(DWORD pid) {
  HANDLE h = OpenProcess(SYNCHRONIZE | PROCESS_QUERY_LIMITED_INFORMATION, FALSE, pid);
  if (!h) return true;
  bool ended = WaitForSingleObject(h, 0) == WAIT_OBJECT_0;
  CloseHandle(h);
  return ended;
}

DWORD PidOf(const std::string& line) {
  size_t p = line.find("pid=");
  return p == std::string::npos ? 0 : static_cast<DWORD>(std::stoul(line.substr(p + 4)));
}

}  // namespace proxytest
