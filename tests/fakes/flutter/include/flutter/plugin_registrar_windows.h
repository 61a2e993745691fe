// The Windows registrar: the view and top-level window-procedure delegates
// (stand-in).
#pragma once

#include <windows.h>

#include <flutter_windows.h>

#include <functional>
#include <map>
#include <memory>
#include <optional>

#include "flutter_view.h"
#include "plugin_registrar.h"

namespace flutter {

// A delegate answers a top-level window message with a value, or with none
// to leave it to the next delegate and the window.
using WindowProcDelegate = std::function<std::optional<LRESULT>(HWND hwnd, UINT message,
                                                                WPARAM wparam, LPARAM lparam)>;

class PluginRegistrarWindows : public PluginRegistrar {
 public:
  explicit PluginRegistrarWindows(FlutterDesktopPluginRegistrarRef core_registrar)
      : PluginRegistrar(core_registrar) {
    // As the wrapper releases that always wrap the implicit view do: a
    // headless engine's registrar still has a view object, over no view.
    view_ = std::make_unique<FlutterView>(FlutterDesktopPluginRegistrarGetView(core_registrar));
  }

  ~PluginRegistrarWindows() override {
    // Plugins may unregister their delegates while they are destroyed.
    ClearPlugins();
  }

  PluginRegistrarWindows(const PluginRegistrarWindows&) = delete;
  PluginRegistrarWindows& operator=(const PluginRegistrarWindows&) = delete;

  // Never null here, even without a view.
  FlutterView* GetView() { return view_.get(); }

  // Returns the delegate's id, for unregistering it.
  int RegisterTopLevelWindowProcDelegate(WindowProcDelegate delegate) {
    if (window_proc_delegates_.empty())
      FlutterDesktopPluginRegistrarRegisterTopLevelWindowProcDelegate(
          registrar(), PluginRegistrarWindows::OnTopLevelWindowProc, this);
    int id = next_window_proc_id_++;
    window_proc_delegates_[id] = std::move(delegate);
    return id;
  }

  void UnregisterTopLevelWindowProcDelegate(int proc_id) {
    window_proc_delegates_.erase(proc_id);
    if (window_proc_delegates_.empty())
      FlutterDesktopPluginRegistrarUnregisterTopLevelWindowProcDelegate(
          registrar(), PluginRegistrarWindows::OnTopLevelWindowProc);
  }

 private:
  static bool OnTopLevelWindowProc(HWND hwnd, UINT message, WPARAM wparam, LPARAM lparam,
                                   void* user_data, LRESULT* result) {
    auto* self = static_cast<PluginRegistrarWindows*>(user_data);
    std::optional<LRESULT> answer;
    for (const auto& entry : self->window_proc_delegates_) {
      answer = entry.second(hwnd, message, wparam, lparam);
      if (answer) break;
    }
    if (answer && result) *result = *answer;
    return answer.has_value();
  }

  std::unique_ptr<FlutterView> view_;
  std::map<int, WindowProcDelegate> window_proc_delegates_;
  int next_window_proc_id_ = 1;
};

}  // namespace flutter
