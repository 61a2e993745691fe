// ChildProcess and RunHiddenCommand with the tun2socks double.
#include <gtest/gtest.h>

#include "engine/process/child_launch.h"
#include "engine/process/child_process.h"
#include "tests/process/copy_double.h"
#include "tests/process/wine_launch.h"
#include "tests/support/test_support.h"

using namespace morvane::test;
namespace fs = std::filesystem;

namespace {

// Starts the double with the given script; the record gets a copy of the
// process handle so the exit code can be read after the record closed it.
struct Started {
  ChildProcess record;
  HANDLE observer = nullptr;
  ~Started() {
    if (observer) {
      TerminateProcess(observer, 9);
      CloseHandle(observer);
    }
  }
  DWORD ExitCodeAfter(DWORD ms) {
    WaitForSingleObject(observer, ms);
    DWORD code = 0;
    GetExitCodeProcess(observer, &code);
    return code;
  }
};

void Start(Started& s, const std::string& script, const ScopedTempDir& dir) {
  fs::path scriptPath = dir.path() / L"script.txt";
  WriteFileBytes(scriptPath, script);
  ChildLaunchOptions o;
  o.executable = Tun2SocksDouble();
  o.environment = {{"MORVANE_TUN2SOCKS_SCRIPT", Narrow(scriptPath.wstring())},
                   {"MORVANE_TUN2SOCKS_RECORD", Narrow((dir.path() / L"record.txt").wstring())}};
  ChildLaunchResult r = LaunchChild(o, s.record);
  ASSERT_TRUE(r.started) << r.error;
  ASSERT_TRUE(DuplicateHandle(GetCurrentProcess(), s.record.process_, GetCurrentProcess(),
                              &s.observer, 0, FALSE, DUPLICATE_SAME_ACCESS));
}

// Sets an environment variable of this process for one scope.
class ScopedEnv {
 public:
  ScopedEnv(const wchar_t* name, const std::wstring& value) : name_(name) {
    SetEnvironmentVariableW(name, value.c_str());
  }
  ~ScopedEnv() { SetEnvironmentVariableW(name_, nullptr); }

 private:
  const wchar_t* name_;
};

std::string Unique(const std::string& what) {
  return what + "_" + std::to_string(GetCurrentProcessId()) + "_" +
         std::to_string(GetTickCount64());
}

}  // namespace

TEST(ChildProcessRecord, EmptyOrInvalidRecordIsHarmless) {
  ChildProcess empty;
  EXPECT_FALSE(empty.IsAlive());
  empty.Close();
  empty.Close();
  empty.Terminate();
  EXPECT_EQ(empty.process_, nullptr);

  ChildProcess invalid;
  invalid.process_ = INVALID_HANDLE_VALUE;
  invalid.stdout_read_ = INVALID_HANDLE_VALUE;
  EXPECT_FALSE(invalid.IsAlive());
  invalid.Close();
  EXPECT_EQ(invalid.process_, nullptr);
  EXPECT_EQ(invalid.stdout_read_, nullptr);
}

TEST(ChildProcessRecord, TerminateEndsAtOnceWithExitCodeZero) {
  ScopedTempDir dir("term");
  Started s;
  Start(s, "", dir);
  EXPECT_TRUE(s.record.IsAlive());
  s.record.Terminate();
  EXPECT_EQ(s.record.process_, nullptr);
  EXPECT_EQ(s.record.thread_, nullptr);
  EXPECT_EQ(s.record.stdout_read_, nullptr);
  EXPECT_EQ(s.record.stderr_read_, nullptr);
  EXPECT_EQ(s.ExitCodeAfter(5000), 0u);
  EXPECT_FALSE(s.record.IsAlive());
}

TEST(ChildProcessRecord, CloseLetsAnEndingChildFinishAndEndsAStuckOne) {
  ScopedTempDir dir("close");
  {
    Started ending;
    Start(ending, "sleep 200\nexit 5\n", dir);
    ending.record.Close();
    EXPECT_EQ(ending.ExitCodeAfter(5000), 5u) << "a child that ends in time is not terminated";
  }
  {
    Started stuck;
    Start(stuck, "", dir);
    stuck.record.Close();
    EXPECT_EQ(stuck.record.process_, nullptr);
    EXPECT_EQ(WaitForSingleObject(stuck.observer, 0), WAIT_OBJECT_0) << "still running";
    EXPECT_EQ(stuck.ExitCodeAfter(0), 0u);
  }
  {
    Started exited;
    Start(exited, "exit 7\n", dir);
    WaitForSingleObject(exited.observer, 5000);
    EXPECT_FALSE(exited.record.IsAlive());
  }
}

TEST(RunHiddenCommand, ExitCodesAndTheirLogLines) {
  LogWatch watch;
  std::string tag = Unique("rhc");
  std::string fail = "exit 3 & rem " + tag + "_a";
  std::string quiet = "exit 3 & rem " + tag + "_b";
  std::string ok = "exit 0 & rem " + tag + "_c";
  EXPECT_FALSE(RunHiddenCommand(fail, 15000, true));
  EXPECT_FALSE(RunHiddenCommand(quiet, 15000, false));
  EXPECT_TRUE(RunHiddenCommand(ok, 15000, true));
  EXPECT_EQ(watch.Matching({tag}), std::vector<std::string>{"CMD exit=3: " + fail});
}

// cmd.exe is created inside its job, as every child, so that a command cut
// off by our end dies with us (the job ends its processes when its last
// handle closes).
TEST(RunHiddenCommand, CmdIsCreatedInsideItsJob) {
  static std::vector<ChildStartRecord> starts;
  starts.clear();
  SetChildStartObserverForTesting([](const ChildStartRecord& r) { starts.push_back(r); });
  const bool ok = RunHiddenCommand("exit 0 & rem " + Unique("job"), 15000, true);
  SetChildStartObserverForTesting(nullptr);
  EXPECT_TRUE(ok);
  ASSERT_EQ(starts.size(), 1u) << "cmd.exe was not started through the child launcher";
  EXPECT_EQ(starts[0].program, "cmd.exe");
  EXPECT_EQ(starts[0].rights, morvane::ChildRights::kEngine);
  EXPECT_TRUE(starts[0].suspended_into_job) << "not in its job when it was created";
}

// A time-out ends the whole tree: cmd.exe and the program it started, which
// would otherwise go on and could undo what later steps did.
TEST(RunHiddenCommand, TimeOutEndsTheWholeTreeAndLogsBothLines) {
  ScopedTempDir dir("rhc_timeout");
  WriteFileBytes(dir.path() / L"slow.txt", "sleep 20000\nexit 0\n");
  ScopedEnv script(L"MORVANE_TUN2SOCKS_SCRIPT", (dir.path() / L"slow.txt").wstring());
  ScopedEnv record(L"MORVANE_TUN2SOCKS_RECORD", (dir.path() / L"rec.txt").wstring());
  // Under load the program may not have started when a short time-out hits
  // (then nothing of it is left either): longer ones until it has.
  std::vector<std::string> rec;
  for (uint32_t timeoutMs : {1500u, 4000u, 10000u}) {
    LogWatch watch;
    std::string command = "\"" + Narrow(Tun2SocksDouble().wstring()) + "\" " + Unique("timeout");
    EXPECT_FALSE(RunHiddenCommand(command, timeoutMs, true));
    EXPECT_EQ(watch.Matching({command}),
              (std::vector<std::string>{"CMD timeout: " + command, "CMD exit=1: " + command}));
    rec = SplitLines(ReadFileBytes(dir.path() / L"rec.txt"));
    if (!rec.empty()) break;
  }
  ASSERT_FALSE(rec.empty()) << "the program never started within the time-out";
  ASSERT_EQ(rec[0].rfind("pid=", 0), 0u) << rec[0];
  HANDLE p = OpenProcess(PROCESS_TERMINATE | SYNCHRONIZE, FALSE,
                         static_cast<DWORD>(std::stoul(rec[0].substr(4))));
  if (p) {
    // Given a moment for the end to land; it would run for 20 s by itself.
    bool ended = WaitForSingleObject(p, 2000) == WAIT_OBJECT_0;
    if (!ended) TerminateProcess(p, 0);
    CloseHandle(p);
    EXPECT_TRUE(ended) << "the program cmd.exe started outlived the time-out";
  }
}

// Every hidden command starts in the engine's system folder: a route.bat in
// our own current folder is never what cmd.exe runs, and a test can point the
// folder at its doubles.
TEST(RunHiddenCommand, StartsInTheSystemFolder) {
  ScopedTempDir dir("cwd");
  fs::path cwdFile = dir.path() / L"cwd.txt";
  ASSERT_TRUE(RunHiddenCommand("cd > \"" + Narrow(cwdFile.wstring()) + "\"", 15000, true));
  std::vector<std::string> lines = SplitLines(ReadFileBytes(cwdFile));
  ASSERT_FALSE(lines.empty());
  std::wstring system = EngineSystemFolder();
  EXPECT_EQ(_wcsicmp(Widen(lines[0]).c_str(), system.c_str()), 0) << lines[0];

  // A planted route.bat in the engine's current folder.
  ScopedTempDir planted("planted_route");
  fs::path marker = planted.path() / L"ran.txt";
  WriteFileBytes(planted.path() / L"route.bat",
                 "@echo planted > \"" + Narrow(marker.wstring()) + "\"\r\n");
  fs::path oldCwd = fs::current_path();
  fs::current_path(planted.path());
  RunHiddenCommand("route print", 15000, false);
  fs::current_path(oldCwd);
  EXPECT_FALSE(fs::exists(marker)) << "cmd.exe ran route.bat from the engine's current folder";

  // The test seam: the folder of doubles stands in for the system folder.
  ScopedTempDir doubles("doubles");
  SetSystemFolderForTesting(doubles.path().wstring());
  fs::path there = dir.path() / L"there.txt";
  bool ran = RunHiddenCommand("cd > \"" + Narrow(there.wstring()) + "\"", 15000, true);
  SetSystemFolderForTesting(L"");
  ASSERT_TRUE(ran);
  lines = SplitLines(ReadFileBytes(there));
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(_wcsicmp(Widen(lines[0]).c_str(), doubles.path().wstring().c_str()), 0) << lines[0];
  EXPECT_EQ(EngineSystemFolder(), system);
}

// A cmd.exe in the program folder or the current directory is never started.
TEST(RunHiddenCommand, StartsTheSystemCmdNotAPlantedOne) {
  ScopedTempDir dir("planted");
  fs::path inProgramFolder = ExeDir() / L"cmd.exe";
  fs::path inCurrentDir = dir.path() / L"cmd.exe";
  PutDouble(FakesDir() / L"tun2socks.exe", inProgramFolder);
  PutDouble(FakesDir() / L"tun2socks.exe", inCurrentDir);
  fs::path oldCwd = fs::current_path();
  fs::current_path(dir.path());
  WriteFileBytes(dir.path() / L"exit0.txt", "exit 0\n");
  ScopedEnv script(L"MORVANE_TUN2SOCKS_SCRIPT", (dir.path() / L"exit0.txt").wstring());
  ScopedEnv record(L"MORVANE_TUN2SOCKS_RECORD", (dir.path() / L"planted.txt").wstring());
  bool four = RunHiddenCommand("exit 4", 15000, false);
  bool zero = RunHiddenCommand("exit 0", 15000, false);
  fs::current_path(oldCwd);
  std::error_code ec;
  fs::remove(inProgramFolder, ec);
  EXPECT_FALSE(four) << "a planted cmd.exe answered";
  EXPECT_TRUE(zero);
  EXPECT_FALSE(fs::exists(dir.path() / L"planted.txt"));
  EXPECT_EQ(SystemCmdPath().size() > 8 &&
                SystemCmdPath().substr(SystemCmdPath().size() - 8) == L"\\cmd.exe",
            true)
      << Narrow(SystemCmdPath());
}
