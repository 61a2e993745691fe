#include "engine/leak/dns_backup.h"

#include <windows.h>

#include <algorithm>
#include <exception>
#include <filesystem>

#include "engine/common/text.h"
#include "engine/leak/dns_settings_api.h"
#include "engine/records/backup_store.h"
#include "engine/records/record_owner.h"
#include "engine/net/net_commands.h"
#include "engine/log/tunnel_log.h"

namespace fs = std::filesystem;

namespace {

// A read position over the file's bytes, with the two kinds of reading the
// format uses: whole lines and white-space separated numbers.
class Cursor {
 public:
  explicit Cursor(const std::string& text) : s_(text) {}

  bool AtEnd() const { return pos_ >= s_.size(); }

  bool ReadLine(std::string* line) {
    if (AtEnd()) return false;
    size_t nl = s_.find('\n', pos_);
    if (nl == std::string::npos) {
      *line = s_.substr(pos_);
      pos_ = s_.size();
    } else {
      *line = s_.substr(pos_, nl - pos_);
      pos_ = nl + 1;
    }
    return true;
  }

  void SkipRestOfLine() {
    std::string ignored;
    ReadLine(&ignored);
  }

  bool ReadUnsigned(uint64_t max, uint64_t* value) {
    SkipSpace();
    size_t start = pos_;
    uint64_t v = 0;
    while (pos_ < s_.size() && s_[pos_] >= '0' && s_[pos_] <= '9') {
      uint64_t digit = static_cast<uint64_t>(s_[pos_] - '0');
      if (v > (max - digit) / 10) return false;
      v = v * 10 + digit;
      ++pos_;
    }
    if (pos_ == start) return false;
    *value = v;
    return true;
  }

  bool ReadFlag(bool* value) {
    SkipSpace();
    bool negative = false;
    if (pos_ < s_.size() && (s_[pos_] == '-' || s_[pos_] == '+')) {
      negative = s_[pos_] == '-';
      ++pos_;
    }
    uint64_t v = 0;
    if (!ReadUnsigned(0x7fffffffu + (negative ? 1u : 0u), &v)) return false;
    *value = v != 0;
    return true;
  }

 private:
  void SkipSpace() {
    while (pos_ < s_.size() && (s_[pos_] == ' ' || s_[pos_] == '\t' || s_[pos_] == '\n' ||
                                s_[pos_] == '\r' || s_[pos_] == '\v' || s_[pos_] == '\f')) {
      ++pos_;
    }
  }

  const std::string& s_;
  size_t pos_ = 0;
};

// The six numbers of a record, in file order; false at the first that cannot
// be read, leaving it and those after it at their starting values.
bool ReadRecordNumbers(Cursor& in, AdapterDnsBackup* r, uint64_t* serverCount) {
  uint64_t v = 0;
  if (!in.ReadUnsigned(0xffffffffu, &v)) return false;
  r->ifIndex = static_cast<uint32_t>(v);
  if (!in.ReadFlag(&r->dhcpEnabled)) return false;
  if (!in.ReadFlag(&r->metricSaved)) return false;
  if (!in.ReadUnsigned(0xffffffffu, &v)) return false;
  r->metric = static_cast<uint32_t>(v);
  if (!in.ReadFlag(&r->useAutomaticMetric)) return false;
  if (!in.ReadUnsigned(UINT64_MAX, serverCount)) return false;
  return true;
}

// The fields after a record's server count ("guid=... luid=... kept=1");
// false when one that we know does not read. Fields we do not know are
// passed over, so that a later writer may add more.
bool ParseRecordFields(const std::string& rest, AdapterDnsBackup* r) {
  bool ok = true;
  size_t pos = 0;
  while (pos < rest.size()) {
    while (pos < rest.size() && (rest[pos] == ' ' || rest[pos] == '\t' || rest[pos] == '\r')) ++pos;
    if (pos >= rest.size()) break;
    size_t end = rest.find_first_of(" \t\r", pos);
    if (end == std::string::npos) end = rest.size();
    const std::string field = rest.substr(pos, end - pos);
    pos = end;
    const size_t eq = field.find('=');
    if (eq == std::string::npos) {
      ok = false;
      continue;
    }
    const std::string key = field.substr(0, eq);
    const std::string value = field.substr(eq + 1);
    if (key == "guid") {
      GUID g{};
      if (value.size() == 38 && value.front() == '{' && ParseGuidText(value.c_str(), &g)) {
        r->guid = value;
      } else {
        ok = false;
      }
    } else if (key == "luid") {
      std::string text = value;
      Cursor c(text);
      uint64_t v = 0;
      bool digitsOnly = !text.empty() && text.find_first_not_of("0123456789") == std::string::npos;
      if (digitsOnly && c.ReadUnsigned(UINT64_MAX, &v)) {
        r->luid = v;
      } else {
        ok = false;
      }
    } else if (key == "kept") {
      if (value == "1") {
        r->kept = true;
      } else if (value != "0") {
        ok = false;
      }
    } else if (key == "dns6") {
      // Only canonical addresses reach a command line; the others are
      // dropped, as IPv4 lines are, and the record no longer counts as whole.
      size_t at = 0;
      r->servers6.clear();
      while (at <= value.size()) {
        size_t comma = value.find(',', at);
        if (comma == std::string::npos) comma = value.size();
        const std::string server = value.substr(at, comma - at);
        if (r->servers6.size() < kMaxDnsBackupServers && IsCanonicalIPv6(server)) {
          r->servers6.push_back(server);
        } else {
          ok = false;
        }
        at = comma + 1;
      }
    }
  }
  return ok;
}

}  // namespace

bool operator==(const AdapterDnsBackup& a, const AdapterDnsBackup& b) {
  return a.name == b.name && a.ifIndex == b.ifIndex && a.dhcpEnabled == b.dhcpEnabled &&
         a.servers == b.servers && a.metricSaved == b.metricSaved && a.metric == b.metric &&
         a.useAutomaticMetric == b.useAutomaticMetric && a.guid == b.guid && a.luid == b.luid &&
         a.kept == b.kept && a.servers6 == b.servers6;
}

bool IsRestorableAdapterName(const std::string& name) {
  if (name.empty() || name.size() > 256) return false;
  for (char c : name) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
              c == ' ' || c == '#' || c == '(' || c == ')' || c == '+' || c == '-' || c == '.' ||
              c == '_';
    if (!ok) return false;
  }
  return true;
}

std::string FormatDnsBackup(const std::vector<AdapterDnsBackup>& list) {
  std::string out = "v1\n" + std::to_string(static_cast<unsigned long long>(list.size())) + "\n";
  for (const AdapterDnsBackup& r : list) {
    out += r.name + "\n";
    out += std::to_string(r.ifIndex) + "\n";
    out += std::string(r.dhcpEnabled ? "1" : "0") + "\n";
    out += std::string(r.metricSaved ? "1" : "0") + "\n";
    out += std::to_string(r.metric) + "\n";
    out += std::string(r.useAutomaticMetric ? "1" : "0") + "\n";
    out += std::to_string(static_cast<unsigned long long>(r.servers.size()));
    if (!r.guid.empty()) out += " guid=" + r.guid;
    if (r.luid != 0) out += " luid=" + std::to_string(static_cast<unsigned long long>(r.luid));
    if (r.kept) out += " kept=1";
    if (!r.servers6.empty()) {
      out += " dns6=";
      for (size_t i = 0; i < r.servers6.size(); ++i) out += (i ? "," : "") + r.servers6[i];
    }
    out += "\n";
    for (const std::string& s : r.servers) out += s + "\n";
  }
  return out;
}

DnsBackupParse ParseDnsBackup(const std::string& bytes) {
  DnsBackupParse result;
  Cursor in(bytes);
  std::string line;
  if (!in.ReadLine(&line) || line != "v1") return result;
  result.versionOk = true;

  uint64_t count = 0;
  if (!in.ReadUnsigned(UINT64_MAX, &count)) {
    result.damaged = true;
    return result;
  }
  in.SkipRestOfLine();
  if (count > kMaxDnsBackupRecords) {  // more than a machine has adapters
    result.damaged = true;
    count = kMaxDnsBackupRecords;
  }

  for (uint64_t i = 0; i < count; ++i) {
    AdapterDnsBackup r;
    if (!in.ReadLine(&r.name)) {  // the count announced more than the file holds
      result.damaged = true;
      break;
    }
    uint64_t serverCount = 0;
    bool numbersOk = ReadRecordNumbers(in, &r, &serverCount);
    bool whole = numbersOk;
    if (numbersOk) {
      std::string rest;
      in.ReadLine(&rest);
      if (!ParseRecordFields(rest, &r)) whole = false;
    }
    for (uint64_t k = 0; k < serverCount; ++k) {
      std::string server;
      if (!in.ReadLine(&server)) {
        whole = false;
        break;
      }
      if (k < kMaxDnsBackupServers && IsDottedIPv4(server)) {
        r.servers.push_back(server);
      } else {
        whole = false;
      }
    }
    if (!whole) result.damaged = true;
    if (IsRestorableAdapterName(r.name)) {
      result.records.push_back(std::move(r));
      result.whole.push_back(whole);
    } else {
      ++result.rejectedNames;
      result.damaged = true;
    }
    if (!numbersOk) {  // the rest of the file can no longer be framed
      result.damaged = true;
      break;
    }
  }
  return result;
}

std::wstring GetDnsBackupPath() { return (MorvaneDataFolder() / L"dns_restore.v1").wstring(); }

bool SaveDnsBackup(const std::vector<AdapterDnsBackup>& list) {
  try {
    if (list.empty()) {
      RemoveDnsBackupFile();
      return true;
    }
    if (list.size() > kMaxDnsBackupRecords) {
      TunnelLog::Write("dns-leak: refusing to persist " + std::to_string(list.size()) +
                       " adapter DNS backups (more than " + std::to_string(kMaxDnsBackupRecords) + ")");
      return false;
    }
    // The writer is named before the record exists, so that a later start
    // can tell whether the process that neutralised the adapters still runs.
    ClaimRecordOwnership();
    if (!EnsureBackupFolder() || !WriteFileAtomically(GetDnsBackupPath(), FormatDnsBackup(list))) {
      TunnelLog::Write("dns-leak: failed to open DNS backup for write");
      return false;
    }
    TunnelLog::Write("dns-leak: persisted " + std::to_string(list.size()) +
                     " adapter DNS backup(s) to disk");
    return true;
  } catch (const std::exception&) {
    TunnelLog::Write("dns-leak: exception persisting DNS backup");
    return false;
  }
}

bool LoadDnsBackup(std::vector<AdapterDnsBackup>* out, bool* complete) {
  bool completeLocal = true;
  if (!complete) complete = &completeLocal;
  *complete = true;
  try {
    out->clear();
    std::string bytes;
    ReadFileResult rr = ReadSmallFile(GetDnsBackupPath(), kMaxDnsBackupBytes, &bytes);
    if (rr == ReadFileResult::kAbsent) return false;
    if (rr == ReadFileResult::kUntrusted) {
      TunnelLog::Write("dns-leak: WARNING DNS backup owned by another account; ignored");
      rr = ReadFileResult::kUnreadable;
    }
    if (rr == ReadFileResult::kRead && !BackupFolderTrusted()) {
      // A folder somebody else owns may have been filled by them.
      TunnelLog::Write("dns-leak: WARNING Morvane folder not trusted; DNS backup ignored");
      rr = ReadFileResult::kUnreadable;
    }
    if (rr == ReadFileResult::kUnreadable) {
      *complete = false;
      return false;
    }
    DnsBackupParse parsed = ParseDnsBackup(bytes);
    if (!parsed.versionOk) {
      TunnelLog::Write("dns-leak: unknown DNS backup version");
      *complete = false;
      return false;
    }
    for (int i = 0; i < parsed.rejectedNames; ++i) {
      TunnelLog::Write("dns-leak: rejected unsafe adapter name from DNS backup");
    }
    *complete = !parsed.damaged;
    *out = std::move(parsed.records);
    return !out->empty();
  } catch (const std::exception&) {
    out->clear();
    *complete = false;
    return false;
  }
}

bool LoadDnsBackup(std::vector<AdapterDnsBackup>* out) { return LoadDnsBackup(out, nullptr); }

void RemoveDnsBackupFile() { DeleteFileW(GetDnsBackupPath().c_str()); }

bool DnsBackupFileExists() {
  return GetFileAttributesW(GetDnsBackupPath().c_str()) != INVALID_FILE_ATTRIBUTES;
}

void SetDnsBackupFileAside() {
  try {
    if (auto name = SetFileAside(GetDnsBackupPath())) {
      TunnelLog::Write("dns-leak: kept unrestorable DNS backup aside as " +
                       morvane::WideToUtf8(*name));
    } else {
      TunnelLog::Write("dns-leak: WARNING could not set unrestorable DNS backup aside");
    }
  } catch (const std::exception&) {
  }
}

void CopyDnsBackupFileAside() {
  try {
    if (auto name = CopyFileAside(GetDnsBackupPath())) {
      TunnelLog::Write("dns-leak: kept a copy of the damaged DNS backup as " +
                       morvane::WideToUtf8(*name));
    } else {
      TunnelLog::Write("dns-leak: WARNING could not copy damaged DNS backup aside");
    }
  } catch (const std::exception&) {
  }
}

std::vector<AdapterDnsBackup> LoadSetAsideDnsRecords() {
  std::vector<AdapterDnsBackup> out;
  try {
    if (!BackupFolderTrusted()) return out;
    const std::wstring prefix = fs::path(GetDnsBackupPath()).filename().wstring() + L".unrestored-";
    std::vector<fs::path> files;
    std::error_code ec;
    for (fs::directory_iterator it(MorvaneDataFolder(), ec), end; !ec && it != end; it.increment(ec)) {
      if (it->path().filename().wstring().rfind(prefix, 0) == 0) files.push_back(it->path());
    }
    // The stamp in the name sorts by time: the newest file first, and only
    // the few most recent ones.
    std::sort(files.begin(), files.end(), [](const fs::path& a, const fs::path& b) {
      return a.filename().wstring() > b.filename().wstring();
    });
    if (files.size() > kMaxSetAsideFilesConsulted) files.resize(kMaxSetAsideFilesConsulted);
    for (const fs::path& f : files) {
      std::string bytes;
      if (ReadSmallFile(f, kMaxDnsBackupBytes, &bytes) != ReadFileResult::kRead) continue;
      DnsBackupParse parsed = ParseDnsBackup(bytes);
      for (size_t i = 0; i < parsed.records.size() && out.size() < kMaxDnsBackupRecords; ++i) {
        if (parsed.whole[i]) out.push_back(parsed.records[i]);
      }
    }
  } catch (const std::exception&) {
  }
  return out;
}
