#include "engine/log/copy_and_cut.h"

#include <windows.h>

#include <algorithm>
#include <cstring>
#include <vector>

#include "engine/common/win_handle.h"
#include "engine/log/log_files.h"
#include "engine/log/log_rotation.h"
#include "engine/log/range_lock.h"

namespace TunnelLog {

namespace {

// A fresh, empty tunnel.log.old to copy into: made new with the tunnel.log
// DACL, or, when the old one cannot be removed (a reader holds it without
// delete sharing), that same file cut to nothing, if it is a plain file
// with one name. Empty when neither can be had.
morvane::UniqueHandle EmptyOldLog() {
  RemoveOldLog();
  const DWORD access = FILE_WRITE_DATA | FILE_READ_ATTRIBUTES | SYNCHRONIZE;
  const DWORD flags = FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT;
  morvane::UniqueHandle h(
      CreateFileW(kOldLogFile, access, kShareAll, LogFileSecurity(), CREATE_NEW, flags, nullptr));
  if (h) return h;
  h.reset(CreateFileW(kOldLogFile, access, kShareAll, nullptr, OPEN_EXISTING, flags, nullptr));
  if (!h || !IsPlain(h.get(), false)) return morvane::UniqueHandle();
  FILE_END_OF_FILE_INFO none{};
  if (!SetFileInformationByHandle(h.get(), FileEndOfFileInfo, &none, sizeof(none)))
    return morvane::UniqueHandle();
  return h;
}

// The most a copy-and-cut rotation copies: a file that grew past it while
// rotations failed loses its oldest lines, whole, as the size bound means.
constexpr unsigned long long kCopyAtMost = 2 * kRotateAbove;

}  // namespace

bool CopyAndCut() {
  morvane::UniqueHandle cur(CreateFileW(kLogFile, FILE_READ_DATA | FILE_WRITE_DATA | FILE_READ_ATTRIBUTES | SYNCHRONIZE,
                                        kShareAll, nullptr, OPEN_EXISTING,
                                        FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
  if (!cur || !IsPlain(cur.get(), false)) return false;
  RangeLock lock(cur.get());
  if (!lock.held()) return false;
  const unsigned long long size = FileSize(cur.get());
  if (size <= kRotateAbove) return true;  // another session's writer has just done it
  morvane::UniqueHandle old = EmptyOldLog();
  if (!old) return false;
  std::vector<char> buf(1 << 16);
  unsigned long long at = size > kCopyAtMost ? size - kCopyAtMost : 0;
  bool skipToLineStart = at > 0;
  while (at < size) {
    OVERLAPPED where{};
    where.Offset = static_cast<DWORD>(at & 0xFFFFFFFFu);
    where.OffsetHigh = static_cast<DWORD>(at >> 32);
    const DWORD want = static_cast<DWORD>(std::min<unsigned long long>(buf.size(), size - at));
    DWORD got = 0;
    if (!ReadFile(cur.get(), buf.data(), want, &got, &where) || got == 0) return false;
    at += got;
    const char* from = buf.data();
    DWORD count = got;
    if (skipToLineStart) {
      const char* lf = static_cast<const char*>(std::memchr(from, '\n', count));
      if (!lf) continue;
      skipToLineStart = false;
      count -= static_cast<DWORD>(lf + 1 - from);
      from = lf + 1;
    }
    DWORD written = 0;
    if (count && (!WriteFile(old.get(), from, count, &written, nullptr) || written != count))
      return false;
  }
  FILE_END_OF_FILE_INFO none{};
  return SetFileInformationByHandle(cur.get(), FileEndOfFileInfo, &none, sizeof(none)) != FALSE;
}

}  // namespace TunnelLog
