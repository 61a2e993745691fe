// Shared frame of the recording command doubles (route, netsh, ipconfig):
// reads the command line this process was given, logs it, applies the
// behaviour switches, and reports a line it does not understand.
#pragma once

#include <string>
#include <vector>

namespace netsim {

// The command line after the program's own name, as UTF-8, e.g.
// "ADD 1.2.3.4 MASK 255.255.255.255 192.168.1.1 METRIC 1".
std::string CommandTail();

// Splits a command tail at blanks; a double quote starts or ends a quoted
// stretch (the quotes themselves are dropped).
std::vector<std::string> SplitCommandTokens(const std::string& tail);

// Case-insensitive ASCII comparison.
bool SameWord(const std::string& a, const std::string& b);

// Runs one double: logs "<program> <tail>", honours the switches
// "fail_if_contains" (exit 1), "hang_if_contains" (wait 60 s) and
// "hold_if_contains" (wait until the file "hold_release_file", a UTF-8 path,
// exists, at most 12 s or "hold_limit_ms"; then "HOLD RELEASED: <line>" or
// "HOLD TIMED OUT: <line>" is logged) of the machine's settings, then calls `handle`. A handler that returns -1 did not
// understand the line: "UNKNOWN: <program> <tail>" is logged, a message goes
// to the standard error stream and the exit code is 1.
int RunCommandDouble(const std::string& program, int (*handle)(const std::vector<std::string>& tokens));

}  // namespace netsim
