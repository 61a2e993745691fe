// The log the recording route, netsh, ipconfig and wintun.dll doubles keep:
// one line per command line received, next to the state file
// ("<state file>.commands.log"). A line the double did not understand is
// followed by a line starting with "UNKNOWN: ".
#pragma once

#include <string>
#include <vector>

namespace netsim {

std::wstring CommandLogPath();
void AppendCommandLog(const std::string& line);
std::vector<std::string> ReadCommandLog();
void ClearCommandLog();

}  // namespace netsim
