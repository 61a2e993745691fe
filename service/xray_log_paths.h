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
// top-level "log" object set to "" unless it already is "" or "none". The
// text is read as Xray reads it: its comments removed first, with the one
// reading of comments the engine uses (StripXrayComments), and keys matched
// after JSON escapes, ignoring letter case. What comes back is the text
// without its comments. Text whose top level or log object cannot be read
// comes back otherwise unchanged (Xray refuses it).
std::string RemoveXrayLogFilePaths(const std::string& config);
