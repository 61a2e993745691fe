#include "engine/config/proxy_config.h"

#include <algorithm>
#include <fstream>
#include <string_view>
#include <vector>

#include "engine/config/text_scan.h"

namespace morvane {
namespace {

using scan::npos;

constexpr const char kStatsMember[] = "\n  \"stats\": {},";
constexpr const char kPolicyMember[] =
    "\n  \"policy\": {\n    \"system\": {\n      \"statsInboundUplink\": true,\n"
    "      \"statsInboundDownlink\": true,\n      \"statsOutboundUplink\": true,\n"
    "      \"statsOutboundDownlink\": true\n    }\n  },";
static_assert(sizeof(kPolicyMember) - 1 == 182, "policy member text");

// Only the statistics service: the handler and logger services would let
// any local process reconfigure the user's Xray through this port.
std::string ApiObject(uint16_t port) {
  return "\n  \"api\": {\n    \"tag\": \"api\",\n    \"listen\": \"127.0.0.1:" + std::to_string(port) +
         "\",\n    \"services\": [\"StatsService\"]\n  }";
}

// Where the digits of the "port" members of the objects in the top-level
// "inbounds" array begin: the ports Xray listens on. In text order.
std::vector<size_t> InboundPortDigits(std::string_view s) {
  std::vector<size_t> keys;
  size_t k = scan::FindTopLevelKey(s, "inbounds");
  if (k == npos) return keys;
  size_t a = scan::MatchKeyColon(s, k, "\"inbounds\"");
  if (a == npos || a >= s.size() || s[a] != '[') return keys;
  int depth = 0;
  for (size_t i = a; i < s.size(); ++i) {
    char c = s[i];
    if (c == '"') {
      size_t end = scan::SkipJsonString(s, i);
      if (end == npos) break;
      i = end - 1;
    } else if (c == '{' || c == '[') {
      ++depth;
      if (c == '{' && depth == 2) {
        size_t p = scan::FindDirectMemberKey(s, i, "port");
        size_t b = 0, e = 0;
        if (p != npos && scan::MatchPortMember(s, p, &b, &e)) keys.push_back(b);
      }
    } else if (c == '}' || c == ']') {
      if (--depth == 0) break;
    }
  }
  return keys;
}

// One pass of a port pattern over the text: `match(text, from, &b, &e)`
// finds the next digits at or after `from`; `rewrite(b)` tells whether the
// match is one to move regardless of whether its port is taken.
template <class Match, class Rewrite>
bool RemapPass(std::string& text, const PortProbe& probe, Match match, Rewrite rewrite, long* shift) {
  bool changed = false;
  size_t from = 0, b = 0, e = 0;
  while (match(text, from, &b, &e)) {
    from = e;
    if (e - b > 10) continue;  // not an integer
    unsigned long v = scan::DigitsValue(std::string_view(text).substr(b, e - b), 0x7fffffffUL);
    if (v > 0x7fffffffUL || v < 1 || v > 65535) continue;
    bool move = rewrite(b) || !probe.isFree(static_cast<uint16_t>(v));
    if (!move) continue;
    uint16_t n = probe.findFree();
    if (n == 0) continue;
    std::string digits = std::to_string(n);
    text.replace(b, e - b, digits);
    *shift += static_cast<long>(digits.size()) - static_cast<long>(e - b);
    from = b + digits.size();
    changed = true;
  }
  return changed;
}

bool MatchPortNext(const std::string& s, size_t from, size_t* b, size_t* e) {
  size_t key = 0;
  return scan::FindPortMember(s, from, npos, &key, b, e);
}

bool MatchLoopbackNext(const std::string& s, size_t from, size_t* b, size_t* e) {
  for (size_t p = scan::Find(s, "127.0.0.1", from); p != npos; p = scan::Find(s, "127.0.0.1", p + 1)) {
    size_t i = scan::SkipSpace(s, p + 9);
    if (i >= s.size() || s[i] != ':') continue;
    i = scan::SkipSpace(s, i + 1);
    size_t end = scan::MatchDigits(s, i);
    if (end == npos) continue;
    *b = i;
    *e = end;
    return true;
  }
  return false;
}

// The whole file, with room behind it for the members the preparation adds.
bool ReadWholeFile(const std::filesystem::path& path, std::string* out) {
  std::ifstream in(path, std::ios::in | std::ios::binary);
  if (!in) return false;
  in.seekg(0, std::ios::end);
  const std::streamoff size = in.tellg();
  in.seekg(0, std::ios::beg);
  if (size < 0) return false;
  out->clear();
  out->reserve(static_cast<size_t>(size) + 1024);
  out->resize(static_cast<size_t>(size));
  in.read(&(*out)[0], size);
  out->resize(static_cast<size_t>(in.gcount()));
  return !in.bad();
}

bool WriteWholeFile(const std::filesystem::path& path, const std::string& text) {
  std::ofstream out(path, std::ios::out | std::ios::binary | std::ios::trunc);
  if (!out) return false;
  out.write(text.data(), static_cast<std::streamsize>(text.size()));
  out.flush();
  return out.good();
}

// The position where an inserted API member goes and whether it follows
// the log object there (and so takes a leading comma).
bool ApiInsertionPoint(std::string_view s, size_t* at, bool* afterLog) {
  for (size_t p = scan::Find(s, "\"log\""); p != npos; p = scan::Find(s, "\"log\"", p + 1)) {
    size_t v = scan::MatchKeyColon(s, p, "\"log\"");
    if (v == npos || v >= s.size() || s[v] != '{') continue;
    int depth = 1;
    bool inString = false;
    size_t i = v + 1;
    for (; i < s.size() && depth > 0; ++i) {
      char c = s[i];
      if (c == '\\') {
        ++i;
      } else if (c == '"') {
        inString = !inString;
      } else if (!inString && c == '{') {
        ++depth;
      } else if (!inString && c == '}') {
        --depth;
      }
    }
    if (depth == 0) {
      *at = scan::SkipBlank(s, i);
      *afterLog = true;
      return true;
    }
    break;  // the log object does not close
  }
  size_t open = s.find('{');
  if (open == npos) return false;
  *at = open + 1;
  *afterLog = false;
  return true;
}

}  // namespace

bool RemapProxyPorts(std::string& text, bool force, const PortProbe& probe) {
  std::vector<size_t> listening;
  if (force) listening = InboundPortDigits(text);
  // Replacements shift what follows them: a match's place in the text as
  // read is its place now less the shift of the replacements before it.
  long shift = 0;
  auto isListening = [&](size_t digitsAt) {
    long original = static_cast<long>(digitsAt) - shift;
    return original >= 0 &&
           std::binary_search(listening.begin(), listening.end(), static_cast<size_t>(original));
  };
  bool changed = RemapPass(text, probe, MatchPortNext, isListening, &shift);
  long unused = 0;
  changed |= RemapPass(
      text, probe, MatchLoopbackNext, [&](size_t) { return force; }, &unused);
  return changed;
}

bool InsertProxyStatsMember(std::string& text) {
  if (scan::Find(text, "\"stats\"") != npos) return false;
  size_t open = text.find('{');
  if (open == npos) return false;
  text.insert(open + 1, kStatsMember);
  return true;
}

bool InsertProxyPolicyMember(std::string& text) {
  if (scan::Find(text, "\"policy\"") != npos) return false;
  size_t open = text.find('{');
  if (open == npos) return false;
  text.insert(open + 1, kPolicyMember);
  return true;
}

bool HasProxyApiMember(const std::string& text) {
  for (size_t p = scan::Find(text, "\"api\""); p != npos; p = scan::Find(text, "\"api\"", p + 1)) {
    if (scan::MatchKeyColon(text, p, "\"api\"") != npos) return true;
  }
  return false;
}

uint16_t ChooseProxyApiPort(bool force, const PortProbe& probe) {
  uint16_t port = 10085;
  if (force || !probe.isFree(port)) {
    uint16_t n = probe.findFree();
    if (n != 0) port = n;
  }
  return port;
}

bool InsertProxyApiBlock(std::string& text, uint16_t apiPort) {
  size_t at = 0;
  bool afterLog = false;
  if (!ApiInsertionPoint(text, &at, &afterLog)) return false;
  text.insert(at, afterLog ? "," + ApiObject(apiPort) : ApiObject(apiPort) + ",");
  return true;
}

ProxyConfigPrep PrepareProxyConfigText(const std::string& in, bool force, const PortProbe& probe) {
  ProxyConfigPrep r;
  // Room for the inserted members, so that a long text is copied once.
  std::string text;
  text.reserve(in.size() + 1024);
  text.append(in);
  RemapProxyPorts(text, force, probe);
  InsertProxyStatsMember(text);
  InsertProxyPolicyMember(text);
  if (!HasProxyApiMember(text)) {
    uint16_t port = ChooseProxyApiPort(force, probe);
    if (InsertProxyApiBlock(text, port)) r.apiPort = port;
  }
  r.text = std::move(text);
  return r;
}

std::optional<std::string> PrepareProxyConfigFile(const std::filesystem::path& path, bool force) {
  return PrepareProxyConfigFile(path, force, LoopbackPortProbe());
}

std::optional<std::string> PrepareProxyConfigFile(const std::filesystem::path& path, bool force,
                                                  const PortProbe& probe) {
  std::error_code ec;
  if (!std::filesystem::exists(path, ec)) return std::nullopt;
  std::string text;
  if (!ReadWholeFile(path, &text)) return std::nullopt;

  if (RemapProxyPorts(text, force, probe) && !WriteWholeFile(path, text)) return std::nullopt;
  bool stats = InsertProxyStatsMember(text);
  bool policy = InsertProxyPolicyMember(text);
  if ((stats || policy) && !WriteWholeFile(path, text)) return std::nullopt;

  if (HasProxyApiMember(text)) return std::nullopt;
  uint16_t port = ChooseProxyApiPort(force, probe);
  if (!InsertProxyApiBlock(text, port)) return std::nullopt;
  if (!WriteWholeFile(path, text)) return std::nullopt;
  return "127.0.0.1:" + std::to_string(port);
}

std::optional<std::string> DetectApiAddressInText(const std::string& text) {
  const std::string_view s(text);
  for (size_t p = scan::FindNoCase(s, "\"api\"", 0); p != npos; p = scan::FindNoCase(s, "\"api\"", p + 1)) {
    size_t v = scan::MatchKeyColon(s, p, "\"api\"", true);
    if (v == npos || v >= s.size() || s[v] != '{') continue;
    size_t close = s.find('}', v + 1);
    if (close == npos) return std::nullopt;
    const std::string_view body = s.substr(v + 1, close - v - 1);

    auto quotedMember = [&](std::string_view key) -> std::string {
      for (size_t q = scan::Find(body, key); q != npos; q = scan::Find(body, key, q + 1)) {
        size_t w = scan::MatchKeyColon(body, q, key);
        size_t b = 0, e = 0;
        if (w != npos && scan::MatchQuotedNonEmpty(body, w, &b, &e) != npos) {
          return std::string(body.substr(b, e - b));
        }
      }
      return "";
    };
    std::string listen = quotedMember("\"listen\"");
    if (!listen.empty()) return listen;
    std::string address = quotedMember("\"address\"");
    std::string port;
    size_t key = 0, b = 0, e = 0;
    if (scan::FindPortMember(body, 0, npos, &key, &b, &e)) port = std::string(body.substr(b, e - b));
    if (address.empty()) {
      if (port.empty()) return std::nullopt;
      return "127.0.0.1:" + port;
    }
    if (address.find(':') != std::string::npos || port.empty()) return address;
    return address + ":" + port;
  }
  return std::nullopt;
}

std::optional<std::string> DetectApiAddressInFile(const std::filesystem::path& path) {
  std::string text;
  if (!ReadWholeFile(path, &text)) return std::nullopt;
  return DetectApiAddressInText(text);
}

bool IsBalancedJson(const std::string& text) {
  long braces = 0, brackets = 0;
  bool inString = false, escape = false;
  for (char c : text) {
    if (escape) {
      escape = false;
      continue;
    }
    if (c == '\\') {
      escape = true;
    } else if (c == '"') {
      inString = !inString;
    } else if (!inString) {
      if (c == '{') ++braces;
      if (c == '}') --braces;
      if (c == '[') ++brackets;
      if (c == ']') --brackets;
      if (braces < 0 || brackets < 0) return false;
    }
  }
  return braces == 0 && brackets == 0 && !inString;
}

}  // namespace morvane
