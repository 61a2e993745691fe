// A second process for the leak-protection tests: it does one step of a
// session and exits (or waits to be killed) without undoing anything, as a
// crashed client would.
#include <windows.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "engine/common/morvane_folder.h"
#include "engine/common/text.h"
#include "engine/leak/dns_guard.h"
#include "engine/leak/dns_leak_protection.h"
#include "engine/leak/smhnr_policy.h"
#include "engine/leak/wfp_api.h"
#include "tests/fakes/netsim/api/sim_dns_settings.h"
#include "tests/fakes/netsim/api/sim_netapi.h"
#include "tests/fakes/netsim/wfp_sim.h"

namespace {

void Ready() {
  std::printf("ready\n");
  std::fflush(stdout);
}

// leak_helper apply-hang <xray path> <checkpoint number> <occurrence>: applies
// DNS leak protection and hangs at that check point, waiting to be killed.
// A checkpoint number of -1 hangs after a successful application.
int ApplyAndHang(const std::string& xray, int checkpoint, int occurrence) {
  netsim::InstallSimNetApi();
  netsim::InstallSimDnsSettingsApi();
  SetWfpApiForTesting(netsim::WfpSimApi());
  std::atomic<bool> running{true};
  std::vector<AdapterDnsBackup> backups;
  std::vector<std::string> servers;
  std::wstring xrayPath = morvane::Utf8ToWide(xray);
  int seen = 0;
  DnsLeakSession s{running, backups, servers, xrayPath,
                   [&](DnsApplyCheckpoint at) {
                     if (static_cast<int>(at) == checkpoint && ++seen == occurrence) {
                       Ready();
                       Sleep(INFINITE);
                     }
                   }};
  if (!ApplyDnsLeakProtection(s, "Morvane")) return 4;
  Ready();
  Sleep(INFINITE);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) return 2;
  netsim::InstallSimFileOwners();
  std::string cmd = argv[1];
  try {
    if (cmd == "smhnr-disable") {
      DisableSmhnrForSession();
      return 0;
    }
    if (cmd == "guard-install-wait" && argc >= 4) {
      SetWfpApiForTesting(netsim::WfpSimApi());
      uint64_t luid = std::strtoull(argv[2], nullptr, 10);
      if (!DnsGuard::Instance().Install(luid, morvane::Utf8ToWide(argv[3]))) return 4;
      Ready();
      Sleep(INFINITE);
    }
    if (cmd == "apply-hang" && argc >= 5) {
      return ApplyAndHang(argv[2], std::atoi(argv[3]), std::atoi(argv[4]));
    }
  } catch (...) {
    return 3;
  }
  return 2;
}
