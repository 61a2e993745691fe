// Test build of the plugin library (the one beside flutter_host.exe): the
// same plugin, with the engine's Windows network calls answered by the
// simulated network of the test that started the host, and the seams the
// host tests turn through the environment:
//   MORVANE_SIM_STATE                   the simulation's state file (set by netsim::SimSession)
//   MORVANE_TEST_API_PORTS              the test's own default API ports (set by the test main)
//   MORVANE_TEST_PROBE_URL              the connect sequence's check URL (both probes)
//   MORVANE_TEST_UNELEVATED=1           the process counts as not elevated
//   MORVANE_TEST_PAUSE_AFTER_START_MS   workers pause after their start request returned
//   MORVANE_TEST_PAUSE_AFTER_RESTART_MS the restart worker's own pause there
//   MORVANE_TEST_THROW_IN_START=1       the start worker throws at its beginning
//   MORVANE_TEST_DELAY_START_WORKER_MS  the start worker begins this much later
//   MORVANE_TEST_DELAY_STOP_WORKER_MS   the stop worker begins this much later
//   MORVANE_TEST_DELAY_START_REQUEST_MS the start worker's request comes this much after its first block
//   MORVANE_TEST_NO_MESSAGE_WINDOW=1    no message window: replies and events leave from their own thread
//   MORVANE_TEST_NO_MESSENGER_LOCK=1    the engine counts as one without the messenger lock
#include <windows.h>

#include <filesystem>
#include <string>

#include "engine/common/text.h"
#include "engine/leak/wfp_api.h"
#include "engine/process/child_process.h"
#include "engine/vpn/probes.h"
#include "engine/vpn/vpn_service.h"
#include "plugin/flutter_vless_plugin.h"
#include "tests/support/api_ports_of_own.h"
#include "tests/fakes/netsim/api/sim_dns_settings.h"
#include "tests/fakes/netsim/api/sim_netapi.h"
#include "tests/fakes/netsim/wfp_sim.h"

namespace {

std::string Env(const wchar_t* name) {
  wchar_t buf[2048] = {};
  DWORD n = GetEnvironmentVariableW(name, buf, 2048);
  if (n == 0 || n >= 2048) return {};
  return morvane::WideToUtf8(std::wstring(buf, n));
}

bool NotElevated() { return false; }

struct TestBuildSetup {
  TestBuildSetup() {
    std::string state = Env(L"MORVANE_SIM_STATE");
    if (!state.empty()) {
      // cmd.exe runs in the engine's system folder and finds netsh there
      // first: the simulation's command doubles take its place.
      SetSystemFolderForTesting((std::filesystem::path(morvane::Utf8ToWide(state)).parent_path() / L"cmds").wstring());
      netsim::InstallSimNetApi();
      netsim::InstallSimDnsSettingsApi();
      SetWfpApiForTesting(netsim::WfpSimApi());
    }
    morvane::ApiPorts ports;
    if (morvane::test::ApiPortsFromEnvironment(&ports)) morvane::SetDefaultApiPortsForTesting(ports);
    std::string probe = Env(L"MORVANE_TEST_PROBE_URL");
    if (!probe.empty()) SetProbeUrlsForTesting(probe, probe);
    morvane::plugin::PluginTestHooks hooks;
    if (Env(L"MORVANE_TEST_UNELEVATED") == "1") hooks.is_elevated = NotElevated;
    std::string pause = Env(L"MORVANE_TEST_PAUSE_AFTER_START_MS");
    if (!pause.empty()) hooks.pause_after_start_ms = std::stoi(pause);
    std::string restartPause = Env(L"MORVANE_TEST_PAUSE_AFTER_RESTART_MS");
    if (!restartPause.empty()) hooks.pause_after_restart_ms = std::stoi(restartPause);
    hooks.throw_in_start_worker = Env(L"MORVANE_TEST_THROW_IN_START") == "1";
    hooks.throw_in_status_listen = Env(L"MORVANE_TEST_THROW_IN_LISTEN") == "1";
    std::string delayStart = Env(L"MORVANE_TEST_DELAY_START_WORKER_MS");
    if (!delayStart.empty()) hooks.delay_start_worker_ms = std::stoi(delayStart);
    std::string delayStop = Env(L"MORVANE_TEST_DELAY_STOP_WORKER_MS");
    if (!delayStop.empty()) hooks.delay_stop_worker_ms = std::stoi(delayStop);
    std::string delayRequest = Env(L"MORVANE_TEST_DELAY_START_REQUEST_MS");
    if (!delayRequest.empty()) hooks.delay_start_request_ms = std::stoi(delayRequest);
    hooks.no_message_window = Env(L"MORVANE_TEST_NO_MESSAGE_WINDOW") == "1";
    hooks.no_messenger_lock = Env(L"MORVANE_TEST_NO_MESSENGER_LOCK") == "1";
    morvane::plugin::SetPluginTestHooks(hooks);
  }
};

TestBuildSetup g_setup;

}  // namespace
