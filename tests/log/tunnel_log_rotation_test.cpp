#include <gtest/gtest.h>

#include <fstream>

#include "engine/log/tunnel_log.h"
#include "tests/support/test_support.h"

using namespace morvane::test;
namespace fs = std::filesystem;

namespace {

const wchar_t kLog[] = L"C:\\ProgramData\\Morvane\\logs\\tunnel.log";
const wchar_t kOld[] = L"C:\\ProgramData\\Morvane\\logs\\tunnel.log.old";
constexpr std::uintmax_t kThreshold = 5242880;

// Holds the log's own mutex, so no other writer of the prefix appends while a
// test shapes the file; TunnelLog::Write on this thread takes it again.
// On leaving, both files get back exactly what they held before, so readers
// of the shared log in other tests never see these rotations.
class HoldLogMutex {
 public:
  HoldLogMutex() : m_(CreateMutexW(nullptr, FALSE, L"Local\\Morvane_TunnelLog")) {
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
  WriteFileBytes(kOld, "locked old log\r\n");
  // Opened without delete sharing: it can be neither deleted nor replaced.
  HANDLE lock = CreateFileW(kOld, GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
  ASSERT_NE(lock, INVALID_HANDLE_VALUE);
  TunnelLog::Write("rotation-test: rename blocked");
  CloseHandle(lock);
  EXPECT_EQ(ReadFileBytes(kOld), "locked old log\r\n");
  std::string cur = ReadFileBytes(kLog);
  EXPECT_GT(cur.size(), kThreshold + 1);
  EXPECT_NE(cur.find("rotation-test: rename blocked\r\n", kThreshold), std::string::npos);

  TunnelLog::Write("rotation-test: retried");
  EXPECT_NE(ReadFileBytes(kOld).find("rotation-test: rename blocked"), std::string::npos);
  std::vector<std::string> fresh = SplitLines(ReadFileBytes(kLog));
  ASSERT_EQ(fresh.size(), 1u);
  EXPECT_EQ(fresh[0].substr(20), "rotation-test: retried");
}

// A running process notices when tunnel.log or its folder changed since its
// last line: a deleted file or folder is made again, and a name turned into a
// second hard link of another file is refused.
TEST(TunnelLogRotation, FileOrFolderReplacedUnderARunningProcess) {
  const wchar_t kLogsDir[] = L"C:\\ProgramData\\Morvane\\logs";
  const wchar_t kAside[] = L"C:\\ProgramData\\Morvane\\logs.aside";
  const wchar_t kTarget[] = L"C:\\ProgramData\\Morvane\\logs\\replace-target.txt";
  HoldLogMutex hold;
  TunnelLog::Write("replace-test: before");

  ASSERT_TRUE(DeleteFileW(kLog));
  TunnelLog::Write("replace-test: after delete");
  std::vector<std::string> lines = SplitLines(ReadFileBytes(kLog));
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].substr(20), "replace-test: after delete");

  WriteFileBytes(kTarget, "keep\r\n");
  ASSERT_TRUE(DeleteFileW(kLog));
  if (CreateHardLinkW(kLog, kTarget, nullptr)) {
    TunnelLog::Write("replace-test: through a link");
    EXPECT_EQ(ReadFileBytes(kTarget), "keep\r\n");
    DeleteFileW(kLog);
  }
  DeleteFileW(kTarget);

  ASSERT_TRUE(MoveFileW(kLogsDir, kAside));
  TunnelLog::Write("replace-test: new folder");
  lines = SplitLines(ReadFileBytes(kLog));
  DeleteFileW(kLog);
  RemoveDirectoryW(kLogsDir);
  ASSERT_TRUE(MoveFileW(kAside, kLogsDir));
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].substr(20), "replace-test: new folder");
}
