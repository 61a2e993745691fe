// Xray runs as SYSTEM on the service path, with a configuration that came
// from the user interface (and so, through subscriptions, from anywhere).
// Its "log" object may name the files Xray writes its access and error logs
// to: a file anywhere on the disk, created and written as SYSTEM. Before the
// service hands a configuration to the engine, those two file paths are
// emptied ("" sends the log to Xray's standard output, which the engine
// reads); the values "" and "none" and every other member stay.
#pragma once

#include <string>

// The configuration with every "access" and "error" member of every
// top-level "log" object set to "" unless it already is "" or "none". Keys
// are matched as Xray reads them: after JSON escapes, ignoring letter case;
// comments ("//", "/* */", "#") between tokens are skipped. Text whose top
// level or log object cannot be read comes back unchanged (Xray refuses it).
std::string RemoveXrayLogFilePaths(const std::string& config);
