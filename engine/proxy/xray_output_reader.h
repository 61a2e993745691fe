// Drains one output pipe of a long-running Xray and copies each chunk to the
// standard error stream as "[Xray <tag>] <chunk>".
#pragma once

#include <windows.h>

#include <functional>
#include <string>

// Owns `pipe` and closes it when the pipe ends. Never throws.
void XrayOutputReader(HANDLE pipe, std::string tag);
// The same, each chunk also handed to `onChunk`, and `onEnd` called once
// the pipe has ended (either may be empty).
void XrayOutputReader(HANDLE pipe, const std::string& tag, const std::function<void(const std::string&)>& onChunk,
                      const std::function<void()>& onEnd);
