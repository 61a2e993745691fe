// The wrapper stand-in over the engine double's messenger, as Flutter's
// wrapper uses it: an answer given while the engine runs reaches it, from any
// thread; one given after engine shutdown is dropped, not delivered, and the
// engine sees no use of the dead messenger.
#include <gtest/gtest.h>

#include <flutter/method_channel.h>
#include <flutter/plugin_registrar.h>
#include <flutter/standard_method_codec.h>

#include "flutter_engine_double.h"

#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace {

using flutter::EncodableValue;

struct Seen {
  std::vector<uint64_t> answered;
  std::vector<std::string> faults;
};

void OnResponse(uint64_t id, const uint8_t*, size_t, bool, void* user) {
  static_cast<Seen*>(user)->answered.push_back(id);
}

void OnFault(const char* text, void* user) { static_cast<Seen*>(user)->faults.push_back(text); }

TEST(MessengerStandIn, AnswersAfterEngineShutdownAreDropped) {
  Seen seen;
  FlutterTestEngineCallbacks callbacks{nullptr, OnResponse, OnFault, &seen};
  FlutterDesktopPluginRegistrarRef core = FlutterTestEngineCreateRegistrar(nullptr, &callbacks);
  ASSERT_NE(core, nullptr);
  const flutter::StandardMethodCodec& codec = flutter::StandardMethodCodec::GetInstance();
  flutter::PluginRegistrar registrar(core);
  flutter::MethodChannel<EncodableValue> channel(registrar.messenger(), "m", &codec);
  std::vector<std::unique_ptr<flutter::MethodResult<EncodableValue>>> pending;
  channel.SetMethodCallHandler([&pending](const flutter::MethodCall<EncodableValue>&,
                                          std::unique_ptr<flutter::MethodResult<EncodableValue>> result) {
    pending.push_back(std::move(result));
  });
  flutter::MethodCall<EncodableValue> call("work", nullptr);
  std::unique_ptr<std::vector<uint8_t>> bytes = codec.EncodeMethodCall(call);
  uint64_t first = FlutterTestEngineDeliver("m", bytes->data(), bytes->size());
  FlutterTestEngineDeliver("m", bytes->data(), bytes->size());
  ASSERT_EQ(pending.size(), 2u);

  std::thread([&pending] { pending[0]->Success(EncodableValue(true)); }).join();
  EXPECT_EQ(seen.answered, std::vector<uint64_t>{first});

  FlutterTestEngineDestroyRegistrar();
  std::thread([&pending] { pending[1]->Success(EncodableValue(true)); }).join();
  pending.clear();
  EXPECT_EQ(seen.answered, std::vector<uint64_t>{first}) << "an answer reached the engine after its shutdown";
  EXPECT_TRUE(seen.faults.empty()) << seen.faults.front();
}

}  // namespace
