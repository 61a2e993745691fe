// Registration entry of the Morvane VPN plugin library for the Flutter
// Windows host. Both overloads have C++ linkage (decorated names).
#pragma once

#include <flutter_plugin_registrar.h>

#ifdef MORVANE_PLUGIN_IMPL
#define MORVANE_PLUGIN_EXPORT __declspec(dllexport)
#else
#define MORVANE_PLUGIN_EXPORT __declspec(dllimport)
#endif

namespace flutter {
class PluginRegistrar;
}

// Creates the plugin for the engine's registrar and hands it to the
// registrar, which owns it until the engine shuts down.
MORVANE_PLUGIN_EXPORT void FlutterVlessPluginRegisterWithRegistrar(
    FlutterDesktopPluginRegistrarRef registrar);

// The same for a wrapper registrar; the caller passes a Windows registrar.
MORVANE_PLUGIN_EXPORT void FlutterVlessPluginRegisterWithRegistrar(
    flutter::PluginRegistrar* registrar);
