// tunnel.log's rotation by rename: above the size the file becomes
// tunnel.log.old; after a rotation that failed, the next try waits.
// For engine/log only.
#pragma once

#include <windows.h>

#include <atomic>

namespace TunnelLog {

constexpr unsigned long long kRotateAbove = 0x500000;

// Before this tick count no rotation is tried again (after a failed one).
inline std::atomic<ULONGLONG> g_rotate_retry_at{0};

// Whether a rotation may be tried now (no failed one asks to wait).
bool RotationDue();

// Moves tunnel.log to tunnel.log.old, both opened as themselves, when the
// file at the name is above the size (a writer of another Windows session may
// have rotated it a moment ago). The previous tunnel.log.old is first renamed
// to a name of its own and deleted there: a process that still holds it open
// (a writer that has not logged since the last rotation) keeps it until its
// next line, and the name is free at once. Only names go: a link in either
// place is renamed or removed as the link. Runs with both folders pinned.
bool Rotate();

// Renames the previous tunnel.log.old to a name of its own and deletes it
// there, as Rotate does first; the name is free at once.
void RemoveOldLog();

}  // namespace TunnelLog
