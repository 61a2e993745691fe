// The owner of the running session: the process that made the last start
// answered "OK". When it has exited while the engine still runs, the watch
// stops the orphaned tunnel.
#pragma once

#include <windows.h>

#include <atomic>
#include <cstdint>
#include <mutex>

extern std::mutex g_owner_mutex;
extern HANDLE g_owner_process;        // SYNCHRONIZE | PROCESS_QUERY_LIMITED_INFORMATION; null: no owner
extern uint64_t g_owner_generation;   // one more at every registration; never reset

// Makes the caller (its handle from VerifyPipeClient) the owner; the record
// keeps a copy of its own.
void RegisterOwner(HANDLE caller);
// No owner any more (the generation stays).
void ClearOwner();

// Looks at the owner once a second while `*stop` is clear (null: for ever).
void WatchOwnerProcess(const std::atomic<bool>* stop);
// Body of the detached watch thread.
void OwnerWatchThreadProc(const std::atomic<bool>* stop);
