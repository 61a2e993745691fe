#include "ipc/pipe_framing.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <memory>
#include <mutex>
#include <new>
#include <utility>
#include <vector>

#include "engine/common/win_handle.h"
#include "engine/log/tunnel_log.h"
#include "ipc/pipe_protocol.h"

namespace morvane::ipc {
namespace detail {
namespace {

// Everything the system may touch while one chunk is in flight. The chunk
// moves through its own buffer, so the caller's memory is never handed to
// the system and a transfer that outlives its function cannot reach it.
struct ChunkRecord {
  OVERLAPPED overlapped{};
  UniqueHandle event;
  DWORD moved = 0;
  std::unique_ptr<char[]> bytes;
};

// Records of transfers that were still in flight when their function gave up.
// Deliberately never destroyed: a transfer may complete during process exit.
struct AbandonedRecords {
  std::mutex mutex;
  std::vector<std::unique_ptr<ChunkRecord>> records;
  std::atomic<std::size_t> count{0};
};

AbandonedRecords& Abandoned() {
  static AbandonedRecords* records = new AbandonedRecords;
  return *records;
}

void Abandon(std::unique_ptr<ChunkRecord> record) {
  AbandonedRecords& a = Abandoned();
  std::lock_guard<std::mutex> lock(a.mutex);
  a.records.push_back(std::move(record));
  a.count.store(a.records.size());
}

// Frees the records whose transfers the system has finished since.
void ReleaseSettledRecords() {
  AbandonedRecords& a = Abandoned();
  if (a.count.load() == 0) return;
  std::lock_guard<std::mutex> lock(a.mutex);
  auto settled = [](const std::unique_ptr<ChunkRecord>& r) { return TransferSettled(r->overlapped); };
  a.records.erase(std::remove_if(a.records.begin(), a.records.end(), settled), a.records.end());
  a.count.store(a.records.size());
}

// Moves exactly `size` bytes from the pipe into `readInto`, or from
// `writeFrom` into the pipe (the other one is null), one chunk at a time.
bool TransferExact(const ChunkStarter& start, void* pipe, char* readInto, const char* writeFrom,
                   unsigned long size, unsigned long timeoutMs) {
  ReleaseSettledRecords();
  const char* operation = readInto ? "ReadExact" : "WriteExact";
  unsigned long total = 0;
  while (total < size) {
    const unsigned long want = std::min(size - total, kMaxChunkBytes);
    std::unique_ptr<ChunkRecord> chunk(new (std::nothrow) ChunkRecord);
    if (!chunk) return false;
    chunk->bytes.reset(new (std::nothrow) char[want]);
    if (!chunk->bytes) return false;
    chunk->event.reset(CreateEventW(nullptr, TRUE, FALSE, nullptr));
    if (!chunk->event) return false;
    chunk->overlapped.hEvent = chunk->event.get();
    if (writeFrom) std::memcpy(chunk->bytes.get(), writeFrom + total, want);

    chunk->moved = 0;
    DWORD moved = 0;
    if (start(pipe, chunk->bytes.get(), want, &chunk->moved, &chunk->overlapped)) {
      moved = chunk->moved;
    } else {
      DWORD err = GetLastError();
      if (err != ERROR_IO_PENDING) return false;
      unsigned long got = 0;
      if (!WaitOverlapped(pipe, &chunk->overlapped, timeoutMs, &got, operation)) {
        err = GetLastError();
        if (!TransferSettled(chunk->overlapped)) Abandon(std::move(chunk));
        SetLastError(err);
        return false;
      }
      moved = got;
    }
    if (moved == 0 || moved > want) {
      // A chunk of zero bytes would loop for ever; the peer has nothing to give.
      SetLastError(ERROR_HANDLE_EOF);
      return false;
    }
    if (readInto) std::memcpy(readInto + total, chunk->bytes.get(), moved);
    total += moved;
  }
  return true;
}

}  // namespace

bool TransferSettled(const OVERLAPPED& overlapped) {
  if (overlapped.Internal == static_cast<ULONG_PTR>(STATUS_PENDING)) return false;
  return !overlapped.hEvent || WaitForSingleObject(overlapped.hEvent, 0) == WAIT_OBJECT_0;
}

bool WaitOverlapped(void* pipe, OVERLAPPED* overlapped, unsigned long timeoutMs,
                    unsigned long* bytesTransferred, const char* operation) {
  unsigned long local = 0;
  if (!bytesTransferred) bytesTransferred = &local;
  if (WaitForSingleObject(overlapped->hEvent, timeoutMs) == WAIT_OBJECT_0) {
    return GetOverlappedResult(pipe, overlapped, bytesTransferred, FALSE) != FALSE;
  }
  DWORD err = WAIT_TIMEOUT;
  CancelIoEx(pipe, overlapped);
  if (WaitForSingleObject(overlapped->hEvent, kCancelGraceMs) == WAIT_OBJECT_0) {
    DWORD ignored = 0;
    GetOverlappedResult(pipe, overlapped, &ignored, FALSE);
    err = GetLastError();
  }
  TunnelLog::Write(std::string("IPC: ") + (operation ? operation : "transfer") + " timed out after " +
                   std::to_string(timeoutMs) + "ms");
  SetLastError(err);
  return false;
}

const ChunkStarter& ReadFileStarter() {
  static const ChunkStarter start = [](HANDLE pipe, void* buffer, DWORD size, DWORD* moved,
                                       OVERLAPPED* overlapped) {
    return ReadFile(pipe, buffer, size, moved, overlapped);
  };
  return start;
}

const ChunkStarter& WriteFileStarter() {
  static const ChunkStarter start = [](HANDLE pipe, void* buffer, DWORD size, DWORD* moved,
                                       OVERLAPPED* overlapped) {
    return WriteFile(pipe, buffer, size, moved, overlapped);
  };
  return start;
}

bool ReadExactWith(const ChunkStarter& start, void* pipe, void* buffer, unsigned long size,
                   unsigned long timeoutMs) {
  if (size == 0) return true;
  if (!buffer) return false;
  return TransferExact(start, pipe, static_cast<char*>(buffer), nullptr, size, timeoutMs);
}

bool WriteExactWith(const ChunkStarter& start, void* pipe, const void* data, unsigned long size,
                    unsigned long timeoutMs) {
  if (size == 0) return true;
  if (!data) return false;
  return TransferExact(start, pipe, nullptr, static_cast<const char*>(data), size, timeoutMs);
}

bool ReadMessageWith(const ChunkStarter& start, void* pipe, std::string* out,
                     unsigned long timeoutMs) {
  if (!out) return false;
  unsigned char word[4] = {};
  if (!ReadExactWith(start, pipe, word, sizeof(word), timeoutMs)) return false;
  const std::uint32_t length = DecodeU32(word);
  if (length == 0) {
    out->clear();
    return true;
  }
  if (length > kMaxMessageLength) return false;
  std::string body;
  try {
    body.assign(length, '\0');
  } catch (const std::bad_alloc&) {
    return false;
  }
  if (!ReadExactWith(start, pipe, &body[0], length, timeoutMs)) return false;
  out->swap(body);
  return true;
}

std::size_t AbandonedTransferCount() {
  ReleaseSettledRecords();
  return Abandoned().count.load();
}

}  // namespace detail

bool PipeReadExact(void* pipe, void* buffer, unsigned long size, unsigned long timeoutMs) {
  return detail::ReadExactWith(detail::ReadFileStarter(), pipe, buffer, size, timeoutMs);
}

bool PipeWriteExact(void* pipe, const void* data, unsigned long size, unsigned long timeoutMs) {
  return detail::WriteExactWith(detail::WriteFileStarter(), pipe, data, size, timeoutMs);
}

bool PipeReadMessage(void* pipe, std::string* out, unsigned long timeoutMs) {
  return detail::ReadMessageWith(detail::ReadFileStarter(), pipe, out, timeoutMs);
}

bool PipeReadMessage(void* pipe, std::string* out) {
  return PipeReadMessage(pipe, out, kServerTransferTimeoutMs);
}

}  // namespace morvane::ipc
