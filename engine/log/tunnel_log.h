// The shared file log of both processes: C:\ProgramData\Morvane\logs\tunnel.log.
#pragma once

#include <string>

namespace TunnelLog {

// Appends one time-stamped line under the named mutex "Local\Morvane_TunnelLog".
// Never fails visibly: a line that cannot be written is dropped.
void Write(const std::string& line);

// Writes SUPPORT.txt once and the session banner with the given role.
void StartSession(const std::string& role);

// Applies the DACLs of the logs folder and tunnel.log.
void ApplyAcls();

}  // namespace TunnelLog

// "Windows <major>.<minor>.<build>" from RtlGetVersion, or "Windows(unknown)".
std::string GetWindowsVersionString();
