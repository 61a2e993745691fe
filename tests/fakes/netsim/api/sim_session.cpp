#include "tests/fakes/netsim/api/sim_session.h"

#include <windows.h>

#include "tests/fakes/netsim/api/sim_netapi.h"
#include "tests/fakes/netsim/command_log.h"
#include "tests/fakes/netsim/default_machine.h"
#include "tests/fakes/netsim/sim_state.h"

namespace netsim {

namespace {

std::wstring Env(const wchar_t* name) {
  DWORD n = GetEnvironmentVariableW(name, nullptr, 0);
  if (n == 0) return {};
  std::wstring v(n, L'\0');
  v.resize(GetEnvironmentVariableW(name, v.data(), n));
  return v;
}

}  // namespace

SimSession::SimSession(const std::filesystem::path& folder, const std::filesystem::path& fakesDir)
    : state_(folder / "netsim.state"), cmds_(folder / "cmds") {
  std::filesystem::create_directories(cmds_);
  for (const char* exe : {"route.exe", "netsh.exe", "ipconfig.exe"})
    std::filesystem::copy_file(fakesDir / exe, cmds_ / exe, std::filesystem::copy_options::overwrite_existing);
  old_state_ = Env(L"MORVANE_SIM_STATE");
  old_path_ = Env(L"PATH");
  SetStatePathForProcess(state_.wstring());
  SetEnvironmentVariableW(L"PATH", (cmds_.wstring() + L";" + old_path_).c_str());
  ResetToDefaultMachine();
  ClearCommandLog();
  InstallSimNetApi();
}

SimSession::~SimSession() {
  RestoreRealNetApi();
  SetEnvironmentVariableW(L"PATH", old_path_.c_str());
  SetStatePathForProcess(old_state_);
}

Machine SimSession::Load() const { return LoadMachine(); }

bool SimSession::Update(const std::function<void(Machine&)>& fn) const { return UpdateMachine(fn); }

std::vector<std::string> SimSession::Commands() const {
  std::vector<std::string> out;
  for (auto& l : ReadCommandLog())
    if (l.rfind("UNKNOWN: ", 0) != 0) out.push_back(l);
  return out;
}

void SimSession::ClearCommands() const { ClearCommandLog(); }

std::vector<std::string> SimSession::UnknownCommands() const {
  std::vector<std::string> out;
  for (auto& l : ReadCommandLog())
    if (l.rfind("UNKNOWN: ", 0) == 0) out.push_back(l.substr(9));
  return out;
}

std::string SimSession::UnknownCommandReport() const {
  std::string out;
  for (const auto& l : UnknownCommands()) out += l + "\n";
  return out;
}

}  // namespace netsim
