// The shared launcher of the long-running children, with the tun2socks double.
#include <gtest/gtest.h>

#include <windows.h>
#include <sddl.h>

#include <condition_variable>
#include <map>

#include "engine/process/child_launch.h"
#include "tests/process/caller_rights_fixture.h"
#include "tests/process/copy_double.h"
#include "tests/process/wine_launch.h"
#include "tests/support/test_support.h"

using namespace morvane::test;
namespace fs = std::filesystem;

namespace {

std::vector<std::string> RecordLines(const fs::path& record, const std::string& untilLine) {
  for (int i = 0; i < 200; ++i) {
    std::vector<std::string> lines = SplitLines(ReadFileBytes(record));
    for (const std::string& l : lines)
      if (l == untilLine) return lines;
    Sleep(25);
  }
  return SplitLines(ReadFileBytes(record));
}

bool Has(const std::vector<std::string>& lines, const std::string& line) {
  return std::find(lines.begin(), lines.end(), line) != lines.end();
}

// What the readers of one test received, by tag.
struct Collected {
  std::mutex m;
  std::condition_variable cv;
  std::map<std::string, std::string> text;
  std::map<std::string, bool> ended;
};
Collected g_collected;

void CollectingReader(HANDLE pipe, std::string tag) {
  ReadPipeChunks(pipe, [&](const std::string& chunk) {
    std::lock_guard<std::mutex> l(g_collected.m);
    g_collected.text[tag] += chunk;
  });
  std::lock_guard<std::mutex> l(g_collected.m);
  g_collected.ended[tag] = true;
  g_collected.cv.notify_all();
}

bool WaitEnded(const std::vector<std::string>& tags) {
  std::unique_lock<std::mutex> l(g_collected.m);
  return g_collected.cv.wait_for(l, std::chrono::seconds(20), [&] {
    for (const auto& t : tags)
      if (!g_collected.ended[t]) return false;
    return true;
  });
}

struct Launch {
  ScopedTempDir dir{"launch"};
  ChildLaunchOptions options;
  ChildProcess record;
  fs::path recordPath = dir.path() / L"record.txt";
  explicit Launch(const std::string& script) {
    WriteFileBytes(dir.path() / L"script.txt", script);
    options.executable = Tun2SocksDouble();
    options.environment = {
        {"MORVANE_TUN2SOCKS_SCRIPT", Narrow((dir.path() / L"script.txt").wstring())},
        {"MORVANE_TUN2SOCKS_RECORD", Narrow(recordPath.wstring())}};
  }
  ~Launch() { record.Terminate(); }
};

}  // namespace

TEST(ChildCommandLine, QuotedExecutableThenArguments) {
  EXPECT_EQ(BuildChildCommandLine(L"C:\\a b\\xray.exe", "-config \"C:\\t\\c.json\""),
            "\"C:\\a b\\xray.exe\" -config \"C:\\t\\c.json\"");
  EXPECT_EQ(BuildChildCommandLine(L"C:\\x\\tun2socks.exe", ""), "\"C:\\x\\tun2socks.exe\"");
  EXPECT_EQ(BuildChildCommandLine(L"C:\\\u00e9\\xray.exe", "run"), "\"C:\\\xC3\xA9\\xray.exe\" run");
}

TEST(ChildEnvironment, OverridesReplaceWithoutRegardToCaseOrAppend) {
  std::wstring base(L"=C:=C:\\w\0Path=C:\\bin\0XRAY_LOCATION_ASSET=old\0A=1\0\0", 50);
  struct Case {
    std::vector<std::pair<std::string, std::string>> overrides;
    std::wstring block;
  } cases[] = {
      {{}, std::wstring(L"=C:=C:\\w\0Path=C:\\bin\0XRAY_LOCATION_ASSET=old\0A=1\0\0", 50)},
      {{{"xray_location_asset", "C:\\new"}},
       std::wstring(L"=C:=C:\\w\0Path=C:\\bin\0xray_location_asset=C:\\new\0A=1\0\0", 53)},
      {{{"NEW", "v"}, {"A", ""}},
       std::wstring(L"=C:=C:\\w\0Path=C:\\bin\0XRAY_LOCATION_ASSET=old\0A=\0NEW=v\0\0", 55)},
  };
  for (const Case& c : cases) EXPECT_EQ(BuildEnvironmentBlock(base, c.overrides), c.block);
  EXPECT_EQ(BuildEnvironmentBlock(std::wstring(L"\0", 1), {{"K", "v"}}), std::wstring(L"K=v\0\0", 5));
}

TEST(ChildLaunch, ArgumentsWorkingFolderAndEnvironmentReachTheChild) {
  Launch l("env MORVANE_PROBE_VAR\nenv MORVANE_NOT_SET\n");
  l.options.arguments = "-device tun://Morvane -proxy socks5://127.0.0.1:10807 \"two words\"";
  l.options.working_dir = l.dir.path();
  l.options.environment.push_back({"MORVANE_PROBE_VAR", "probe value"});
  ChildLaunchResult r = LaunchChild(l.options, l.record);
  ASSERT_TRUE(r.started) << r.error;
  EXPECT_NE(r.pid, 0u);
  EXPECT_EQ(r.command_line, "\"" + Narrow(Tun2SocksDouble().wstring()) + "\" " + l.options.arguments);
  EXPECT_TRUE(l.record.IsAlive());
  EXPECT_NE(l.record.stdout_read_, nullptr);
  EXPECT_NE(l.record.stderr_read_, nullptr);

  std::vector<std::string> lines = RecordLines(l.recordPath, "running");
  EXPECT_TRUE(Has(lines, "pid=" + std::to_string(r.pid)));
  EXPECT_TRUE(Has(lines, "cwd=" + Narrow(l.dir.path().wstring())));
  for (const char* a : {"-device", "tun://Morvane", "-proxy", "socks5://127.0.0.1:10807", "two words"})
    EXPECT_TRUE(Has(lines, std::string("arg=") + a)) << a;
  EXPECT_TRUE(Has(lines, "env MORVANE_PROBE_VAR=probe value"));
  EXPECT_TRUE(Has(lines, "env MORVANE_NOT_SET unset"));
  // The engine's own environment is left alone.
  EXPECT_EQ(GetEnvironmentVariableW(L"MORVANE_PROBE_VAR", nullptr, 0), 0u);
}

TEST(ChildLaunch, ChildInheritsOnlyItsOwnPipeEnds) {
  Launch l("");
  // An inheritable handle of the engine that is not the child's business.
  SECURITY_ATTRIBUTES sa{sizeof(sa), nullptr, TRUE};
  fs::path probeFile = l.dir.path() / L"leak-probe.txt";
  HANDLE stray = CreateFileW(probeFile.c_str(), GENERIC_READ | GENERIC_WRITE,
                             FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, &sa,
                             CREATE_ALWAYS, 0, nullptr);
  ASSERT_NE(stray, INVALID_HANDLE_VALUE);
  std::string value = std::to_string(reinterpret_cast<uintptr_t>(stray));
  WriteFileBytes(l.dir.path() / L"script.txt", "probe-handle " + value + "\n");

  // Control: a plain inheriting creation hands it over, so the probe sees it.
  {
    fs::path controlRecord = l.dir.path() / L"control.txt";
    std::wstring env = BuildEnvironmentBlock(std::wstring(L"\0", 1), l.options.environment);
    env = BuildEnvironmentBlock(env, {{"MORVANE_TUN2SOCKS_RECORD", Narrow(controlRecord.wstring())}});
    std::wstring cmd = L"\"" + Tun2SocksDouble().wstring() + L"\"";
    STARTUPINFOW si{};
    si.cb = sizeof(si);
    PROCESS_INFORMATION pi{};
    ASSERT_TRUE(CreateProcessUnderWine(cmd.data(), TRUE, CREATE_NO_WINDOW | CREATE_UNICODE_ENVIRONMENT,
                                       env.data(), &si, &pi));
    std::vector<std::string> control = RecordLines(controlRecord, "running");
    TerminateProcess(pi.hProcess, 0);
    CloseHandle(pi.hThread);
    CloseHandle(pi.hProcess);
    ASSERT_NE(ReadFileBytes(controlRecord).find("leak-probe.txt"), std::string::npos)
        << ReadFileBytes(controlRecord);
  }

  ChildLaunchResult r = LaunchChild(l.options, l.record);
  ASSERT_TRUE(r.started) << r.error;
  RecordLines(l.recordPath, "running");
  std::string rec = ReadFileBytes(l.recordPath);
  EXPECT_NE(rec.find("handle " + value), std::string::npos) << rec;
  EXPECT_EQ(rec.find("leak-probe.txt"), std::string::npos) << rec;
  CloseHandle(stray);
}

TEST(ChildLaunch, ReadersGetBothStreamsUntilTheChildEnds) {
  Launch l("stdout out line 1\nstderr err line 1\nstdout out line 2\nexit 0\n");
  ChildLaunchResult r = LaunchChild(l.options, l.record);
  ASSERT_TRUE(r.started) << r.error;
  HandOffToReader(l.record.stdout_read_, "t1-stdout", CollectingReader);
  HandOffToReader(l.record.stderr_read_, "t1-stderr", CollectingReader);
  EXPECT_EQ(l.record.stdout_read_, nullptr);
  EXPECT_EQ(l.record.stderr_read_, nullptr);
  ASSERT_TRUE(WaitEnded({"t1-stdout", "t1-stderr"}));
  std::lock_guard<std::mutex> g(g_collected.m);
  EXPECT_EQ(g_collected.text["t1-stdout"], "out line 1\nout line 2\n");
  EXPECT_EQ(g_collected.text["t1-stderr"], "err line 1\n");
}

TEST(ChildLaunch, MergedStreamsShareOnePipe) {
  Launch l("stdout one\nstderr two\nexit 0\n");
  l.options.merge_stderr = true;
  ChildLaunchResult r = LaunchChild(l.options, l.record);
  ASSERT_TRUE(r.started) << r.error;
  EXPECT_EQ(l.record.stderr_read_, nullptr);
  HandOffToReader(l.record.stdout_read_, "t2", CollectingReader);
  ASSERT_TRUE(WaitEnded({"t2"}));
  std::lock_guard<std::mutex> g(g_collected.m);
  EXPECT_EQ(g_collected.text["t2"], "one\ntwo\n");
}

TEST(ChildLaunch, MissingExecutableLeavesAnEmptyRecord) {
  Launch l("");
  l.options.executable = l.dir.path() / L"absent" / L"xray.exe";
  ChildLaunchResult r = LaunchChild(l.options, l.record);
  EXPECT_FALSE(r.started);
  EXPECT_NE(r.error, 0u);
  EXPECT_EQ(l.record.process_, nullptr);
  EXPECT_EQ(l.record.thread_, nullptr);
  EXPECT_EQ(l.record.stdout_read_, nullptr);
  EXPECT_EQ(l.record.stderr_read_, nullptr);
}

TEST(ChildLaunch, NeverSearchesForTheProgram) {
  // A bare or relative name would be found in the current directory or the
  // program folder; the launcher only takes a full path.
  PutDouble(FakesDir() / L"tun2socks.exe", ExeDir() / L"tun2socks.exe");
  Launch l("");
  for (const wchar_t* name : {L"tun2socks.exe", L".\\tun2socks.exe"}) {
    l.options.executable = name;
    ChildLaunchResult r = LaunchChild(l.options, l.record);
    EXPECT_FALSE(r.started) << Narrow(name);
    EXPECT_EQ(r.error, static_cast<DWORD>(ERROR_BAD_PATHNAME));
    EXPECT_EQ(l.record.process_, nullptr);
  }
  std::error_code ec;
  fs::remove(ExeDir() / L"tun2socks.exe", ec);
}

// ---- restricted rights (the service path's Xray) ----

namespace {

std::vector<ChildStartRecord> g_starts;
void RecordStart(const ChildStartRecord& r) { g_starts.push_back(r); }

}  // namespace

TEST(ChildLaunch, RestrictedChildStartsSuspendedInItsJob) {
  g_starts.clear();
  SetChildStartObserverForTesting(RecordStart);
  {
    Launch l("");
    l.options.arguments = "-config x";
    l.options.rights = morvane::ChildRights::kLowRestricted;
    const morvane::test::SessionRightsForTest session(l.options.environment);
    ChildLaunchResult r = LaunchChild(l.options, l.record);
    ASSERT_TRUE(r.started) << r.error << " " << r.failure;
    EXPECT_TRUE(r.failure.empty());
    EXPECT_NE(l.record.job_, nullptr);
    EXPECT_TRUE(Has(RecordLines(l.recordPath, "running"), "running")) << "resumed after the job";
    BOOL inJob = FALSE;
    EXPECT_TRUE(IsProcessInJob(l.record.process_, l.record.job_, &inJob));
    EXPECT_TRUE(inJob);
    // The engine's own rights: the same job, the engine's token.
    Launch plain("");
    ASSERT_TRUE(LaunchChild(plain.options, plain.record).started);
    EXPECT_NE(plain.record.job_, nullptr);
  }
  SetChildStartObserverForTesting(nullptr);
  ASSERT_EQ(g_starts.size(), 2u);
  EXPECT_EQ(g_starts[0].program, "tun2socks.exe");
  EXPECT_EQ(g_starts[0].first_argument, "-config");
  EXPECT_EQ(g_starts[0].rights, morvane::ChildRights::kLowRestricted);
  EXPECT_TRUE(g_starts[0].suspended_into_job);
  EXPECT_EQ(g_starts[1].rights, morvane::ChildRights::kEngine);
  EXPECT_TRUE(g_starts[1].suspended_into_job);
}
