// A process named by its id and its creation time: ids are reused, the pair
// is not. The records a session leaves on disk or in the registry name their
// writer this way, so that a later start can tell a dead writer from a live one.
#pragma once

#include <windows.h>

#include <cstdint>

namespace morvane {

// This process's creation time, FILETIME units; 0 when it cannot be read.
uint64_t CurrentProcessStartTime();

// Whether the process with this id and creation time still runs.
bool ProcessAlive(DWORD pid, uint64_t started);

}  // namespace morvane
