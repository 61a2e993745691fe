// Ending stray xray.exe and tun2socks.exe that run from our program folder.
#include <gtest/gtest.h>

#include "engine/process/child_launch.h"
#include "engine/process/child_process.h"
#include "tests/process/copy_double.h"
#include "tests/process/wine_launch.h"
#include "tests/support/test_support.h"

using namespace morvane::test;
namespace fs = std::filesystem;

TEST(StrayDecisions, NamesAndFolders) {
  EXPECT_TRUE(IsStrayProgramName(L"xray.exe"));
  EXPECT_TRUE(IsStrayProgramName(L"XRAY.EXE"));
  EXPECT_TRUE(IsStrayProgramName(L"Tun2Socks.exe"));
  EXPECT_FALSE(IsStrayProgramName(L"xray.exe_old.exe"));
  EXPECT_FALSE(IsStrayProgramName(L"xray"));
  EXPECT_FALSE(IsStrayProgramName(L"myxray.exe"));

  EXPECT_EQ(StrayFolderPrefix(L"C:\\Apps\\Morvane\\mor_vane.exe"), L"c:\\apps\\morvane\\");
  EXPECT_EQ(StrayFolderPrefix(L"C:/Apps/mor_vane.exe"), L"c:/apps/");
  EXPECT_EQ(StrayFolderPrefix(L"mor_vane.exe"), L"");

  const std::wstring folder = L"c:\\apps\\morvane\\";
  struct Case {
    const wchar_t* image;
    bool under;
  } cases[] = {
      {L"C:\\Apps\\Morvane\\xray.exe", true},
      {L"C:\\APPS\\MORVANE\\xray\\XRAY.EXE", true},
      {L"C:\\Apps\\MorvaneOld\\xray.exe", false},  // sibling with a longer name
      {L"C:\\Apps\\Morvan\\xray.exe", false},
      {L"D:\\Apps\\Morvane\\xray.exe", false},
      {L"C:\\Apps\\Morvane", false},
  };
  for (const Case& c : cases) EXPECT_EQ(ImageIsUnderFolder(c.image, folder), c.under) << Narrow(c.image);
  EXPECT_FALSE(ImageIsUnderFolder(L"C:\\x\\xray.exe", L""));
}

namespace {

struct Stray {
  ChildProcess record;
  HANDLE observer = nullptr;
  ~Stray() {
    if (observer) {
      TerminateProcess(observer, 9);
      WaitForSingleObject(observer, 2000);
      CloseHandle(observer);
    }
  }
};

void StartStray(Stray& s, const fs::path& exe) {
  PutDouble(FakesDir() / L"tun2socks.exe", exe);
  ChildLaunchOptions o;
  o.executable = exe;
  ChildLaunchResult r = LaunchChild(o, s.record);
  ASSERT_TRUE(r.started) << Narrow(exe.wstring()) << " " << r.error;
  DuplicateHandle(GetCurrentProcess(), s.record.process_, GetCurrentProcess(), &s.observer, 0,
                  FALSE, DUPLICATE_SAME_ACCESS);
}

}  // namespace

TEST(TerminateStaleProcesses, EndsOnlyOurFolderAndBelow) {
  fs::path home = ExeDir();
  fs::path sibling = home.parent_path() / (home.filename().wstring() + L"_sibling");
  Stray inFolder, inSubfolder, capitals, lookalike, outside;
  StartStray(inFolder, home / L"strays" / L"tun2socks.exe");
  StartStray(inSubfolder, home / L"strays" / L"deeper" / L"xray.exe");
  StartStray(capitals, home / L"strays" / L"caps" / L"XRAY.EXE");
  StartStray(lookalike, home / L"strays" / L"xray.exe_old.exe");
  StartStray(outside, sibling / L"xray.exe");

  TerminateStaleProcesses();

  for (Stray* s : {&inFolder, &inSubfolder, &capitals}) {
    ASSERT_EQ(WaitForSingleObject(s->observer, 10000), WAIT_OBJECT_0);
    DWORD code = 1;
    GetExitCodeProcess(s->observer, &code);
    EXPECT_EQ(code, 0u);
  }
  EXPECT_TRUE(lookalike.record.IsAlive());
  EXPECT_TRUE(outside.record.IsAlive()) << "a sibling folder with a longer name is not ours";

  outside.record.Terminate();
  lookalike.record.Terminate();
  std::error_code ec;
  Sleep(100);
  fs::remove_all(sibling, ec);
}
