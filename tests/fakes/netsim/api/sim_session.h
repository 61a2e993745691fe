// One test's simulated network, set up in one line:
//
//   netsim::SimSession sim(folder);   // state file in `folder`, default machine,
//                                     // route/netsh/ipconfig doubles first on PATH
//                                     // and in the engine's system folder,
//                                     // the engine's call table pointed at the simulation
//   sim.Update([](netsim::Machine& m) { netsim::AddOrphanAdapter(m, "Morvane 2"); });
//   ... run engine code ...
//   netsim::Machine now = sim.Load();
//   std::vector<std::string> cmds = sim.Commands();
//
// The destructor puts PATH, the system folder, the state-file pointer and the
// call table back.
#pragma once

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "tests/fakes/netsim/net_model.h"

namespace netsim {

class SimSession {
 public:
  // `folder`: where the state file ("netsim.state"), its command log and a copy of the
  // command doubles ("cmds\") go. `fakesDir`: the build's folder of doubles.
  SimSession(const std::filesystem::path& folder, const std::filesystem::path& fakesDir);
  ~SimSession();
  SimSession(const SimSession&) = delete;
  SimSession& operator=(const SimSession&) = delete;

  Machine Load() const;
  bool Update(const std::function<void(Machine&)>& fn) const;
  // Command lines the doubles received since the start or the last ClearCommands().
  std::vector<std::string> Commands() const;
  void ClearCommands() const;
  // Command lines that a double did not understand.
  std::vector<std::string> UnknownCommands() const;
  // The same as one text, a line each; "" when every line was understood.
  // Every test on the simulated network ends with
  //   EXPECT_EQ(sim.UnknownCommandReport(), "");
  // so that a command the engine sends in a form the doubles never learnt
  // cannot pass as a quiet failure.
  std::string UnknownCommandReport() const;

  const std::filesystem::path& StateFile() const { return state_; }
  const std::filesystem::path& CommandsDir() const { return cmds_; }

 private:
  std::filesystem::path state_;
  std::filesystem::path cmds_;
  std::wstring old_path_;
  std::wstring old_state_;
};

}  // namespace netsim
