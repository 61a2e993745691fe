// Squats "\\.\pipe\MorvaneTunnel": serves every connection by counting the
// bytes the client sends within a second, then drops it. Runs until killed.
//   --record <file>  gets "ready" once the pipe exists, then one
//                    "connection bytes=<n>" line per connection
//   --every <ms>     the pause between two tries to create the pipe (50)
#include <windows.h>

#include <cwchar>
#include <fstream>
#include <string>

namespace {

std::wstring g_record;
DWORD g_every_ms = 50;

void Record(const std::string& line) {
  std::ofstream out(g_record.c_str(), std::ios::app | std::ios::binary);
  out << line << "\n";
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
  for (int i = 1; i + 1 < argc; i += 2) {
    if (std::wcscmp(argv[i], L"--record") == 0) g_record = argv[i + 1];
    if (std::wcscmp(argv[i], L"--every") == 0) g_every_ms = static_cast<DWORD>(std::wcstoul(argv[i + 1], nullptr, 10));
  }
  // A spare instance always listens, so a client never finds the name unserved.
  auto listen = [] {
    for (;;) {
      HANDLE pipe = CreateNamedPipeW(L"\\\\.\\pipe\\MorvaneTunnel", PIPE_ACCESS_DUPLEX, 0,
                                     PIPE_UNLIMITED_INSTANCES, 0x10000, 0x10000, 0, nullptr);
      if (pipe != INVALID_HANDLE_VALUE) return pipe;
      Sleep(g_every_ms);
    }
  };
  HANDLE pipe = listen();
  Record("ready");
  for (;;) {
    // ERROR_NO_DATA: a client came and already closed its end while the
    // previous connection was being served; what it wrote is still readable.
    const bool connected = ConnectNamedPipe(pipe, nullptr) || GetLastError() == ERROR_PIPE_CONNECTED ||
                           GetLastError() == ERROR_NO_DATA;
    HANDLE next = listen();
    if (connected) {
      DWORD total = 0;
      for (int i = 0; i < 20; ++i) {
        DWORD avail = 0;
        if (!PeekNamedPipe(pipe, nullptr, 0, nullptr, &avail, nullptr)) {
          // The client is gone: take what it left, without waiting.
          char buf[4096];
          DWORD got = 0;
          while (ReadFile(pipe, buf, sizeof(buf), &got, nullptr) && got > 0) total += got;
          break;
        }
        if (avail > 0) {
          char buf[4096];
          DWORD got = 0;
          if (!ReadFile(pipe, buf, sizeof(buf), &got, nullptr)) break;
          total += got;
        } else {
          Sleep(50);
        }
      }
      Record("connection bytes=" + std::to_string(total));
      DisconnectNamedPipe(pipe);
    }
    CloseHandle(pipe);
    pipe = next;
  }
}
