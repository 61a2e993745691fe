// Running flutter_host.exe from a test: scripts, the output lines it
// prints, and the configurations and machine views the plugin tests share.
#pragma once

#include <windows.h>

#include <algorithm>
#include <cstdlib>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <ostream>
#include <sstream>
#include <string>
#include <vector>

#include "tests/fakes/netsim/net_model.h"

namespace hostrun {

namespace fs = std::filesystem;

fs::path XrayFolder();
std::string Quote(const std::string& s);
// The configuration a user would import, with the xray double's cue.
std::string SessionConfig(uint16_t socksPort, const std::string& fake = "");
// A proxy-mode configuration: the socks inbound tagged "in_proxy", protocol
// before port, as the proxy-mode port search reads it.
std::string ProxyConfig(uint16_t socksPort);
std::string StartArgs(const std::string& config, bool proxyOnly);
// The machine without the persistent adapter and its profile, which the
// first engine of a run creates and which stay by design.
std::string NetworkView(netsim::Machine m);

// A reply's text, or a method's replies, that a failed assertion prints
// together with the host's output.
struct ReplyText : std::string {
  ReplyText(std::string text, const std::string& output) : std::string(std::move(text)), host_output(output) {}
  std::string host_output;
};
struct ReplyList : std::vector<std::string> {
  std::string host_output;
};
void PrintTo(const ReplyText& reply, std::ostream* os);
void PrintTo(const ReplyList& replies, std::ostream* os);

struct HostRun {
  // The host's own lines (replies, events, faults, steps), from its outcome
  // file, which nothing else writes to.
  std::vector<std::string> lines;
  bool timed_out = false;
  DWORD exit_code = 0;
  // Everything the host and the plugin printed, for messages and for what
  // the engine logged.
  std::string output;

  std::vector<std::string> Starting(const std::string& prefix) const {
    std::vector<std::string> out;
    for (const std::string& l : lines)
      if (l.rfind(prefix, 0) == 0) out.push_back(l);
    return out;
  }
  // Replies and events, in order, without the thread mark.
  std::vector<std::string> Outcomes() const {
    std::vector<std::string> out;
    for (const std::string& l : lines) {
      if (l.rfind("reply ", 0) != 0 && l.rfind("event ", 0) != 0) continue;
      size_t mark = l.rfind(" thread=");
      out.push_back(mark == std::string::npos ? l : l.substr(0, mark));
    }
    return out;
  }
  ReplyText Reply(const std::string& method) const {
    ReplyList all = Replies(method);
    return ReplyText(all.empty() ? "(no reply)" : all.front(), output);
  }
  ReplyList Replies(const std::string& method) const {
    ReplyList out;
    for (const std::string& l : Outcomes())
      if (l.rfind("reply " + method + " ", 0) == 0) out.push_back(l.substr(7 + method.size()));
    out.host_output = output;
    return out;
  }
  // Lines of the whole output after the first line equal to `marker`.
  std::vector<std::string> After(const std::string& marker) const {
    std::vector<std::string> all;
    std::stringstream in(output);
    for (std::string l; std::getline(in, l);) {
      while (!l.empty() && (l.back() == '\r' || l.back() == '\n')) l.pop_back();
      all.push_back(l);
    }
    auto it = std::find(all.begin(), all.end(), marker);
    return it == all.end() ? std::vector<std::string>() : std::vector<std::string>(it + 1, all.end());
  }
  // The event lists' fields, in order.
  std::vector<std::vector<std::string>> Events() const {
    std::vector<std::vector<std::string>> out;
    for (const std::string& l : Outcomes()) {
      if (l.rfind("event [", 0) != 0) continue;
      std::vector<std::string> fields;
      std::string body = l.substr(7, l.size() - 8);
      std::stringstream in(body);
      for (std::string f; std::getline(in, f, ',');) fields.push_back(f.substr(1, f.size() - 2));
      out.push_back(fields);
    }
    return out;
  }
  // When each event of Events() arrived, in the host's milliseconds.
  std::vector<long long> EventTimes() const {
    std::vector<long long> out;
    for (const std::string& l : lines) {
      if (l.rfind("event [", 0) != 0) continue;
      size_t at = l.rfind(" at=");
      out.push_back(at == std::string::npos ? -1 : std::atoll(l.c_str() + at + 4));
    }
    return out;
  }
};

// Where a host runs: the folder of its flutter_host.exe, plugin and xray
// folder (empty: the test's own), and a tag for the names of its script,
// output and outcome files there, so that two hosts of one folder keep
// their own.
struct HostPlace {
  fs::path folder;
  std::string tag;
  fs::path Folder() const;
  fs::path File(const std::string& stem) const;
};

// The host in the test's folder on `script`, with extra environment
// variables; waits for its end (killed after timeoutMs).
HostRun RunHost(const std::string& script, const std::map<std::wstring, std::wstring>& env = {},
                const std::wstring& extraArgs = L"", DWORD timeoutMs = 240000);
HostRun RunHostAt(const HostPlace& place, const std::string& script,
                  const std::map<std::wstring, std::wstring>& env = {}, DWORD timeoutMs = 240000);

// A host that runs while the test acts on the machine.
class RunningHost {
 public:
  RunningHost(const std::string& script, const std::map<std::wstring, std::wstring>& env = {});
  RunningHost(const HostPlace& place, const std::string& script, const std::map<std::wstring, std::wstring>& env = {});
  ~RunningHost();
  RunningHost(const RunningHost&) = delete;
  RunningHost& operator=(const RunningHost&) = delete;
  // The output so far.
  std::string Output() const;
  // The host's own lines so far.
  std::string OutcomeText() const;
  // Polls the host's own lines until they contain `text`.
  bool WaitForOutput(const std::string& text, DWORD waitMs) const;
  void Kill();
  HostRun Wait(DWORD timeoutMs);
  DWORD pid() const { return pi_.dwProcessId; }

 private:
  fs::path out_;
  fs::path outcomes_;
  PROCESS_INFORMATION pi_{};
  std::map<std::wstring, std::wstring> env_;
};

// No fault line, no timed-out step, a normal exit, every reply and event on
// the platform thread.
void ExpectClean(const HostRun& run);

// xray.exe and tun2socks.exe processes running from the xray folder.
int SessionProgramsRunning();

// Start, stop and restart dispatched close together end as the last call
// asked, whichever worker gets going first. `env` is the host's environment
// (it picks the path), `view` reads the simulated network.
using NetworkReader = std::function<std::string()>;
using HostEnv = std::map<std::wstring, std::wstring>;
void ExpectStartThenStopEndsStopped(HostEnv env, const NetworkReader& view);
void ExpectStopThenStartEndsStarted(HostEnv env, const NetworkReader& view);
void ExpectRestartOverAStartKeepsItsSession(HostEnv env, const NetworkReader& view);

}  // namespace hostrun
