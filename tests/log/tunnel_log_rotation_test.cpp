#include <gtest/gtest.h>

#include <fstream>

#include "engine/common/morvane_folder.h"
#include "engine/log/tunnel_log.h"
#include "tests/support/test_support.h"

using namespace morvane::test;
namespace fs = std::filesystem;

namespace {

// Other test programs write the shared log at the same time; while one of them
// reopens it, it holds the logs folder without delete sharing for a moment,
// and Wine then refuses a rename inside it. Keep trying briefly.
bool MoveSoon(const wchar_t* from, const wchar_t* to) {
  for (int i = 0; i < 100; ++i) {
    if (MoveFileW(from, to)) return true;
    Sleep(20);
  }
  return false;
}

const wchar_t kLog[] = L"C:\\ProgramData\\Morvane\\logs\\tunnel.log";
const wchar_t kOld[] = L"C:\\ProgramData\\Morvane\\logs\\tunnel.log.old";
constexpr std::uintmax_t kThreshold = 5242880;

// Holds the log's own mutex, so no other writer of the prefix appends while a
// test shapes the file; TunnelLog::Write on this thread takes it again.
// On leaving, both files get back exactly what they held before, so readers
// of the shared log in other tests never see these rotations.
class HoldLogMutex {
 public:
  HoldLogMutex() : m_(TunnelLog::OpenLogMutex()) {
    WaitForSingleObject(m_, INFINITE);
    log_ = ReadFileBytes(L"C:\\ProgramData\\Morvane\\logs\\tunnel.log");
    old_ = ReadFileBytes(L"C:\\ProgramData\\Morvane\\logs\\tunnel.log.old");
  }
  ~HoldLogMutex() {
    SetFileAttributesW(L"C:\\ProgramData\\Morvane\\logs\\tunnel.log.old", FILE_ATTRIBUTE_NORMAL);
    WriteFileBytes(L"C:\\ProgramData\\Morvane\\logs\\tunnel.log", log_);
    WriteFileBytes(L"C:\\ProgramData\\Morvane\\logs\\tunnel.log.old", old_);
    ReleaseMutex(m_);
    CloseHandle(m_);
  }

 private:
  HANDLE m_;
  std::string log_;
  std::string old_;
};

std::uintmax_t SizeOf(const wchar_t* p) {
  std::error_code ec;
  auto s = fs::file_size(p, ec);
  return ec ? 0 : s;
}

// Makes tunnel.log exactly `size` bytes by appending one filler line (after a
// rotation first when it is already too long for that).
void PadLogTo(std::uintmax_t size) {
  TunnelLog::Write("rotation-test: pad start");
  if (SizeOf(kLog) + 2 > size) {
    std::ofstream(kLog, std::ios::binary | std::ios::app) << std::string(4096, '#') << "\r\n";
    while (SizeOf(kLog) <= kThreshold)
      std::ofstream(kLog, std::ios::binary | std::ios::app)
          << std::string(1 << 20, '#') << "\r\n";
    TunnelLog::Write("rotation-test: forced rotation");
  }
  std::uintmax_t have = SizeOf(kLog);
  ASSERT_LE(have + 2, size);
  std::ofstream(kLog, std::ios::binary | std::ios::app)
      << std::string(static_cast<size_t>(size - have - 2), '#') << "\r\n";
  ASSERT_EQ(SizeOf(kLog), size);
}

}  // namespace

TEST(TunnelLogRotation, RotatesOnlyAboveTheThresholdAndReplacesOldLog) {
  HoldLogMutex hold;
  PadLogTo(kThreshold);
  WriteFileBytes(kOld, "stale old log\r\n");

  // Exactly 5 MiB: appended to, no rotation.
  TunnelLog::Write("rotation-test: at threshold");
  std::string cur = ReadFileBytes(kLog);
  ASSERT_GT(cur.size(), kThreshold);
  EXPECT_NE(cur.find("rotation-test: at threshold\r\n", kThreshold), std::string::npos);
  EXPECT_EQ(ReadFileBytes(kOld), "stale old log\r\n");

  // One byte more and beyond: the next line first moves the file away.
  std::uintmax_t before = cur.size();
  TunnelLog::Write("rotation-test: after rotation");
  EXPECT_EQ(SizeOf(kOld), before);
  EXPECT_EQ(ReadFileBytes(kOld).find("stale old log"), std::string::npos);
  std::vector<std::string> fresh = SplitLines(ReadFileBytes(kLog));
  ASSERT_EQ(fresh.size(), 1u);
  EXPECT_EQ(fresh[0].substr(20), "rotation-test: after rotation");
}

TEST(TunnelLogRotation, FailedRenameKeepsAppendingAndRetries) {
  HoldLogMutex hold;
  PadLogTo(kThreshold + 1);
  // A new file of its own, not the one other writers may still hold open
  // from before a rotation.
  const wchar_t kPrevious[] = L"C:\\ProgramData\\Morvane\\logs\\tunnel.log.previous";
  if (MoveFileW(kOld, kPrevious)) DeleteFileW(kPrevious);
  WriteFileBytes(kOld, "locked old log\r\n");
  // Opened without delete sharing: it can be neither deleted nor replaced.
  // Nor written: no copy into it either.
  HANDLE lock = CreateFileW(kOld, GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
  ASSERT_NE(lock, INVALID_HANDLE_VALUE);
  const TunnelLog::LockCounters before = TunnelLog::LockCountersForTesting();
  TunnelLog::Write("rotation-test: rename blocked");
  TunnelLog::Write("rotation-test: no retry yet");
  const TunnelLog::LockCounters blocked = TunnelLog::LockCountersForTesting();
  CloseHandle(lock);
  EXPECT_EQ(blocked.rotationTries - before.rotationTries, 1u) << "rotations tried by two lines";
  EXPECT_EQ(blocked.rotationsDone - before.rotationsDone, 0u);
  EXPECT_EQ(ReadFileBytes(kOld), "locked old log\r\n");
  std::string cur = ReadFileBytes(kLog);
  EXPECT_GT(cur.size(), kThreshold + 1);
  EXPECT_NE(cur.find("rotation-test: rename blocked\r\n", kThreshold), std::string::npos);
  EXPECT_NE(cur.find("rotation-test: no retry yet\r\n", kThreshold), std::string::npos);

  // The next try comes once the retry time has passed.
  TunnelLog::EndRotationRetryWaitForTesting();
  TunnelLog::Write("rotation-test: retried");
  EXPECT_EQ(TunnelLog::LockCountersForTesting().rotationsDone - before.rotationsDone, 1u);
  EXPECT_NE(ReadFileBytes(kOld).find("rotation-test: rename blocked"), std::string::npos);
  std::vector<std::string> fresh = SplitLines(ReadFileBytes(kLog));
  ASSERT_EQ(fresh.size(), 1u);
  EXPECT_EQ(fresh[0].substr(20), "rotation-test: retried");
}

// A reader that opened tunnel.log without delete sharing (std::ifstream, a C
// runtime fopen, a log viewer) stops the rename; the file is still rotated,
// copied to tunnel.log.old and cut in place, at every pass of the size, and
// no line is lost.
TEST(TunnelLogRotation, AReaderWithoutDeleteSharingDoesNotStopRotation) {
  HoldLogMutex hold;
  const TunnelLog::LockCounters before = TunnelLog::LockCountersForTesting();
  for (int round = 0; round < 2; ++round) {
    PadLogTo(kThreshold + 1);
    std::string padded = ReadFileBytes(kLog);
    std::ifstream reader(kLog, std::ios::binary);
    ASSERT_TRUE(reader.is_open());
    ASSERT_FALSE(MoveFileW(kLog, L"C:\\ProgramData\\Morvane\\logs\\tunnel.log.moved"))
        << "the reader does not stop a rename here";
    std::string text = "rotation-test: beside a reader " + std::to_string(round);
    TunnelLog::Write(text);
    TunnelLog::Write(text + " again");
    EXPECT_EQ(ReadFileBytes(kOld), padded) << round;
    std::vector<std::string> fresh = SplitLines(ReadFileBytes(kLog));
    ASSERT_EQ(fresh.size(), 2u) << round;
    EXPECT_EQ(fresh[0].substr(20), text);
    EXPECT_EQ(fresh[1].substr(20), text + " again");
  }
  const TunnelLog::LockCounters after = TunnelLog::LockCountersForTesting();
  EXPECT_EQ(after.rotationsDone - before.rotationsDone, 2u);
}

// A running process keeps tunnel.log open between lines and notices when the
// file or its folder changed since its last line.
class TunnelLogReplaced : public ::testing::Test {
 protected:
  void SetUp() override { TunnelLog::Write("replace-test: before"); }
  HoldLogMutex hold_;
};

TEST_F(TunnelLogReplaced, FileMovedAwayIsMadeAgain) {
  const wchar_t kAside[] = L"C:\\ProgramData\\Morvane\\logs\\tunnel.log.aside";
  ASSERT_TRUE(MoveSoon(kLog, kAside));
  TunnelLog::Write("replace-test: after move");
  std::string aside = ReadFileBytes(kAside);
  DeleteFileW(kAside);
  std::vector<std::string> lines = SplitLines(ReadFileBytes(kLog));
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].substr(20), "replace-test: after move");
  EXPECT_EQ(aside.find("after move"), std::string::npos);
}

// Windows removes the name of a deleted file at once (or marks the open file
// as pending deletion); Wine keeps it until the last handle closes.
TEST_F(TunnelLogReplaced, FileDeletedIsMadeAgain) {
  ScopedTempDir dir("del");
  fs::path probe = dir.path() / L"probe.txt";
  WriteFileBytes(probe, "x");
  HANDLE h = CreateFileW(probe.c_str(), FILE_READ_ATTRIBUTES, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                         nullptr, OPEN_EXISTING, 0, nullptr);
  ASSERT_NE(h, INVALID_HANDLE_VALUE);
  DeleteFileW(probe.c_str());
  FILE_STANDARD_INFO info{};
  GetFileInformationByHandleEx(h, FileStandardInfo, &info, sizeof(info));
  bool shows = info.DeletePending || GetFileAttributesW(probe.c_str()) == INVALID_FILE_ATTRIBUTES;
  CloseHandle(h);
  if (!shows) GTEST_SKIP() << "a deleted file stays until its last handle closes here";

  ASSERT_TRUE(DeleteFileW(kLog));
  TunnelLog::Write("replace-test: after delete");
  std::vector<std::string> lines = SplitLines(ReadFileBytes(kLog));
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].substr(20), "replace-test: after delete");
}

TEST_F(TunnelLogReplaced, SecondHardLinkAtTheNameIsRefused) {
  // Names of this run's own: a file another test moved aside and deleted
  // keeps its name here while some writer still holds it open.
  const std::wstring stamp = std::to_wstring(GetCurrentProcessId()) + L"-" + std::to_wstring(GetTickCount64());
  const std::wstring asideName = L"C:\\ProgramData\\Morvane\\logs\\tunnel.log.link-aside-" + stamp;
  const std::wstring targetName = L"C:\\ProgramData\\Morvane\\logs\\replace-target-" + stamp + L".txt";
  const wchar_t* kAside = asideName.c_str();
  const wchar_t* kTarget = targetName.c_str();
  WriteFileBytes(kTarget, "keep\r\n");
  // Every reader of the log shares delete, the writers too: the move succeeds.
  if (!MoveSoon(kLog, kAside)) {
    DWORD err = GetLastError();
    DeleteFileW(kTarget);
    FAIL() << "tunnel.log cannot be moved aside: a handle on it lacks delete sharing (error " << err << ")";
  }
  bool linked = CreateHardLinkW(kLog, kTarget, nullptr) != FALSE;
  if (linked) TunnelLog::Write("replace-test: through a link");
  std::string target = ReadFileBytes(kTarget);
  std::string aside = ReadFileBytes(kAside);
  DeleteFileW(kLog);
  DeleteFileW(kTarget);
  MoveSoon(kAside, kLog);
  if (!linked) GTEST_SKIP() << "no hard link could be made here";
  EXPECT_EQ(target, "keep\r\n");
  EXPECT_EQ(aside.find("through a link"), std::string::npos) << "written to the file it had open";
}

TEST_F(TunnelLogReplaced, LogsFolderMovedAwayIsMadeAgain) {
  const wchar_t kLogsDir[] = L"C:\\ProgramData\\Morvane\\logs";
  const wchar_t kAside[] = L"C:\\ProgramData\\Morvane\\logs.aside";
  const wchar_t kMade[] = L"C:\\ProgramData\\Morvane\\logs.made";
  if (!MoveFileW(kLogsDir, kAside))
    GTEST_SKIP() << "a folder holding an open file cannot be moved here";
  TunnelLog::Write("replace-test: new folder");
  std::vector<std::string> lines = SplitLines(ReadFileBytes(kLog));
  std::string aside = ReadFileBytes(std::wstring(kAside) + L"\\tunnel.log");
  ASSERT_TRUE(MoveSoon(kLogsDir, kMade));
  ASSERT_TRUE(MoveSoon(kAside, kLogsDir));
  TunnelLog::Write("replace-test: old folder back");  // lets go of the made file
  DeleteFileW((std::wstring(kMade) + L"\\tunnel.log").c_str());
  RemoveDirectoryW(kMade);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].substr(20), "replace-test: new folder");
  EXPECT_EQ(aside.find("new folder"), std::string::npos);
}

namespace {

// Wine makes no junctions: the facts query reports one in the logs folder's
// place, as Windows would for a junction planted there.
bool ReportLogsFolderAsJunction(HANDLE h, morvane::FileObjectFacts* facts) {
  if (!morvane::QueryRealFileObjectFacts(h, facts)) return false;
  wchar_t buf[1024];
  DWORD n = GetFinalPathNameByHandleW(h, buf, 1024, FILE_NAME_NORMALIZED);
  std::wstring p(buf, n < 1024 ? n : 0);
  const std::wstring tail = L"\\morvane\\logs";
  if (p.size() >= tail.size() && _wcsicmp(p.c_str() + p.size() - tail.size(), tail.c_str()) == 0)
    facts->attributes |= FILE_ATTRIBUTE_REPARSE_POINT;
  return true;
}

}  // namespace

// A link in place of logs\: no line is written through it and no rotation
// renames or deletes anything behind it; the line is dropped.
TEST(TunnelLogLinks, JunctionInPlaceOfTheLogsFolderIsRefused) {
  struct Case {
    const char* what;
    std::uintmax_t size;
  } cases[] = {{"an ordinary line", 100}, {"a line that would rotate", kThreshold + 1}};
  for (const Case& c : cases) {
    HoldLogMutex hold;
    PadLogTo(c.size);
    WriteFileBytes(kOld, "old log\r\n");
    // The file at the name changed since the last line, as it does when the
    // folder is swapped: the next line opens the path afresh.
    const wchar_t kSwapped[] = L"C:\\ProgramData\\Morvane\\logs\\tunnel.log.swapped";
    std::string bytes = ReadFileBytes(kLog) + "x\r\n";
    ASSERT_TRUE(MoveSoon(kLog, kSwapped));
    WriteFileBytes(kLog, bytes);
    std::uintmax_t before = SizeOf(kLog);
    morvane::SetFileFactsQueryForTesting(&ReportLogsFolderAsJunction);
    TunnelLog::Write("junction-test: through the link");
    morvane::SetFileFactsQueryForTesting(nullptr);
    EXPECT_EQ(SizeOf(kLog), before) << c.what;
    EXPECT_EQ(ReadFileBytes(kOld), "old log\r\n") << c.what;
    TunnelLog::Write("junction-test: plain again");
    EXPECT_NE(ReadFileBytes(kLog).find("junction-test: plain again"), std::string::npos) << c.what;
    EXPECT_EQ(ReadFileBytes(kLog).find("through the link"), std::string::npos) << c.what;
    EXPECT_EQ(ReadFileBytes(kSwapped).find("through the link"), std::string::npos) << c.what;
    DeleteFileW(kSwapped);
  }
}
