// Double of xray.exe for the tests.
//
// Command lines, as the real core takes them:
//   xray version | xray -version            prints a version line
//   xray run -test -config F                checks F, exit 0 or 23
//   xray [run] -config F                    serves SOCKS5 (no auth, CONNECT) on every
//                                           socks inbound of F and the stats API on
//                                           F's "api" listen address (IPv6 too), else
//                                           on every dokodemo-door inbound whose first
//                                           rule naming it in "inboundTag" has the
//                                           API's tag as "outboundTag"; runs until killed
//   xray api statsquery -s ADDR -pattern P  asks a running double at ADDR for its
//                                           counters and prints them as the core of the
//                                           version it claims does: since 1.8.24 values
//                                           are JSON numbers, before that JSON strings;
//                                           zero values left out either way;
//                                           -server/-server=ADDR too
//
// A CONNECT to a loopback destination that refuses the connection is answered
// as the real core answers it: a success reply, then the connection closes.
//
// Failure modes, comma-separated, from the environment variable
// MORVANE_FAKE_XRAY_MODE and from a top-level "fakeXray" string member of F:
//   exit=N         run or test: exit with code N at once
//   die-after=N    run: exit with code 1 after N ms
//   stats-hang     run: the API accepts but never answers; statsquery: hangs
//   no-api         run: no API listener
//   no-socks       run: no SOCKS listener (stays alive all the same)
//   listen-taken   run: the first SOCKS listen fails as the core's does when
//                  another program took the port since the engine tested it
//                  (the core's line naming the port, exit 23)
//   test-exit=N    run -test: exit with code N
//   socks-delay=N  run: wait N ms before each CONNECT reply
//   refuse-reply   run: a refused destination gets the SOCKS failure reply 5
//                  (connection refused) instead of success-then-close
//   version=X.Y.Z  every command: claim this core version (default 1.8.24),
//                  with the statistics format that goes with it
//   version-hold   version: print nothing until a file "version.release"
//                  stands beside the program (at most 60 s)
//   test-hold      run -test: answer nothing until a file "test.release"
//                  stands beside the program (at most 12 s: the engine's
//                  check gives up after 15 s)
//
// The configuration is read as the real core reads it: its comment filter
// first ("//" and "#" to the end of the line, "/* */", outside quoted
// strings; a "/" that opens no comment puts a "/" before every later byte
// until the next "/" or "*"), then only the first JSON value (what follows
// it is not read). At a run, every "access" and "error" file of the
// top-level "log" object (not "" or "none") is opened for appending, as the
// core opens its log files, and gets one line.
//
// Every invocation appends one line to the record file (MORVANE_FAKE_XRAY_RECORD,
// default xray_record.txt beside the executable):
//   call pid=P t=MS cwd=C asset=A args=ARG1<TAB>ARG2...
// (MS: the system time of the start in milliseconds since 1601; paths, the
// asset folder and the arguments in UTF-8)
// and every relayed SOCKS connection one line:
//   relayed pid=P port=INBOUND dest=HOST:PORT
// Only loopback destinations are relayed.
#include <winsock2.h>
#include <ws2tcpip.h>
#include <windows.h>

#include <fcntl.h>
#include <io.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <future>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "tests/fakes/threads/spare_threads.h"

namespace {

std::string g_modes;
std::atomic<long long> g_up{0};
std::atomic<long long> g_down{0};
std::string g_inbound_tag;
std::string g_outbound_tag;
// Serves every connection and relay direction; lives until the process ends.
morvane::test::SpareThreads* g_workers = nullptr;

std::string WideToUtf8(const std::wstring& w) {
  if (w.empty()) return {};
  int n = WideCharToMultiByte(CP_UTF8, 0, w.data(), static_cast<int>(w.size()), nullptr, 0,
                              nullptr, nullptr);
  std::string s(static_cast<size_t>(n), '\0');
  WideCharToMultiByte(CP_UTF8, 0, w.data(), static_cast<int>(w.size()), &s[0], n, nullptr,
                      nullptr);
  return s;
}

std::wstring Utf8ToWide(const std::string& s) {
  if (s.empty()) return {};
  int n = MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), nullptr, 0);
  std::wstring w(static_cast<size_t>(n), L'\0');
  MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), &w[0], n);
  return w;
}

// Environment values as UTF-8 (the real core reads them in UTF-16 too).
std::string EnvVar(const char* name) {
  std::wstring wname = Utf8ToWide(name);
  wchar_t buf[4096];
  DWORD n = GetEnvironmentVariableW(wname.c_str(), buf, 4096);
  if (n == 0 || n >= 4096) return {};
  return WideToUtf8(std::wstring(buf, n));
}

std::wstring ExeFolder() {
  wchar_t buf[MAX_PATH];
  DWORD n = GetModuleFileNameW(nullptr, buf, MAX_PATH);
  std::wstring p(buf, n);
  size_t slash = p.find_last_of(L"\\/");
  return slash == std::wstring::npos ? L"." : p.substr(0, slash);
}

void AppendRecord(const std::string& line) {
  std::wstring path;
  std::string env = EnvVar("MORVANE_FAKE_XRAY_RECORD");
  if (!env.empty()) {
    path = Utf8ToWide(env);
  } else {
    path = ExeFolder() + L"\\xray_record.txt";
  }
  std::string text = line + "\n";
  for (int attempt = 0; attempt < 50; ++attempt) {
    HANDLE h = CreateFileW(path.c_str(), FILE_APPEND_DATA, FILE_SHARE_READ | FILE_SHARE_WRITE,
                           nullptr, OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h != INVALID_HANDLE_VALUE) {
      DWORD written = 0;
      WriteFile(h, text.data(), static_cast<DWORD>(text.size()), &written, nullptr);
      CloseHandle(h);
      return;
    }
    Sleep(10);
  }
}

bool HasMode(const std::string& name) {
  std::stringstream ss(g_modes);
  std::string item;
  while (std::getline(ss, item, ',')) {
    if (item == name) return true;
  }
  return false;
}

// The number after "name=", or -1.
long ModeValue(const std::string& name) {
  std::stringstream ss(g_modes);
  std::string item;
  while (std::getline(ss, item, ',')) {
    if (item.compare(0, name.size() + 1, name + "=") == 0) {
      return std::strtol(item.c_str() + name.size() + 1, nullptr, 10);
    }
  }
  return -1;
}

// The text after "name=", or empty.
std::string ModeText(const std::string& name) {
  std::stringstream ss(g_modes);
  std::string item;
  while (std::getline(ss, item, ',')) {
    if (item.compare(0, name.size() + 1, name + "=") == 0) return item.substr(name.size() + 1);
  }
  return {};
}

constexpr const char kDefaultVersion[] = "1.8.24";

std::string ClaimedVersion() {
  std::string v = ModeText("version");
  return v.empty() ? kDefaultVersion : v;
}

// Whether version a.b.c is at least x.y.z.
bool VersionAtLeast(const std::string& version, int x, int y, int z) {
  int a = 0, b = 0, c = 0;
  if (std::sscanf(version.c_str(), "%d.%d.%d", &a, &b, &c) != 3) return true;
  if (a != x) return a > x;
  if (b != y) return b > y;
  return c >= z;
}

// Cores since 1.8.24 print statistics values as JSON numbers.
bool StatsValuesAsNumbers() { return VersionAtLeast(ClaimedVersion(), 1, 8, 24); }

std::string VersionLine() {
  return "Xray " + ClaimedVersion() +
         " (Xray, Penetrates Everything.) 4a3bd3e (go1.22.4 windows/amd64)";
}

// ---- a little text scanning of the configuration ----

// Index just past the value that starts at i (string, object, array or scalar).
size_t SkipValue(const std::string& s, size_t i) {
  if (i >= s.size()) return i;
  if (s[i] == '"') {
    for (size_t j = i + 1; j < s.size(); ++j) {
      if (s[j] == '\\') {
        ++j;
      } else if (s[j] == '"') {
        return j + 1;
      }
    }
    return s.size();
  }
  if (s[i] == '{' || s[i] == '[') {
    int depth = 0;
    bool inStr = false;
    for (size_t j = i; j < s.size(); ++j) {
      char c = s[j];
      if (inStr) {
        if (c == '\\') {
          ++j;
        } else if (c == '"') {
          inStr = false;
        }
      } else if (c == '"') {
        inStr = true;
      } else if (c == '{' || c == '[') {
        ++depth;
      } else if (c == '}' || c == ']') {
        if (--depth == 0) return j + 1;
      }
    }
    return s.size();
  }
  size_t j = i;
  while (j < s.size() && s[j] != ',' && s[j] != '}' && s[j] != ']') ++j;
  return j;
}

size_t SkipBlanks(const std::string& s, size_t i) {
  while (i < s.size() && (s[i] == ' ' || s[i] == '\n' || s[i] == '\r' || s[i] == '\t')) ++i;
  return i;
}

// Members of the object that starts at `open` ('{'): name -> raw value text.
std::vector<std::pair<std::string, std::string>> Members(const std::string& s, size_t open) {
  std::vector<std::pair<std::string, std::string>> out;
  if (open >= s.size() || s[open] != '{') return out;
  size_t end = SkipValue(s, open);
  size_t i = open + 1;
  while (i < end) {
    i = SkipBlanks(s, i);
    if (i >= end || s[i] != '"') break;
    size_t nameEnd = SkipValue(s, i);
    std::string name = s.substr(i + 1, nameEnd - i - 2);
    i = SkipBlanks(s, nameEnd);
    if (i >= end || s[i] != ':') break;
    i = SkipBlanks(s, i + 1);
    size_t vEnd = SkipValue(s, i);
    out.emplace_back(name, s.substr(i, vEnd - i));
    i = SkipBlanks(s, vEnd);
    if (i < end && s[i] == ',') ++i;
  }
  return out;
}

std::string Member(const std::vector<std::pair<std::string, std::string>>& m,
                   const std::string& name) {
  for (const auto& kv : m) {
    if (kv.first == name) return kv.second;
  }
  return {};
}

std::string Unquote(const std::string& v) {
  if (v.size() >= 2 && v.front() == '"' && v.back() == '"') return v.substr(1, v.size() - 2);
  return v;
}

// The elements of an array value text.
std::vector<std::string> Elements(const std::string& arr) {
  std::vector<std::string> out;
  if (arr.empty() || arr[0] != '[') return out;
  size_t i = 1;
  while (i < arr.size()) {
    i = SkipBlanks(arr, i);
    if (i >= arr.size() || arr[i] == ']') break;
    size_t e = SkipValue(arr, i);
    out.push_back(arr.substr(i, e - i));
    i = SkipBlanks(arr, e);
    if (i < arr.size() && arr[i] == ',') ++i;
  }
  return out;
}

bool Balanced(const std::string& s) {
  int braces = 0;
  int brackets = 0;
  bool inStr = false;
  for (size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (inStr) {
      if (c == '\\') {
        ++i;
      } else if (c == '"') {
        inStr = false;
      }
      continue;
    }
    if (c == '"') inStr = true;
    if (c == '{') ++braces;
    if (c == '}' && --braces < 0) return false;
    if (c == '[') ++brackets;
    if (c == ']' && --brackets < 0) return false;
  }
  return braces == 0 && brackets == 0 && !inStr;
}

struct Listener {
  std::string host = "127.0.0.1";
  int port = 0;
};

struct RunPlan {
  std::vector<Listener> socks;
  std::vector<Listener> api;  // where the statistics API is served
};

bool ParseHostPort(const std::string& text, Listener* out) {
  size_t colon = text.rfind(':');
  if (colon == std::string::npos) return false;
  out->host = text.substr(0, colon);
  out->port = std::atoi(text.c_str() + colon + 1);
  if (out->host.size() >= 2 && out->host.front() == '[' && out->host.back() == ']') {
    out->host = out->host.substr(1, out->host.size() - 2);
  }
  if (out->host.empty() || out->host == "localhost") out->host = "127.0.0.1";
  return out->port > 0 && out->port < 65536;
}

RunPlan PlanFromConfig(const std::string& cfg) {
  RunPlan plan;
  size_t open = SkipBlanks(cfg, 0);
  auto top = Members(cfg, open);
  // The API: its own listen address, or the inbounds routing takes to its tag.
  std::string api = Member(top, "api");
  auto apiMembers = Members(api, 0);
  std::string apiListen = Unquote(Member(apiMembers, "listen"));
  std::string apiTag = Unquote(Member(apiMembers, "tag"));
  std::vector<std::pair<std::string, std::string>> firstRule;  // inbound tag -> outbound of its first rule
  for (const std::string& rule : Elements(Member(Members(Member(top, "routing"), 0), "rules"))) {
    auto m = Members(rule, 0);
    std::string outbound = Unquote(Member(m, "outboundTag"));
    std::string tags = Member(m, "inboundTag");
    std::vector<std::string> names;
    if (!tags.empty() && tags[0] == '[') {
      for (const std::string& t : Elements(tags)) names.push_back(Unquote(t));
    } else if (!tags.empty()) {
      names.push_back(Unquote(tags));
    }
    for (const std::string& n : names) {
      bool seen = false;
      for (const auto& f : firstRule) seen = seen || f.first == n;
      if (!seen) firstRule.emplace_back(n, outbound);
    }
  }
  for (const std::string& ib : Elements(Member(top, "inbounds"))) {
    auto m = Members(ib, 0);
    // The loader's reading: the name lower-cased, "mixed" a SOCKS inbound,
    // "tunnel" a dokodemo-door one.
    std::string protocol = Unquote(Member(m, "protocol"));
    for (char& c : protocol) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
    if (protocol == "mixed") protocol = "socks";
    if (protocol == "tunnel") protocol = "dokodemo-door";
    std::string tag = Unquote(Member(m, "tag"));
    Listener l;
    std::string listen = Unquote(Member(m, "listen"));
    if (!listen.empty() && listen != "0.0.0.0") l.host = listen;
    l.port = std::atoi(Unquote(Member(m, "port")).c_str());
    if (l.port <= 0 || l.port > 65535) continue;
    if (protocol == "socks") {
      plan.socks.push_back(l);
      if (g_inbound_tag.empty()) g_inbound_tag = tag;
    } else if (protocol == "dokodemo-door" && !api.empty() && apiListen.empty() && !apiTag.empty()) {
      for (const auto& f : firstRule) {
        if (f.first == tag) {
          if (f.second == apiTag) plan.api.push_back(l);
          break;
        }
      }
    }
  }
  if (!apiListen.empty()) {
    Listener l;
    if (ParseHostPort(apiListen, &l)) plan.api.push_back(l);
  }
  for (const std::string& ob : Elements(Member(top, "outbounds"))) {
    std::string tag = Unquote(Member(Members(ob, 0), "tag"));
    if (!tag.empty()) {
      g_outbound_tag = tag;
      break;
    }
  }
  std::string fake = Unquote(Member(top, "fakeXray"));
  if (!fake.empty()) g_modes += "," + fake;
  return plan;
}

// The text the core's JSON decoder gets from its comment filter.
std::string CommentFiltered(const std::string& in) {
  std::string out;
  int state = 0;  // 0 code, 1 after "\" in code, 2 string, 3 after "\" in one, 4 after "/", 5 line comment, 6 block, 7 block after "*"
  char quote = 0;
  for (char c : in) {
    switch (state) {
      case 0:
        if (c == '"' || c == '\'') {
          quote = c;
          state = 2;
          out += c;
        } else if (c == '\\') {
          state = 1;
        } else if (c == '#') {
          state = 5;
        } else if (c == '/') {
          state = 4;
        } else {
          out += c;
        }
        break;
      case 1:
      case 3:
        out += '\\';
        out += c;
        state = state == 1 ? 0 : 2;
        break;
      case 2:
        if (c == '\\') {
          state = 3;
        } else {
          if (c == quote) state = 0;
          out += c;
        }
        break;
      case 4:
        if (c == '/') {
          state = 5;
        } else if (c == '*') {
          state = 6;
        } else {
          out += '/';
          out += c;
        }
        break;
      case 5:
        if (c == '\n') {
          out += c;
          state = 0;
        }
        break;
      default:
        if (c == '\n') {
          out += c;
        } else if (c == '*') {
          state = 7;
        } else if (c == '/' && state == 7) {
          state = 0;
        } else {
          state = 6;
        }
        break;
    }
  }
  return out;
}

// `path` is UTF-8, as main() reads the command line. The text comes back
// as the core's decoder reads it: comments gone, the first value only.
bool ReadFile(const std::string& path, std::string* out) {
  std::wstring w = Utf8ToWide(path);
  std::ifstream f(w.c_str(), std::ios::binary);
  if (!f) return false;
  std::stringstream ss;
  ss << f.rdbuf();
  std::string text = CommentFiltered(ss.str());
  size_t start = SkipBlanks(text, 0);
  *out = text.substr(start, SkipValue(text, start) - start);
  return true;
}

// A JSON string value's text with its escapes of one byte undone.
std::string Unescaped(const std::string& v) {
  std::string out;
  for (size_t i = 0; i < v.size(); ++i) {
    if (v[i] == '\\' && i + 1 < v.size()) ++i;
    out += v[i];
  }
  return out;
}

// The log files of the top-level "log" objects, opened as the core opens
// them at a run: created when missing, appended to.
void OpenLogFiles(const std::string& cfg) {
  for (const auto& top : Members(cfg, SkipBlanks(cfg, 0))) {
    if (top.first != "log" || top.second.empty() || top.second[0] != '{') continue;
    for (const auto& m : Members(top.second, 0)) {
      if (m.first != "access" && m.first != "error") continue;
      const std::string file = Unescaped(Unquote(m.second));
      if (file.empty() || file == "none") continue;
      std::ofstream log(Utf8ToWide(file).c_str(), std::ios::binary | std::ios::app);
      log << "xray double: " << m.first << " log\n";
    }
  }
}

// ---- sockets ----

// The socket address of a listener's host and port; returns its size.
int SocketAddressOf(const Listener& l, sockaddr_storage* a) {
  if (l.host.find(':') != std::string::npos) {
    auto* a6 = reinterpret_cast<sockaddr_in6*>(a);
    a6->sin6_family = AF_INET6;
    a6->sin6_port = htons(static_cast<u_short>(l.port));
    inet_pton(AF_INET6, l.host.c_str(), &a6->sin6_addr);
    return sizeof(sockaddr_in6);
  }
  auto* a4 = reinterpret_cast<sockaddr_in*>(a);
  a4->sin_family = AF_INET;
  a4->sin_port = htons(static_cast<u_short>(l.port));
  inet_pton(AF_INET, l.host.c_str(), &a4->sin_addr);
  return sizeof(sockaddr_in);
}

SOCKET Listen(const Listener& l) {
  const bool v6 = l.host.find(':') != std::string::npos;
  SOCKET s = socket(v6 ? AF_INET6 : AF_INET, SOCK_STREAM, IPPROTO_TCP);
  if (s == INVALID_SOCKET) return s;
  BOOL exclusive = TRUE;
  setsockopt(s, SOL_SOCKET, SO_EXCLUSIVEADDRUSE, reinterpret_cast<const char*>(&exclusive),
             sizeof(exclusive));
  sockaddr_storage a{};
  const int size = SocketAddressOf(l, &a);
  if (bind(s, reinterpret_cast<sockaddr*>(&a), size) != 0 || listen(s, 64) != 0) {
    closesocket(s);
    return INVALID_SOCKET;
  }
  return s;
}

bool SendAll(SOCKET s, const char* data, int len) {
  while (len > 0) {
    int n = send(s, data, len, 0);
    if (n <= 0) return false;
    data += n;
    len -= n;
  }
  return true;
}

void Pump(SOCKET from, SOCKET to, std::atomic<long long>* counter) {
  char buf[16384];
  for (;;) {
    int n = recv(from, buf, sizeof(buf), 0);
    if (n <= 0) break;
    if (!SendAll(to, buf, n)) break;
    *counter += n;
  }
  shutdown(to, SD_SEND);
}

// Reads the SOCKS handshake with as few recv calls as the client's writes
// allow (a client may send its greeting and request in one piece). Bytes
// past the handshake already belong to the relayed stream.
class HandshakeReader {
 public:
  explicit HandshakeReader(SOCKET s) : s_(s) {}
  bool Exact(char* out, int len) {
    while (buf_.size() - pos_ < static_cast<size_t>(len)) {
      char tmp[1024];
      int n = recv(s_, tmp, sizeof(tmp), 0);
      if (n <= 0) return false;
      buf_.append(tmp, static_cast<size_t>(n));
    }
    std::memcpy(out, buf_.data() + pos_, static_cast<size_t>(len));
    pos_ += static_cast<size_t>(len);
    return true;
  }
  std::string Rest() const { return buf_.substr(pos_); }
  bool Buffered() const { return pos_ < buf_.size(); }

 private:
  SOCKET s_;
  std::string buf_;
  size_t pos_ = 0;
};

bool IsLoopbackName(const std::string& host) {
  if (host == "localhost" || host == "::1") return true;
  return host.compare(0, 4, "127.") == 0;
}

// `spare` is an unconnected IPv4 socket made while waiting for the client;
// it is set to INVALID_SOCKET when taken.
void ServeSocks(SOCKET client, int inboundPort, SOCKET* spare) {
  HandshakeReader reader(client);
  char hdr[2];
  std::vector<char> methods;
  if (!reader.Exact(hdr, 2) || hdr[0] != 5) {
    closesocket(client);
    return;
  }
  methods.resize(static_cast<unsigned char>(hdr[1]));
  if (!methods.empty() && !reader.Exact(methods.data(), static_cast<int>(methods.size()))) {
    closesocket(client);
    return;
  }
  bool noAuth = false;
  for (char m : methods) noAuth = noAuth || m == 0;
  const char choice[2] = {5, static_cast<char>(noAuth ? 0 : 0xff)};
  // A client that sent its request along with the greeting gets the choice
  // and the reply in one write.
  const bool choiceWithReply = noAuth && reader.Buffered();
  if (!choiceWithReply) SendAll(client, choice, 2);
  if (!noAuth) {
    closesocket(client);
    return;
  }
  char req[4];
  if (!reader.Exact(req, 4) || req[0] != 5) {
    closesocket(client);
    return;
  }
  std::string host;
  if (req[3] == 1) {
    unsigned char a[4];
    if (!reader.Exact(reinterpret_cast<char*>(a), 4)) {
      closesocket(client);
      return;
    }
    host = std::to_string(a[0]) + "." + std::to_string(a[1]) + "." + std::to_string(a[2]) + "." +
           std::to_string(a[3]);
  } else if (req[3] == 3) {
    char len = 0;
    if (!reader.Exact(&len, 1)) {
      closesocket(client);
      return;
    }
    host.resize(static_cast<unsigned char>(len));
    if (!host.empty() && !reader.Exact(&host[0], static_cast<int>(host.size()))) {
      closesocket(client);
      return;
    }
  } else if (req[3] == 4) {
    in6_addr a6{};
    char text[64] = {};
    if (!reader.Exact(reinterpret_cast<char*>(&a6), 16)) {
      closesocket(client);
      return;
    }
    inet_ntop(AF_INET6, &a6, text, sizeof(text));
    host = text;
  } else {
    closesocket(client);
    return;
  }
  unsigned char portBytes[2];
  if (!reader.Exact(reinterpret_cast<char*>(portBytes), 2)) {
    closesocket(client);
    return;
  }
  int port = portBytes[0] * 256 + portBytes[1];
  long delay = ModeValue("socks-delay");
  if (delay > 0) Sleep(static_cast<DWORD>(delay));

  auto reply = [&](char code) {
    const char r[12] = {choice[0], choice[1], 5, code, 0, 1, 0, 0, 0, 0, 0, 0};
    if (choiceWithReply) {
      SendAll(client, r, 12);
    } else {
      SendAll(client, r + 2, 10);
    }
  };
  if (req[1] != 1) {
    reply(7);
    closesocket(client);
    return;
  }
  if (!IsLoopbackName(host)) {
    reply(2);
    closesocket(client);
    return;
  }
  addrinfo hints{};
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_protocol = IPPROTO_TCP;
  addrinfo* res = nullptr;
  std::string lookup = host == "localhost" ? "127.0.0.1" : host;
  SOCKET target = INVALID_SOCKET;
  sockaddr_in v4{};
  if (inet_pton(AF_INET, lookup.c_str(), &v4.sin_addr) == 1) {
    // An address literal: no resolver round trip.
    v4.sin_family = AF_INET;
    v4.sin_port = htons(static_cast<u_short>(port));
    target = *spare != INVALID_SOCKET ? *spare : socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    *spare = INVALID_SOCKET;
    if (target != INVALID_SOCKET &&
        connect(target, reinterpret_cast<sockaddr*>(&v4), sizeof(v4)) != 0) {
      closesocket(target);
      target = INVALID_SOCKET;
    }
  } else if (getaddrinfo(lookup.c_str(), std::to_string(port).c_str(), &hints, &res) == 0 && res) {
    target = socket(res->ai_family, SOCK_STREAM, IPPROTO_TCP);
    if (target != INVALID_SOCKET &&
        connect(target, res->ai_addr, static_cast<int>(res->ai_addrlen)) != 0) {
      closesocket(target);
      target = INVALID_SOCKET;
    }
    freeaddrinfo(res);
  }
  if (target == INVALID_SOCKET) {
    // The real core has already said yes before it dials: the client sees
    // success and then the end of the stream.
    reply(HasMode("refuse-reply") ? 5 : 0);
    closesocket(client);
    return;
  }
  reply(0);
  // Set while the client's first bytes are on their way.
  BOOL noDelay = TRUE;
  setsockopt(target, IPPROTO_TCP, TCP_NODELAY, reinterpret_cast<const char*>(&noDelay),
             sizeof(noDelay));
  setsockopt(client, IPPROTO_TCP, TCP_NODELAY, reinterpret_cast<const char*>(&noDelay),
             sizeof(noDelay));
  std::string early = reader.Rest();
  if (!early.empty() && SendAll(target, early.data(), static_cast<int>(early.size()))) {
    g_up += static_cast<long long>(early.size());
  }
  auto upDone = std::make_shared<std::promise<void>>();
  std::future<void> up = upDone->get_future();
  g_workers->Run([client, target, upDone] {
    Pump(client, target, &g_up);
    upDone->set_value();
  });
  // The record line is written while the request travels up, and before the
  // first byte of the answer goes back: whoever has an answer finds the line.
  AppendRecord("relayed pid=" + std::to_string(GetCurrentProcessId()) +
               " port=" + std::to_string(inboundPort) + " dest=" + host + ":" +
               std::to_string(port));
  Pump(target, client, &g_down);
  up.wait();
  closesocket(target);
  closesocket(client);
}

// One thread waits in accept at a time. The one that gets a connection hands
// the waiting over to a spare thread and serves the connection itself, so no
// second thread has to wake up before the client is answered.
void AcceptOne(SOCKET listener, int port) {
  // Made now, so that making it costs the client nothing.
  SOCKET spare = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
  SOCKET c = accept(listener, nullptr, nullptr);
  g_workers->Run([listener, port] { AcceptOne(listener, port); });
  if (c != INVALID_SOCKET) {
    ServeSocks(c, port, &spare);
  } else {
    Sleep(10);
  }
  if (spare != INVALID_SOCKET) closesocket(spare);
}

void AppendStat(std::string* out, bool* first, const std::string& name, long long value) {
  *out += *first ? "\n" : ",\n";
  *first = false;
  *out += "    {\n      \"name\": \"" + name + "\"";
  if (value != 0) {
    if (StatsValuesAsNumbers()) {
      *out += ",\n      \"value\": " + std::to_string(value);
    } else {
      *out += ",\n      \"value\": \"" + std::to_string(value) + "\"";
    }
  }
  *out += "\n    }";
}

std::string StatsJson() {
  std::string items;
  bool first = true;
  long long up = g_up.load();
  long long down = g_down.load();
  if (!g_inbound_tag.empty()) {
    AppendStat(&items, &first, "inbound>>>" + g_inbound_tag + ">>>traffic>>>uplink", up);
    AppendStat(&items, &first, "inbound>>>" + g_inbound_tag + ">>>traffic>>>downlink", down);
  }
  if (!g_outbound_tag.empty()) {
    AppendStat(&items, &first, "outbound>>>" + g_outbound_tag + ">>>traffic>>>uplink", up);
    AppendStat(&items, &first, "outbound>>>" + g_outbound_tag + ">>>traffic>>>downlink", down);
  }
  if (items.empty()) return "{}\n";
  return "{\n  \"stat\": [" + items + "\n  ]\n}\n";
}

void ApiLoop(SOCKET listener) {
  for (;;) {
    SOCKET c = accept(listener, nullptr, nullptr);
    if (c == INVALID_SOCKET) {
      Sleep(10);
      continue;
    }
    g_workers->Run([c] {
      char buf[256];
      recv(c, buf, sizeof(buf), 0);
      if (HasMode("stats-hang")) {
        Sleep(INFINITE);
      }
      std::string json = StatsJson();
      SendAll(c, json.data(), static_cast<int>(json.size()));
      shutdown(c, SD_SEND);
      closesocket(c);
    });
  }
}

int Run(const std::string& configPath) {
  std::string cfg;
  if (!ReadFile(configPath, &cfg)) {
    std::fprintf(stderr, "Failed to start: main: failed to load config files: [%s]\n",
                 configPath.c_str());
    return 23;
  }
  RunPlan plan = PlanFromConfig(cfg);
  long code = ModeValue("exit");
  if (code >= 0) return static_cast<int>(code);
  if (!Balanced(cfg)) {
    std::fprintf(stderr, "Failed to start: main: failed to load config files: invalid JSON\n");
    return 23;
  }
  OpenLogFiles(cfg);
  g_workers = new morvane::test::SpareThreads(4);
  for (const Listener& l : plan.socks) {
    if (HasMode("no-socks")) break;
    SOCKET s = HasMode("listen-taken") ? INVALID_SOCKET : Listen(l);
    if (s == INVALID_SOCKET) {
      std::fprintf(stderr,
                   "Failed to start: app/proxyman/inbound: failed to listen TCP on %d > listen tcp %s:%d: bind: "
                   "Only one usage of each socket address (protocol/network address/port) is normally permitted.\n",
                   l.port, l.host.c_str(), l.port);
      return 23;
    }
    g_workers->Run([s, port = l.port] { AcceptOne(s, port); });
  }
  for (const Listener& l : plan.api) {
    if (HasMode("no-api")) break;
    SOCKET s = Listen(l);
    if (s == INVALID_SOCKET) {
      std::fprintf(stderr, "Failed to start: app/commander: failed to listen on %d\n", l.port);
      return 23;
    }
    std::thread(ApiLoop, s).detach();
  }
  std::printf("%s\n", VersionLine().c_str());
  std::printf("[Warning] core: Xray %s started\n", ClaimedVersion().c_str());
  std::fflush(stdout);
  long dieAfter = ModeValue("die-after");
  if (dieAfter >= 0) {
    Sleep(static_cast<DWORD>(dieAfter));
    return 1;
  }
  for (;;) Sleep(1000);
}

int Test(const std::string& configPath) {
  std::string cfg;
  if (!ReadFile(configPath, &cfg)) {
    std::fprintf(stderr, "Failed to start: main: failed to load config files\n");
    return 23;
  }
  PlanFromConfig(cfg);
  if (HasMode("test-hold")) {
    const std::wstring release = ExeFolder() + L"\\test.release";
    for (int i = 0; i < 600 && GetFileAttributesW(release.c_str()) == INVALID_FILE_ATTRIBUTES; ++i) Sleep(20);
  }
  long code = ModeValue("test-exit");
  if (code >= 0) return static_cast<int>(code);
  if (!Balanced(cfg)) {
    std::fprintf(stderr, "Failed to start: main: failed to load config files: invalid JSON\n");
    return 23;
  }
  std::printf("Configuration OK.\n");
  return 0;
}

int StatsQuery(const std::vector<std::string>& args) {
  std::string server = "127.0.0.1:8080";
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    for (const char* flag : {"-s", "--s", "-server", "--server"}) {
      std::string f = flag;
      if (a == f && i + 1 < args.size()) server = args[i + 1];
      if (a.compare(0, f.size() + 1, f + "=") == 0) server = a.substr(f.size() + 1);
    }
  }
  if (HasMode("stats-hang")) Sleep(INFINITE);
  Listener l;
  SOCKET s = INVALID_SOCKET;
  if (ParseHostPort(server, &l)) {
    const bool v6 = l.host.find(':') != std::string::npos;
    s = socket(v6 ? AF_INET6 : AF_INET, SOCK_STREAM, IPPROTO_TCP);
    sockaddr_storage a{};
    const int size = SocketAddressOf(l, &a);
    if (connect(s, reinterpret_cast<sockaddr*>(&a), size) != 0) {
      closesocket(s);
      s = INVALID_SOCKET;
    }
  }
  if (s == INVALID_SOCKET) {
    std::fprintf(stderr,
                 "failed to query stats: rpc error: code = Unavailable desc = connection error: "
                 "desc = \"transport: Error while dialing: dial tcp %s: connectex: No connection "
                 "could be made because the target machine actively refused it.\"\n",
                 server.c_str());
    return 1;
  }
  SendAll(s, "STATS\n", 6);
  std::string out;
  char buf[4096];
  for (;;) {
    int n = recv(s, buf, sizeof(buf), 0);
    if (n <= 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  closesocket(s);
  std::fwrite(out.data(), 1, out.size(), stdout);
  return 0;
}

std::string ConfigArg(const std::vector<std::string>& args) {
  for (size_t i = 0; i < args.size(); ++i) {
    if ((args[i] == "-config" || args[i] == "-c") && i + 1 < args.size()) return args[i + 1];
    if (args[i].compare(0, 8, "-config=") == 0) return args[i].substr(8);
  }
  return {};
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
  // The arguments from the UTF-16 command line, as the real core (a Go
  // program) reads them: a path outside the ANSI code page arrives whole.
  // (wmain, not CommandLineToArgvW: loading shell32 would slow every start.)
  std::vector<std::string> args;
  for (int i = 1; i < argc; ++i) args.push_back(WideToUtf8(argv[i]));
  // Like the real core: plain line feeds, no CR.
  _setmode(_fileno(stdout), _O_BINARY);
  _setmode(_fileno(stderr), _O_BINARY);
  g_modes = EnvVar("MORVANE_FAKE_XRAY_MODE");

  wchar_t cwd[MAX_PATH] = {};
  GetCurrentDirectoryW(MAX_PATH, cwd);
  std::string asset = EnvVar("XRAY_LOCATION_ASSET");
  std::string joined;
  for (size_t i = 0; i < args.size(); ++i) joined += (i ? "\t" : "") + args[i];
  FILETIME now{};
  GetSystemTimeAsFileTime(&now);
  const unsigned long long ms =
      ((static_cast<unsigned long long>(now.dwHighDateTime) << 32) | now.dwLowDateTime) / 10000;
  AppendRecord("call pid=" + std::to_string(GetCurrentProcessId()) + " t=" + std::to_string(ms) +
               " cwd=" + WideToUtf8(cwd) +
               " asset=" + (asset.empty() ? "(unset)" : asset) + " args=" + joined);

  WSADATA wsa;
  WSAStartup(MAKEWORD(2, 2), &wsa);

  auto has = [&](const char* a) {
    for (const std::string& s : args) {
      if (s == a) return true;
    }
    return false;
  };
  if (has("version") || has("-version")) {
    if (HasMode("version-hold")) {
      const std::wstring release = ExeFolder() + L"\\version.release";
      for (int i = 0; i < 3000 && GetFileAttributesW(release.c_str()) == INVALID_FILE_ATTRIBUTES; ++i) Sleep(20);
    }
    std::printf("%s\n", VersionLine().c_str());
    std::printf("A unified platform for anti-censorship.\n");
    return 0;
  }
  if (!args.empty() && args[0] == "api") {
    if (args.size() >= 2 && args[1] == "statsquery") return StatsQuery(args);
    std::fprintf(stderr, "unknown api command\n");
    return 1;
  }
  std::string config = ConfigArg(args);
  if (config.empty()) {
    std::fprintf(stderr, "Failed to start: no config given\n");
    return 23;
  }
  if (has("-test")) return Test(config);
  return Run(config);
}
