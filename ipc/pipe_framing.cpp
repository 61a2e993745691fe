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

// Chunks up to this size move through a buffer inside their record.
constexpr unsigned long kInlineChunkBytes = 256;

// Everything the system may touch while one chunk is in flight. The chunk
// moves through its record's own buffer, so the caller's memory is never
// handed to the system and a transfer that outlives its function cannot reach
// it. A record goes back to the idle pool or is freed only once the system is
// done with it; one that is still in flight is abandoned instead.
struct ChunkRecord {
  OVERLAPPED overlapped{};
  UniqueHandle event;
  DWORD moved = 0;
  std::unique_ptr<char[]> large;
  char small[kInlineChunkBytes];

  // The buffer for a chunk of `want` bytes, or null when it cannot be had.
  char* BufferFor(unsigned long want) {
    if (want <= kInlineChunkBytes) return small;
    large.reset(new (std::nothrow) char[want]);
    return large.get();
  }
};

// Idle records kept at most; enough for the threads that talk on pipes at once.
constexpr std::size_t kMaxIdleRecords = 8;

// Records of transfers that were still in flight when their function gave up,
// and settled records kept for reuse with their events. Deliberately never
// destroyed: a transfer may complete during process exit.
struct RecordStore {
  RecordStore() { idle.reserve(kMaxIdleRecords); }
  std::mutex mutex;
  std::vector<std::unique_ptr<ChunkRecord>> abandoned;
  std::atomic<std::size_t> abandonedCount{0};
  std::vector<std::unique_ptr<ChunkRecord>> idle;
};

RecordStore& Store() {
  static RecordStore* store = new RecordStore;
  return *store;
}

void Abandon(std::unique_ptr<ChunkRecord> record) {
  RecordStore& s = Store();
  std::lock_guard<std::mutex> lock(s.mutex);
  s.abandoned.push_back(std::move(record));
  s.abandonedCount.store(s.abandoned.size());
}

// Frees the abandoned records whose transfers the system has finished since.
void ReleaseSettledRecords() {
  RecordStore& s = Store();
  if (s.abandonedCount.load() == 0) return;
  std::lock_guard<std::mutex> lock(s.mutex);
  auto settled = [](const std::unique_ptr<ChunkRecord>& r) { return TransferSettled(r->overlapped); };
  s.abandoned.erase(std::remove_if(s.abandoned.begin(), s.abandoned.end(), settled), s.abandoned.end());
  s.abandonedCount.store(s.abandoned.size());
}

// A record with an event, taken from the idle pool when one is there.
std::unique_ptr<ChunkRecord> TakeRecord() {
  std::unique_ptr<ChunkRecord> record;
  {
    RecordStore& s = Store();
    std::lock_guard<std::mutex> lock(s.mutex);
    if (!s.idle.empty()) {
      record = std::move(s.idle.back());
      s.idle.pop_back();
    }
  }
  if (!record) {
    record.reset(new (std::nothrow) ChunkRecord);
    if (!record) return nullptr;
    record->event.reset(CreateEventW(nullptr, TRUE, FALSE, nullptr));
    if (!record->event) return nullptr;
  }
  return record;
}

// Hands back a record whose transfer has settled.
void ReturnRecord(std::unique_ptr<ChunkRecord> record) {
  record->large.reset();
  RecordStore& s = Store();
  std::lock_guard<std::mutex> lock(s.mutex);
  if (s.idle.size() < kMaxIdleRecords) s.idle.push_back(std::move(record));
}

// The wait of one chunk: each chunk the whole `ms`, or, with a deadline, what
// is left of `ms` for the whole transfer.
struct TimeLimit {
  unsigned long ms;
  ULONGLONG deadline;  // GetTickCount64 at which the whole transfer ends; 0: none

  bool Spent() const { return deadline != 0 && GetTickCount64() >= deadline; }
  unsigned long ChunkWaitMs() const {
    if (deadline == 0) return ms;
    const ULONGLONG now = GetTickCount64();
    return now >= deadline ? 0 : static_cast<unsigned long>(std::min<ULONGLONG>(deadline - now, ms));
  }
};

TimeLimit EachChunk(unsigned long ms) { return {ms, 0}; }
TimeLimit Until(const PipeDeadline& deadline) { return {deadline.ms, std::max<ULONGLONG>(deadline.endTick, 1)}; }
TimeLimit InAll(unsigned long ms) { return Until(PipeDeadlineFromNow(ms)); }

void LogTimeOut(const char* operation, unsigned long ms) {
  TunnelLog::Write(std::string("IPC: ") + (operation ? operation : "transfer") + " timed out after " +
                   std::to_string(ms) + "ms");
}

bool WaitChunk(void* pipe, OVERLAPPED* overlapped, unsigned long waitMs, unsigned long loggedMs,
               unsigned long* bytesTransferred, const char* operation) {
  unsigned long local = 0;
  if (!bytesTransferred) bytesTransferred = &local;
  if (WaitForSingleObject(overlapped->hEvent, waitMs) == WAIT_OBJECT_0) {
    return GetOverlappedResult(pipe, overlapped, bytesTransferred, FALSE) != FALSE;
  }
  CancelIoEx(pipe, overlapped);
  if (WaitForSingleObject(overlapped->hEvent, kCancelGraceMs) == WAIT_OBJECT_0) {
    DWORD ignored = 0;
    GetOverlappedResult(pipe, overlapped, &ignored, FALSE);
  }
  LogTimeOut(operation, loggedMs);
  // Whatever the cancelled transfer left behind, the caller learns it timed out.
  SetLastError(WAIT_TIMEOUT);
  return false;
}

// Moves exactly `size` bytes from the pipe into `readInto`, or from
// `writeFrom` into the pipe (the other one is null), one chunk at a time.
// With `readSome`, a read ends after its first chunk, which brings at least
// one byte and at most `size`; their number goes to `*readSome`.
bool TransferExact(const ChunkStarter& start, void* pipe, char* readInto, const char* writeFrom,
                   unsigned long size, const TimeLimit& limit, const char* operation = nullptr,
                   unsigned long* readSome = nullptr) {
  ReleaseSettledRecords();
  if (!operation) operation = readInto ? "ReadExact" : "WriteExact";
  std::unique_ptr<ChunkRecord> chunk = TakeRecord();
  if (!chunk) return false;
  unsigned long total = 0;
  while (total < size) {
    if (limit.Spent()) {
      // A peer that trickles its bytes gets no fresh wait for each of them.
      ReturnRecord(std::move(chunk));
      LogTimeOut(operation, limit.ms);
      SetLastError(WAIT_TIMEOUT);
      return false;
    }
    const unsigned long want = std::min(size - total, kMaxChunkBytes);
    char* bytes = chunk->BufferFor(want);
    if (!bytes) return false;
    // A reused event still shows the previous chunk's completion; ReadFile and
    // WriteFile reset it as they start, so no call of its own is spent on that.
    chunk->overlapped = OVERLAPPED{};
    chunk->overlapped.hEvent = chunk->event.get();
    if (writeFrom) std::memcpy(bytes, writeFrom + total, want);

    chunk->moved = 0;
    DWORD moved = 0;
    if (start(pipe, bytes, want, &chunk->moved, &chunk->overlapped)) {
      moved = chunk->moved;
    } else {
      DWORD err = GetLastError();
      if (err != ERROR_IO_PENDING) {
        ReturnRecord(std::move(chunk));
        SetLastError(err);
        return false;
      }
      unsigned long got = 0;
      if (!WaitChunk(pipe, &chunk->overlapped, limit.ChunkWaitMs(), limit.ms, &got, operation)) {
        err = GetLastError();
        if (TransferSettled(chunk->overlapped)) {
          ReturnRecord(std::move(chunk));
        } else {
          Abandon(std::move(chunk));
        }
        SetLastError(err);
        return false;
      }
      moved = got;
    }
    if (moved == 0 || moved > want) {
      // A chunk of zero bytes would loop for ever; the peer has nothing to give.
      ReturnRecord(std::move(chunk));
      SetLastError(ERROR_HANDLE_EOF);
      return false;
    }
    if (readInto) std::memcpy(readInto + total, bytes, moved);
    total += moved;
    if (readSome) break;
  }
  if (readSome) *readSome = total;
  ReturnRecord(std::move(chunk));
  return true;
}

}  // namespace

bool TransferSettled(const OVERLAPPED& overlapped) {
  if (overlapped.Internal == static_cast<ULONG_PTR>(STATUS_PENDING)) return false;
  return !overlapped.hEvent || WaitForSingleObject(overlapped.hEvent, 0) == WAIT_OBJECT_0;
}

bool WaitOverlapped(void* pipe, OVERLAPPED* overlapped, unsigned long timeoutMs,
                    unsigned long* bytesTransferred, const char* operation) {
  return WaitChunk(pipe, overlapped, timeoutMs, timeoutMs, bytesTransferred, operation);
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

namespace {

bool ReadExactLimited(const ChunkStarter& start, void* pipe, void* buffer, unsigned long size,
                      const TimeLimit& limit) {
  if (size == 0) return true;
  if (!buffer) return false;
  return TransferExact(start, pipe, static_cast<char*>(buffer), nullptr, size, limit);
}

bool ReadMessageLimited(const ChunkStarter& start, void* pipe, std::string* out, const TimeLimit& limit) {
  if (!out) return false;
  unsigned char word[4] = {};
  if (!ReadExactLimited(start, pipe, word, sizeof(word), limit)) return false;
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
  if (!ReadExactLimited(start, pipe, &body[0], length, limit)) return false;
  out->swap(body);
  return true;
}

// One reply in as few reads as it takes: a single read asks for the length
// word and as much text as kReplyReadBytes holds, so a reply the server wrote
// in one piece lands in this process's memory within the one read that was
// waiting for it, even while this thread cannot run. Only what that read did
// not bring is read after it. Bytes after the message are not looked at, as
// a reader of the length and then the text would never have read them.
bool ReadReplyLimited(const ChunkStarter& start, void* pipe, std::string* out, const TimeLimit& limit) {
  if (!out) return false;
  std::string first;
  try {
    first.assign(kReplyReadBytes, '\0');
  } catch (const std::bad_alloc&) {
    return false;
  }
  unsigned long got = 0;
  if (!TransferExact(start, pipe, &first[0], nullptr, kReplyReadBytes, limit, nullptr, &got)) return false;
  if (got < 4) {
    if (!ReadExactLimited(start, pipe, &first[got], 4 - got, limit)) return false;
    got = 4;
  }
  const std::uint32_t length = DecodeU32(reinterpret_cast<const unsigned char*>(first.data()));
  if (length > kMaxMessageLength) return false;
  const unsigned long have = std::min<unsigned long>(got - 4, length);
  std::string body;
  try {
    body.assign(length, '\0');
  } catch (const std::bad_alloc&) {
    return false;
  }
  if (have > 0) std::memcpy(&body[0], first.data() + 4, have);
  if (have < length && !ReadExactLimited(start, pipe, &body[have], length - have, limit)) return false;
  out->swap(body);
  return true;
}

}  // namespace

bool ReadReplyWith(const ChunkStarter& start, void* pipe, std::string* out, unsigned long timeoutMs) {
  return ReadReplyLimited(start, pipe, out, EachChunk(timeoutMs));
}

bool AwaitCloseWith(const ChunkStarter& start, void* pipe, unsigned long timeoutMs) {
  char extra = 0;
  return TransferExact(start, pipe, &extra, nullptr, 1, EachChunk(timeoutMs), "CloseWait") ||
         GetLastError() != WAIT_TIMEOUT;
}

bool ReadExactWith(const ChunkStarter& start, void* pipe, void* buffer, unsigned long size,
                   unsigned long timeoutMs) {
  return ReadExactLimited(start, pipe, buffer, size, EachChunk(timeoutMs));
}

bool WriteExactWith(const ChunkStarter& start, void* pipe, const void* data, unsigned long size,
                    unsigned long timeoutMs) {
  if (size == 0) return true;
  if (!data) return false;
  return TransferExact(start, pipe, nullptr, static_cast<const char*>(data), size, EachChunk(timeoutMs));
}

bool ReadMessageWith(const ChunkStarter& start, void* pipe, std::string* out,
                     unsigned long timeoutMs) {
  return ReadMessageLimited(start, pipe, out, EachChunk(timeoutMs));
}

bool ReadMessageWithin(const ChunkStarter& start, void* pipe, std::string* out, unsigned long totalMs) {
  return ReadMessageLimited(start, pipe, out, InAll(totalMs));
}

bool ReadExactBy(const ChunkStarter& start, void* pipe, void* buffer, unsigned long size,
                 const PipeDeadline& deadline) {
  return ReadExactLimited(start, pipe, buffer, size, Until(deadline));
}

bool ReadMessageBy(const ChunkStarter& start, void* pipe, std::string* out, const PipeDeadline& deadline) {
  return ReadMessageLimited(start, pipe, out, Until(deadline));
}

std::size_t AbandonedTransferCount() {
  ReleaseSettledRecords();
  return Store().abandonedCount.load();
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
  return detail::ReadMessageWithin(detail::ReadFileStarter(), pipe, out, kServerTransferTimeoutMs);
}

bool PipeReadReply(void* pipe, std::string* out, unsigned long timeoutMs) {
  return detail::ReadReplyWith(detail::ReadFileStarter(), pipe, out, timeoutMs);
}

bool PipeAwaitClose(void* pipe, unsigned long timeoutMs) {
  return detail::AwaitCloseWith(detail::ReadFileStarter(), pipe, timeoutMs);
}

PipeDeadline PipeDeadlineFromNow(unsigned long ms) { return {ms, GetTickCount64() + ms}; }

bool PipeReadExactBy(void* pipe, void* buffer, unsigned long size, const PipeDeadline& deadline) {
  return detail::ReadExactBy(detail::ReadFileStarter(), pipe, buffer, size, deadline);
}

bool PipeReadMessageBy(void* pipe, std::string* out, const PipeDeadline& deadline) {
  return detail::ReadMessageBy(detail::ReadFileStarter(), pipe, out, deadline);
}

}  // namespace morvane::ipc
