// Byte movement on an overlapped pipe handle, shared by the client and the
// tunnel service. Each function returns true on success and false on any
// failure; none of them reports an error text (callers log and report).
#pragma once

#include <windows.h>

#include <cstddef>
#include <functional>
#include <string>

namespace morvane::ipc {

// What a client opens "\\.\pipe\MorvaneTunnel" for: reading, and writing its
// data. Never GENERIC_WRITE: on a pipe that includes FILE_CREATE_PIPE_INSTANCE,
// which the pipe's descriptor grants to no user, so Windows would refuse the
// open. A client that changes the handle's mode with SetNamedPipeHandleState
// asks for kPipeClientModeAccess instead.
inline constexpr DWORD kPipeClientAccess = GENERIC_READ | FILE_WRITE_DATA;
inline constexpr DWORD kPipeClientModeAccess = kPipeClientAccess | FILE_WRITE_ATTRIBUTES;

// Reads exactly `size` bytes. Each pending chunk gets the whole time-out.
bool PipeReadExact(void* pipe, void* buffer, unsigned long size, unsigned long timeoutMs);

// Writes exactly `size` bytes. Each pending chunk gets the whole time-out.
bool PipeWriteExact(void* pipe, const void* data, unsigned long size, unsigned long timeoutMs);

// Reads one length-prefixed message (at most kMaxMessageLength bytes) into
// `out`, NUL bytes included. On failure `out` is left unchanged.
bool PipeReadMessage(void* pipe, std::string* out, unsigned long timeoutMs);

// Reads one reply the way a client must: one read for the length word and
// up to kReplyReadBytes - 4 bytes of text, then only what it did not bring.
// A reply the server writes in one piece therefore arrives whole in the one
// read that waits for it, whenever this thread runs again; a reader that asks
// for the length first and for the text in a second read can lose the text
// to the server's disconnect. On failure `out` is left unchanged.
bool PipeReadReply(void* pipe, std::string* out, unsigned long timeoutMs);

// The server's wait, after its reply, for the client to close its end.
// False only when that did not happen within `timeoutMs`; then the line
// "IPC: CloseWait timed out after <timeoutMs>ms" is logged.
bool PipeAwaitClose(void* pipe, unsigned long timeoutMs);

// The server's form: the whole message, its length word included, within
// kServerTransferTimeoutMs in all, however its bytes arrive.
bool PipeReadMessage(void* pipe, std::string* out);

// A limit for a whole exchange, fixed when the exchange begins (for the
// server, the connect): every chunk read against it waits only for what is
// left, so a peer that trickles its bytes gets no fresh wait for each one.
struct PipeDeadline {
  unsigned long ms;    // the whole limit, as a time-out is logged
  ULONGLONG endTick;   // the GetTickCount64 value at which it runs out
};
PipeDeadline PipeDeadlineFromNow(unsigned long ms);

// Reads exactly `size` bytes before `deadline` runs out.
bool PipeReadExactBy(void* pipe, void* buffer, unsigned long size, const PipeDeadline& deadline);

// Reads one message, as PipeReadMessage does, before `deadline` runs out.
bool PipeReadMessageBy(void* pipe, std::string* out, const PipeDeadline& deadline);

namespace detail {

// Completes one pending overlapped transfer. On a time-out (or a failed wait)
// the transfer is cancelled, given kCancelGraceMs to finish, the line
// "IPC: <operation> timed out after <timeoutMs>ms" is logged and false is
// returned with WAIT_TIMEOUT as the thread's last error. The caller must not give back the OVERLAPPED, its event or the
// transfer's buffer unless TransferSettled says the system is done with them.
bool WaitOverlapped(void* pipe, OVERLAPPED* overlapped, unsigned long timeoutMs,
                    unsigned long* bytesTransferred, const char* operation);

// True when the system can no longer write into the transfer's OVERLAPPED or
// buffer: its status is final and its event is signalled.
bool TransferSettled(const OVERLAPPED& overlapped);

// Starts one chunk the way ReadFile or WriteFile does on an overlapped handle:
// TRUE when it completed at once (*moved set), FALSE with the thread's last
// error (ERROR_IO_PENDING when it runs on). Like them, a starter leaves the
// OVERLAPPED's event unsignalled until a pending chunk completes.
using ChunkStarter =
    std::function<BOOL(HANDLE pipe, void* buffer, DWORD size, DWORD* moved, OVERLAPPED* overlapped)>;

const ChunkStarter& ReadFileStarter();
const ChunkStarter& WriteFileStarter();

// The loops behind the public functions, over any chunk starter.
bool ReadExactWith(const ChunkStarter& start, void* pipe, void* buffer, unsigned long size,
                   unsigned long timeoutMs);
bool WriteExactWith(const ChunkStarter& start, void* pipe, const void* data, unsigned long size,
                    unsigned long timeoutMs);
bool ReadMessageWith(const ChunkStarter& start, void* pipe, std::string* out,
                     unsigned long timeoutMs);
bool ReadReplyWith(const ChunkStarter& start, void* pipe, std::string* out, unsigned long timeoutMs);
bool AwaitCloseWith(const ChunkStarter& start, void* pipe, unsigned long timeoutMs);
// One message within `totalMs` in all: every chunk waits only for what is
// left; a time-out is logged with `totalMs`.
bool ReadMessageWithin(const ChunkStarter& start, void* pipe, std::string* out, unsigned long totalMs);
// The deadline forms: every chunk waits only for what is left of `deadline`.
bool ReadExactBy(const ChunkStarter& start, void* pipe, void* buffer, unsigned long size,
                 const PipeDeadline& deadline);
bool ReadMessageBy(const ChunkStarter& start, void* pipe, std::string* out, const PipeDeadline& deadline);

// Largest chunk handed to the system in one call.
inline constexpr unsigned long kMaxChunkBytes = 0x100000;

// Transfers whose cancellation had not completed when their function gave
// up; their records stay allocated until the system has finished with them.
std::size_t AbandonedTransferCount();

}  // namespace detail
}  // namespace morvane::ipc
