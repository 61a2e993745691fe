// A second process for the leak-protection tests: it does one step of a
// session and exits (or waits to be killed) without undoing anything, as a
// crashed client would.
#include <windows.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "engine/common/text.h"
#include "engine/leak/dns_guard.h"
#include "engine/leak/smhnr_policy.h"
#include "engine/leak/wfp_api.h"
#include "tests/fakes/netsim/wfp_sim.h"

int main(int argc, char** argv) {
  if (argc < 2) return 2;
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
      std::printf("installed\n");
      std::fflush(stdout);
      Sleep(INFINITE);
    }
  } catch (...) {
    return 3;
  }
  return 2;
}
