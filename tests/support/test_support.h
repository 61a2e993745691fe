// Small helpers shared by the test executables (Wine-hosted).
#pragma once

#include <windows.h>

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace morvane::test {

// Folder of the running test executable (build/tests/<name>/).
std::filesystem::path ExeDir();

// Folder holding the built doubles of the external programs (build/fakes/).
std::filesystem::path FakesDir();

// The private temporary folder of this test process (set as TMP and TEMP by
// the test main, so GetTempPathW points here and no two tests share one).
std::filesystem::path PrivateTempDir();

// A fresh, empty folder below the private temporary folder; removed by the destructor.
class ScopedTempDir {
 public:
  explicit ScopedTempDir(const std::string& tag = "t");
  ~ScopedTempDir();
  ScopedTempDir(const ScopedTempDir&) = delete;
  ScopedTempDir& operator=(const ScopedTempDir&) = delete;
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

std::string ReadFileBytes(const std::filesystem::path& p);
void WriteFileBytes(const std::filesystem::path& p, const std::string& bytes);
void CopyFileTo(const std::filesystem::path& from, const std::filesystem::path& to);

struct ProcessResult {
  bool started = false;
  bool timed_out = false;
  DWORD exit_code = 0;
  std::string output;  // stdout and stderr together
};

// Runs a command line (no shell) with its output captured; kills it after timeoutMs.
ProcessResult RunProcess(const std::wstring& commandLine, DWORD timeoutMs = 30000,
                         const std::filesystem::path& workDir = {});

// Puts `process` in a kill-on-close job of this test process: it ends with
// this process, however this one ends (a crash, ctest ending it at its
// time-out). For the programs a test starts that run until they are killed
// (a pipe squatter, an xray double run by hand): Wine starts a child outside
// its parent's Unix process tree, so nothing else would end them, and a
// squatter left behind would serve the pipe beside the next test's service.
bool EndWithThisProcess(HANDLE process);

// Splits text into lines, dropping CR before LF.
std::vector<std::string> SplitLines(const std::string& text);

std::wstring Widen(const std::string& utf8);
std::string Narrow(const std::wstring& wide);

// The ports that the statistics queries recorded by the xray double in
// `record` asked ("api statsquery -server=HOST:PORT" of VPN mode, "-s
// HOST:PORT" of proxy mode), in file order; none when the file is missing.
std::vector<uint16_t> StatisticsPortsAsked(const std::filesystem::path& record);

}  // namespace morvane::test

namespace morvane::test {

// Reads the lines that reach C:\ProgramData\Morvane\logs\tunnel.log after its
// construction, also across one rotation to tunnel.log.old. Other tests write
// to the same log at the same time: look for your own lines, never for the
// absence of everybody's. Each returned line has its time stamp removed.
class LogWatch {
 public:
  LogWatch();
  std::vector<std::string> Lines() const;
  // True when some new line contains `text`.
  bool Contains(const std::string& text) const;
  // The new lines that contain any of `texts`, in file order.
  std::vector<std::string> Matching(const std::vector<std::string>& texts) const;

 private:
  std::uintmax_t start_size_ = 0;
};

}  // namespace morvane::test
