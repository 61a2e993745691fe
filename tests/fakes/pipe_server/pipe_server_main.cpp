// Service double for the client's tests. Registered as "MorvaneTunnel" with
// its behaviour in the service's command line:
//   --record <file>   appends "started pid=<n>" at every start and, per
//                     request, "request command=<n> payload=<hex>" followed by
//                     "wire <hex>": every byte the client sent, as it came
//   --mode normal     answers like the tunnel service (default)
//   --mode silent     reads the request and never answers
//   --mode nopipe     runs without ever creating the pipe
//   --mode dead-first creates no pipe in its first run, serves in later runs
// A start whose configuration begins with "#reply=" is answered with the rest
// of the configuration, unchanged. Two more cues, each answered "OK":
//   "#raw-next=<hex>"  the next request's reply is exactly these bytes, its
//                      length word included (nothing framed by the codec)
//   "#pause=<ms>"      after this request the instance stays disconnected,
//                      not listening, for <ms>, as during the real server's
//                      reject throttle
//   "#gap=<ms>"        after this request no pipe instance exists for <ms>,
//                      as while a server starts again
// Like the real server it keeps its one instance between connections.
#include <windows.h>

#include <cwchar>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include "ipc/pipe_framing.h"
#include "ipc/pipe_protocol.h"

namespace {

namespace ipc = morvane::ipc;

std::wstring g_record;
std::wstring g_mode = L"normal";
SERVICE_STATUS_HANDLE g_status_handle = nullptr;
HANDLE g_stop_event = nullptr;

struct Session {
  bool running = false;
  bool tunnel = false;
};
Session g_session;
std::string g_raw_next_reply;  // empty: answer normally
DWORD g_pause_after_ms = 0;
DWORD g_gap_after_ms = 0;

void Record(const std::string& line) {
  if (g_record.empty()) return;
  std::ofstream out(g_record.c_str(), std::ios::app | std::ios::binary);
  out << line << "\n";
}

int CountStarts() {
  if (g_record.empty()) return 0;
  std::ifstream in(g_record.c_str(), std::ios::binary);
  std::string line;
  int n = 0;
  while (std::getline(in, line)) n += line.rfind("started ", 0) == 0 ? 1 : 0;
  return n;
}

std::string Hex(const std::string& bytes) {
  static const char digits[] = "0123456789abcdef";
  std::string out;
  for (unsigned char c : bytes) {
    out.push_back(digits[c >> 4]);
    out.push_back(digits[c & 15]);
  }
  return out;
}

std::string Unhex(const std::string& hex) {
  auto nibble = [](char c) { return c <= '9' ? c - '0' : (c | 0x20) - 'a' + 10; };
  std::string out;
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2) {
    out.push_back(static_cast<char>(nibble(hex[i]) * 16 + nibble(hex[i + 1])));
  }
  return out;
}

// Little-endian, written out here so that the double shares no codec with the client.
std::uint32_t WireWord(const std::string& bytes) {
  const auto b = [&](int i) { return static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[i])); };
  return b(0) | (b(1) << 8) | (b(2) << 16) | (b(3) << 24);
}

std::string Dispatch(std::uint32_t command, const std::string& payload) {
  switch (command) {
    case 1:
      return "OK";
    case 2: {
      bool proxyOnly = false;
      std::string config;
      if (!ipc::ParseStartPayload(payload, &proxyOnly, &config)) return "ERR:Missing VPN config.";
      if (config.rfind("#reply=", 0) == 0) return config.substr(7);
      if (config.rfind("#raw-next=", 0) == 0) {
        g_raw_next_reply = Unhex(config.substr(10));
        return "OK";
      }
      if (config.rfind("#pause=", 0) == 0) {
        g_pause_after_ms = static_cast<DWORD>(std::stoul(config.substr(7)));
        return "OK";
      }
      if (config.rfind("#gap=", 0) == 0) {
        g_gap_after_ms = static_cast<DWORD>(std::stoul(config.substr(5)));
        return "OK";
      }
      std::size_t first = config.find_first_not_of(" \t\r\n");
      if (first == std::string::npos || (config[first] != '{' && config[first] != '[')) {
        return "ERR:Invalid VPN configuration. The server config could not be parsed.";
      }
      g_session.running = true;
      g_session.tunnel = proxyOnly;
      return "OK";
    }
    case 3:
      g_session = Session{};
      return "OK";
    case 4: {
      ipc::StatusPayload s;
      s.running = g_session.running;
      s.tunnel = g_session.tunnel;
      s.up = g_session.running ? 1234 : 0;
      s.down = g_session.running ? 5678 : 0;
      return ipc::FormatStatusReply(s);
    }
    default:
      return "ERR:Unknown command.";
  }
}

// Holds a connection open without answering until the client leaves or a stop comes.
void HoldSilently(HANDLE pipe) {
  OVERLAPPED ov{};
  ov.hEvent = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  char byte = 0;
  DWORD got = 0;
  if (!ReadFile(pipe, &byte, 1, &got, &ov) && GetLastError() == ERROR_IO_PENDING) {
    HANDLE waits[2] = {ov.hEvent, g_stop_event};
    if (WaitForMultipleObjects(2, waits, FALSE, INFINITE) != WAIT_OBJECT_0) CancelIoEx(pipe, &ov);
    GetOverlappedResult(pipe, &ov, &got, TRUE);
  }
  CloseHandle(ov.hEvent);
}

bool ReadBytes(HANDLE pipe, std::string* out, std::size_t size, const ipc::PipeDeadline& deadline) {
  std::string bytes(size, '\0');
  if (size > 0 && !ipc::PipeReadExactBy(pipe, &bytes[0], static_cast<unsigned long>(size), deadline)) {
    return false;
  }
  *out += bytes;
  return true;
}

bool WriteReply(HANDLE pipe, const std::string& wire) {
  return ipc::PipeWriteExact(pipe, wire.data(), static_cast<DWORD>(wire.size()), ipc::kServerTransferTimeoutMs);
}

void HandleClient(HANDLE pipe) {
  // The tunnel service's limits, from the connect.
  const ipc::PipeDeadline word = ipc::PipeDeadlineFromNow(ipc::kServerCommandTimeoutMs);
  const ipc::PipeDeadline request = ipc::PipeDeadlineFromNow(ipc::kServerRequestTimeoutMs);
  std::string wire;
  if (ReadBytes(pipe, &wire, 4, word) && ReadBytes(pipe, &wire, 4, request) &&
      WireWord(wire.substr(4)) <= ipc::kMaxMessageLength &&
      ReadBytes(pipe, &wire, WireWord(wire.substr(4)), request)) {
    const std::uint32_t command = WireWord(wire);
    const std::string payload = wire.substr(8);
    Record("request command=" + std::to_string(command) + " payload=" + Hex(payload));
    Record("wire " + Hex(wire));
    if (g_mode == L"silent") {
      HoldSilently(pipe);
    } else if (!g_raw_next_reply.empty()) {
      WriteReply(pipe, g_raw_next_reply);
      g_raw_next_reply.clear();
      FlushFileBuffers(pipe);
    } else {
      // Length and text in two writes, as the tunnel service sends them.
      const std::string reply = Dispatch(command, payload);
      unsigned char length[4];
      ipc::EncodeU32(static_cast<std::uint32_t>(reply.size()), length);
      if (WriteReply(pipe, std::string(reinterpret_cast<const char*>(length), 4)) && !reply.empty()) {
        WriteReply(pipe, reply);
      }
      FlushFileBuffers(pipe);
    }
  }
  DisconnectNamedPipe(pipe);
  if (g_pause_after_ms > 0) {
    WaitForSingleObject(g_stop_event, g_pause_after_ms);
    g_pause_after_ms = 0;
  }
}

HANDLE CreateInstance() {
  return CreateNamedPipeW(ipc::kPipeName, PIPE_ACCESS_DUPLEX | FILE_FLAG_FIRST_PIPE_INSTANCE | FILE_FLAG_OVERLAPPED,
                          0, 1, 0x100000, 0x100000, 0, nullptr);
}

void ServePipe() {
  HANDLE pipe = INVALID_HANDLE_VALUE;
  HANDLE event = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  while (WaitForSingleObject(g_stop_event, 0) == WAIT_TIMEOUT) {
    if (g_gap_after_ms > 0 && pipe != INVALID_HANDLE_VALUE) {
      CloseHandle(pipe);
      pipe = INVALID_HANDLE_VALUE;
      WaitForSingleObject(g_stop_event, g_gap_after_ms);
      g_gap_after_ms = 0;
      continue;
    }
    if (pipe == INVALID_HANDLE_VALUE) {
      pipe = CreateInstance();
      if (pipe == INVALID_HANDLE_VALUE) {
        Record("create-pipe failed err=" + std::to_string(GetLastError()));
        WaitForSingleObject(g_stop_event, 100);
        continue;
      }
    }
    OVERLAPPED ov{};
    ov.hEvent = event;
    ResetEvent(event);
    bool connected = ConnectNamedPipe(pipe, &ov) != FALSE;
    if (!connected) {
      DWORD err = GetLastError();
      if (err == ERROR_PIPE_CONNECTED) {
        connected = true;
      } else if (err == ERROR_IO_PENDING) {
        HANDLE waits[2] = {ov.hEvent, g_stop_event};
        DWORD w = WaitForMultipleObjects(2, waits, FALSE, INFINITE);
        DWORD ignored = 0;
        if (w == WAIT_OBJECT_0) {
          connected = GetOverlappedResult(pipe, &ov, &ignored, FALSE) != FALSE;
        } else {
          CancelIoEx(pipe, &ov);
          GetOverlappedResult(pipe, &ov, &ignored, TRUE);
        }
      }
    }
    if (connected) {
      HandleClient(pipe);
    } else {
      DisconnectNamedPipe(pipe);
      WaitForSingleObject(g_stop_event, 10);
    }
  }
  if (pipe != INVALID_HANDLE_VALUE) CloseHandle(pipe);
  CloseHandle(event);
}

void Report(DWORD state) {
  SERVICE_STATUS s{};
  s.dwServiceType = SERVICE_WIN32_OWN_PROCESS;
  s.dwCurrentState = state;
  s.dwControlsAccepted = state == SERVICE_RUNNING ? SERVICE_ACCEPT_STOP : 0;
  SetServiceStatus(g_status_handle, &s);
}

DWORD WINAPI ControlHandler(DWORD control, DWORD, void*, void*) {
  if (control == SERVICE_CONTROL_STOP || control == SERVICE_CONTROL_SHUTDOWN) {
    Report(SERVICE_STOP_PENDING);
    SetEvent(g_stop_event);
  }
  return NO_ERROR;
}

void WINAPI ServiceMain(DWORD, wchar_t**) {
  g_status_handle = RegisterServiceCtrlHandlerExW(ipc::kServiceName, ControlHandler, nullptr);
  if (!g_status_handle) return;
  g_stop_event = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  const bool servePipe = g_mode != L"nopipe" && !(g_mode == L"dead-first" && CountStarts() == 0);
  Record("started pid=" + std::to_string(GetCurrentProcessId()));
  Report(SERVICE_RUNNING);
  try {
    if (servePipe) {
      std::thread server(ServePipe);
      server.join();
    } else {
      WaitForSingleObject(g_stop_event, INFINITE);
    }
  } catch (...) {
  }
  Report(SERVICE_STOPPED);
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
  for (int i = 1; i + 1 < argc; i += 2) {
    if (std::wcscmp(argv[i], L"--record") == 0) g_record = argv[i + 1];
    if (std::wcscmp(argv[i], L"--mode") == 0) g_mode = argv[i + 1];
  }
  wchar_t name[] = L"MorvaneTunnel";
  SERVICE_TABLE_ENTRYW table[] = {{name, ServiceMain}, {nullptr, nullptr}};
  return StartServiceCtrlDispatcherW(table) ? 0 : static_cast<int>(GetLastError());
}
