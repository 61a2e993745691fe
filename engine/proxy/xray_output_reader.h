// Drains one output pipe of a long-running Xray and copies each chunk to the
// standard error stream as "[Xray <tag>] <chunk>".
#pragma once

#include <windows.h>

#include <string>

// Owns `pipe` and closes it when the pipe ends. Never throws.
void XrayOutputReader(HANDLE pipe, std::string tag);
