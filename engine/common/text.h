// Conversions at the Win32 boundary. Byte strings are UTF-8 everywhere else.
#pragma once

#include <filesystem>
#include <string>

namespace morvane {

std::wstring Utf8ToWide(const std::string& utf8);
std::string WideToUtf8(const std::wstring& wide);

// Filesystem paths to and from narrow text in the file-system code page.
std::string PathToNarrow(const std::filesystem::path& p);
std::filesystem::path NarrowToPath(const std::string& narrow);

// The path in quoted form: enclosed in double quotes, every backslash and
// double quote inside preceded by a backslash.
std::string QuotedPath(const std::filesystem::path& p);

}  // namespace morvane
