// The application's runner, cut down to what concerns plugins: a top-level
// window with the view as its child (put there after the plugins are
// registered, as Flutter's runner does), the generated registrant, one
// method call on "flutter_vless" answered, and the engine shut down.
// Prints "reply <method> <outcome>" and exits 0 when the call was answered
// with success on the platform thread.
#include <windows.h>

#include <flutter/encodable_value.h>
#include <flutter/method_call.h>
#include <flutter/method_result.h>
#include <flutter/plugin_registry.h>
#include <flutter/standard_method_codec.h>

#include <chrono>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "flutter/generated_plugin_registrant.h"
#include "flutter_engine_double.h"

namespace {

constexpr char kMethod[] = "isProcessElevated";

struct Outcome {
  bool answered = false;
  bool on_platform_thread = false;
  std::string text;
  std::vector<std::string> faults;
  std::vector<std::string> names;
};
Outcome g_outcome;

class TextResult : public flutter::MethodResult<flutter::EncodableValue> {
 public:
  std::string text;

 protected:
  void SuccessInternal(const flutter::EncodableValue* result) override {
    const bool* flag = result ? std::get_if<bool>(result) : nullptr;
    text = flag ? (*flag ? "success true" : "success false") : "success other";
  }
  void ErrorInternal(const std::string& code, const std::string& message,
                     const flutter::EncodableValue*) override {
    text = "error " + code + " " + message;
  }
  void NotImplementedInternal() override { text = "notimplemented"; }
};

void OnSend(const char*, const uint8_t*, size_t, bool, void*) {}

void OnResponse(uint64_t, const uint8_t* data, size_t size, bool platform, void*) {
  TextResult r;
  if (size == 0) {
    r.text = "notimplemented";
  } else if (!flutter::StandardMethodCodec::GetInstance().DecodeAndProcessResponseEnvelope(data, size,
                                                                                          &r)) {
    r.text = "undecodable";
  }
  g_outcome.answered = true;
  g_outcome.on_platform_thread = platform;
  g_outcome.text = r.text;
}

void OnFault(const char* text, void*) { g_outcome.faults.push_back(text); }

// The engine as the registrant sees it.
class Engine : public flutter::PluginRegistry {
 public:
  explicit Engine(FlutterDesktopPluginRegistrarRef registrar) : registrar_(registrar) {}
  FlutterDesktopPluginRegistrarRef GetRegistrarForPlugin(const std::string& plugin_name) override {
    g_outcome.names.push_back(plugin_name);
    return registrar_;
  }

 private:
  FlutterDesktopPluginRegistrarRef registrar_;
};

LRESULT CALLBACK TopLevelProc(HWND hwnd, UINT message, WPARAM wparam, LPARAM lparam) {
  LRESULT result = 0;
  if (FlutterTestEngineTopLevelWindowProc(hwnd, message, wparam, lparam, &result)) return result;
  return DefWindowProcW(hwnd, message, wparam, lparam);
}

HWND MakeWindow(const wchar_t* cls, WNDPROC proc, DWORD style, HWND parent) {
  WNDCLASSEXW wc{};
  wc.cbSize = sizeof(wc);
  wc.lpfnWndProc = proc;
  wc.hInstance = GetModuleHandleW(nullptr);
  wc.lpszClassName = cls;
  RegisterClassExW(&wc);
  return CreateWindowExW(0, cls, cls, style, CW_USEDEFAULT, CW_USEDEFAULT, 400, 300, parent,
                         nullptr, wc.hInstance, nullptr);
}

void PumpUntilAnswered(int ms) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  while (!g_outcome.answered && std::chrono::steady_clock::now() < deadline) {
    MSG msg;
    while (PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE)) {
      TranslateMessage(&msg);
      DispatchMessageW(&msg);
    }
    MsgWaitForMultipleObjects(0, nullptr, FALSE, 20, QS_ALLINPUT);
  }
}

}  // namespace

int wmain() {
  HWND top = MakeWindow(L"MorVaneMockTopLevel", TopLevelProc, WS_OVERLAPPEDWINDOW, nullptr);
  HWND view = MakeWindow(L"MorVaneMockView", DefWindowProcW, WS_OVERLAPPEDWINDOW, nullptr);
  if (!top || !view) {
    std::printf("cannot create the windows: %lu\n", GetLastError());
    return 2;
  }
  FlutterTestEngineCallbacks callbacks{OnSend, OnResponse, OnFault, nullptr};
  Engine engine(FlutterTestEngineCreateRegistrar(view, &callbacks));
  RegisterPlugins(&engine);
  SetParent(view, top);
  SetWindowLongPtrW(view, GWL_STYLE, WS_CHILD | WS_VISIBLE);

  flutter::MethodCall<flutter::EncodableValue> call(kMethod, nullptr);
  std::unique_ptr<std::vector<uint8_t>> bytes =
      flutter::StandardMethodCodec::GetInstance().EncodeMethodCall(call);
  FlutterTestEngineDeliver("flutter_vless", bytes->data(), bytes->size());
  PumpUntilAnswered(10000);

  FlutterTestEngineDestroyRegistrar();
  DestroyWindow(top);

  for (const std::string& name : g_outcome.names) std::printf("registrar %s\n", name.c_str());
  for (const std::string& fault : g_outcome.faults) std::printf("fault %s\n", fault.c_str());
  if (!g_outcome.answered) {
    std::printf("unanswered %s\n", kMethod);
    return 1;
  }
  std::printf("reply %s %s thread=%s\n", kMethod, g_outcome.text.c_str(),
              g_outcome.on_platform_thread ? "platform" : "other");
  bool ok = g_outcome.text.rfind("success", 0) == 0 && g_outcome.on_platform_thread &&
            g_outcome.faults.empty() && g_outcome.names.size() == 1 &&
            g_outcome.names[0] == "FlutterVlessPlugin";
  std::fflush(stdout);
  return ok ? 0 : 1;
}
