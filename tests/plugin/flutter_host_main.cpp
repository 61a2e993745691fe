// flutter_host.exe: plays the Flutter engine for the plugin library.
//
//   flutter_host.exe PLUGIN.dll SCRIPT [--no-view] [--outcomes FILE]
//
// Laid out as Flutter's Windows runner: a real top-level window with a
// message loop on the main (platform) thread, whose procedure offers its
// messages to FlutterDesktopViewControllerHandleTopLevelWindowProc first; the
// engine double's view controller, whose view is a separate window with its
// own procedure, put into the top-level window (SetParent) only after the
// plugin is registered; the plugin loaded with LoadLibrary and registered
// through its exported entry; and at the end the registrar destroyed (the
// plugin's destructor) before the host exits. With --no-view the engine is
// headless: no view and no top-level window messages for the plugins.
//
// Script steps, one a line (blank lines and lines starting with # skipped):
//   call METHOD [JSON]     a call on "flutter_vless" (no JSON: no arguments)
//   listen | cancel        the status stream's calls on "flutter_vless/status"
//   sleep MS               run the message loop for MS milliseconds
//   wait-event STATE MS    until an event list whose sixth field is STATE
//   wait-reply METHOD MS   until no call of METHOD is left unanswered
//   touch PATH             create the empty file PATH (relative to the host's folder)
//   wait-file MS PATH      until the file PATH exists (the test's cue; it may
//                          act on the machine meanwhile)
//   messenger off | on     the engine's messenger reports itself unavailable,
//                          or available again; a message sent while it is
//                          off is a fault
//   destroy                engine shutdown: the plugin is destroyed
//   exit-process CODE      ExitProcess at once, as Dart's exit() does: no
//                          engine shutdown, no plugin destructor
//   quit                   end the script
// The host's own lines (below) go to the standard output, mixed with what
// the plugin, the engine and their children print there, and with
// --outcomes also to FILE, alone and each in one write, so that a reader
// of FILE never sees one of them split by another program's line.
// Outcome lines, each ending in " thread=platform" or " thread=other":
//   reply METHOD success JSON | reply METHOD error CODE MESSAGE |
//   reply METHOD notimplemented | event JSON (followed by " at=MS", the
//   milliseconds since the host started, when the event arrived)
// and "fault ..." lines for what the real engine does not allow: a second
// answer to a call, an answer or message after shutdown or while the
// messenger is unavailable, a call unanswered at quit, a message sent off
// the platform thread outside the messenger lock, a window handle asked of
// a null view. Other lines: "registered",
// "destroyed", "posted-quit" (the plugin ended the message loop), "dropped
// METHOD" (pending when the engine shut down), "timeout STEP", "exit".
//
//   flutter_host.exe --elevated   (the plugin's elevated relaunch) records
//   its command line in elevated_relaunch.txt beside the program and exits.
#include <windows.h>

#include <flutter/method_call.h>
#include <flutter/method_result.h>
#include <flutter/standard_method_codec.h>

#include "flutter_engine_double.h"

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <map>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include "tests/plugin/json_value.h"

namespace {

constexpr char kMethodChannel[] = "flutter_vless";
constexpr char kStatusChannel[] = "flutter_vless/status";
// The decorated name of the entry that takes the engine's registrar.
constexpr char kRegisterEntry[] = "_Z39FlutterVlessPluginRegisterWithRegistrarP29FlutterDesktopPluginRegistrar";

std::string Narrow(const std::wstring& w) {
  if (w.empty()) return {};
  int n = WideCharToMultiByte(CP_UTF8, 0, w.data(), static_cast<int>(w.size()), nullptr, 0, nullptr, nullptr);
  std::string s(n, '\0');
  WideCharToMultiByte(CP_UTF8, 0, w.data(), static_cast<int>(w.size()), s.data(), n, nullptr, nullptr);
  return s;
}

HANDLE g_outcomes = INVALID_HANDLE_VALUE;
std::mutex g_out_mutex;

// Answers and events may arrive on other threads (inside the messenger lock).
void Out(const std::string& line) {
  std::lock_guard<std::mutex> lock(g_out_mutex);
  const std::string whole = line + "\n";
  std::cout << whole << std::flush;
  if (g_outcomes != INVALID_HANDLE_VALUE) {
    DWORD written = 0;
    WriteFile(g_outcomes, whole.data(), static_cast<DWORD>(whole.size()), &written, nullptr);
  }
}

const char* Thread(bool platform) { return platform ? " thread=platform" : " thread=other"; }

// Turns one decoded reply envelope into the outcome text.
class RecordingResult : public flutter::MethodResult<flutter::EncodableValue> {
 public:
  std::string text;

 protected:
  void SuccessInternal(const flutter::EncodableValue* result) override {
    text = "success " + (result ? hosttest::ToJson(*result) : std::string("null"));
  }
  void ErrorInternal(const std::string& code, const std::string& message,
                     const flutter::EncodableValue*) override {
    text = "error " + code + " " + message;
  }
  void NotImplementedInternal() override { text = "notimplemented"; }
};

struct Host {
  std::map<uint64_t, std::string> pending;  // call id -> method
  std::map<std::string, int> events_by_state;
  int events = 0;
  bool destroyed = false;
  bool quit_posted = false;
};

Host g_host;
// Answers and events may come on another thread: g_host is used under it.
std::recursive_mutex g_host_mutex;
FlutterDesktopViewControllerRef g_controller = nullptr;
const auto g_started = std::chrono::steady_clock::now();

std::string SinceStart() {
  return " at=" + std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(
                                     std::chrono::steady_clock::now() - g_started)
                                     .count());
}

const flutter::StandardMethodCodec& Codec() { return flutter::StandardMethodCodec::GetInstance(); }

// The engine double reports a message sent off the platform thread without
// the messenger lock as a fault of its own.
void OnSend(const char* channel, const uint8_t* data, size_t size, bool platform, void*) {
  std::lock_guard<std::recursive_mutex> lock(g_host_mutex);
  if (std::string(channel) != kStatusChannel) {
    Out(std::string("message ") + channel + Thread(platform));
    return;
  }
  if (size == 0) {
    Out(std::string("end-of-stream") + Thread(platform));
    return;
  }
  RecordingResult r;
  if (!Codec().DecodeAndProcessResponseEnvelope(data, size, &r)) {
    Out(std::string("fault undecodable event") + Thread(platform));
    return;
  }
  if (r.text.rfind("success ", 0) == 0) {
    std::string json = r.text.substr(8);
    Out("event " + json + Thread(platform) + SinceStart());
    ++g_host.events;
    auto list = hosttest::ParseJson(json);
    if (list) {
      if (auto* items = std::get_if<flutter::EncodableList>(&*list); items && items->size() == 6)
        if (auto* state = std::get_if<std::string>(&(*items)[5])) ++g_host.events_by_state[*state];
    }
  } else {
    Out("event-" + r.text + Thread(platform));
  }
}

void OnResponse(uint64_t id, const uint8_t* data, size_t size, bool platform, void*) {
  std::lock_guard<std::recursive_mutex> lock(g_host_mutex);
  auto it = g_host.pending.find(id);
  std::string method = it == g_host.pending.end() ? "call" + std::to_string(id) : it->second;
  if (it != g_host.pending.end()) g_host.pending.erase(it);
  RecordingResult r;
  if (size == 0) {
    r.text = "notimplemented";
  } else if (!Codec().DecodeAndProcessResponseEnvelope(data, size, &r)) {
    Out("fault undecodable answer to " + method + Thread(platform));
    return;
  }
  Out("reply " + method + " " + r.text + Thread(platform));
}

void OnFault(const char* text, void*) { Out(std::string("fault ") + text); }

LRESULT CALLBACK WindowProc(HWND hwnd, UINT message, WPARAM wparam, LPARAM lparam) {
  LRESULT result = 0;
  if (g_controller &&
      FlutterDesktopViewControllerHandleTopLevelWindowProc(g_controller, hwnd, message, wparam, lparam, &result))
    return result;
  return DefWindowProcW(hwnd, message, wparam, lparam);
}

// Runs the message loop until `done` holds or `ms` pass; false on timeout.
bool Pump(int ms, const std::function<bool()>& done) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  for (;;) {
    MSG msg;
    while (PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE)) {
      if (msg.message == WM_QUIT) {
        if (!g_host.quit_posted) Out("posted-quit thread=platform");
        g_host.quit_posted = true;
        return true;
      }
      TranslateMessage(&msg);
      DispatchMessageW(&msg);
    }
    if (done && done()) return true;
    auto now = std::chrono::steady_clock::now();
    if (now >= deadline) return !done;
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now).count();
    MsgWaitForMultipleObjects(0, nullptr, FALSE, static_cast<DWORD>(left < 20 ? left : 20), QS_ALLINPUT);
  }
}

void Deliver(const char* channel, const std::string& method, std::unique_ptr<flutter::EncodableValue> args) {
  flutter::MethodCall<flutter::EncodableValue> call(method, std::move(args));
  std::unique_ptr<std::vector<uint8_t>> bytes = Codec().EncodeMethodCall(call);
  // The id is known only once Deliver returns, and the answer may come inside
  // it: the next id is registered beforehand.
  static uint64_t next_id = 1;
  uint64_t expected = next_id;
  {
    std::lock_guard<std::recursive_mutex> lock(g_host_mutex);
    g_host.pending[expected] = method;
  }
  uint64_t id = FlutterTestEngineDeliver(channel, bytes->data(), bytes->size());
  std::lock_guard<std::recursive_mutex> lock(g_host_mutex);
  next_id = id + 1;
  if (id != expected) {
    auto it = g_host.pending.find(expected);
    if (it != g_host.pending.end()) {
      g_host.pending.erase(it);
      g_host.pending[id] = method;
    }
  }
}

bool PendingFor(const std::string& method) {
  std::lock_guard<std::recursive_mutex> lock(g_host_mutex);
  for (const auto& p : g_host.pending)
    if (p.second == method) return true;
  return false;
}

int ElevatedRelaunch() {
  wchar_t path[MAX_PATH] = {};
  GetModuleFileNameW(nullptr, path, MAX_PATH);
  std::wstring folder(path);
  folder = folder.substr(0, folder.find_last_of(L'\\'));
  std::ofstream f(std::filesystem::path(folder + L"\\elevated_relaunch.txt"), std::ios::binary);
  f << Narrow(GetCommandLineW()) << "\n";
  return 0;
}

int RunScript(const std::vector<std::string>& lines) {
  for (const std::string& raw : lines) {
    if (g_host.quit_posted) break;
    std::string line = raw;
    while (!line.empty() && (line.back() == '\r' || line.back() == ' ')) line.pop_back();
    if (line.empty() || line[0] == '#') continue;
    std::istringstream in(line);
    std::string step;
    in >> step;
    if (step == "call") {
      std::string method;
      in >> method;
      std::string rest;
      std::getline(in, rest);
      size_t first = rest.find_first_not_of(' ');
      std::unique_ptr<flutter::EncodableValue> args;
      if (first != std::string::npos) {
        auto parsed = hosttest::ParseJson(rest.substr(first));
        if (!parsed) {
          Out("error bad JSON: " + rest);
          return 2;
        }
        args = std::make_unique<flutter::EncodableValue>(*parsed);
      }
      Deliver(kMethodChannel, method, std::move(args));
    } else if (step == "listen" || step == "cancel") {
      Deliver(kStatusChannel, step, nullptr);
    } else if (step == "sleep") {
      int ms = 0;
      in >> ms;
      Pump(ms, nullptr);
    } else if (step == "wait-event") {
      std::string state;
      int ms = 0;
      in >> state >> ms;
      auto seenOf = [&] {
        std::lock_guard<std::recursive_mutex> lock(g_host_mutex);
        return g_host.events_by_state[state];
      };
      int seen = seenOf();
      if (!Pump(ms, [&] { return seenOf() > seen; }) && !g_host.quit_posted)
        Out("timeout " + line);
    } else if (step == "wait-reply") {
      std::string method;
      int ms = 0;
      in >> method >> ms;
      if (!Pump(ms, [&] { return !PendingFor(method); }) && !g_host.quit_posted) Out("timeout " + line);
    } else if (step == "wait-file") {
      int ms = 0;
      in >> ms;
      std::string path;
      std::getline(in, path);
      path.erase(0, path.find_first_not_of(' '));
      const std::filesystem::path cue = std::filesystem::u8path(path);
      if (!Pump(ms, [&] {
            std::error_code ec;
            return std::filesystem::exists(cue, ec);
          }) &&
          !g_host.quit_posted)
        Out("timeout " + line);
    } else if (step == "touch") {
      std::string path;
      std::getline(in, path);
      path.erase(0, path.find_first_not_of(' '));
      std::ofstream(std::filesystem::u8path(path), std::ios::binary | std::ios::app);
    } else if (step == "messenger") {
      std::string mode;
      in >> mode;
      if (mode != "on" && mode != "off") {
        Out("error unknown step: " + line);
        return 2;
      }
      FlutterTestEngineSetMessengerAvailable(mode == "on");
    } else if (step == "destroy") {
      {
        std::lock_guard<std::recursive_mutex> lock(g_host_mutex);
        for (const auto& p : g_host.pending) Out("dropped " + p.second);
        g_host.pending.clear();
      }
      FlutterTestEngineDestroyRegistrar();
      g_host.destroyed = true;
      Out("destroyed");
    } else if (step == "exit-process") {
      unsigned code = 0;
      in >> code;
      Out("exit-process");
      std::cout.flush();
      ExitProcess(code);
    } else if (step == "quit") {
      break;
    } else {
      Out("error unknown step: " + line);
      return 2;
    }
  }
  return 0;
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
  if (argc >= 2 && std::wstring(argv[1]) == L"--elevated") return ElevatedRelaunch();
  if (argc < 3) {
    std::cerr << "usage: flutter_host.exe PLUGIN.dll SCRIPT [--no-view] [--outcomes FILE]" << std::endl;
    return 2;
  }
  bool withView = true;
  for (int i = 3; i < argc; ++i) {
    std::wstring arg = argv[i];
    if (arg == L"--no-view") {
      withView = false;
    } else if (arg == L"--outcomes" && i + 1 < argc) {
      // Not inherited: the plugin's children never write to it.
      g_outcomes = CreateFileW(argv[++i], GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                               nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
      if (g_outcomes == INVALID_HANDLE_VALUE) {
        std::cerr << "cannot create the outcome file: " << GetLastError() << std::endl;
        return 2;
      }
    } else {
      std::cerr << "unknown argument: " << Narrow(arg) << std::endl;
      return 2;
    }
  }

  std::ifstream scriptFile(argv[2], std::ios::binary);
  if (!scriptFile) {
    std::cerr << "cannot read the script" << std::endl;
    return 2;
  }
  std::vector<std::string> lines;
  for (std::string l; std::getline(scriptFile, l);) lines.push_back(l);

  WNDCLASSEXW wc{};
  wc.cbSize = sizeof(wc);
  wc.lpfnWndProc = WindowProc;
  wc.hInstance = GetModuleHandleW(nullptr);
  wc.lpszClassName = L"MorvaneFlutterTestHost";
  RegisterClassExW(&wc);
  HWND window = CreateWindowExW(0, wc.lpszClassName, L"flutter_host", WS_OVERLAPPEDWINDOW, CW_USEDEFAULT,
                                CW_USEDEFAULT, 400, 300, nullptr, nullptr, wc.hInstance, nullptr);
  if (!window) {
    std::cerr << "cannot create the window: " << GetLastError() << std::endl;
    return 2;
  }

  FlutterTestEngineCallbacks callbacks{OnSend, OnResponse, OnFault, nullptr};
  FlutterDesktopPluginRegistrarRef registrar = nullptr;
  if (withView) {
    g_controller = FlutterTestEngineCreateViewController(&callbacks);
    if (!g_controller) {
      std::cerr << "cannot create the view controller: " << GetLastError() << std::endl;
      return 2;
    }
    registrar = FlutterDesktopEngineGetPluginRegistrar(FlutterDesktopViewControllerGetEngine(g_controller),
                                                       "FlutterVlessPlugin");
  } else {
    registrar = FlutterTestEngineCreateRegistrar(nullptr, &callbacks);
  }

  HMODULE plugin = LoadLibraryW(argv[1]);
  if (!plugin) {
    std::cerr << "cannot load the plugin: " << GetLastError() << std::endl;
    return 2;
  }
  using Register = void (*)(FlutterDesktopPluginRegistrarRef);
  auto entry = reinterpret_cast<Register>(reinterpret_cast<void*>(GetProcAddress(plugin, kRegisterEntry)));
  if (!entry) {
    std::cerr << "the plugin exports no registration entry" << std::endl;
    return 2;
  }
  entry(registrar);
  if (g_controller) {
    // The runner's child content: the view moves into the top-level window.
    HWND view = FlutterDesktopViewGetHWND(FlutterDesktopViewControllerGetView(g_controller));
    if (!view || !SetParent(view, window)) {
      std::cerr << "cannot put the view into the window: " << GetLastError() << std::endl;
      return 2;
    }
    RECT frame{};
    GetClientRect(window, &frame);
    MoveWindow(view, frame.left, frame.top, frame.right - frame.left, frame.bottom - frame.top, TRUE);
  }
  Out("registered");

  int rc = RunScript(lines);

  {
    std::lock_guard<std::recursive_mutex> lock(g_host_mutex);
    for (const auto& p : g_host.pending) Out("fault unanswered " + p.second + " at quit");
    g_host.pending.clear();
  }
  if (!g_host.destroyed) {
    FlutterTestEngineDestroyRegistrar();
    Out("destroyed");
  }
  g_controller = nullptr;
  // Late answers and events of the destroyed plugin show up as faults.
  Pump(300, nullptr);
  DestroyWindow(window);
  Out("exit");
  return rc;
}
