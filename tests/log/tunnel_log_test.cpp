#include <gtest/gtest.h>

#include <cstdio>

#include <atomic>
#include <map>
#include <memory>
#include <thread>
#include <regex>
#include <set>

#include "engine/log/tunnel_log.h"
#include "tests/support/test_support.h"

using namespace morvane::test;

namespace {

struct Sid {
  explicit Sid(WELL_KNOWN_SID_TYPE type) {
    DWORD size = sizeof(buf);
    CreateWellKnownSid(type, nullptr, buf, &size);
  }
  PSID get() { return buf; }
  BYTE buf[SECURITY_MAX_SID_SIZE] = {};
};

struct CurrentUserSid {
  CurrentUserSid() {
    HANDLE token = nullptr;
    DWORD len = 0;
    if (OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token)) {
      GetTokenInformation(token, TokenUser, buf, sizeof(buf), &len);
      CloseHandle(token);
    }
  }
  PSID get() { return reinterpret_cast<TOKEN_USER*>(buf)->User.Sid; }
  alignas(8) BYTE buf[256] = {};
};

const wchar_t kLogFile[] = L"C:\\ProgramData\\Morvane\\logs\\tunnel.log";

std::string Unique(const std::string& what) {
  return what + "-" + std::to_string(GetCurrentProcessId()) + "-" +
         std::to_string(GetTickCount64());
}

std::string ExpectedLogwriterLine(const std::string& tag, int i) {
  return "logwriter " + tag + " " + std::to_string(i) + " " + std::string(200, 'a' + (i % 26)) +
         " end";
}

// Every line of `tag` from 0 to count-1 exactly once, in order, whole.
void ExpectAllLinesIntact(const std::vector<std::string>& lines, const std::string& tag,
                          int count) {
  std::string prefix = "logwriter " + tag + " ";
  int next = 0;
  for (const std::string& l : lines) {
    if (l.find(prefix) == std::string::npos) continue;
    ASSERT_EQ(l, ExpectedLogwriterLine(tag, next)) << "torn or out-of-order line";
    ++next;
  }
  EXPECT_EQ(next, count);
}

// Starts the logwriter double with `args`; null when it cannot be started.
HANDLE StartLogwriter(const std::string& args) {
  std::wstring cmd = L"\"" + (FakesDir() / L"logwriter.exe").wstring() + L"\" " + Widen(args);
  STARTUPINFOW si{};
  si.cb = sizeof(si);
  PROCESS_INFORMATION pi{};
  // Wine now and then refuses a process creation while other tests start theirs; try again.
  bool started = false;
  for (int attempt = 0; attempt < 5 && !started; ++attempt) {
    started = CreateProcessW(nullptr, cmd.data(), nullptr, nullptr, FALSE, CREATE_NO_WINDOW,
                             nullptr, nullptr, &si, &pi) != 0;
    if (!started) {
      std::fprintf(stderr, "logwriter start failed: %lu\n", GetLastError());
      Sleep(200);
    }
  }
  if (!started) return nullptr;
  CloseHandle(pi.hThread);
  return pi.hProcess;
}

void WaitAllSucceeded(HANDLE* procs, DWORD count) {
  ASSERT_EQ(WaitForMultipleObjects(count, procs, TRUE, 60000), WAIT_OBJECT_0);
  for (DWORD i = 0; i < count; ++i) {
    DWORD code = 1;
    GetExitCodeProcess(procs[i], &code);
    EXPECT_EQ(code, 0u);
    CloseHandle(procs[i]);
  }
}

}  // namespace

TEST(TunnelLogFormat, StampBlankTextCrLf) {
  // 2024-03-05 06:07:08 local time.
  std::tm tm{};
  tm.tm_year = 124;
  tm.tm_mon = 2;
  tm.tm_mday = 5;
  tm.tm_hour = 6;
  tm.tm_min = 7;
  tm.tm_sec = 8;
  tm.tm_isdst = -1;
  std::time_t t = std::mktime(&tm);
  struct Case {
    std::string text, bytes;
  } cases[] = {
      {"hello", "2024-03-05 06:07:08 hello\r\n"},
      {"", "2024-03-05 06:07:08 \r\n"},
      {"a\nb", "2024-03-05 06:07:08 a\r\nb\r\n"},
      {"caf\xC3\xA9 \xE2\x80\x94 x", "2024-03-05 06:07:08 caf\xC3\xA9 \xE2\x80\x94 x\r\n"},
  };
  for (const Case& c : cases) EXPECT_EQ(TunnelLog::FormatLine(t, c.text), c.bytes) << c.text;
}

TEST(TunnelLogWrite, LineReachesTheSharedFileWithStamp) {
  LogWatch watch;
  std::string text = Unique("write-probe");
  TunnelLog::Write(text + " before");
  TunnelLog::Write(text);
  TunnelLog::Write(text + "\nsecond physical line");
  ASSERT_TRUE(watch.Contains(text));

  // Raw bytes: "YYYY-MM-DD HH:MM:SS <text>\r\n", the continuation without a stamp.
  std::string raw = ReadFileBytes(kLogFile);
  size_t at = raw.rfind(text + "\r\nsecond physical line\r\n");
  ASSERT_NE(at, std::string::npos);
  size_t first = raw.rfind(text + "\r\n", at - 1);
  ASSERT_NE(first, std::string::npos);
  ASSERT_GE(first, 20u);
  std::string stamp = raw.substr(first - 20, 20);
  EXPECT_TRUE(std::regex_match(stamp, std::regex(R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d )"))) << stamp;
  EXPECT_EQ(raw.substr(first - 22, 2), "\r\n");
}

TEST(TunnelLogWrite, TwoProcessesNeverMixLines) {
  LogWatch watch;
  const int kCount = 300;
  std::string tagA = Unique("A"), tagB = Unique("B");
  HANDLE procs[2] = {StartLogwriter("log " + std::to_string(kCount) + " " + tagA),
                     StartLogwriter("log " + std::to_string(kCount) + " " + tagB)};
  ASSERT_TRUE(procs[0] && procs[1]);
  // This process writes at the same time.
  for (int i = 0; i < 50; ++i) TunnelLog::Write(Unique("interleave") + " " + std::to_string(i));
  WaitAllSucceeded(procs, 2);
  std::vector<std::string> lines = watch.Lines();
  ExpectAllLinesIntact(lines, tagA, kCount);
  ExpectAllLinesIntact(lines, tagB, kCount);
}

// Writers that do not share the mutex (the service in session 0 and a user's
// process) append to the same file: append-only handles keep every line whole.
TEST(TunnelLogWrite, AppendOnlyWritersWithoutTheMutexLoseNothing) {
  ScopedTempDir dir("append");
  std::string file = Narrow((dir.path() / L"shared.log").wstring());
  const int kCount = 400;
  HANDLE procs[3];
  for (int i = 0; i < 3; ++i) {
    procs[i] = StartLogwriter("append \"" + file + "\" " + std::to_string(kCount) + " w" +
                              std::to_string(i));
    ASSERT_TRUE(procs[i]);
  }
  WaitAllSucceeded(procs, 3);
  std::vector<std::string> lines = SplitLines(ReadFileBytes(dir.path() / L"shared.log"));
  std::vector<std::string> stripped;
  for (const std::string& l : lines) stripped.push_back(l.size() > 20 ? l.substr(20) : l);
  EXPECT_EQ(stripped.size(), 3u * kCount);
  for (int i = 0; i < 3; ++i) ExpectAllLinesIntact(stripped, "w" + std::to_string(i), kCount);
}

TEST(TunnelLogFile, AppendsToAPlainFile) {
  ScopedTempDir dir("plain");
  std::wstring fresh = (dir.path() / L"fresh.log").wstring();
  EXPECT_TRUE(TunnelLog::AppendToFile(fresh, "one\r\n"));
  EXPECT_TRUE(TunnelLog::AppendToFile(fresh, "two\r\n"));
  EXPECT_EQ(ReadFileBytes(fresh), "one\r\ntwo\r\n");
}

TEST(TunnelLogFile, RefusesASecondHardLink) {
  ScopedTempDir dir("hard");
  std::wstring target = (dir.path() / L"target.txt").wstring();
  WriteFileBytes(target, "keep\r\n");
  std::wstring link = (dir.path() / L"hard.log").wstring();
  if (!CreateHardLinkW(link.c_str(), target.c_str(), nullptr))
    GTEST_SKIP() << "no hard link could be made here";
  EXPECT_FALSE(TunnelLog::AppendToFile(link, "planted\r\n"));
  EXPECT_EQ(ReadFileBytes(target), "keep\r\n");
}

TEST(TunnelLogFile, RefusesASymbolicLink) {
  ScopedTempDir dir("sym");
  std::wstring target = (dir.path() / L"target.txt").wstring();
  WriteFileBytes(target, "keep\r\n");
  std::wstring link = (dir.path() / L"sym.log").wstring();
  DWORD attrs = CreateSymbolicLinkW(link.c_str(), target.c_str(), 0) ? GetFileAttributesW(link.c_str())
                                                                      : INVALID_FILE_ATTRIBUTES;
  if (attrs == INVALID_FILE_ATTRIBUTES || !(attrs & FILE_ATTRIBUTE_REPARSE_POINT))
    GTEST_SKIP() << "no symbolic link could be made here";
  EXPECT_FALSE(TunnelLog::AppendToFile(link, "planted\r\n"));
  EXPECT_EQ(ReadFileBytes(target), "keep\r\n");
}

namespace {

// Holds `what` on a thread of its own until told to let go (or 20 s pass), as
// another user's process may: the byte the writers lock.
class Rival {
 public:
  enum What { kRangeLock };
  explicit Rival(What what) : what_(what) {
    held_ = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    stop_ = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    thread_ = std::thread([this] { Run(); });
    WaitForSingleObject(held_, 10000);
  }
  ~Rival() {
    SetEvent(stop_);
    thread_.join();
    CloseHandle(held_);
    CloseHandle(stop_);
  }
  // True while the rival still holds what it took.
  bool Holding() const { return holding_; }

 private:
  void Run() {
    // Read access is all a lock needs, and Users may read tunnel.log.
    HANDLE f = CreateFileW(kLogFile, GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                           nullptr, OPEN_EXISTING, 0, nullptr);
    OVERLAPPED region{};
    region.Offset = 0xFFFFFFFEu;
    region.OffsetHigh = 0x7FFFFFFFu;
    bool locked = f != INVALID_HANDLE_VALUE && LockFileEx(f, LOCKFILE_EXCLUSIVE_LOCK, 0, 1, 0, &region);
    holding_ = locked;
    SetEvent(held_);
    if (locked) {
      WaitForSingleObject(stop_, 20000);
      holding_ = false;
      UnlockFileEx(f, 0, 1, 0, &region);
    }
    if (f != INVALID_HANDLE_VALUE) CloseHandle(f);
  }

  What what_;
  HANDLE held_ = nullptr;
  HANDLE stop_ = nullptr;
  std::atomic<bool> holding_{false};
  std::thread thread_;
};

}  // namespace

// A writer never waits for the rival to let go of the range lock: the lines
// arrive, whole, while it still holds it, whether the writer holds the log
// mutex (and needs no range lock) or not (a writer of another session).
TEST(TunnelLogWrite, AHeldRangeLockDoesNotStopTheWriters) {
  for (bool withMutex : {true, false}) {
    const char* what = withMutex ? "with the mutex" : "without the mutex";
    TunnelLog::Write("rival-test: file exists");
    LogWatch watch;
    Rival range(Rival::kRangeLock);
    ASSERT_TRUE(range.Holding()) << what;
    const TunnelLog::LockCounters before = TunnelLog::LockCountersForTesting();
    std::string text = Unique(std::string("rival-test ") + what);
    for (int i = 0; i < 5; ++i) {
      std::string line = text + " " + std::to_string(i);
      if (withMutex)
        TunnelLog::Write(line);
      else
        EXPECT_TRUE(TunnelLog::AppendToFile(kLogFile, TunnelLog::FormatLine(std::time(nullptr), line)));
    }
    EXPECT_TRUE(range.Holding()) << what << ": the writer waited until it was let go";
    const TunnelLog::LockCounters counted = TunnelLog::LockCountersForTesting();
    EXPECT_LE(counted.rangeWaits - before.rangeWaits, 1u) << what << ": lines that waited for the lock";
    std::vector<std::string> mine = watch.Matching({text});
    ASSERT_EQ(mine.size(), 5u) << what;
    for (int i = 0; i < 5; ++i) EXPECT_EQ(mine[i], text + " " + std::to_string(i)) << what;
  }
}

// A wait for the log mutex that only a holder far slower than any line
// writer runs out of.
constexpr DWORD kOrdinaryWaitMs = 20000;

// Another process holds the log mutex far longer than a line (a hung writer,
// another user's program): the first line waits its bound, the lines after
// it only try the mutex, and all of them still arrive, whole. Once the
// mutex is free again a line waits for it as before.
TEST(TunnelLogMutex, AHeldMutexCostsOneWaitNotOnePerLine) {
  // The short bound only while the holder holds the mutex: other test
  // programs write the log too, and on a loaded machine one of them may keep
  // it longer than that (a first line's folder checks, a rotation). Outside
  // the held stretch such a writer must make a line wait, never run out.
  TunnelLog::SetMutexWaitForTesting(kOrdinaryWaitMs);
  TunnelLog::Write("hold-test: file exists");
  LogWatch watch;
  std::wstring held = L"Local\\morvane_log_hold_" + std::to_wstring(GetCurrentProcessId());
  std::wstring release = held + L"_release";
  HANDLE heldEvent = CreateEventW(nullptr, TRUE, FALSE, held.c_str());
  HANDLE releaseEvent = CreateEventW(nullptr, TRUE, FALSE, release.c_str());
  ASSERT_TRUE(heldEvent && releaseEvent);
  HANDLE holder = StartLogwriter("hold " + Narrow(held) + " " + Narrow(release));
  ASSERT_TRUE(holder);
  ASSERT_EQ(WaitForSingleObject(heldEvent, 30000), WAIT_OBJECT_0) << "the holder never took the mutex";
  TunnelLog::SetMutexWaitForTesting(300);

  const std::string text = Unique("hold-test");
  const TunnelLog::LockCounters before = TunnelLog::LockCountersForTesting();
  for (int i = 0; i < 50; ++i) TunnelLog::Write(text + " " + std::to_string(i));
  const TunnelLog::LockCounters during = TunnelLog::LockCountersForTesting();
  SetEvent(releaseEvent);
  WaitAllSucceeded(&holder, 1);
  TunnelLog::SetMutexWaitForTesting(kOrdinaryWaitMs);

  // The first line after the release only tries, gets the mutex and clears
  // the flag; a later one waits again. Other test programs write the log
  // too, and a loaded one may hold the mutex through many quick tries: the
  // lines go on, a little apart, until one of them got it.
  int extra = 0;
  TunnelLog::LockCounters after = during;
  const ULONGLONG giveUp = GetTickCount64() + 30000;
  while (GetTickCount64() < giveUp && after.mutexWaits == during.mutexWaits) {
    if (extra > 0) Sleep(20);
    TunnelLog::Write(text + " free again " + std::to_string(extra++));
    after = TunnelLog::LockCountersForTesting();
  }
  TunnelLog::SetMutexWaitForTesting(0);
  CloseHandle(heldEvent);
  CloseHandle(releaseEvent);

  EXPECT_EQ(during.mutexWaits - before.mutexWaits, 1u) << "lines that waited for the held mutex";
  EXPECT_EQ(during.mutexTimeouts - before.mutexTimeouts, 1u);
  EXPECT_EQ(after.mutexTimeouts - during.mutexTimeouts, 0u);
  EXPECT_EQ(after.mutexWaits - during.mutexWaits, 1u) << "the wait is back once the mutex was got";
  std::vector<std::string> mine = watch.Matching({text});
  ASSERT_EQ(mine.size(), 50u + extra);
  for (int i = 0; i < 50; ++i) EXPECT_EQ(mine[i], text + " " + std::to_string(i));
}

// The log mutex is waited for long only when one of our own accounts made it
// (then nobody else can hold it); one that another user put in its place
// first gets the short bound.
TEST(TunnelLogMutex, WaitFollowsTheOwnerOfTheMutex) {
  Sid system(WinLocalSystemSid), admins(WinBuiltinAdministratorsSid), users(WinBuiltinUsersSid),
      service(WinLocalServiceSid), world(WinWorldSid);
  CurrentUserSid me;
  struct Case {
    const char* what;
    PSID owner;
    PSID self;
    PSID selfDefaultOwner;
    DWORD wait;
  } cases[] = {
      {"made by the service", system.get(), system.get(), system.get(), TunnelLog::kOwnMutexWaitMs},
      {"made by an elevated process", admins.get(), me.get(), me.get(), TunnelLog::kOwnMutexWaitMs},
      {"made by this account", me.get(), me.get(), me.get(), TunnelLog::kOwnMutexWaitMs},
      {"made with this account's default owner", users.get(), me.get(), users.get(),
       TunnelLog::kOwnMutexWaitMs},
      {"another account's, seen by the service", me.get(), system.get(), system.get(),
       TunnelLog::kLockWaitMs},
      {"a service account's", service.get(), me.get(), me.get(), TunnelLog::kLockWaitMs},
      {"owned by a group of users", users.get(), me.get(), me.get(), TunnelLog::kLockWaitMs},
      {"owned by everyone", world.get(), system.get(), admins.get(), TunnelLog::kLockWaitMs},
      {"owner unreadable", nullptr, me.get(), me.get(), TunnelLog::kLockWaitMs},
  };
  for (const Case& c : cases)
    EXPECT_EQ(TunnelLog::LogMutexWaitFor(c.owner, c.self, c.selfDefaultOwner), c.wait) << c.what;
  EXPECT_LE(TunnelLog::kLockWaitMs, 1000u) << "a short bound";
}

TEST(WindowsVersion, FromRtlGetVersion) {
  EXPECT_EQ(WindowsVersionFrom(nullptr), "Windows(unknown)");
  EXPECT_EQ(WindowsVersionFrom([](OSVERSIONINFOW*) -> LONG { return 1; }),
            "Windows(unknown)");
  EXPECT_EQ(WindowsVersionFrom([](OSVERSIONINFOW* v) -> LONG {
              if (v->dwOSVersionInfoSize != 276) return 1;
              v->dwMajorVersion = 10;
              v->dwMinorVersion = 0;
              v->dwBuildNumber = 22631;
              return 0;
            }),
            "Windows 10.0.22631");
  EXPECT_EQ(GetWindowsVersionString().rfind("Windows ", 0), 0u) << GetWindowsVersionString();
}
