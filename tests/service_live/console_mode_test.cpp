// The shipped tunnel_service.exe in its console mode under plain Wine (no
// simulation: its recovery finds nothing to undo and must call nothing Wine
// lacks): it comes up, answers a client in its folder, refuses a start it
// cannot run, and ends with exit code 0 when Enter is pressed. Started from
// another folder, it takes no program from there.
#include <gtest/gtest.h>

#include <windows.h>

#include <string>
#include <vector>

#include "tests/service_live/live_fixture.h"

namespace live {
namespace {

// This process's environment without the simulation's state file and
// command doubles.
std::wstring PlainEnvironment(const fs::path& commandDoubles) {
  std::wstring block;
  wchar_t* env = GetEnvironmentStringsW();
  for (const wchar_t* p = env; *p; p += wcslen(p) + 1) {
    std::wstring entry = p;
    std::wstring upper = entry.substr(0, entry.find(L'='));
    for (wchar_t& c : upper) c = static_cast<wchar_t>(towupper(c));
    if (upper == L"MORVANE_SIM_STATE") continue;
    if (upper == L"PATH") {
      const std::wstring doubles = commandDoubles.wstring() + L";";
      const std::size_t at = entry.find(doubles);
      if (at != std::wstring::npos) entry.erase(at, doubles.size());
    }
    block += entry;
    block.push_back(L'\0');
  }
  FreeEnvironmentStringsW(env);
  block.push_back(L'\0');
  return block;
}

TEST_F(ServiceLiveTest, ShippedProgramAnswersInConsoleModeUnderPlainWine) {
  const fs::path folder = mt::ExeDir() / "console";
  const fs::path shipped = mt::FakesDir().parent_path() / "service" / "tunnel_service.exe";
  mt::CopyFileTo(shipped, folder / "tunnel_service.exe");
  mt::CopyFileTo(mt::FakesDir() / mt::kServiceClientExe, folder / mt::kServiceClientExe);
  const fs::path output = mt::PrivateTempDir() / "console_output.txt";
  // Where the administrator stands: programs planted there are never the service's.
  const fs::path standing = mt::ExeDir() / "console_standing";
  for (const char* planted : {"xray.exe", "tun2socks.exe"})
    mt::WriteFileBytes(standing / planted, "planted");
  mt::LogWatch log;

  SECURITY_ATTRIBUTES sa{sizeof(sa), nullptr, TRUE};
  HANDLE inRead = nullptr, inWrite = nullptr;
  ASSERT_TRUE(CreatePipe(&inRead, &inWrite, &sa, 0));
  SetHandleInformation(inWrite, HANDLE_FLAG_INHERIT, 0);
  HANDLE out = CreateFileW(output.c_str(), GENERIC_WRITE, FILE_SHARE_READ, &sa, CREATE_ALWAYS, 0, nullptr);
  ASSERT_NE(out, INVALID_HANDLE_VALUE);
  STARTUPINFOW si{};
  si.cb = sizeof(si);
  si.dwFlags = STARTF_USESTDHANDLES;
  si.hStdInput = inRead;
  si.hStdOutput = out;
  si.hStdError = out;
  std::wstring env = PlainEnvironment(sim_->CommandsDir());
  std::wstring command = L"\"" + (folder / "tunnel_service.exe").wstring() + L"\" --CONSOLE";
  PROCESS_INFORMATION pi{};
  ASSERT_TRUE(CreateProcessW(nullptr, &command[0], nullptr, nullptr, TRUE,
                             CREATE_NO_WINDOW | CREATE_UNICODE_ENVIRONMENT, &env[0], standing.c_str(), &si, &pi));
  CloseHandle(inRead);
  CloseHandle(out);

  mt::WriteFileBytes(folder / "bad.json", "not a configuration");
  EXPECT_EQ(RunClient(folder, L"--raw ping").line, "OK OK");
  EXPECT_EQ(RunClient(folder, L"--raw status").line, "OK OK running=0 tunnel=0 up=0 down=0");
  EXPECT_EQ(RunClient(folder, L"--raw start \"" + (folder / "bad.json").wstring() + L"\"").line,
            "ERR Invalid VPN configuration. The server config could not be parsed.");
  EXPECT_EQ(RunClient(folder, L"--raw stop").line, "OK OK");
  EXPECT_EQ(RunClient(folder, L"--raw cmd 7").line, "ERR Unknown command.");

  DWORD written = 0;
  WriteFile(inWrite, "\n", 1, &written, nullptr);
  CloseHandle(inWrite);
  EXPECT_EQ(WaitForSingleObject(pi.hProcess, 60000), static_cast<DWORD>(WAIT_OBJECT_0));
  DWORD code = 1;
  GetExitCodeProcess(pi.hProcess, &code);
  if (code == STILL_ACTIVE) TerminateProcess(pi.hProcess, 1);
  CloseHandle(pi.hProcess);
  CloseHandle(pi.hThread);
  EXPECT_EQ(code, 0u);
  const std::string text = mt::ReadFileBytes(output);
  EXPECT_NE(text.find("Morvane tunnel service (console mode)"), std::string::npos) << text;
  EXPECT_NE(text.find("Press Enter to stop..."), std::string::npos) << text;
  EXPECT_EQ(text.find("unimplemented function"), std::string::npos) << text;
  EXPECT_EQ(text.find("console_standing"), std::string::npos) << text;
  ExpectInOrder(log, {"MorvaneTunnel console mode", "dns-guard: force-cleared orphaned SMHNR session keys",
                      "IPC ping", "IPC start failed: Invalid VPN configuration.", "IPC stop"},
                "console run");
  EXPECT_FALSE(log.Contains("dns-guard: purged stale")) << "Wine has no filtering engine to open";
}

}  // namespace
}  // namespace live
