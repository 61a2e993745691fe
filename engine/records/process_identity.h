// A process named by its id and its creation time: ids are reused, the pair
// is not. The records a session leaves on disk or in the registry name their
// writer this way, so that a later start can tell a dead writer from a live one.
#pragma once

#include <windows.h>

#include <cstdint>
#include <string>

namespace morvane {

// This process's creation time, FILETIME units; 0 when it cannot be read.
uint64_t CurrentProcessStartTime();

// Whether the process with this id and creation time still runs.
bool ProcessAlive(DWORD pid, uint64_t started);

// Reads a number of a record as its writers print it (std::to_string): the
// process id (at most 0xFFFFFFFF) and creation time (at most ~0) that name a
// record's writer, and the record's other counts. Decimal digits only, no
// sign, no blank and no leading zero; false for anything else or above `max`.
bool ParseRecordNumber(const std::string& text, uint64_t max, uint64_t* out);

}  // namespace morvane
