#include "engine/common/secure_temp_file.h"

#include <windows.h>
#include <aclapi.h>
#include <objbase.h>
#include <sddl.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <cwchar>
#include <mutex>
#include <utility>
#include <vector>

#include "engine/common/text.h"
#include "engine/common/win_handle.h"

namespace morvane {

std::string TempFileName(const std::string& prefix, uint64_t ms, const std::string& suffix) {
  return prefix + std::to_string(ms) + suffix;
}

bool IsTempFileName(const std::string& name, const std::string& prefix,
                    const std::string& suffix) {
  if (name.size() <= prefix.size() + suffix.size()) return false;
  if (name.compare(0, prefix.size(), prefix) != 0) return false;
  if (name.compare(name.size() - suffix.size(), suffix.size(), suffix) != 0) return false;
  for (size_t i = prefix.size(); i < name.size() - suffix.size(); ++i) {
    if (name[i] < '0' || name[i] > '9') return false;
  }
  return true;
}

std::string ProtectedFolderSddl(const std::string& accountSid) {
  std::string sddl = "D:P(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)";
  if (!accountSid.empty() && accountSid != "S-1-5-18") {
    sddl += "(A;OICI;FA;;;" + accountSid + ")";
  }
  return sddl;
}

std::string TempFileSddl(const std::string& accountSid, const std::string& readerSid) {
  std::string sddl = ProtectedFolderSddl(accountSid);
  if (!readerSid.empty()) sddl += "(A;;FR;;;" + readerSid + ")";
  return sddl;
}

namespace {

constexpr const char* kSystemSid = "S-1-5-18";
constexpr const char* kAdministratorsSid = "S-1-5-32-544";

std::string SidToString(PSID sid) {
  UniqueLocal<wchar_t*> text;
  if (!ConvertSidToStringSidW(sid, text.out())) return {};
  return WideToUtf8(text.get());
}

std::string CurrentAccountSid() {
  HANDLE raw = nullptr;
  if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &raw)) return {};
  UniqueHandle token(raw);
  DWORD len = 0;
  GetTokenInformation(token.get(), TokenUser, nullptr, 0, &len);
  if (len == 0) return {};
  std::vector<unsigned char> buf(len);
  if (!GetTokenInformation(token.get(), TokenUser, buf.data(), len, &len)) return {};
  return SidToString(reinterpret_cast<TOKEN_USER*>(buf.data())->User.Sid);
}

// Owner of an open object as SID text, or empty.
std::string OwnerOf(HANDLE h) {
  PSID owner = nullptr;
  UniqueLocal<PSECURITY_DESCRIPTOR> sd;
  if (GetSecurityInfo(h, SE_FILE_OBJECT, OWNER_SECURITY_INFORMATION, &owner, nullptr, nullptr,
                      nullptr, sd.out()) != ERROR_SUCCESS ||
      owner == nullptr) {
    return {};
  }
  return SidToString(owner);
}

class SecurityDescriptor {
 public:
  explicit SecurityDescriptor(const std::string& sddl) {
    ConvertStringSecurityDescriptorToSecurityDescriptorW(Utf8ToWide(sddl).c_str(), SDDL_REVISION_1,
                                                         sd_.out(), nullptr);
  }
  PSECURITY_DESCRIPTOR get() const { return sd_.get(); }
  PACL Dacl() const {
    BOOL present = FALSE;
    BOOL defaulted = FALSE;
    PACL dacl = nullptr;
    if (!sd_.get() || !GetSecurityDescriptorDacl(sd_.get(), &present, &dacl, &defaulted)) {
      return nullptr;
    }
    return present ? dacl : nullptr;
  }

 private:
  UniqueLocal<PSECURITY_DESCRIPTOR> sd_;
};

std::filesystem::path TempBase() {
  wchar_t buf[MAX_PATH + 2] = {};
  DWORD n = GetTempPathW(MAX_PATH + 1, buf);
  if (n == 0 || n > MAX_PATH + 1) return {};
  return std::filesystem::path(std::wstring(buf, n));
}

uint64_t NowMs() {
  return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                   std::chrono::system_clock::now().time_since_epoch())
                                   .count());
}

}  // namespace

bool TempFolderIsOurs(const std::string& ownerSid, const std::string& accountSid,
                      unsigned long attributes) {
  if (attributes & FILE_ATTRIBUTE_REPARSE_POINT) return false;
  if (!(attributes & FILE_ATTRIBUTE_DIRECTORY)) return false;
  if (ownerSid == kSystemSid || ownerSid == kAdministratorsSid) return true;
  return !ownerSid.empty() && ownerSid == accountSid;
}

namespace {

std::atomic<FolderOwnerQuery> g_owner_query{nullptr};

std::string FolderOwner(HANDLE h) {
  FolderOwnerQuery q = g_owner_query.load();
  return q ? q(h) : OwnerOf(h);
}

// An existing folder is used only when it is a plain folder of a trusted
// owner (checked by handle, links not followed); its DACL is then set again.
bool UseExistingFolder(const std::filesystem::path& dir, const std::string& account,
                       const SecurityDescriptor& sd) {
  UniqueHandle h(CreateFileW(dir.c_str(), READ_CONTROL | WRITE_DAC | FILE_READ_ATTRIBUTES,
                             FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                             OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT,
                             nullptr));
  if (!h) return false;
  BY_HANDLE_FILE_INFORMATION info{};
  if (!GetFileInformationByHandle(h.get(), &info)) return false;
  if (!TempFolderIsOurs(FolderOwner(h.get()), account, info.dwFileAttributes)) return false;
  return SetSecurityInfo(h.get(), SE_FILE_OBJECT,
                         DACL_SECURITY_INFORMATION | PROTECTED_DACL_SECURITY_INFORMATION, nullptr,
                         nullptr, sd.Dacl(), nullptr) == ERROR_SUCCESS;
}

std::wstring RandomSuffix() {
  GUID g{};
  if (CoCreateGuid(&g) != S_OK) {
    // No random source: the clock and the process still make a name nobody
    // could have prepared long before.
    LARGE_INTEGER t{};
    QueryPerformanceCounter(&t);
    g.Data1 = GetCurrentProcessId();
    std::memcpy(g.Data4, &t.QuadPart, sizeof(g.Data4));
  }
  wchar_t text[40] = {};
  std::swprintf(text, 40, L"%08lx%04hx%04hx%02x%02x%02x%02x%02x%02x%02x%02x",
                static_cast<unsigned long>(g.Data1), g.Data2, g.Data3, g.Data4[0], g.Data4[1],
                g.Data4[2], g.Data4[3], g.Data4[4], g.Data4[5], g.Data4[6], g.Data4[7]);
  return text;
}

// The folder this process uses in place of a subfolder that is not ours:
// "<subfolder>-<random>", created new. One per subfolder name.
std::mutex g_fallback_mutex;
std::vector<std::pair<std::wstring, std::filesystem::path>> g_fallbacks;

bool FallbackFolder(const std::filesystem::path& base, const std::wstring& subfolder,
                    const std::string& account, const SecurityDescriptor& sd,
                    std::filesystem::path* out, std::string* why) {
  std::lock_guard<std::mutex> lock(g_fallback_mutex);
  for (auto& entry : g_fallbacks) {
    if (entry.first != subfolder) continue;
    if (UseExistingFolder(entry.second, account, sd)) {
      *out = entry.second;
      return true;
    }
    break;  // gone or changed: a new one
  }
  SECURITY_ATTRIBUTES sa{sizeof(sa), sd.get(), FALSE};
  for (int attempt = 0; attempt < 8; ++attempt) {
    std::filesystem::path dir = base / (subfolder + L"-" + RandomSuffix());
    if (CreateDirectoryW(dir.c_str(), &sa)) {
      bool replaced = false;
      for (auto& entry : g_fallbacks) {
        if (entry.first == subfolder) {
          entry.second = dir;
          replaced = true;
        }
      }
      if (!replaced) g_fallbacks.emplace_back(subfolder, dir);
      *out = dir;
      return true;
    }
    DWORD e = GetLastError();
    if (e != ERROR_ALREADY_EXISTS) {
      *why = "cannot create folder: " + std::to_string(e);
      return false;
    }
  }
  *why = "no free folder name";
  return false;
}

}  // namespace

void SetFolderOwnerQueryForTesting(FolderOwnerQuery query) { g_owner_query.store(query); }

bool EnsureProtectedTempFolder(const std::wstring& subfolder, std::filesystem::path* folder,
                               std::string* error) {
  auto fail = [&](const std::string& why) {
    if (error) *error = why;
    return false;
  };
  if (subfolder.empty() || subfolder.find_first_of(L"\\/:") != std::wstring::npos ||
      subfolder == L"." || subfolder == L"..") {
    return fail("bad subfolder name");
  }
  std::filesystem::path base = TempBase();
  if (base.empty()) return fail("no temporary folder");
  std::filesystem::path dir = base / subfolder;
  std::string account = CurrentAccountSid();
  SecurityDescriptor sd(ProtectedFolderSddl(account));
  if (!sd.get()) return fail("security descriptor failed");

  SECURITY_ATTRIBUTES sa{sizeof(sa), sd.get(), FALSE};
  if (!CreateDirectoryW(dir.c_str(), &sa)) {
    DWORD e = GetLastError();
    if (e != ERROR_ALREADY_EXISTS) return fail("cannot create folder: " + std::to_string(e));
    if (!UseExistingFolder(dir, account, sd)) {
      // Someone else made it first (or it is a link, or a file): it is
      // theirs. Neither refuse for good nor touch it: a new folder of ours.
      std::string why;
      if (!FallbackFolder(base, subfolder, account, sd, &dir, &why)) return fail(why);
    }
  }
  if (folder) *folder = dir;
  return true;
}

int SweepTempLeftovers(const std::wstring& subfolder, const std::string& prefix,
                       const std::string& suffix) {
  std::filesystem::path dir;
  if (!EnsureProtectedTempFolder(subfolder, &dir, nullptr)) return 0;
  std::wstring pattern = (dir / Utf8ToWide(prefix + "*" + suffix)).wstring();
  WIN32_FIND_DATAW fd{};
  HANDLE find = FindFirstFileW(pattern.c_str(), &fd);
  if (find == INVALID_HANDLE_VALUE) return 0;
  int removed = 0;
  do {
    if (fd.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) continue;
    if (!IsTempFileName(WideToUtf8(fd.cFileName), prefix, suffix)) continue;
    // A file that a live holder keeps open refuses the delete: that is the point.
    if (DeleteFileW((dir / fd.cFileName).c_str())) ++removed;
  } while (FindNextFileW(find, &fd));
  FindClose(find);
  return removed;
}

SecureTempFile::~SecureTempFile() { Remove(); }

SecureTempFile::SecureTempFile(SecureTempFile&& other) noexcept
    : guard_(std::exchange(other.guard_, nullptr)), path_(std::move(other.path_)) {
  other.path_.clear();
}

SecureTempFile& SecureTempFile::operator=(SecureTempFile&& other) noexcept {
  if (this != &other) {
    Remove();
    guard_ = std::exchange(other.guard_, nullptr);
    path_ = std::move(other.path_);
    other.path_.clear();
  }
  return *this;
}

namespace {
std::atomic<TempFileCreationObserver> g_creation_observer{nullptr};
}  // namespace

void SetTempFileCreationObserverForTesting(TempFileCreationObserver observer) { g_creation_observer = observer; }

bool SecureTempFile::Create(const std::wstring& subfolder, const std::string& prefix,
                            const std::string& suffix, const std::string& content,
                            std::string* error, const std::string& readerSid) {
  Remove();
  std::filesystem::path dir;
  if (!EnsureProtectedTempFolder(subfolder, &dir, error)) return false;
  SecurityDescriptor sd(TempFileSddl(CurrentAccountSid(), readerSid));
  if (!sd.get()) {
    if (error) *error = "security descriptor failed";
    return false;
  }
  SECURITY_ATTRIBUTES sa{sizeof(sa), sd.get(), FALSE};
  uint64_t ms = NowMs();
  for (int attempt = 0; attempt < 1000; ++attempt, ++ms) {
    std::filesystem::path p = dir / Utf8ToWide(TempFileName(prefix, ms, suffix));
    UniqueHandle h(CreateFileW(p.c_str(), GENERIC_READ | GENERIC_WRITE,
                               FILE_SHARE_READ | FILE_SHARE_WRITE, &sa, CREATE_NEW,
                               FILE_ATTRIBUTE_NORMAL, nullptr));
    if (!h) {
      DWORD e = GetLastError();
      if (e == ERROR_FILE_EXISTS || e == ERROR_ALREADY_EXISTS) continue;
      if (error) *error = "cannot create file: " + std::to_string(e);
      return false;
    }
    size_t off = 0;
    while (off < content.size()) {
      DWORD chunk = static_cast<DWORD>(std::min<size_t>(content.size() - off, 1u << 20));
      DWORD written = 0;
      if (!WriteFile(h.get(), content.data() + off, chunk, &written, nullptr) || written == 0) {
        DWORD e = GetLastError();
        h.reset();
        DeleteFileW(p.c_str());
        if (error) *error = "cannot write file: " + std::to_string(e);
        return false;
      }
      off += written;
    }
    guard_ = h.release();
    path_ = p;
    if (TempFileCreationObserver observer = g_creation_observer.load()) observer(path_, sd.get());
    return true;
  }
  if (error) *error = "no free file name";
  return false;
}

bool SecureTempFile::Remove() {
  if (guard_) {
    CloseHandle(static_cast<HANDLE>(guard_));
    guard_ = nullptr;
  }
  if (path_.empty()) return true;
  bool gone = DeleteFileW(path_.c_str()) || GetLastError() == ERROR_FILE_NOT_FOUND;
  path_.clear();
  return gone;
}

}  // namespace morvane
