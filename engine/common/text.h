// Conversions at the Win32 boundary. Byte strings are UTF-8 everywhere else.
#pragma once

#include <filesystem>
#include <string>

namespace morvane {

std::wstring Utf8ToWide(const std::string& utf8);
std::string WideToUtf8(const std::wstring& wide);

// Filesystem paths to and from UTF-8: the form every path takes inside the
// engine (command lines, log lines, environment values set through W calls).
std::string PathToUtf8(const std::filesystem::path& p);
std::filesystem::path Utf8ToPath(const std::string& utf8);

// Paths in the file-system (ANSI) code page, for a console that expects it.
// Never for a path handed on to a file function or a child: a letter outside
// the code page is lost.
std::string PathToNarrow(const std::filesystem::path& p);
std::filesystem::path NarrowToPath(const std::string& narrow);

// The path in quoted form: enclosed in double quotes, every backslash and
// double quote inside preceded by a backslash.
std::string QuotedPath(const std::filesystem::path& p);

}  // namespace morvane
