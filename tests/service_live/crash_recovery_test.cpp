// Start-up recovery after a crash: the service process is killed at points
// of a VPN connect, with leftover WFP objects of our provider and sublayer
// beside (more than one enumeration batch), and started again. Once it runs,
// the machine, the policy values and the WFP objects are as before the
// session (the bypass host routes included) and every backup file is gone.
// The kill happens while the test holds the simulated machine's lock, so the
// session gets no step further.
#include <gtest/gtest.h>

#include <fwpmu.h>

#include <cstdio>

#include "engine/records/backup_store.h"
#include "engine/leak/dns_backup.h"
#include "engine/leak/smhnr_policy.h"
#include "engine/leak/wfp_api.h"
#include "engine/leak/wfp_defs.h"
#include "tests/fakes/netsim/net_model.h"
#include "tests/fakes/netsim/sim_state.h"
#include "tests/fakes/netsim/wfp_sim.h"
#include "tests/service_live/live_fixture.h"

namespace live {
namespace {

using namespace std::chrono_literals;

// Objects of a guard whose session was not dynamic: they outlive any process.
void AddLeftoverGuardObjects(int filters) {
  const WfpApi& api = *netsim::WfpSimApi();
  HANDLE engine = nullptr;
  ASSERT_EQ(api.FwpmEngineOpen0(nullptr, RPC_C_AUTHN_WINNT, nullptr, nullptr, &engine), 0u);
  FWPM_PROVIDER0 provider{};
  provider.providerKey = wfp::kMorvaneProviderKey;
  provider.displayData.name = const_cast<wchar_t*>(L"Morvane");
  api.FwpmProviderAdd0(engine, &provider, nullptr);
  FWPM_SUBLAYER0 sublayer{};
  sublayer.subLayerKey = wfp::kMorvaneSublayerKey;
  sublayer.displayData.name = const_cast<wchar_t*>(L"Morvane DNS Guard");
  sublayer.providerKey = const_cast<GUID*>(&wfp::kMorvaneProviderKey);
  sublayer.weight = wfp::kMorvaneSublayerWeight;
  api.FwpmSubLayerAdd0(engine, &sublayer, nullptr);
  for (int i = 0; i < filters; ++i) {
    FWPM_FILTER0 f{};
    f.layerKey = i % 2 ? wfp::kLayerAleAuthConnectV6 : wfp::kLayerAleAuthConnectV4;
    f.subLayerKey = wfp::kMorvaneSublayerKey;
    f.displayData.name = const_cast<wchar_t*>(L"Morvane DNS leak guard");
    f.action.type = FWP_ACTION_BLOCK;
    f.weight.type = FWP_EMPTY;
    UINT64 id = 0;
    ASSERT_EQ(api.FwpmFilterAdd0(engine, &f, nullptr, &id), 0u);
  }
  api.FwpmEngineClose0(engine);
}

bool HasTunnelDefaultRoute(const netsim::Machine& m) {
  for (const netsim::Route& r : m.routes)
    if (r.family == 4 && r.prefix == 0 && r.next_hop == "10.0.85.1") return true;
  return false;
}

bool Neutralised(const netsim::Machine& m, const char* adapter) {
  const netsim::Adapter* a = m.FindByName(adapter);
  return a && a->dns4 == std::vector<std::string>{"127.0.0.1"};
}

std::string PolicySmhnr() { return PolicyValues().substr(0, PolicyValues().find('/')); }

class CrashRecoveryTest : public ServiceLiveTest {
 protected:
  // Kills the service the moment `reached` holds, inside the machine's lock.
  bool KillWhen(const std::function<bool(const netsim::Machine&)>& reached, std::chrono::seconds limit) {
    bool killed = false;
    WaitFor(
        [&] {
          netsim::Update([&](netsim::Sections& sections) {
            if (killed || !reached(netsim::MachineFromSections(sections))) return;
            killed = service_->Kill();
            EndStrayChildren();
          });
          if (!killed) Sleep(100);
          return killed;
        },
        limit);
    return killed;
  }
};

TEST_F(CrashRecoveryTest, EveryCrashPointIsUndoneAtTheNextStart) {
  ASSERT_TRUE(service_->StartAndWaitRunning());
  // Every start without a policy backup deletes both values, so only absent
  // values come back the same whatever the crash point.
  SetPolicyValues("absent", "absent");
  const Snapshot before = Take();
  const fs::path smhnrFile = MorvaneDataFolder() / "smhnr_restore.v1";
  const std::string defaultRouteDelete = "route DELETE 0.0.0.0 MASK 0.0.0.0 10.0.85.1";
  struct Row {
    const char* name;
    std::function<bool(const netsim::Machine&)> reached;  // null: once the tunnel is ready
    bool policyBackup;  // the next start restores the policy values from their backup
    bool atStopRouteDelete = false;  // killed in the stop of a ready tunnel, at its default-route delete
    bool nextSession = false;        // a whole session and its stop follow the recovery
  };
  const Row rows[] = {
      {"after the tunnel default route", HasTunnelDefaultRoute, false},
      {"in the middle of the DNS neutralisation",
       [](const netsim::Machine& m) { return Neutralised(m, "Ethernet") && !Neutralised(m, "Wi-Fi"); },
       false},
      {"after the policy switch",
       [&](const netsim::Machine&) {
         std::error_code ec;
         return PolicySmhnr() == "1" && fs::exists(smhnrFile, ec);
       },
       true},
      {"after the DNS guard is installed",
       [](const netsim::Machine&) { return !netsim::WfpSnapshot().filters.empty(); }, true},
      {"after ready", nullptr, true},
      {"while connected, then a whole session", nullptr, true, false, true},
      {"at the tunnel default-route delete of a stop, then a whole session", nullptr, true, true, true},
  };
  WriteSessionConfig();
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    mt::LogWatch log;
    {
      LingeringClient ui(Program(), L"start \"" + ConfigFile() + L"\"");
      ASSERT_EQ(ui.Result(), "OK");
      if (row.reached) {
        ASSERT_TRUE(KillWhen(row.reached, 120s)) << "the connect never got there";
      } else if (row.atStopRouteDelete) {
        ASSERT_TRUE(WaitTunnelReady(120s));
        // The stop stays at that command until the kill.
        sim_->Update([&](netsim::Machine& m) { m.settings["hang_if_contains"] = defaultRouteDelete; });
        sim_->ClearCommands();
        LingeringClient stopper(Program(), L"stop");
        const bool killed = KillWhen(
            [&](const netsim::Machine&) {
              for (const std::string& c : sim_->Commands())
                if (c == defaultRouteDelete) return true;
              return false;
            },
            60s);
        sim_->Update([](netsim::Machine& m) { m.settings.erase("hang_if_contains"); });
        ASSERT_TRUE(killed) << "the stop never got to the default-route delete";
      } else {
        ASSERT_TRUE(WaitTunnelReady(120s));
        ASSERT_TRUE(service_->Kill());
        EndStrayChildren();
      }
    }
    AddLeftoverGuardObjects(70);
    ASSERT_GT(netsim::WfpSnapshot().filters.size(), 64u);
    ASSERT_TRUE(service_->StartAndWaitRunning(60000));
    EXPECT_EQ(log.Contains("dns-guard: recovered orphaned SMHNR from disk backup"), row.policyBackup);
    // A restore command that timed out (under load) keeps its record in the
    // file, and a later start finishes it.
    auto finishKeptRestores = [&](const std::string& when) {
      std::error_code ec;
      for (int again = 0; again < 3 && fs::exists(MorvaneDataFolder() / "dns_restore.v1", ec) &&
                          log.Contains("kept for a later restore");
           ++again) {
        std::printf("note: %s: a restore command timed out; one more start\n", when.c_str());
        if (!service_->StopAndWait() || !service_->StartAndWaitRunning(60000)) return false;
      }
      return true;
    };
    ASSERT_TRUE(finishKeptRestores(row.name));
    ExpectAsBefore(before, row.name, true);
    EXPECT_TRUE(log.Contains("dns-guard: purged stale filters/provider/sublayer (if present)"));
    if (row.nextSession) {
      // The routes the dead session left, found present, would not be this
      // session's own, and its stop would leave them.
      LingeringClient ui(Program(), L"start \"" + ConfigFile() + L"\"");
      ASSERT_EQ(ui.Result(), "OK");
      ASSERT_TRUE(WaitTunnelReady(120s));
      EXPECT_EQ(RunClient(Program(), L"stop").line, "OK");
      ASSERT_TRUE(finishKeptRestores(std::string(row.name) + ", the next session's stop"));
      ExpectAsBefore(before, std::string(row.name) + ", after the next session's stop");
    }
  }
  ASSERT_TRUE(service_->StopAndWait());
}

// Backup files that cannot be replayed as they are: a file of another
// version is not applied and is kept aside; a record whose adapter name
// could change a command line never reaches one.
TEST_F(CrashRecoveryTest, UnusableBackupsAreKeptAsideNotReplayed) {
  const fs::path dnsFile = MorvaneDataFolder() / "dns_restore.v1";
  auto asideFiles = [] {
    int n = 0;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(MorvaneDataFolder(), ec))
      n += e.path().filename().wstring().rfind(L"dns_restore.v1.unrestored-", 0) == 0 ? 1 : 0;
    return n;
  };
  struct Row {
    const char* name;
    std::string bytes;
    std::string forbidden;  // no command may carry this
  };
  AdapterDnsBackup unsafe;
  unsafe.name = "Ethernet\" & calc & \"";
  unsafe.ifIndex = 12;
  unsafe.servers = {"192.168.1.1"};
  AdapterDnsBackup badServer;
  badServer.name = "Wi-Fi";
  badServer.ifIndex = 17;
  badServer.servers = {"1.2.3.4 & calc"};
  const Row rows[] = {
      {"another version", "v2\n1\nEthernet\n12\n0\n1\n192.168.1.1\n", "Ethernet"},
      {"unsafe adapter name", FormatDnsBackup({unsafe}), "calc"},
      {"unsafe server address", FormatDnsBackup({badServer}), "calc"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    ASSERT_TRUE(EnsureBackupFolder());
    const int asideBefore = asideFiles();
    mt::WriteFileBytes(dnsFile, row.bytes);
    sim_->ClearCommands();
    ASSERT_TRUE(service_->StartAndWaitRunning(60000));
    for (const std::string& c : sim_->Commands()) EXPECT_EQ(c.find(row.forbidden), std::string::npos) << c;
    // What stays in place for a later restore (a record whose commands timed
    // out under load) holds nothing of the unusable text.
    std::error_code ec;
    if (fs::exists(dnsFile, ec)) {
      EXPECT_EQ(mt::ReadFileBytes(dnsFile).find(row.forbidden), std::string::npos)
          << "the unusable text stays where the next restore would use it";
    }
    EXPECT_EQ(asideFiles(), asideBefore + 1) << "the unusable file is not kept aside";
    ASSERT_TRUE(service_->StopAndWait());
  }
}

}  // namespace
}  // namespace live
