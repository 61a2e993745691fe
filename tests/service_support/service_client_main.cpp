// service_client.exe: a client process of the tunnel service for the tests,
// copied into the folder it is to call from.
//
//   service_client ping | status | stop | start FILE [--proxy]
//       one request through VpnIpcClient (the plugin's client)
//   service_client --raw ping | status | stop | cmd N | start FILE [--proxy]
//       the same on the bare pipe, without the server identity check
//   service_client noread        writes a ping request, never reads, sleeps 60 s
//   service_client word-then-exit  writes three bytes of a command word, hands
//       the pipe to a helper process for the fourth and exits: the word is
//       complete only once its caller is gone
//   service_client hand-over OTHER start FILE [--proxy]  (with --out OUT)
//       writes a start's command word, starts OTHER (a copy of this program,
//       anywhere) as "take-over", hands it the pipe and stays until it is
//       killed; once this process is gone, OTHER writes the rest of the
//       request and puts its result line in OUT
//   service_client drip N MS   a ping whose N payload bytes follow its header
//       one at a time, MS apart; prints "DROPPED <sent>/<N>" when the server
//       ends the connection first
//   service_client drip-word MS  a ping whose command word goes out one byte
//       at a time, MS apart, before its length; "DROPPED <sent>/4" as above
// --payload-delay MS (with --raw start): the command word first, the rest MS later.
// --wait MS (with --raw): open the pipe as a plain client does, waiting in
//   WaitNamedPipeW while the instance is busy, up to MS; a pipe whose name is
//   missing meanwhile is reported as "ERR pipe gone <error>".
// --stall MS (with --raw): the reply's read is started before the request is
//   written, and the thread then sleeps MS before it looks at that read again:
//   a client whose thread cannot run while the server replies and disconnects.
// --show-server (with --raw): " server=<pid>" after the result, the process
//   id of the pipe's server end.
// Options: --out FILE (the result line also goes there), --stay (sleeps
// after the request until it is killed).
// Prints "OK <reply>", "ERR <error>" or "NOREPLY"; exit code 0 for OK, else 1.
#include <windows.h>

#include <cstdint>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "engine/common/text.h"
#include "ipc/pipe_framing.h"
#include "ipc/pipe_protocol.h"
#include "ipc/vpn_ipc_client.h"

namespace ipc = morvane::ipc;

namespace {

std::string ReadWholeFile(const std::wstring& path) {
  std::ifstream in(path.c_str(), std::ios::binary);
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

DWORD g_wait_ms = 0;       // --wait: 0 keeps the retrying open
DWORD g_open_error = 0;    // why the waiting open gave up
bool g_show_server = false;

HANDLE CreateRawPipe() {
  return CreateFileW(ipc::kPipeName, ipc::kPipeClientAccess, 0, nullptr, OPEN_EXISTING, FILE_FLAG_OVERLAPPED,
                     nullptr);
}

// Waits only where waiting is what a client is told to do: for a busy
// instance. A missing name ends the open.
HANDLE OpenWaitingPipe(DWORD waitMs) {
  const ULONGLONG end = GetTickCount64() + waitMs;
  for (;;) {
    HANDLE h = CreateRawPipe();
    if (h != INVALID_HANDLE_VALUE) return h;
    g_open_error = GetLastError();
    if (g_open_error != ERROR_PIPE_BUSY) return INVALID_HANDLE_VALUE;
    const ULONGLONG now = GetTickCount64();
    if (now >= end) return INVALID_HANDLE_VALUE;
    if (!WaitNamedPipeW(ipc::kPipeName, static_cast<DWORD>(end - now))) {
      g_open_error = GetLastError();
      if (g_open_error == ERROR_SEM_TIMEOUT) return INVALID_HANDLE_VALUE;
    }
  }
}

HANDLE OpenRawPipe() {
  if (g_wait_ms > 0) return OpenWaitingPipe(g_wait_ms);
  for (int i = 0; i < 200; ++i) {
    HANDLE h = CreateRawPipe();
    if (h != INVALID_HANDLE_VALUE) return h;
    Sleep(25);
  }
  return INVALID_HANDLE_VALUE;
}

std::string OpenFailure() {
  if (g_wait_ms > 0 && g_open_error != ERROR_PIPE_BUSY && g_open_error != ERROR_SEM_TIMEOUT)
    return "ERR pipe gone " + std::to_string(g_open_error);
  return "ERR cannot open pipe";
}

std::string Header(uint32_t command, uint32_t length) {
  unsigned char w[8];
  ipc::EncodeU32(command, w);
  ipc::EncodeU32(length, w + 4);
  return std::string(reinterpret_cast<char*>(w), 8);
}

// A reply read that is waiting before the request goes out, on a thread that
// then does not run for `stallMs`.
bool StalledExchange(HANDLE pipe, const std::string& request, DWORD stallMs, std::string* reply) {
  bool first = true;
  bool wrote = true;
  const ipc::detail::ChunkStarter stalled = [&](HANDLE h, void* buffer, DWORD size, DWORD* moved,
                                                OVERLAPPED* ov) -> BOOL {
    const BOOL done = ReadFile(h, buffer, size, moved, ov);
    const DWORD err = GetLastError();
    if (first) {
      first = false;
      wrote = ipc::PipeWriteExact(h, request.data(), static_cast<unsigned long>(request.size()), 20000);
      Sleep(stallMs);
    }
    SetLastError(err);
    return done;
  };
  const bool ok = ipc::detail::ReadReplyWith(stalled, pipe, reply, 60000);
  return ok && wrote;
}

std::string RawRequest(uint32_t command, const std::string& payload, DWORD payloadDelayMs, DWORD stallMs) {
  HANDLE pipe = OpenRawPipe();
  if (pipe == INVALID_HANDLE_VALUE) return OpenFailure();
  std::string server;
  if (g_show_server) {
    ULONG pid = 0;
    server = " server=" + std::to_string(GetNamedPipeServerProcessId(pipe, &pid) ? pid : 0);
  }
  std::string request = Header(command, static_cast<uint32_t>(payload.size())) + payload;
  std::string reply;
  bool ok = true;
  if (stallMs > 0) {
    ok = StalledExchange(pipe, request, stallMs, &reply);
  } else {
    if (payloadDelayMs > 0) {
      ok = ipc::PipeWriteExact(pipe, request.data(), 4, 20000);
      Sleep(payloadDelayMs);
      request.erase(0, 4);
    }
    ok = ok && ipc::PipeWriteExact(pipe, request.data(), static_cast<unsigned long>(request.size()), 20000) &&
         ipc::PipeReadReply(pipe, &reply, 60000);
  }
  CloseHandle(pipe);
  if (!ok) return "NOREPLY" + server;
  if (reply.compare(0, 4, "ERR:") == 0) return "ERR " + reply.substr(4) + server;
  return "OK " + reply + server;
}

// A payload that arrives one byte at a time, `gapMs` apart.
std::string DripRequest(uint32_t bytes, DWORD gapMs) {
  HANDLE pipe = OpenRawPipe();
  if (pipe == INVALID_HANDLE_VALUE) return OpenFailure();
  const std::string header = Header(1, bytes);
  bool ok = ipc::PipeWriteExact(pipe, header.data(), static_cast<unsigned long>(header.size()), 5000);
  uint32_t sent = 0;
  for (; ok && sent < bytes; ++sent) {
    Sleep(gapMs);
    const char byte = 'x';
    ok = ipc::PipeWriteExact(pipe, &byte, 1, 5000);
    if (!ok) break;
  }
  std::string reply;
  ok = ok && ipc::PipeReadReply(pipe, &reply, 20000);
  CloseHandle(pipe);
  if (sent < bytes) return "DROPPED " + std::to_string(sent) + "/" + std::to_string(bytes);
  return ok ? "OK " + reply : "NOREPLY";
}

// A ping whose command word arrives one byte at a time, `gapMs` apart.
std::string DripWordRequest(DWORD gapMs) {
  HANDLE pipe = OpenRawPipe();
  if (pipe == INVALID_HANDLE_VALUE) return OpenFailure();
  const std::string header = Header(1, 0);
  uint32_t sent = 0;
  bool ok = true;
  for (; sent < 4; ++sent) {
    if (sent > 0) Sleep(gapMs);
    ok = ipc::PipeWriteExact(pipe, &header[sent], 1, 5000);
    if (!ok) break;
  }
  ok = ok && ipc::PipeWriteExact(pipe, header.data() + 4, 4, 5000);
  std::string reply;
  ok = ok && ipc::PipeReadReply(pipe, &reply, 20000);
  CloseHandle(pipe);
  if (sent < 4) return "DROPPED " + std::to_string(sent) + "/4";
  return ok ? "OK " + reply : "NOREPLY";
}

uint32_t CommandNumber(const std::string& word) {
  if (word == "ping") return 1;
  if (word == "start") return 2;
  if (word == "stop") return 3;
  if (word == "status") return 4;
  return 0;
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
  std::vector<std::string> args;
  for (int i = 1; i < argc; ++i) args.push_back(morvane::WideToUtf8(argv[i]));
  bool raw = false, stay = false, proxy = false;
  DWORD payloadDelay = 0;
  DWORD stall = 0;
  std::wstring out;
  std::vector<std::string> words;
  for (size_t i = 0; i < args.size(); ++i) {
    if (args[i] == "--raw") raw = true;
    else if (args[i] == "--stay") stay = true;
    else if (args[i] == "--proxy") proxy = true;
    else if (args[i] == "--out" && i + 1 < args.size()) out = morvane::Utf8ToWide(args[++i]);
    else if (args[i] == "--payload-delay" && i + 1 < args.size()) payloadDelay = std::stoul(args[++i]);
    else if (args[i] == "--wait" && i + 1 < args.size()) g_wait_ms = std::stoul(args[++i]);
    else if (args[i] == "--stall" && i + 1 < args.size()) stall = std::stoul(args[++i]);
    else if (args[i] == "--show-server") g_show_server = true;
    else words.push_back(args[i]);
  }
  if (words.empty()) return 2;
  const std::string& what = words[0];
  std::string result;
  if (what == "noread") {
    HANDLE pipe = OpenRawPipe();
    std::string request = Header(1, 0);
    if (pipe != INVALID_HANDLE_VALUE)
      ipc::PipeWriteExact(pipe, request.data(), static_cast<unsigned long>(request.size()), 5000);
    std::puts("SENT");
    std::fflush(stdout);
    Sleep(60000);
    return 0;
  }
  if (what == "word-then-exit") {
    // The helper exists before the connection does, so that the word is
    // finished at once after this process is gone.
    wchar_t self[MAX_PATH * 2] = {};
    GetModuleFileNameW(nullptr, self, MAX_PATH * 2);
    const std::wstring handoff = std::wstring(self) + L"." + std::to_wstring(GetCurrentProcessId()) + L".handoff";
    DeleteFileW(handoff.c_str());
    std::wstring command = L"\"" + std::wstring(self) + L"\" finish-word " +
                           std::to_wstring(GetCurrentProcessId()) + L" \"" + handoff + L"\"";
    STARTUPINFOW si{};
    si.cb = sizeof(si);
    PROCESS_INFORMATION pi{};
    if (!CreateProcessW(nullptr, &command[0], nullptr, nullptr, FALSE, CREATE_NO_WINDOW, nullptr, nullptr, &si, &pi))
      return 1;
    HANDLE pipe = OpenRawPipe();
    if (pipe == INVALID_HANDLE_VALUE) return 1;
    const std::string word = Header(1, 0).substr(0, 4);
    ipc::PipeWriteExact(pipe, word.data(), 3, 5000);
    HANDLE copy = nullptr;
    DuplicateHandle(GetCurrentProcess(), pipe, pi.hProcess, &copy, 0, FALSE, DUPLICATE_SAME_ACCESS);
    {
      std::ofstream f(handoff.c_str(), std::ios::binary | std::ios::trunc);
      f << reinterpret_cast<uintptr_t>(copy);
    }
    ExitProcess(0);
  }
  if (what == "hand-over" && words.size() >= 4 && words[2] == "start" && !out.empty()) {
    const std::wstring other = morvane::Utf8ToWide(words[1]);
    const std::wstring handoff = out + L".handoff";
    DeleteFileW(handoff.c_str());
    std::wstring command = L"\"" + other + L"\" take-over " + std::to_wstring(GetCurrentProcessId()) + L" \"" +
                           handoff + L"\" \"" + morvane::Utf8ToWide(words[3]) + L"\" --out \"" + out + L"\"" +
                           (proxy ? L" --proxy" : L"");
    STARTUPINFOW si{};
    si.cb = sizeof(si);
    PROCESS_INFORMATION pi{};
    if (!CreateProcessW(nullptr, &command[0], nullptr, nullptr, FALSE, CREATE_NO_WINDOW, nullptr, nullptr, &si, &pi))
      return 1;
    HANDLE pipe = OpenRawPipe();
    if (pipe == INVALID_HANDLE_VALUE) return 1;
    const std::string word = Header(2, 0).substr(0, 4);
    ipc::PipeWriteExact(pipe, word.data(), 4, 5000);
    HANDLE copy = nullptr;
    DuplicateHandle(GetCurrentProcess(), pipe, pi.hProcess, &copy, 0, FALSE, DUPLICATE_SAME_ACCESS);
    CloseHandle(pipe);
    {
      std::ofstream f(handoff.c_str(), std::ios::binary | std::ios::trunc);
      f << reinterpret_cast<uintptr_t>(copy);
    }
    std::puts("HANDED");
    std::fflush(stdout);
    Sleep(INFINITE);
  }
  if (what == "take-over" && words.size() >= 4) {
    const DWORD parent = static_cast<DWORD>(std::stoul(words[1]));
    const std::wstring handoff = morvane::Utf8ToWide(words[2]);
    HANDLE parentProcess = OpenProcess(SYNCHRONIZE, FALSE, parent);
    std::string value;
    for (int i = 0; i < 3000 && value.empty(); ++i) {
      value = ReadWholeFile(handoff);
      if (value.empty()) Sleep(5);
    }
    if (value.empty()) return 1;
    DeleteFileW(handoff.c_str());
    // The request goes on only once the process that began it is gone.
    if (parentProcess) WaitForSingleObject(parentProcess, 60000);
    HANDLE pipe = reinterpret_cast<HANDLE>(static_cast<uintptr_t>(std::stoull(value)));
    const std::string payload = ipc::BuildStartPayload(ReadWholeFile(morvane::Utf8ToWide(words[3])), proxy);
    unsigned char length[4];
    ipc::EncodeU32(static_cast<uint32_t>(payload.size()), length);
    const std::string rest = std::string(reinterpret_cast<char*>(length), 4) + payload;
    std::string reply;
    const bool ok = ipc::PipeWriteExact(pipe, rest.data(), static_cast<unsigned long>(rest.size()), 5000) &&
                    ipc::PipeReadReply(pipe, &reply, 60000);
    CloseHandle(pipe);
    result = !ok ? "NOREPLY" : reply.compare(0, 4, "ERR:") == 0 ? "ERR " + reply.substr(4) : "OK " + reply;
    std::ofstream f(out.c_str(), std::ios::binary | std::ios::trunc);
    f << result << "\n";
    return result.compare(0, 2, "OK") == 0 ? 0 : 1;
  }
  if (what == "finish-word" && words.size() >= 3) {
    const DWORD parent = static_cast<DWORD>(std::stoul(words[1]));
    const std::wstring handoff = morvane::Utf8ToWide(words[2]);
    HANDLE parentProcess = OpenProcess(SYNCHRONIZE, FALSE, parent);
    std::string value;
    for (int i = 0; i < 3000 && value.empty(); ++i) {
      value = ReadWholeFile(handoff);
      if (value.empty()) Sleep(5);
    }
    if (value.empty()) return 1;
    if (parentProcess) WaitForSingleObject(parentProcess, 10000);
    HANDLE pipe = reinterpret_cast<HANDLE>(static_cast<uintptr_t>(std::stoull(value)));
    const std::string word = Header(1, 0).substr(3, 1);
    ipc::PipeWriteExact(pipe, word.data(), 1, 5000);
    DeleteFileW(handoff.c_str());
    Sleep(3000);
    return 0;
  }
  std::string payload;
  if (what == "drip-word" && words.size() >= 2) {
    result = DripWordRequest(static_cast<DWORD>(std::stoul(words[1])));
  } else if (what == "drip" && words.size() >= 3) {
    result = DripRequest(static_cast<uint32_t>(std::stoul(words[1])), static_cast<DWORD>(std::stoul(words[2])));
  } else if (what == "start") {
    if (words.size() < 2) return 2;
    payload = ReadWholeFile(morvane::Utf8ToWide(words[1]));
  }
  if (!result.empty()) {
    // served above
  } else if (raw) {
    uint32_t number = CommandNumber(what);
    if (what == "cmd" && words.size() >= 2) number = static_cast<uint32_t>(std::stoul(words[1]));
    result = RawRequest(number, what == "start" ? ipc::BuildStartPayload(payload, proxy) : std::string(),
                        payloadDelay, stall);
  } else {
    std::string error;
    bool ok = false;
    std::string text = "OK";
    if (what == "ping") {
      ok = ipc::VpnIpcClient::Ping(&error);
    } else if (what == "stop") {
      ok = ipc::VpnIpcClient::Stop(&error);
    } else if (what == "start") {
      ok = ipc::VpnIpcClient::Start(payload, proxy, &error);
    } else if (what == "status") {
      ipc::StatusPayload status;
      ok = ipc::VpnIpcClient::QueryStatus(&status, &error);
      if (ok) text = ipc::FormatStatusReply(status);
    } else {
      return 2;
    }
    result = ok ? text : "ERR " + error;
  }
  std::printf("%s\n", result.c_str());
  std::fflush(stdout);
  if (!out.empty()) {
    std::ofstream f(out.c_str(), std::ios::binary | std::ios::trunc);
    f << result << "\n";
  }
  if (stay) Sleep(INFINITE);
  return result.compare(0, 2, "OK") == 0 ? 0 : 1;
}
