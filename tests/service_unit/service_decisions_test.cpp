// The tunnel service's decisions as plain functions: who may call, the
// reject throttle, the dispatcher's replies and log lines, the owner
// bookkeeping, the console switch, the filters the purge takes, the host
// routes of the stop teardown, and the removal of Xray's log file paths.
#include <gtest/gtest.h>

#include <windows.h>
#include <sddl.h>

#include <string>
#include <vector>

#include "engine/leak/wfp_defs.h"
#include "ipc/pipe_framing.h"
#include "service/caller_check.h"
#include "service/dispatcher.h"
#include "service/pipe_server.h"
#include "service/recovery.h"
#include "service/reject_throttle.h"
#include "service/service_lifecycle.h"
#include "service/service_stop_teardown.h"
#include "service/xray_log_paths.h"
#include "tests/support/test_support.h"

namespace mt = morvane::test;

namespace {

TEST(CallerFolderRule, SameFolderOnly) {
  const std::wstring dir = L"C:\\Program Files\\Morvane";
  struct Row {
    const wchar_t* image;
    bool accepted;
  } rows[] = {
      {L"C:\\Program Files\\Morvane\\mor_vane.exe", true},
      {L"c:\\program files\\MORVANE\\Mor_Vane.EXE", true},  // letter case only
      {L"C:\\Program Files\\Morvane\\sub\\mor_vane.exe", false},
      {L"C:\\Program Files\\mor_vane.exe", false},
      {L"C:\\Program Files\\Morvane2\\mor_vane.exe", false},
      {L"C:\\Program Files\\Morvan\\mor_vane.exe", false},
      {L"mor_vane.exe", false},                               // no separator
      {L"C:/Program Files/Morvane/mor_vane.exe", false},      // forward slashes: no normalisation
      {L"C:\\Program Files\\Morvane\\..\\Morvane\\mor_vane.exe", false},
      {L"", false},
  };
  for (const Row& r : rows) {
    EXPECT_EQ(IsPathInFolder(r.image, dir), r.accepted) << mt::Narrow(r.image);
  }
  EXPECT_FALSE(IsPathInFolder(L"C:\\x\\a.exe", L"")) << "an unknown service folder accepts nobody";
  // A separator of either kind ends the folder.
  EXPECT_TRUE(IsPathInFolder(L"C:/Program Files/Morvane/a.exe", L"C:/Program Files/Morvane"));
}

TEST(CallerFolderRule, ServiceDirectoryIsTheRunningProgramsFolder) {
  const std::wstring dir = GetServiceDirectory();
  EXPECT_EQ(ToLowerWide(dir), ToLowerWide(mt::ExeDir().wstring()));
  EXPECT_TRUE(IsPathInServiceDirectory(dir + L"\\client.exe"));
  EXPECT_TRUE(IsPathInServiceDirectory(ToLowerWide(dir) + L"\\CLIENT.exe"));
  EXPECT_FALSE(IsPathInServiceDirectory(dir + L"\\sub\\client.exe"));
  EXPECT_FALSE(IsPathInServiceDirectory(FolderOfPath(dir) + L"\\client.exe"));
  std::wstring image;
  ASSERT_TRUE(QueryProcessImagePath(GetCurrentProcess(), &image));
  EXPECT_TRUE(IsPathInServiceDirectory(image));
  EXPECT_FALSE(QueryProcessImagePath(nullptr, &image));
}

TEST(RejectThrottle, WindowCountAndPause) {
  struct Step {
    uint32_t now;
    uint32_t delay;
  };
  struct Case {
    const char* name;
    uint32_t start;
    int32_t count;
    std::vector<Step> steps;
  } cases[] = {
      {"six free, then 40 ms more each",
       0,
       0,
       {{1000, 0}, {1001, 0}, {1002, 0}, {1003, 0}, {1004, 0}, {1005, 0}, {1006, 40}, {1007, 80},
        {1008, 120}}},
      {"the window lasts 5000 ms from its first rejection", 1000, 6, {{6000, 40}}},
      {"5001 ms after the window began a new one starts", 1000, 6, {{6001, 0}}},
      {"across the wrap of the tick count", 0xFFFFF000u, 6, {{0x00000100u, 40}}},
      {"after the wrap, beyond the window", 0xFFFFF000u, 6, {{0x00001000u, 0}}},
      {"2000 ms from the 56th", 1000, 54, {{1500, 1960}, {1501, 2000}, {1502, 2000}}},
      {"accepted callers do not reset the count", 1000, 10, {{2000, 200}}},
  };
  for (const Case& c : cases) {
    uint32_t start = c.start;
    int32_t count = c.count;
    for (const Step& s : c.steps) {
      EXPECT_EQ(CountRejection(&start, &count, s.now), s.delay) << c.name << " at " << s.now;
    }
  }
  uint32_t start = 5;
  int32_t count = 1;
  CountRejection(&start, &count, 6000);
  EXPECT_EQ(start, 6000u);
  EXPECT_EQ(count, 1);
}

struct FakeEngine {
  bool startResult = true;
  std::string startError;
  bool stoppingBefore = false;
  bool stoppingAfterStart = false;
  int starts = 0;
  int stops = 0;
  std::string lastConfig;
  bool lastProxy = false;
  bool stopping = false;
  DispatchEngine Table() {
    return DispatchEngine{
        [this](const std::string& config, bool proxyOnly, std::string* error) {
          ++starts;
          lastConfig = config;
          lastProxy = proxyOnly;
          if (stoppingAfterStart) stopping = true;
          if (!startResult && error) *error = startError;
          return startResult;
        },
        [this] { ++stops; },
        [] {
          morvane::ipc::StatusPayload s;
          s.running = true;
          s.tunnel = false;
          s.up = 1234;
          s.down = -5;
          return s;
        },
        [this] { return stopping || stoppingBefore; }};
  }
};

TEST(Dispatcher, RepliesAndLogLinesPerCommand) {
  struct Row {
    const char* name;
    uint32_t command;
    std::string payload;
    bool startResult;
    std::string startError;
    std::string reply;
    std::vector<std::string> log;
    int starts;
    int stops;
  } rows[] = {
      {"ping", 1, "", true, "", "OK", {"IPC ping"}, 0, 0},
      {"status logs nothing", 4, "", true, "", "OK running=1 tunnel=0 up=1234 down=-5", {}, 0, 0},
      {"stop", 3, "", true, "", "OK", {"IPC stop"}, 0, 1},
      {"unknown command", 7, "x", true, "", "ERR:Unknown command.", {}, 0, 0},
      {"command 0", 0, "", true, "", "ERR:Unknown command.", {}, 0, 0},
      {"empty start", 2, "", true, "", "ERR:Missing VPN config.",
       {"IPC start (payload bytes=0)", "IPC start failed: missing config"}, 0, 0},
      {"start accepted", 2, "0\n{}", true, "", "OK", {"IPC start (payload bytes=4)", "IPC start accepted"}, 1, 0},
      {"start refused with the engine's text", 2, "0\n{}", false, "Invalid VPN configuration.",
       "ERR:Invalid VPN configuration.",
       {"IPC start (payload bytes=4)", "IPC start failed: Invalid VPN configuration."}, 1, 0},
      {"start refused without a text", 2, "1\n{}", false, "", "ERR:Could not start VPN.",
       {"IPC start (payload bytes=4)", "IPC start failed: "}, 1, 0},
      {"a two-byte payload starts with an empty configuration", 2, "0\n", false, "x", "ERR:x",
       {"IPC start (payload bytes=2)", "IPC start failed: x"}, 1, 0},
  };
  for (const Row& r : rows) {
    FakeEngine fake;
    fake.startResult = r.startResult;
    fake.startError = r.startError;
    std::vector<std::string> log;
    std::string reply = "stale";
    EXPECT_TRUE(DispatchCommandWith(fake.Table(), r.command, r.payload, &reply,
                                    [&](const std::string& line) { log.push_back(line); }));
    EXPECT_EQ(reply, r.reply) << r.name;
    EXPECT_EQ(log, r.log) << r.name;
    EXPECT_EQ(fake.starts, r.starts) << r.name;
    EXPECT_EQ(fake.stops, r.stops) << r.name;
  }
}

TEST(Dispatcher, StartPayloadFlagAndConfiguration) {
  FakeEngine fake;
  std::string reply;
  auto quiet = [](const std::string&) {};
  DispatchCommandWith(fake.Table(), 2, "1\n{\"a\":1}", &reply, quiet);
  EXPECT_TRUE(fake.lastProxy);
  EXPECT_EQ(fake.lastConfig, "{\"a\":1}");
  DispatchCommandWith(fake.Table(), 2, "0x{\"a\":2}", &reply, quiet);
  EXPECT_FALSE(fake.lastProxy);
  EXPECT_EQ(fake.lastConfig, "{\"a\":2}") << "byte 1 is not looked at";
  // On the service path Xray gets no log file of the configuration's choosing.
  DispatchCommandWith(fake.Table(), 2, "0\n{\"log\":{\"access\":\"C:\\\\Windows\\\\x.dll\",\"loglevel\":\"info\"}}",
                      &reply, quiet);
  EXPECT_EQ(fake.lastConfig, "{\"log\":{\"access\":\"\",\"loglevel\":\"info\"}}");
  // The comments go before the removals: the engine gets the text Xray reads.
  DispatchCommandWith(fake.Table(), 2, "1\n{\"a\": 1, # \"log\": {\"access\": \"C:\\\\x\"},\n \"b\": 2}", &reply, quiet);
  EXPECT_EQ(fake.lastConfig, "{\"a\": 1, \n \"b\": 2}");
}

TEST(Dispatcher, NoSessionStartsOnceTheServiceIsStopping) {
  std::vector<std::string> log;
  auto record = [&](const std::string& line) { log.push_back(line); };
  {
    FakeEngine fake;
    fake.stoppingBefore = true;
    std::string reply;
    DispatchCommandWith(fake.Table(), 2, "0\n{}", &reply, record);
    EXPECT_EQ(reply, kStoppingReply);
    EXPECT_EQ(fake.starts, 0);
    EXPECT_EQ(OwnerActionFor(2, reply), OwnerAction::kNone);
  }
  {
    // The stop began while the engine was starting: the new session goes again.
    FakeEngine fake;
    fake.stoppingAfterStart = true;
    std::string reply;
    DispatchCommandWith(fake.Table(), 2, "0\n{}", &reply, record);
    EXPECT_EQ(reply, kStoppingReply);
    EXPECT_EQ(fake.starts, 1);
    EXPECT_EQ(fake.stops, 1);
  }
  EXPECT_EQ(log.back(), "IPC start failed: service stopping");
  // Stop, ping and status still answer while stopping.
  FakeEngine fake;
  fake.stoppingBefore = true;
  std::string reply;
  DispatchCommandWith(fake.Table(), 3, "", &reply, record);
  EXPECT_EQ(reply, "OK");
}

TEST(Dispatcher, OwnerBookkeeping) {
  EXPECT_EQ(OwnerActionFor(2, "OK"), OwnerAction::kRegister);
  EXPECT_EQ(OwnerActionFor(2, "ERR:Missing VPN config."), OwnerAction::kNone);
  EXPECT_EQ(OwnerActionFor(2, "ERR:x"), OwnerAction::kNone);
  EXPECT_EQ(OwnerActionFor(3, "OK"), OwnerAction::kClear);
  EXPECT_EQ(OwnerActionFor(3, "ERR:x"), OwnerAction::kClear);
  EXPECT_EQ(OwnerActionFor(1, "OK"), OwnerAction::kNone);
  EXPECT_EQ(OwnerActionFor(4, "OK running=1 tunnel=1 up=0 down=0"), OwnerAction::kNone);
  EXPECT_EQ(OwnerActionFor(7, "ERR:Unknown command."), OwnerAction::kNone);
}

TEST(ServiceEntry, ConsoleSwitchIsTheFirstArgumentInAnyCase) {
  struct Row {
    std::vector<std::wstring> args;
    bool console;
  } rows[] = {
      {{L"svc.exe", L"--console"}, true},
      {{L"svc.exe", L"--CONSOLE"}, true},
      {{L"svc.exe", L"--CoNsOlE", L"more"}, true},
      {{L"svc.exe"}, false},
      {{L"svc.exe", L"-console"}, false},
      {{L"svc.exe", L"x", L"--console"}, false},
      {{L"svc.exe", L"--console2"}, false},
  };
  for (Row& r : rows) {
    std::vector<wchar_t*> argv;
    for (std::wstring& a : r.args) argv.push_back(&a[0]);
    EXPECT_EQ(IsConsoleModeArgument(static_cast<int>(argv.size()), argv.data()), r.console)
        << mt::Narrow(r.args.back());
  }
}

TEST(ServiceEntry, ControlHandlerStopsOnStopAndPreshutdownOnly) {
  struct Row {
    DWORD control;
    bool stops;
  } rows[] = {
      {SERVICE_CONTROL_PAUSE, false},    {SERVICE_CONTROL_CONTINUE, false},
      {SERVICE_CONTROL_INTERROGATE, false}, {SERVICE_CONTROL_SHUTDOWN, false},
      {200, false},                      {SERVICE_CONTROL_STOP, true},
      {SERVICE_CONTROL_PRESHUTDOWN, true},
  };
  for (const Row& r : rows) {
    g_stop_event = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    g_stop_requested = false;
    EXPECT_EQ(ServiceCtrlHandler(r.control, 0, nullptr, nullptr), static_cast<DWORD>(NO_ERROR));
    EXPECT_EQ(WaitForSingleObject(g_stop_event, 0) == WAIT_OBJECT_0, r.stops) << r.control;
    EXPECT_EQ(g_stop_requested.load(), r.stops) << r.control;
    CloseHandle(g_stop_event);
    g_stop_event = nullptr;
  }
  g_stop_requested = false;
  // Without a stop event (outside a service run) the handler only sets the flag.
  EXPECT_EQ(ServiceCtrlHandler(SERVICE_CONTROL_STOP, 0, nullptr, nullptr), static_cast<DWORD>(NO_ERROR));
  EXPECT_TRUE(g_stop_requested.load());
  g_stop_requested = false;
}

TEST(ServiceStopTeardown, HostRoutesInTheirOrder) {
  EXPECT_EQ(ServiceStopHostRoutes({}, ""), (std::vector<std::string>{"8.8.8.8", "1.1.1.1"}));
  EXPECT_EQ(ServiceStopHostRoutes({"198.51.100.7", "198.51.100.8"}, "203.0.113.5"),
            (std::vector<std::string>{"198.51.100.7", "198.51.100.8", "203.0.113.5", "8.8.8.8", "1.1.1.1"}));
}

TEST(Recovery, PurgeTakesFiltersOfTheProviderOrTheSublayer) {
  const GUID other = {0x11111111, 0x2222, 0x3333, {0, 1, 2, 3, 4, 5, 6, 7}};
  EXPECT_TRUE(IsGuardFilter(&wfp::kMorvaneProviderKey, other));
  EXPECT_TRUE(IsGuardFilter(nullptr, wfp::kMorvaneSublayerKey));
  EXPECT_TRUE(IsGuardFilter(&other, wfp::kMorvaneSublayerKey));
  EXPECT_FALSE(IsGuardFilter(nullptr, other));
  EXPECT_FALSE(IsGuardFilter(&other, other));
  EXPECT_FALSE(IsGuardFilter(&wfp::kMorvaneSublayerKey, other)) << "the provider key is matched as a provider";
}

TEST(XrayLogPaths, FilePathsAreEmptiedEverythingElseStays) {
  struct Row {
    const char* name;
    std::string in;
    std::string out;
  } rows[] = {
      {"both paths", R"({"log": {"access": "C:\\Windows\\a.log", "error": "D:\\e.log", "loglevel": "debug"}, "x": 1})",
       R"({"log": {"access": "", "error": "", "loglevel": "debug"}, "x": 1})"},
      {"none and empty stay", R"({"log":{"access":"none","error":"","loglevel":"warning"}})",
       R"({"log":{"access":"none","error":"","loglevel":"warning"}})"},
      {"no log object", R"({"inbounds":[{"access":"C:\\x"}]})", R"({"inbounds":[{"access":"C:\\x"}]})"},
      {"nested members of the same name stay",
       R"({"routing":{"log":{"access":"C:\\x"}},"log":{"loglevel":"info"}})",
       R"({"routing":{"log":{"access":"C:\\x"}},"log":{"loglevel":"info"}})"},
      {"key case as the core reads it", R"({"LOG":{"Access":"C:\\a","ERROR":"C:\\b"}})",
       R"({"LOG":{"Access":"","ERROR":""}})"},
      {"escaped keys", R"({"\u006cog":{"acc\u0065ss":"C:\\a"}})", R"({"\u006cog":{"acc\u0065ss":""}})"},
      {"long s folds to s", "{\"log\":{\"acce\xC5\xBF\xC5\xBF\":\"C:\\\\a\"}}", "{\"log\":{\"acce\xC5\xBF\xC5\xBF\":\"\"}}"},
      {"long s as an escape", R"({"log":{"acces\u017f":"C:\\a"}})", R"({"log":{"acces\u017f":""}})"},
      {"other letters do not fold", "{\"log\":{\"acc\xC3\xA9ss\":\"a\"}}", "{\"log\":{\"acc\xC3\xA9ss\":\"a\"}}"},
      {"repeated keys and objects",
       R"({"log":{"access":"a","access":"b"},"log":{"error":"c"}})",
       R"({"log":{"access":"","access":""},"log":{"error":""}})"},
      {"comments between tokens go first, their line feeds stay",
       "{ // x\n \"log\" /* y */ : # z\n { \"access\" : /* q */ \"C:\\\\a\" } }",
       "{ \n \"log\"  : \n { \"access\" :  \"\" } }"},
      {"a value that is no string", R"({"log":{"access":{"p":"C:\\a"},"error":7}})",
       R"({"log":{"access":"","error":""}})"},
      {"escaped quote in a path", R"({"log":{"access":"C:\\a\"b"}})", R"({"log":{"access":""}})"},
      {"unreadable text stays", R"({"log":{"access":"C:\\a")", R"({"log":{"access":"C:\\a")"},
      {"an array is left alone", R"([{"log":{"access":"a"}}])", R"([{"log":{"access":"a"}}])"},
      {"empty", "", ""},
  };
  for (const Row& r : rows) EXPECT_EQ(RemoveXrayLogFilePaths(r.in), r.out) << r.name;
}

}  // namespace

namespace {

// The pipe's descriptor: network logons are refused before anything is
// allowed; SYSTEM, the Users and Authenticated Users keep their rights.
TEST(PipeSecurity, NetworkLogonsAreDeniedFirst) {
  PSECURITY_DESCRIPTOR sd = nullptr;
  ASSERT_TRUE(ConvertStringSecurityDescriptorToSecurityDescriptorW(kPipeSecurityDescriptor, SDDL_REVISION_1,
                                                                   &sd, nullptr));
  BOOL present = FALSE, defaulted = FALSE;
  PACL dacl = nullptr;
  ASSERT_TRUE(GetSecurityDescriptorDacl(sd, &present, &dacl, &defaulted));
  ASSERT_TRUE(present && dacl);
  ASSERT_EQ(dacl->AceCount, 4);
  struct Expected {
    BYTE type;
    const wchar_t* sid;
    ACCESS_MASK mask;
  } expected[] = {{ACCESS_DENIED_ACE_TYPE, L"S-1-5-2", GENERIC_ALL},
                  {ACCESS_ALLOWED_ACE_TYPE, L"S-1-5-18", GENERIC_ALL},
                  {ACCESS_ALLOWED_ACE_TYPE, L"S-1-5-32-545", 0x12019b},
                  {ACCESS_ALLOWED_ACE_TYPE, L"S-1-5-11", 0x12019b}};
  for (DWORD i = 0; i < dacl->AceCount; ++i) {
    void* ace = nullptr;
    ASSERT_TRUE(GetAce(dacl, i, &ace));
    const auto* header = static_cast<ACE_HEADER*>(ace);
    EXPECT_EQ(header->AceType, expected[i].type) << i;
    // Allowed and denied entries share one layout: header, mask, SID.
    const auto* entry = static_cast<ACCESS_ALLOWED_ACE*>(ace);
    EXPECT_EQ(entry->Mask, expected[i].mask) << i;
    PSID wanted = nullptr;
    ASSERT_TRUE(ConvertStringSidToSidW(expected[i].sid, &wanted));
    EXPECT_TRUE(EqualSid(const_cast<DWORD*>(&entry->SidStart), wanted)) << i;
    LocalFree(wanted);
  }
  LocalFree(sd);
}

// What the descriptor grants a SID, from its allowed entries.
ACCESS_MASK GrantedTo(const wchar_t* sidText) {
  PSECURITY_DESCRIPTOR sd = nullptr;
  if (!ConvertStringSecurityDescriptorToSecurityDescriptorW(kPipeSecurityDescriptor, SDDL_REVISION_1, &sd,
                                                            nullptr))
    return 0;
  PSID sid = nullptr;
  ConvertStringSidToSidW(sidText, &sid);
  BOOL present = FALSE, defaulted = FALSE;
  PACL dacl = nullptr;
  ACCESS_MASK granted = 0;
  if (sid && GetSecurityDescriptorDacl(sd, &present, &dacl, &defaulted) && present && dacl) {
    for (DWORD i = 0; i < dacl->AceCount; ++i) {
      void* ace = nullptr;
      if (!GetAce(dacl, i, &ace) || static_cast<ACE_HEADER*>(ace)->AceType != ACCESS_ALLOWED_ACE_TYPE) continue;
      const auto* entry = static_cast<ACCESS_ALLOWED_ACE*>(ace);
      if (EqualSid(const_cast<DWORD*>(&entry->SidStart), sid)) granted |= entry->Mask;
    }
  }
  if (sid) LocalFree(sid);
  LocalFree(sd);
  return granted;
}

// Windows refuses an open that asks for more than the DACL grants (Wine
// checks no DACL): every client's requested access, mapped as the system
// maps generic rights on a file object, must lie inside what users get, and
// no user may create an instance of the name (FILE_CREATE_PIPE_INSTANCE).
TEST(PipeSecurity, EveryClientAsksForNoMoreThanUsersAreGranted) {
  GENERIC_MAPPING fileMapping = {FILE_GENERIC_READ, FILE_GENERIC_WRITE, FILE_GENERIC_EXECUTE, FILE_ALL_ACCESS};
  struct Row {
    const char* client;
    DWORD requested;
    bool allowed;
  } rows[] = {
      {"VpnIpcClient requests, the service's wake-up, the test clients, ipc_bench",
       morvane::ipc::kPipeClientAccess, true},
      {"a client that sets the handle's read mode", morvane::ipc::kPipeClientModeAccess, true},
      {"generic write (holds FILE_CREATE_PIPE_INSTANCE)", GENERIC_READ | GENERIC_WRITE, false},
      {"creating an instance", FILE_CREATE_PIPE_INSTANCE, false},
  };
  for (const wchar_t* sid : {L"S-1-5-32-545", L"S-1-5-11"}) {
    const ACCESS_MASK granted = GrantedTo(sid);
    EXPECT_EQ(granted & FILE_CREATE_PIPE_INSTANCE, 0u) << mt::Narrow(sid);
    for (const Row& r : rows) {
      DWORD mapped = r.requested;
      MapGenericMask(&mapped, &fileMapping);
      EXPECT_EQ((mapped & ~granted) == 0, r.allowed) << r.client << " for " << mt::Narrow(sid);
    }
  }
}

}  // namespace
