//
// Written by `flutter pub get`.
//
#include "generated_plugin_registrant.h"

#include <morvane_vless_windows/flutter_vless_plugin.h>

void RegisterPlugins(flutter::PluginRegistry* registry) {
  FlutterVlessPluginRegisterWithRegistrar(
      registry->GetRegistrarForPlugin("FlutterVlessPlugin"));
}
