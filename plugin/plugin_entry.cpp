// The library's exported registration entries and its load/unload hook.
#include <windows.h>

#include <flutter/plugin_registrar_windows.h>

#include "engine/common/exit_teardown.h"
#include "include/morvane_vless_windows/flutter_vless_plugin.h"
#include "plugin/flutter_vless_plugin.h"

void FlutterVlessPluginRegisterWithRegistrar(FlutterDesktopPluginRegistrarRef registrar) {
  morvane::plugin::FlutterVlessPlugin::RegisterWithRegistrar(
      flutter::PluginRegistrarManager::GetInstance()->GetRegistrar<flutter::PluginRegistrarWindows>(registrar));
}

void FlutterVlessPluginRegisterWithRegistrar(flutter::PluginRegistrar* registrar) {
  morvane::plugin::FlutterVlessPlugin::RegisterWithRegistrar(
      static_cast<flutter::PluginRegistrarWindows*>(registrar));
}

// The library's static objects are destroyed right after this call, under the
// loader lock: no thread or process may be started or waited for there. The
// plugin's destructor has already stopped the in-process engine, so the
// engine's exit-time objects just let go.
BOOL WINAPI DllMain(HINSTANCE, DWORD reason, LPVOID) {
  if (reason == DLL_PROCESS_DETACH) morvane::DisableExitTeardown();
  return TRUE;
}
