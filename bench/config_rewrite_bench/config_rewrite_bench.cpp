// Rewriting speed of the configuration text on a thread with a 1 MB stack.
//
//   config_rewrite_bench [FILE.json ...]
//
// Each FILE is read as every start reads it (its comments dropped as Xray
// drops them), then rewritten for VPN mode and for proxy mode, the results
// written next to it as FILE.vpn.json and FILE.proxy.json (with the real
// loopback port tests), and one line "FILE: vpn_socks_port=N
// proxy_socks_port=N vpn_api=ADDRESS proxy_api=ADDRESS" names the SOCKS
// port each mode would use and the address at which each would ask the
// statistics (empty where the mode keeps the address it had, or asks
// nowhere). Then synthetic configurations of 10 KB, 100 KB, 1 MB and 4 MB go
// through the VPN-mode rewriting, the busy-port remapping, the SOCKS port
// searches and the proxy-mode preparation, and the time per megabyte is
// printed for each size; last, the forced preparation of a delay test on
// 4 MB of inbounds with one-digit ports (every one of them moved).
#include <windows.h>
#include <shellapi.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <exception>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "engine/common/text.h"
#include "engine/config/comments.h"
#include "engine/config/config_meta.h"
#include "engine/config/ports.h"
#include "engine/config/proxy_config.h"
#include "engine/config/statistics_address.h"
#include "engine/config/vpn_config.h"
#include "tests/config/large_config.h"

namespace {

constexpr SIZE_T kStackBytes = 1 << 20;

// Runs `fn` on a fresh thread whose stack is 1 MB; false when it threw.
template <class Fn>
bool OnSmallStack(Fn fn) {
  struct Box {
    Fn* fn;
    bool ok;
  } box{&fn, false};
  auto entry = [](void* p) -> DWORD {
    Box* b = static_cast<Box*>(p);
    try {
      (*b->fn)();
      b->ok = true;
    } catch (const std::exception& e) {
      std::fprintf(stderr, "error: %s\n", e.what());
    } catch (...) {
      std::fprintf(stderr, "error: unknown exception\n");
    }
    return 0;
  };
  HANDLE h = CreateThread(nullptr, kStackBytes, entry, &box, STACK_SIZE_PARAM_IS_A_RESERVATION, nullptr);
  if (!h) return false;
  WaitForSingleObject(h, INFINITE);
  CloseHandle(h);
  return box.ok;
}

morvane::PortProbe AllFree() {
  return morvane::PortProbe{[](uint16_t) { return true; }, []() -> uint16_t { return 20001; }};
}

// One pass of everything a session start does with the text: the comment
// reading first, then the rewriting of the text it leaves. `text` is the
// session's own copy of the configuration (its buffer is reused).
// ExtractSocksPort is the plugin's own reading of the text as it came.
size_t RewriteOnce(const std::string& in, std::string& text, const morvane::PortProbe& probe,
                   const morvane::ConfigLogSink& log, std::string* vpnOut, std::string* proxyOut) {
  const std::string config = morvane::StripXrayComments(in);
  text.assign(config);
  morvane::ConfigMeta meta = morvane::ParseConfigMeta(text);
  auto vpn = morvane::RewriteVpnXrayConfig(text, meta, log);
  auto remapped = morvane::RemapBusyPorts(std::move(vpn.config), probe, log);
  size_t sum = morvane::DetectVpnSocksPort(remapped.config).port;
  sum += morvane::FindSocksInboundPort(config) + morvane::ExtractSocksPort(in) + morvane::FindProxySocksPort(config);
  auto proxy = morvane::PrepareProxyConfigText(config, false, probe);
  sum += remapped.config.size() + proxy.text.size();
  if (vpnOut) *vpnOut = std::move(remapped.config);
  if (proxyOut) *proxyOut = std::move(proxy.text);
  return sum;
}

std::filesystem::path ArgPath(const std::wstring& arg) {
  std::filesystem::path p(arg);
  std::error_code ec;
  // A Unix path given through Wine: its root is drive Z:.
  if (!arg.empty() && arg[0] == L'/' && !std::filesystem::exists(p, ec)) p = std::filesystem::path(L"Z:" + arg);
  return p;
}

bool ReadFile(const std::filesystem::path& p, std::string* out) {
  std::ifstream in(p, std::ios::binary);
  if (!in) return false;
  out->assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  return true;
}

bool WriteFile(const std::filesystem::path& p, const std::string& text) {
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out.write(text.data(), static_cast<std::streamsize>(text.size()));
  return out.good();
}

int RewriteFile(const std::wstring& arg) {
  const std::filesystem::path in = ArgPath(arg);
  const std::string name = morvane::WideToUtf8(arg);
  std::string raw;
  if (!ReadFile(in, &raw)) {
    std::printf("%s: cannot read\n", morvane::PathToNarrow(in).c_str());
    return 1;
  }
  // The text as every start reads it: its comments gone, as Xray drops them.
  const std::string text = morvane::StripXrayComments(raw);
  const std::filesystem::path base = in.parent_path() / in.stem();
  const std::filesystem::path vpnPath = base.wstring() + L".vpn.json";
  const std::filesystem::path proxyPath = base.wstring() + L".proxy.json";
  std::vector<std::string> lines;
  auto log = [&](const std::string& l) { lines.push_back(l); };
  std::string vpn;
  std::ostringstream diag;
  std::streambuf* old = std::cerr.rdbuf(diag.rdbuf());
  bool ok = OnSmallStack([&] {
    std::string t = text;
    morvane::ConfigMeta meta = morvane::ParseConfigMeta(t);
    vpn = morvane::RemapBusyPorts(std::move(morvane::RewriteVpnXrayConfig(t, meta, log).config),
                                  morvane::LoopbackPortProbe(), log)
              .config;
  });
  std::cerr.rdbuf(old);
  if (!ok || !WriteFile(vpnPath, vpn)) {
    std::printf("%s: VPN rewrite failed\n", morvane::PathToNarrow(in).c_str());
    return 1;
  }
  std::optional<std::string> api;
  ok = WriteFile(proxyPath, text) &&
       OnSmallStack([&] { api = morvane::PrepareProxyConfigFile(proxyPath, false, morvane::LoopbackPortProbe()); });
  std::string proxy;
  if (!ok || !ReadFile(proxyPath, &proxy)) {
    std::printf("%s: proxy preparation failed\n", morvane::PathToNarrow(in).c_str());
    return 1;
  }
  // The port each mode would use: what the connect sequence reads from the
  // rewritten text, and what the proxy-mode worker reads from its file.
  // The statistics address: VPN mode reads it from the text it runs; proxy
  // mode takes the API it inserted, then what it reads back from its file.
  const std::string vpnApi = morvane::DetectApiAddressInText(vpn).value_or("");
  std::string proxyApi = api.value_or("");
  if (auto detected = morvane::DetectApiAddressInText(proxy)) proxyApi = *detected;
  std::printf("%s: vpn_socks_port=%u proxy_socks_port=%u vpn_api=%s proxy_api=%s\n", name.c_str(),
              static_cast<unsigned>(morvane::DetectVpnSocksPort(vpn).port),
              static_cast<unsigned>(morvane::FindProxySocksPort(proxy)), vpnApi.c_str(), proxyApi.c_str());
  std::printf("  %zu bytes, %zu without comments\n", raw.size(), text.size());
  std::fputs(diag.str().c_str(), stdout);
  for (const std::string& l : lines) std::printf("  log: %s\n", l.c_str());
  std::printf("  vpn:   %s (%zu bytes, balanced=%s, socks port %u)\n", morvane::PathToNarrow(vpnPath).c_str(),
              vpn.size(), morvane::IsBalancedJson(vpn) ? "yes" : "no",
              static_cast<unsigned>(morvane::DetectVpnSocksPort(vpn).port));
  std::printf("  proxy: %s (%zu bytes, balanced=%s, socks port %u, api %s)\n",
              morvane::PathToNarrow(proxyPath).c_str(), proxy.size(), morvane::IsBalancedJson(proxy) ? "yes" : "no",
              static_cast<unsigned>(morvane::FindProxySocksPort(proxy)), api ? api->c_str() : "(own)");
  return 0;
}

struct Figure {
  const char* name;
  size_t bytes;
  double msPerMb = 0;
  double msPerRun = 0;
};

}  // namespace

int main() {
  int argc = 0;
  wchar_t** argv = CommandLineToArgvW(GetCommandLineW(), &argc);
  int failures = 0;
  for (int i = 1; argv && i < argc; ++i) failures += RewriteFile(argv[i]);
  if (argv) LocalFree(argv);

  Figure figures[] = {{"10k", 10u << 10}, {"100k", 100u << 10}, {"1m", 1u << 20}, {"4m", 4u << 20}};
  const morvane::PortProbe probe = AllFree();
  const morvane::ConfigLogSink quiet = [](const std::string&) {};
  std::ostringstream sink;
  for (Figure& f : figures) {
    const std::string config = morvane::test::MakeLargeConfig(f.bytes);
    // About 64 MB of text per size, at least five runs; the figures are
    // the best run (other work on the machine only ever adds time), the
    // median is shown beside it.
    const size_t runs = std::max<size_t>(5, (64u << 20) / config.size());
    std::vector<double> times;
    size_t check = 0;
    std::streambuf* old = std::cerr.rdbuf(sink.rdbuf());
    bool ok = OnSmallStack([&] {
      std::string work;
      check += RewriteOnce(config, work, probe, quiet, nullptr, nullptr);  // warm-up
      for (size_t r = 0; r < runs; ++r) {
        auto t0 = std::chrono::steady_clock::now();
        check += RewriteOnce(config, work, probe, quiet, nullptr, nullptr);
        times.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count());
      }
    });
    std::cerr.rdbuf(old);
    sink.str("");
    if (!ok) {
      std::printf("%s: rewrite failed on the 1 MB stack\n", f.name);
      return 1;
    }
    std::sort(times.begin(), times.end());
    const double median = times[times.size() / 2];
    const double elapsedMs = times.front();
    f.msPerRun = elapsedMs;
    f.msPerMb = f.msPerRun / (static_cast<double>(config.size()) / (1u << 20));
    std::printf("%-5s %8zu bytes  %5zu runs  best %9.3f ms  median %9.3f ms  %8.3f ms/MB  (check %zu)\n", f.name,
                config.size(), runs, f.msPerRun, median, f.msPerMb, check % 1000);
  }
  // The configuration's own resolvers out of a DNS list of 100 KB of
  // distinct addresses: one look-up per address, not one per pair.
  std::string dns = "{\"dns\": {\"servers\": [";
  for (unsigned i = 0; dns.size() < (100u << 10); ++i) {
    dns += (i ? ",\"10." : "\"10.") + std::to_string((i >> 16) & 255) + "." + std::to_string((i >> 8) & 255) + "." +
           std::to_string(i & 255) + "\"";
  }
  dns += "]}}";
  double dedupMs = 1e9;
  size_t found = 0;
  for (int r = 0; r < 5; ++r) {
    auto t0 = std::chrono::steady_clock::now();
    found = morvane::ExtractOsDnsServers(dns).size();
    dedupMs = std::min(dedupMs, std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count());
  }
  std::printf("dns list %zu bytes, %zu servers\n", dns.size(), found);

  // A delay test's forced preparation: every listening port gets a fresh
  // one. 4 MB of inbounds whose ports are one digit each, so that every
  // replacement makes the text longer.
  std::string ports = "{\"inbounds\": [";
  for (unsigned i = 0; ports.size() < (4u << 20); ++i) {
    ports += (i ? ", {\"port\": " : "{\"port\": ") + std::to_string(1 + i % 9) + "}";
  }
  ports += "]}";
  double forcedMs = 1e9;
  size_t forcedSize = 0;
  bool ok = OnSmallStack([&] {
    for (int r = 0; r < 5; ++r) {
      uint16_t next = 20001;
      const morvane::PortProbe fresh{[](uint16_t) { return true; }, [&next]() -> uint16_t {
                                       next = next >= 65535 ? 20001 : static_cast<uint16_t>(next + 1);
                                       return next;
                                     }};
      auto t0 = std::chrono::steady_clock::now();
      forcedSize = morvane::PrepareProxyConfigText(ports, true, fresh).text.size();
      forcedMs =
          std::min(forcedMs, std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count());
    }
  });
  if (!ok) {
    std::printf("forced preparation failed on the 1 MB stack\n");
    return 1;
  }
  std::printf("forced preparation %zu bytes in, %zu bytes out\n", ports.size(), forcedSize);
  std::printf("rewrite_ms_per_mb_10k: %.2f\n", figures[0].msPerMb);
  std::printf("rewrite_ms_per_mb_100k: %.2f\n", figures[1].msPerMb);
  std::printf("rewrite_ms_per_mb_1m: %.2f\n", figures[2].msPerMb);
  std::printf("rewrite_ms_per_mb_4m: %.2f\n", figures[3].msPerMb);
  std::printf("rewrite_4mb_ms: %.2f\n", figures[3].msPerRun);
  std::printf("dns_dedup_100kb_ms: %.2f\n", dedupMs);
  std::printf("forced_prep_4mb_ms: %.2f\n", forcedMs);
  return failures == 0 ? 0 : 1;
}
