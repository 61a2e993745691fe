// The client wrapper's messenger and registrars over the engine's C interface.
#include <flutter/binary_messenger.h>
#include <flutter/plugin_registrar.h>

#include <flutter_messenger.h>
#include <flutter_plugin_registrar.h>

#include <iostream>
#include <map>
#include <memory>
#include <string>

namespace flutter {

namespace {

// Passes an incoming message to the handler registered for its channel. The
// answer may come later and from any thread: the reply holds a reference to
// the messenger and answers only while, under the messenger's lock, the
// engine is still there; after engine shutdown the answer is dropped.
void ForwardToHandler(FlutterDesktopMessengerRef messenger, const FlutterDesktopMessage* message,
                      void* user_data) {
  auto* handler = static_cast<BinaryMessageHandler*>(user_data);
  const FlutterDesktopMessageResponseHandle* response_handle = message->response_handle;
  std::shared_ptr<FlutterDesktopMessenger> held(FlutterDesktopMessengerAddRef(messenger),
                                                &FlutterDesktopMessengerRelease);
  BinaryReply reply = [held, response_handle](const uint8_t* data, size_t size) {
    std::unique_ptr<FlutterDesktopMessenger, decltype(&FlutterDesktopMessengerUnlock)> locked(
        FlutterDesktopMessengerLock(held.get()), &FlutterDesktopMessengerUnlock);
    if (!FlutterDesktopMessengerIsAvailable(held.get())) {
      std::cerr << "Dropped an answer: the engine has shut down." << std::endl;
      return;
    }
    FlutterDesktopMessengerSendResponse(held.get(), response_handle, data, size);
  };
  (*handler)(message->message, message->message_size, std::move(reply));
}

void ForwardReply(const uint8_t* data, size_t size, void* user_data) {
  auto* reply = static_cast<BinaryReply*>(user_data);
  (*reply)(data, size);
  delete reply;
}

class BinaryMessengerImpl : public BinaryMessenger {
 public:
  explicit BinaryMessengerImpl(FlutterDesktopMessengerRef core_messenger)
      : messenger_(core_messenger) {}
  ~BinaryMessengerImpl() override = default;

  void Send(const std::string& channel, const uint8_t* message, size_t message_size,
            BinaryReply reply) const override {
    if (!reply) {
      if (!FlutterDesktopMessengerSend(messenger_, channel.c_str(), message, message_size))
        std::cerr << "Failed to send a message on channel " << channel << std::endl;
      return;
    }
    auto* held = new BinaryReply(std::move(reply));
    if (!FlutterDesktopMessengerSendWithReply(messenger_, channel.c_str(), message, message_size,
                                              ForwardReply, held)) {
      std::cerr << "Failed to send a message on channel " << channel << std::endl;
      delete held;
    }
  }

  void SetMessageHandler(const std::string& channel, BinaryMessageHandler handler) override {
    if (!handler) {
      handlers_.erase(channel);
      FlutterDesktopMessengerSetCallback(messenger_, channel.c_str(), nullptr, nullptr);
      return;
    }
    BinaryMessageHandler& stored = handlers_[channel];
    stored = std::move(handler);
    FlutterDesktopMessengerSetCallback(messenger_, channel.c_str(), ForwardToHandler, &stored);
  }

 private:
  FlutterDesktopMessengerRef messenger_;
  std::map<std::string, BinaryMessageHandler> handlers_;
};

}  // namespace

PluginRegistrar::PluginRegistrar(FlutterDesktopPluginRegistrarRef core_registrar)
    : registrar_(core_registrar) {
  messenger_ = std::make_unique<BinaryMessengerImpl>(
      FlutterDesktopPluginRegistrarGetMessenger(core_registrar));
}

PluginRegistrar::~PluginRegistrar() { ClearPlugins(); }

void PluginRegistrar::AddPlugin(std::unique_ptr<Plugin> plugin) { plugins_.insert(std::move(plugin)); }

void PluginRegistrar::ClearPlugins() { plugins_.clear(); }

PluginRegistrarManager::PluginRegistrarManager() = default;

PluginRegistrarManager* PluginRegistrarManager::GetInstance() {
  static PluginRegistrarManager* instance = new PluginRegistrarManager();
  return instance;
}

void PluginRegistrarManager::OnRegistrarDestroyed(FlutterDesktopPluginRegistrarRef registrar) {
  GetInstance()->registrars_.erase(registrar);
}

}  // namespace flutter
