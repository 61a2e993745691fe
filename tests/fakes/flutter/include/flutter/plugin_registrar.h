// A plugin's view of the engine: the messenger and the owned plugins (stand-in).
#pragma once

#include <map>
#include <memory>
#include <set>

#include <flutter_plugin_registrar.h>

#include "binary_messenger.h"

namespace flutter {

class Plugin {
 public:
  virtual ~Plugin() = default;
};

class PluginRegistrar {
 public:
  explicit PluginRegistrar(FlutterDesktopPluginRegistrarRef core_registrar);
  virtual ~PluginRegistrar();
  PluginRegistrar(const PluginRegistrar&) = delete;
  PluginRegistrar& operator=(const PluginRegistrar&) = delete;

  BinaryMessenger* messenger() { return messenger_.get(); }

  // Takes ownership of the plugin for the registrar's lifetime.
  void AddPlugin(std::unique_ptr<Plugin> plugin);

 protected:
  FlutterDesktopPluginRegistrarRef registrar() const { return registrar_; }
  // Destroys the owned plugins; derived registrars call it first in their
  // destructors, so that plugins go while the whole registrar still stands.
  void ClearPlugins();

 private:
  FlutterDesktopPluginRegistrarRef registrar_;
  std::unique_ptr<BinaryMessenger> messenger_;
  std::set<std::unique_ptr<Plugin>> plugins_;
};

// One wrapper registrar per engine registrar, destroyed with it.
class PluginRegistrarManager {
 public:
  static PluginRegistrarManager* GetInstance();
  PluginRegistrarManager(const PluginRegistrarManager&) = delete;
  PluginRegistrarManager& operator=(const PluginRegistrarManager&) = delete;

  template <class T>
  T* GetRegistrar(FlutterDesktopPluginRegistrarRef registrar_ref) {
    auto it = registrars_.find(registrar_ref);
    if (it != registrars_.end()) return static_cast<T*>(it->second.get());
    auto registrar = std::make_unique<T>(registrar_ref);
    T* raw = registrar.get();
    registrars_[registrar_ref] = std::move(registrar);
    FlutterDesktopPluginRegistrarSetDestructionHandler(registrar_ref, OnRegistrarDestroyed);
    return raw;
  }

  // Destroys every registrar (for tests).
  void Reset() { registrars_.clear(); }

 private:
  PluginRegistrarManager();
  static void OnRegistrarDestroyed(FlutterDesktopPluginRegistrarRef registrar);

  std::map<FlutterDesktopPluginRegistrarRef, std::unique_ptr<PluginRegistrar>> registrars_;
};

}  // namespace flutter
