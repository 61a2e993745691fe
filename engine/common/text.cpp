#include "engine/common/text.h"

#include <windows.h>

namespace morvane {

namespace {

std::wstring ToWide(UINT codePage, const std::string& s) {
  if (s.empty()) return {};
  int n = MultiByteToWideChar(codePage, 0, s.data(), static_cast<int>(s.size()), nullptr, 0);
  if (n <= 0) return {};
  std::wstring w(static_cast<size_t>(n), L'\0');
  MultiByteToWideChar(codePage, 0, s.data(), static_cast<int>(s.size()), w.data(), n);
  return w;
}

std::string ToNarrow(UINT codePage, const std::wstring& w) {
  if (w.empty()) return {};
  int n = WideCharToMultiByte(codePage, 0, w.data(), static_cast<int>(w.size()), nullptr, 0,
                              nullptr, nullptr);
  if (n <= 0) return {};
  std::string s(static_cast<size_t>(n), '\0');
  WideCharToMultiByte(codePage, 0, w.data(), static_cast<int>(w.size()), s.data(), n, nullptr,
                      nullptr);
  return s;
}

UINT FileSystemCodePage() { return AreFileApisANSI() ? CP_ACP : CP_OEMCP; }

}  // namespace

std::wstring Utf8ToWide(const std::string& utf8) { return ToWide(CP_UTF8, utf8); }
std::string WideToUtf8(const std::wstring& wide) { return ToNarrow(CP_UTF8, wide); }

std::string PathToUtf8(const std::filesystem::path& p) { return WideToUtf8(p.wstring()); }

std::filesystem::path Utf8ToPath(const std::string& utf8) {
  return std::filesystem::path(Utf8ToWide(utf8));
}

std::string PathToNarrow(const std::filesystem::path& p) {
  return ToNarrow(FileSystemCodePage(), p.wstring());
}

std::filesystem::path NarrowToPath(const std::string& narrow) {
  return std::filesystem::path(ToWide(FileSystemCodePage(), narrow));
}

std::string QuotedPath(const std::filesystem::path& p) {
  std::string s = WideToUtf8(p.wstring());
  std::string out = "\"";
  for (char c : s) {
    if (c == '\\' || c == '"') out.push_back('\\');
    out.push_back(c);
  }
  out.push_back('"');
  return out;
}

}  // namespace morvane
